// Generation 0's concealment: every channel from channel 0's history; the
// outage reported in milliseconds when normal playout resumes.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/expand_base.h"
#include "webrtc/modules/audio_coding/neteq/random_vector.h"
#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

namespace webrtc::neteq0 {

// Adds outage reporting to the shared concealment code and passes false for its generation 1
// switch. ExpandBase does the signal work and counts the concealed samples; this class turns that
// count into milliseconds when the caller announces the return to normal playout. It holds the
// statistics object by plain pointer and does not delete it.
class Expand : public neteq_shared::ExpandBase {
 public:
  // `statistics` may be null (nothing is reported).
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
         StatisticsCalculator* statistics, int fs, size_t num_channels)
      : ExpandBase(background_noise, sync_buffer, random_vector, fs, num_channels, false),
        statistics_(statistics) {}

  void SetParametersForNormalAfterExpand() override {
    ExpandBase::SetParametersForNormalAfterExpand();
    if (statistics_) {
      // At 16 kHz, 960 concealed samples are divided by 16 and reported as 60 ms. Process caps the
      // count at two seconds of samples, so longer outages are reported as 2000 ms.
      statistics_->LogDelayedPacketOutageEvent(
          static_cast<int>(expand_duration_samples() / static_cast<size_t>(fs_hz() / 1000)));
    }
  }

 private:
  StatisticsCalculator* const statistics_;
};

using ExpandFactory = neteq_shared::ExpandFactoryT<Expand, BackgroundNoise, SyncBuffer, RandomVector,
                                                   StatisticsCalculator>;

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_EXPAND_H
