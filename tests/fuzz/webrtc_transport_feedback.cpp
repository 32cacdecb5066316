// The transport-feedback packet on arbitrary bytes, as a peer message
// carries it: exactly one RTCP packet. Contracts: an accepted packet takes a
// new sender ssrc and writes out at its block length into a packet that
// parses to the same statuses and deltas; writing that again changes nothing.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

std::vector<uint8_t> TwccFuzzBytes(const webrtc::rtcp::TransportFeedback& packet) {
  const rtc::Buffer buffer = packet.Build();
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

bool TwccFuzzParse(const uint8_t* data, size_t size, webrtc::rtcp::TransportFeedback* out) {
  webrtc::rtcp::RtcpCommonHeader header;
  return header.Parse(data, size) && header.packet_size() == size &&
         header.type() == webrtc::rtcp::TransportFeedback::kPacketType &&
         header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType && out->Parse(header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  webrtc::rtcp::TransportFeedback packet;
  if (!TwccFuzzParse(data, size, &packet)) {
    check(packet.GetPackets().empty(), "a refused parse kept packets");
    return 0;
  }
  check(packet.GetPacketStatusCount() != 0, "accepted a packet without statuses");
  check(packet.GetPackets().size() <= packet.GetPacketStatusCount(), "more packets than statuses");
  packet.SetSenderSsrc(0x5EED);
  const std::vector<uint8_t> wire = TwccFuzzBytes(packet);
  check(wire.size() == packet.BlockLength() && wire.size() % 4 == 0, "written size is not the block length");
  check(wire.size() <= size, "the rewrite grew");
  webrtc::rtcp::TransportFeedback again;
  check(TwccFuzzParse(wire.data(), wire.size(), &again), "written packet does not parse");
  check(again.GetPackets() == packet.GetPackets(), "round trip changed the packets");
  check(again.sender_ssrc() == 0x5EED && again.media_ssrc() == packet.media_ssrc(), "round trip changed an ssrc");
  check(again.GetBaseSequence() == packet.GetBaseSequence() && again.GetBaseTime() == packet.GetBaseTime() &&
            again.GetPacketStatusCount() == packet.GetPacketStatusCount(),
        "round trip changed the fixed fields");
  check(TwccFuzzBytes(again) == wire, "a second rewrite differs");
  return 0;
}
