// Generation 1 uses generation 0's TickTimer unchanged.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TICK_TIMER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TICK_TIMER_H

#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace webrtc::neteq1 {
using neteq_shared::TickTimer;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_TICK_TIMER_H
