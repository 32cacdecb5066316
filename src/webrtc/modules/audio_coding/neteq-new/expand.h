// Generation 1's concealment: each channel from its own history; the outage
// reported in samples and the end of the concealment event marked when
// decoded audio resumes.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_EXPAND_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_EXPAND_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq-new/background_noise.h"
#include "webrtc/modules/audio_coding/neteq-new/random_vector.h"
#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq-new/sync_buffer.h"
#include "webrtc/modules/audio_coding/neteq/expand_base.h"

namespace webrtc::neteq1 {

class Expand : public neteq_shared::ExpandBase {
 public:
  // `statistics` may be null (nothing is reported).
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
         StatisticsCalculator* statistics, int fs, size_t num_channels)
      : ExpandBase(background_noise, sync_buffer, random_vector, fs, num_channels, true),
        statistics_(statistics) {}

  void SetParametersForNormalAfterExpand() override {
    ExpandBase::SetParametersForNormalAfterExpand();
    if (statistics_) {
      statistics_->LogDelayedPacketOutageEvent(static_cast<int>(expand_duration_samples()),
                                               fs_hz());
      statistics_->EndExpandEvent(fs_hz());
    }
  }
  void SetParametersForMergeAfterExpand() override {
    ExpandBase::SetParametersForMergeAfterExpand();
    if (statistics_) statistics_->EndExpandEvent(fs_hz());
  }

 private:
  StatisticsCalculator* const statistics_;
};

using ExpandFactory = neteq_shared::ExpandFactoryT<Expand, BackgroundNoise, SyncBuffer, RandomVector,
                                                   StatisticsCalculator>;

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_EXPAND_H
