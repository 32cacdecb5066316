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
  return received_.Get(n) != nullptr ? kDuplicate : kNew;
}

bool IncomingPacketTracker::Record(PacketNumber n, int64_t arrival) {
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
