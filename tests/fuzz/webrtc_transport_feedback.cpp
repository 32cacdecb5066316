// The transport-feedback packet on arbitrary bytes, as a peer message
// carries it. Contracts: a refused parse leaves the object as it was; an
// accepted packet takes a new sender ssrc and serialises into a packet that
// parses to the same fields.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/rtp_rtcp/transport_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  webrtc::TransportFeedbackPacket packet;
  const webrtc::TransportFeedbackPacket empty;
  if (!packet.Parse(std::span(data, size))) {
    check(packet == empty, "a refused parse changed the packet");
    return 0;
  }
  check(!packet.statuses().empty(), "accepted a packet without statuses");
  packet.SetSenderSsrc(0x5EED);
  const std::vector<uint8_t> wire = packet.Serialize();
  if (wire.empty()) return 0;  // a re-chunked form beyond the 16-bit length
  check(wire.size() % 4 == 0, "serialised packet is not 32-bit aligned");
  webrtc::TransportFeedbackPacket again;
  check(again.Parse(wire), "serialised packet does not parse");
  check(again == packet, "round trip changed the packet");
  return 0;
}
