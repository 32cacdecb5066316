// Generation 1 uses generation 0's random excitation and table unchanged.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RANDOM_VECTOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RANDOM_VECTOR_H

#include "webrtc/modules/audio_coding/neteq/random_vector.h"

namespace webrtc::neteq1 {
using neteq_shared::RandomVector;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_RANDOM_VECTOR_H
