// The forgetting histogram update both jitter-buffer generations share:
// probabilities in Q30 that always sum to exactly 1.0, a forgetting factor
// in Q15.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_Q30_HISTOGRAM_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_Q30_HISTOGRAM_H

#include <cstddef>
#include <span>

namespace webrtc::neteq_shared {

// Scales every bucket by `forget_factor_q15`, adds the remaining mass to
// bucket `index` (which must exist), and spreads the truncation error over
// the buckets from the start, at most a sixteenth of each. Computed in 64
// bits: no intermediate value wraps.
void AddToQ30Histogram(std::span<int> buckets, size_t index, int forget_factor_q15);

// The initial shape: halving from 2^29 over the first 14 buckets, exactly
// 2^30 in all.
void ResetQ30Histogram(std::span<int> buckets);

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_Q30_HISTOGRAM_H
