/*
 * Supplies the engine with a log that discards its events.
 */
#include "webrtc/rtc_base/event_log.h"

namespace webrtc {

std::unique_ptr<RtcEventLog> createRtcEventLog() { return std::make_unique<RtcEventLogNull>(); }

}  // namespace webrtc
