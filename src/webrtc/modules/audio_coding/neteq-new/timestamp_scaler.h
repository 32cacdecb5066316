// Generation 1 uses generation 0's TimestampScaler unchanged.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TIMESTAMP_SCALER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TIMESTAMP_SCALER_H

#include "webrtc/modules/audio_coding/neteq/timestamp_scaler.h"

namespace webrtc::neteq1 {
using neteq_shared::TimestampScaler;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TIMESTAMP_SCALER_H
