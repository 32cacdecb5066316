// A peer's ack frame applied to a path's record of sent packets, and the
// peer's packet numbers fed to the receive side: whatever the peer names
// (unsent numbers, numbers below the least unacked, far out of the window),
// the in-flight counters keep matching the slots, nothing is settled twice,
// and a forged prefix never strips past the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "nyt/base/data_reader.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/path_route.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt/protocol/ack_frame.h"

namespace {

void CheckCounters(zorva::nyt::UnackedPacketMap& map) {
  uint64_t bytes = 0, packets = 0;
  for (size_t i = 0; i < map.slot_count(); ++i) {
    const zorva::nyt::UnackedSlot& slot = map.slot_at(i);
    if (slot.state == zorva::nyt::UnackedSlot::kInFlight) {
      bytes += slot.size;
      ++packets;
    }
  }
  if (bytes != map.bytes_in_flight() || packets != map.packets_in_flight()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::nyt::PacketNumber;
  if (size < 2) return 0;
  // Byte 0: how many packets were sent (from number 100); byte 1: how many
  // of them (from the front) are declared lost before the ack arrives.
  const uint32_t sent = data[0];
  const uint32_t lost = data[1];
  zorva::nyt::UnackedPacketMap map(1200);
  for (uint32_t i = 0; i < sent; ++i) {
    zorva::nyt::DataPacket* p = map.NewPacket();
    if (i % 7 == 3) {
      p->AddPingFrame();
    } else {
      zorva::nyt::StreamFrame f;
      f.stream_id = 1;
      p->AddStreamFrame(f);
    }
    p->SetPacketNumber(PacketNumber::FromWire(100 + i));
    map.OnPacketSent(*p, 1000 + i, 0);
  }
  for (uint32_t i = 0; i < lost && i < sent; ++i) map.MarkLost(PacketNumber::FromWire(100 + i), 5000);
  CheckCounters(map);

  zorva::nyt::DataReader reader(data + 2, size - 2);
  zorva::nyt::AckFrame ack;
  if (ack.Parse(reader)) {
    // Sent numbers lie in 100 .. 100 + sent - 1. Each range is walked from
    // its start, or from a few numbers below the first sent one when it
    // starts further down, to a few numbers past the last sent one: every
    // number the map holds and its neighbours on both sides, without
    // hundreds of steps through numbers nobody sent.
    const PacketNumber low = PacketNumber::FromWire(100 - 4);
    const uint32_t span = sent + 8;
    for (const zorva::nyt::PacketNumberInterval& range : ack.packets()) {
      PacketNumber first = range.start;
      if (range.Contains(low) && first.IsOlderThan(low)) first = low;
      uint32_t guard = 0;
      for (PacketNumber n = first; n != range.end && guard < span; n = n.Next(), ++guard) {
        zorva::nyt::UnackedSlot* slot = map.MarkAcked(n, 9000, ack.ack_delay().ToMicroseconds(), -1);
        if (slot != nullptr && map.MarkAcked(n, 9000, 0, -1) != nullptr) std::abort();
      }
    }
    CheckCounters(map);
  }

  // The same bytes as the peer's packet numbers.
  zorva::nyt::IncomingPacketTracker tracker(PacketNumber::FromWire(data[0]));
  // 10-bit numbers: the gaps the tracker fills with empty entries stay
  // below 1,024 in all, yet numbers still land below, on and far above the
  // ones it holds.
  for (size_t i = 2; i + 2 <= size && i < 2 + 2 * 64; i += 2) {
    const PacketNumber n = PacketNumber::FromWire(data[i] | (data[i + 1] & 0x03) << 8);
    const int verdict = tracker.Classify(n);
    if (verdict < 0 || verdict > 2) std::abort();
    if (verdict == zorva::nyt::IncomingPacketTracker::kNew && tracker.Record(n, static_cast<int64_t>(i))) {
      if (tracker.Classify(n) != zorva::nyt::IncomingPacketTracker::kDuplicate) std::abort();
    }
  }

  auto forged = zorva::nyt::CreateForgedProtocol(1, nullptr);
  zorva::nyt::BufferSlice slice(zorva::nyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(size)));
  forged->Strip(slice);
  if (slice.length() != (size > 10 ? size - 10 : 0)) std::abort();
  return 0;
}
