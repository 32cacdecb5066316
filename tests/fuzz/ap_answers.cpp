// The answers of access points, read from arbitrary bytes (the first byte
// picks the class): the outer response, the edge-list answer and the
// messaging service's edge answer, with the round-trip contracts of
// packetRoundTrip.
#include <cstddef>
#include <cstdint>

#include "ap/ap_protocol.h"
#include "fuzz/fuzz_support.h"
#include "ap/ap_edge_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      zorva::fuzz::packetRoundTrip<zorva::ap::AccessPointResponsePacket>(body);
      break;
    case 1:
      zorva::fuzz::packetRoundTrip<zorva::ap::UniLbsResponse>(body);
      break;
    default:
      zorva::fuzz::packetRoundTrip<zorva::ap::ApEdgeResponsePacket>(body);
      break;
  }
  return 0;
}
