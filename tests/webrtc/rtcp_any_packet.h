// Parses one RTCP packet with the class its type and FMT name, and checks
// that what parsed writes out and parses again to the same bytes. Shared by
// the seeded-bytes test and the fuzz target.
#ifndef ZP_TESTS_WEBRTC_RTCP_ANY_PACKET_H
#define ZP_TESTS_WEBRTC_RTCP_ANY_PACKET_H

#include <cstdint>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/remb.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace rtcp_any {

// Copies the owned buffer that Build() returns into a vector, so the bytes outlive that buffer and
// two results compare with ==.
inline std::vector<uint8_t> RtcpAnyBytes(const webrtc::rtcp::RtcpPacket& packet) {
  const rtc::Buffer buffer = packet.Build();
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// Null when the round trip holds; else what went wrong.
template <typename Packet>
const char* RtcpAnyRoundTrip(const webrtc::rtcp::RtcpCommonHeader& header, bool* parsed) {
  Packet packet;
  *parsed = packet.Parse(header);
  // A refusal by the parser is no fault: the result is null with `*parsed` false, so callers have
  // to read `parsed` to tell it from a round trip that held.
  if (!*parsed) return nullptr;
  const std::vector<uint8_t> once = RtcpAnyBytes(packet);
  // The RTCP length field counts 32-bit words, so a size that is no multiple of 4 could not be
  // written in the header.
  if (once.size() != packet.BlockLength() || once.size() % 4 != 0) return "written size is not the block length";
  webrtc::rtcp::RtcpCommonHeader again_header;
  // Parse() accepts bytes after the first packet, so the size is compared too; otherwise a length
  // field that is too small would pass.
  if (!again_header.Parse(once.data(), once.size()) || again_header.packet_size() != once.size()) {
    return "written packet has a bad header";
  }
  // A fresh object, so a field the writer dropped can't survive from the first parse.
  Packet again;
  if (!again.Parse(again_header)) return "written packet does not parse";
  // Compared with the first rewrite, not with the incoming bytes, which may encode the same values
  // differently: a REMB of mantissa 0x10000 and exponent 2 is written back as 0x20000 and exponent
  // 1.
  if (RtcpAnyBytes(again) != once) return "second rewrite differs";
  return nullptr;
}

// Dispatches on type and FMT. `parsed` tells whether a parser accepted it.
inline const char* RtcpAnyPacketFault(const webrtc::rtcp::RtcpCommonHeader& header, bool* parsed) {
  namespace r = webrtc::rtcp;
  *parsed = false;
  switch (header.type()) {
    case r::SenderReport::kPacketType:
      return RtcpAnyRoundTrip<r::SenderReport>(header, parsed);
    case r::ReceiverReport::kPacketType:
      return RtcpAnyRoundTrip<r::ReceiverReport>(header, parsed);
    case r::Sdes::kPacketType:
      return RtcpAnyRoundTrip<r::Sdes>(header, parsed);
    case r::Bye::kPacketType:
      return RtcpAnyRoundTrip<r::Bye>(header, parsed);
    case r::App::kPacketType:
      return RtcpAnyRoundTrip<r::App>(header, parsed);
    // Five classes share type 205, so the FMT picks among them. An FMT without a class leaves the
    // inner switch and returns null with `*parsed` still false.
    case 205:
      switch (header.fmt()) {
        case r::Nack::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Nack>(header, parsed);
        case r::Tmmbr::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Tmmbr>(header, parsed);
        case r::Tmmbn::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Tmmbn>(header, parsed);
        case r::RapidResyncRequest::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::RapidResyncRequest>(header, parsed);
        case r::TransportFeedback::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::TransportFeedback>(header, parsed);
      }
      return nullptr;
    // The same scheme for type 206. The engine's own FMT 16 and 17 have no case here and count as
    // not parsed.
    case 206:
      switch (header.fmt()) {
        case r::Pli::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Pli>(header, parsed);
        case r::Fir::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Fir>(header, parsed);
        case r::Remb::kFeedbackMessageType:
          return RtcpAnyRoundTrip<r::Remb>(header, parsed);
      }
      return nullptr;
    case r::ExtendedReports::kPacketType:
      return RtcpAnyRoundTrip<r::ExtendedReports>(header, parsed);
  }
  return nullptr;
}

}  // namespace rtcp_any

#endif  // ZP_TESTS_WEBRTC_RTCP_ANY_PACKET_H
