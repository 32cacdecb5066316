// The SSRC translation of received RTCP: a compound packet from a remote
// user names that user's own SSRCs, which the connection may have mapped
// to local ones before the media engine saw its stream. The sender reports
// (200) and application packets (204) carry the sender's SSRC right after
// their common header; it is replaced in place by the mapped one.
//
//   | bytes | field                                   |
//   |-------|-----------------------------------------|
//   | 0-3   | common header (version 2, type, length) |
//   | 4-7   | sender SSRC (types 200 and 204)         |
//
// Nothing is read or written beyond the buffer: a packet whose payload is
// shorter than 4 bytes keeps its bytes, and a header whose lengths run past
// the end stops the walk.
#ifndef ZP_RTC_LOCAL_USER_RTCP_SSRC_REWRITE_H
#define ZP_RTC_LOCAL_USER_RTCP_SSRC_REWRITE_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorva::rtc {

// Answers the local SSRC of (uid, remote SSRC), or 0 to keep it. A plain
// function pointer with its context: the walk runs per received packet and
// takes no allocation.
struct RtcpSsrcTranslator {
  uint32_t (*translate)(void* context, uint32_t uid, uint32_t ssrc) = nullptr;
  void* context = nullptr;
};

struct RtcpSsrcRewriteResult {
  // False when the first header does not parse: nothing was changed.
  bool valid = false;
  size_t packets = 0;    // packets walked
  size_t rewritten = 0;  // SSRCs replaced
};

// Walks `packet` (one compound RTCP packet of user `uid`) and rewrites the
// SSRC of each type-200 and type-204 packet that holds one and has a
// translation.
RtcpSsrcRewriteResult rewriteRtcpSsrcs(std::span<uint8_t> packet, uint32_t uid,
                                       const RtcpSsrcTranslator& translator);

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_RTCP_SSRC_REWRITE_H
