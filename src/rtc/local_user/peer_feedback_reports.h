// The congestion controllers' view of what the multipath edge relays about
// the call's media: a peer's downlink feedback (peer message type 7) and the
// edge server's allocation for a peer (type 8), each turned into the report
// the controllers take. Values are copied as sent; a peer's record is
// tainted, so every field is taken at its wire width and nothing is assumed
// consistent.
#ifndef ZP_RTC_LOCAL_USER_PEER_FEEDBACK_REPORTS_H
#define ZP_RTC_LOCAL_USER_PEER_FEEDBACK_REPORTS_H

#include "rtc/media_transport/vos_edge_media_messages.h"
#include "webrtc/api/transport/network_control.h"

namespace zorva::rtc {

// Type 7 as its sender builds it, figure by figure:
//
//   | # | sender's value                                 | report field     |
//   |---|------------------------------------------------|------------------|
//   | 0 | its session's rate, kbit/s                     | total_bwe_kbps   |
//   | 1 | loss fraction x 32768                          | loss (/ 32768)   |
//   | 2 | first delay, ms                                | delay_ms         |
//   | 3 | value for all streams, ms                      | value_c          |
//   | 4 | second delay, ms                               | queueing_ms      |
//   | 5 | the edge's bandwidth for it, kbit/s (low 16)   | total_alloc_kbps |
//   | 6 | remote users it receives streams of            | stream_count     |
//   | 7 | 0                                              | (not read)       |
//   | 8 | its own figure a                               | value_a          |
//   | 9 | its own figure b                               | value_b          |
//
// The subscription mask has bit (sub-kind - 1) set for every stream entry
// with a sub-kind from 1 to 16: bit 0 audio, bit 1 the low and bit 2 the
// high video stream. A report stands for the peer's current view, so each
// one may create the peer's record; nothing is held.
webrtc::NytDownlinkFeedbackReport downlinkFeedbackReportOf(const VosPeerFeedback& record);

// Type 8: u16 sequence, u16 delay (ms), byte loss (percent), a byte not
// read, u16 queueing (ms), u32 allocation (kbit/s), the set of sub-stream
// types; its two maps are not read.
webrtc::RemoteVosFeedbackReport remoteVosFeedbackReportOf(const VosPeerRecord8& record);

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_PEER_FEEDBACK_REPORTS_H
