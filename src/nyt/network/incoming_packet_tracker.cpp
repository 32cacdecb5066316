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
  // With nothing held the first number starts the record wherever it lies.
  if (!held_.empty() && n.IsNewerThan(held_.back().number.Plus(kMaxAhead))) return kTooFarAhead;
  return Holds(n) ? kDuplicate : kNew;
}

const int64_t* IncomingPacketTracker::ArrivalOf(PacketNumber n) const {
  if (!n.IsInitialized() || held_.empty()) return nullptr;
  const PacketNumber first = held_.front().number;
  if (n.IsOlderThan(first) || n.IsNewerThan(held_.back().number)) return nullptr;
  // Every held number lies less than half the range above the first, so
  // the distance from it orders them.
  const uint32_t offset = n.Distance(first);
  size_t lo = 0;
  size_t hi = held_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (held_[mid].number.Distance(first) < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == held_.size() || held_[lo].number != n) return nullptr;
  return &held_[lo].arrival;
}

bool IncomingPacketTracker::Record(PacketNumber n, int64_t arrival) {
  if (!n.IsInitialized()) return false;
  if (!held_.empty()) {
    if (!n.IsNewerThan(held_.back().number)) return false;
    while (!held_.empty() && n.Distance(held_.front().number) >= kMaxTracked) {
      DropFirst();
      ++trimmed_;
    }
  }
  held_.push_back({n, arrival});
  UpdateLargest(largest_, n);
  return true;
}

void IncomingPacketTracker::Expire(int64_t cutoff, int64_t base_time) {
  while (!held_.empty() && base_time + held_.front().arrival <= cutoff) DropFirst();
}

void IncomingPacketTracker::DropFirst() {
  const PacketNumber first = held_.front().number;
  held_.pop_front();
  if (start_.IsInitialized()) start_ = first.Next();
}

}  // namespace zorva::nyt
