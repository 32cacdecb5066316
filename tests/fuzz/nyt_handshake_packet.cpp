// Handshake packets from unknown peers: a parse consumes the whole datagram
// exactly, and its cached form is the datagram itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nyt/protocol/handshake_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::nyt::BufferBlock;
  using zorva::nyt::BufferSlice;
  if (size > 70000) return 0;
  BufferSlice datagram(BufferBlock::CreateFrom(data, static_cast<uint32_t>(size)));
  zorva::nyt::HandshakePacket packet;
  if (!packet.Parse(datagram)) return 0;
  if (packet.SerializedLength() != size) std::abort();
  BufferSlice out;
  if (!packet.Write(&out) || out.block() != datagram.block()) std::abort();
  (void)packet.ToString();
  // Rebuilt from its fields, the packet parses to the same content.
  zorva::nyt::HandshakePacket copy = packet;
  copy.SetSyn();
  BufferSlice rebuilt;
  if (!copy.Write(&rebuilt)) std::abort();
  zorva::nyt::HandshakePacket back;
  if (!back.Parse(rebuilt) || back.tags() != packet.tags() ||
      back.transport_params() != packet.transport_params() || back.early_data() != packet.early_data()) {
    std::abort();
  }
  return 0;
}
