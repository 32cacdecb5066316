// Generation 1's signal helpers: generation 0's, with the cross-correlation
// scaled from the signed extremes in 64 bits.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H

#include "webrtc/modules/audio_coding/neteq/dsp_util.h"

namespace webrtc::neteq1 {
using neteq_shared::DspUtil;
inline int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                         size_t sequence_1_length, size_t correlation_length,
                                         int step_seq_2, int32_t* cross_correlation) {
  return neteq_shared::CrossCorrelationWithAutoShift(sequence_1, sequence_2, sequence_1_length,
                                                     correlation_length, step_seq_2,
                                                     cross_correlation, true);
}
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H
