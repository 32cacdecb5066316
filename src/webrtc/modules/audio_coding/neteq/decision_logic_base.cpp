/*
 * Holds the noise timing, stretch accounting and timestamp age test that a decision logic builds
 * on.
 */
#include "webrtc/modules/audio_coding/neteq/decision_logic_base.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

bool DecisionLogicBase::CngPacketAhead(int32_t diff, int64_t optimal_samples,
                                       int64_t half_optimal_samples, bool last_was_rfc3389_cng) {
  int64_t ahead = diff;
  const int64_t excess = -ahead - optimal_samples;
  // With diff -1000, a target of 320 and a half of 160, the excess is 680: it is added to the
  // fast-forward and leaves the packet 320 ahead, so running noise continues.
  if (excess > half_optimal_samples && excess > 0) {
    noise_fast_forward_ += static_cast<size_t>(excess);
    ahead = std::clamp<int64_t>(ahead + excess, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max());
  }
  if (ahead < 0 && last_was_rfc3389_cng) return true;
  noise_fast_forward_ = 0;
  return false;
}

int DecisionLogicBase::StretchedSamplesForFilter() {
  int64_t stretched = time_stretched_cn_samples_;
  if (prev_time_scale_) {
    stretched += sample_memory_;
    StartCountdown(kTimescaleHoldTicks);
  }
  return static_cast<int>(std::clamp<int64_t>(stretched, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

// With limit 50000 and horizon 40000, timestamp 20000 is obsolete but 5000 is not; a horizon of 0
// removes the lower bound.
bool DecisionLogicBase::IsObsoleteTimestamp(uint32_t timestamp, uint32_t limit, uint32_t horizon) {
  return timestamp != limit && IsNewerTimestamp(limit, timestamp) &&
         (horizon == 0 || IsNewerTimestamp(timestamp, limit - horizon));
}

}  // namespace webrtc::neteq_shared
