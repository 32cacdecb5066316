#include "nyt/network/incoming_packet_tracker.h"

namespace zorva::nyt {

IncomingPacketTracker::IncomingPacketTracker(PacketNumber start) {
  if (start.IsInitialized()) start_ = largest_ = start;
}

int IncomingPacketTracker::Classify(PacketNumber n) const {
  if (!n.IsInitialized()) return kOutOfWindow;
  if (start_.IsInitialized() && n.IsOlderThan(start_)) return kOutOfWindow;
  if (!largest_.IsInitialized()) return kNew;
  const uint32_t window = static_cast<uint32_t>(kWindow);
  const PacketNumber upper = largest_.Plus(window);
  const PacketNumber lower = largest_.Plus(0x1000000u - window);
  if (n.IsNewerThan(upper) || n.IsOlderThan(lower)) return kOutOfWindow;
  // Only a gap behind held numbers costs memory; with nothing held the
  // first number starts the queue wherever it lies.
  if (!received_.Empty() && n.IsNewerThan(received_.LastNumber().Plus(kMaxAhead))) return kTooFarAhead;
  return received_.Get(n) != nullptr ? kDuplicate : kNew;
}

bool IncomingPacketTracker::Record(PacketNumber n, int64_t arrival) {
  if (!n.IsInitialized()) return false;
  if (!received_.Empty() && n.IsNewerThan(received_.LastNumber())) {
    while (!received_.Empty() && n.Distance(received_.FirstNumber()) >= kMaxTracked) {
      const PacketNumber first = received_.FirstNumber();
      received_.Remove(first);
      ++trimmed_;
      if (start_.IsInitialized()) start_ = first.Next();
    }
  }
  if (!received_.Emplace(n, arrival)) return false;
  UpdateLargest(largest_, n);
  return true;
}

void IncomingPacketTracker::Expire(int64_t cutoff, int64_t base_time) {
  while (!received_.Empty()) {
    const PacketNumber first = received_.FirstNumber();
    const int64_t* arrival = received_.Get(first);
    if (arrival != nullptr && base_time + *arrival > cutoff) return;
    received_.Remove(first);
    if (start_.IsInitialized()) start_ = first.Next();
  }
}

}  // namespace zorva::nyt
