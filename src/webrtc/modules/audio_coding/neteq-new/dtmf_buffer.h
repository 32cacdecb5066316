// Generation 1 uses generation 0's DtmfBuffer unchanged.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DTMF_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DTMF_BUFFER_H

#include "webrtc/modules/audio_coding/neteq/dtmf_buffer.h"

namespace webrtc::neteq1 {
using neteq_shared::DtmfBuffer;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DTMF_BUFFER_H
