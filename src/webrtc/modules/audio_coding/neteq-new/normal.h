// Generation 1's normal playout: also ends the concealment event after the
// codec's own concealment.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NORMAL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NORMAL_H

#include "webrtc/modules/audio_coding/neteq-new/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq-new/background_noise.h"
#include "webrtc/modules/audio_coding/neteq-new/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq-new/expand.h"
#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq/normal_base.h"

namespace webrtc::neteq1 {

class Normal : public neteq_shared::NormalBase {
 public:
  // `statistics` may be null (nothing is reported).
  Normal(int fs_hz, DecoderDatabase* decoder_database, BackgroundNoise* background_noise,
         Expand* expand, StatisticsCalculator* statistics)
      : NormalBase(fs_hz, decoder_database, background_noise, expand),
        fs_hz_(fs_hz),
        statistics_(statistics) {}

  // See AppendAndFade; also ends the concealment event after codec PLC.
  int Process(const int16_t* input, size_t length, int last_mode, AudioMultiVector* output) {
    const int result = AppendAndFade(input, length, last_mode, output);
    if (result != 0 && last_mode == kModeCodecPlc && statistics_) {
      statistics_->EndExpandEvent(fs_hz_);
    }
    return result;
  }

 private:
  const int fs_hz_;
  StatisticsCalculator* const statistics_;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NORMAL_H
