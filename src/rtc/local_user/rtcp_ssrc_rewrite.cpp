/*
 * Walks a compound RTCP packet header by header and swaps sender SSRCs in place through the
 * caller's translator. The packet's length never changes, so the walk needs no copy.
 */
#include "rtc/local_user/rtcp_ssrc_rewrite.h"

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"

namespace zorva::rtc {

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kApplication = 204;
constexpr size_t kSsrcBytes = 4;

uint32_t readBigEndian32(const uint8_t* p) {
  // The casts come before the shifts: a byte of 0x80 or more, promoted to int, would not fit when
  // shifted by 24. Bytes 12 34 56 78 (hex) give 0x12345678.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void writeBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

RtcpSsrcRewriteResult rewriteRtcpSsrcs(std::span<uint8_t> packet, uint32_t uid,
                                       const RtcpSsrcTranslator& translator) {
  RtcpSsrcRewriteResult result;
  uint8_t* const begin = packet.data();
  uint8_t* const end = begin + packet.size();
  uint8_t* at = begin;
  webrtc::rtcp::RtcpCommonHeader header;
  while (at < end) {
    // Parse checks that header, payload and padding fit in what remains.
    if (!header.Parse(at, static_cast<size_t>(end - at))) break;
    result.valid = true;
    ++result.packets;
    const uint8_t type = header.type();
    if ((type == kSenderReport || type == kApplication) && header.payload_size_bytes() >= kSsrcBytes &&
        translator.translate != nullptr) {
      uint8_t* ssrcAt = at + webrtc::rtcp::RtcpCommonHeader::kHeaderSizeBytes;
      const uint32_t mapped = translator.translate(translator.context, uid, readBigEndian32(ssrcAt));
      if (mapped != 0) {
        writeBigEndian32(ssrcAt, mapped);
        ++result.rewritten;
      }
    }
    // Covers at least the 4-byte header, so the walk moves on even for an empty payload.
    at += header.packet_size();
  }
  return result;
}

}  // namespace zorva::rtc
