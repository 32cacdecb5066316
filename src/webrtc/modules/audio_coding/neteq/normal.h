// Generation 0's normal playout.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/expand.h"
#include "webrtc/modules/audio_coding/neteq/normal_base.h"

namespace webrtc::neteq0 {

class Normal : public neteq_shared::NormalBase {
 public:
  Normal(int fs_hz, DecoderDatabase* decoder_database, BackgroundNoise* background_noise,
         Expand* expand)
      : NormalBase(fs_hz, decoder_database, background_noise, expand) {}

  // Appends `length` interleaved samples to `output` with the fades that
  // `last_mode` calls for; returns `length`. 0, with `output` cleared, for
  // no samples or a count that is not a multiple of its channels.
  int Process(const int16_t* input, size_t length, int last_mode, AudioMultiVector* output) {
    if (!Accepts(length, *output)) {
      output->Clear();
      return 0;
    }
    const size_t first = output->Size();
    output->PushBackInterleaved(std::span<const int16_t>(input, length));
    FadeAfter(first, length, last_mode, output);
    return static_cast<int>(length);
  }
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H
