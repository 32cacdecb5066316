// Generation 1's signal helpers: generation 0's, with the cross-correlation
// scaled from the signed extremes in 64 bits.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H

#include "webrtc/modules/audio_coding/neteq/dsp_util.h"

namespace webrtc::neteq1 {
using neteq_shared::DspUtil;
inline constexpr auto CrossCorrelationWithAutoShift =
    &neteq_shared::CrossCorrelationWithAutoShiftFor<true>;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DSP_UTIL_H
