// The peer statistics report packet's parse, fed arbitrary bytes. Contracts:
// only a whole message of exactly the packet's size is accepted, and an
// accepted packet packs back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/packer.h"
#include "fuzz/fuzz_support.h"
#include "rtc/audio_stream_reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  using zorva::rtc::PeerStatsReportPacket;
  PeerStatsReportPacket packet;
  if (!PeerStatsReportPacket::parse(std::span<const uint8_t>(data, size), packet)) return 0;
  check(size == PeerStatsReportPacket::kFramedSize, "an accepted packet has the packet's size");
  ::commons::packer pk;
  packet.pack(pk);
  check(pk.length() == size, "the packet packs back to its size");
  for (size_t i = 0; i < size; ++i) check(pk.message()[i] == data[i], "the packet packs back to its bytes");
  return 0;
}
