// Received data packets (plaintext): every parsed stream payload lies inside
// the datagram's bytes, and a parsed packet written again parses to the same
// frame counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyt/protocol/data_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::nyt::BufferBlock;
  using zorva::nyt::BufferSlice;
  // Larger inputs end here unparsed, so the cast of size to uint32_t below cannot truncate.
  if (size > 4096) return 0;
  BufferSlice datagram(BufferBlock::CreateFrom(data, static_cast<uint32_t>(size)));
  zorva::nyt::DataPacket packet;
  const bool ok = packet.Parse(datagram);
  size_t end = 0;
  const bool walkable = zorva::nyt::DataPacket::CheckFrameLengths(data, size, &end);
  // The implication runs one way: a parsed packet must also pass the length walk and end within
  // the input, while a walkable packet may still be refused by Parse.
  if (ok && (!walkable || end > size)) std::abort();
  if (!ok) return 0;
  const uint8_t* first = datagram.data();
  for (const auto& frame : packet.stream_frames()) {
    for (const BufferSlice& s : frame.payload) {
      if (s.block() != datagram.block()) std::abort();  // shared, never copied
      // A slice may end exactly at the datagram's end: with size 10, offset 8 and length 2 passes,
      // length 3 aborts.
      if (s.data() < first || s.data() + s.length() > first + size) std::abort();
    }
  }
  if (packet.FrameCount() == 0 || packet.FrameCount() > 15) std::abort();
  (void)packet.ToString();
  zorva::nyt::BufferChain chain;
  // A refused write ends the run quietly, but bytes that were written must parse.
  if (!packet.Write(&chain, 0)) return 0;
  const std::vector<uint8_t> again = chain.Flatten();
  zorva::nyt::DataPacket reparsed;
  BufferSlice second(BufferBlock::CreateFrom(again.data(), static_cast<uint32_t>(again.size())));
  if (!reparsed.Parse(second)) std::abort();
  if (reparsed.stream_frames().size() != packet.stream_frames().size()) std::abort();
  return 0;
}
