// Temporary maximum media bitrate sets, and compact NTP intervals in ms.
// Pure functions.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_TMMBR_HELP_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_TMMBR_HELP_H

#include <cstdint>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmb_item.h"

namespace webrtc {

// The requests that bound the feasible region of (bitrate limit versus
// packet overhead) lines, in ascending overhead. Zero bitrates are ignored;
// fewer than two non-zero candidates come back as they are.
std::vector<rtcp::TmmbItem> BoundingSetOf(std::vector<rtcp::TmmbItem> candidates);

// The smallest bitrate of the set; the largest uint64 value for an empty set.
uint64_t MinBitrateOf(const std::vector<rtcp::TmmbItem>& set);

bool ContainsSsrc(const std::vector<rtcp::TmmbItem>& set, uint32_t ssrc);

// A 16.16 fixed-point interval (1/65536 s) in ms, rounded to the nearest;
// 1 for intervals of 32 or less and for those above 0x80000000 (negative
// when read as signed), so a round-trip time is never 0.
int64_t CompactNtpToMs(uint32_t compact_ntp_interval);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_TMMBR_HELP_H
