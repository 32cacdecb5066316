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
  const PacketNumber last = held_.back().number;
  if (n.IsNewerThan(last) || last.Distance(n) >= kMaxTracked) return nullptr;
  const PacketNumber first = held_.front().number;
  if (n.IsOlderThan(first)) {
    const auto it = late_.find(PositionOf(n));
    return it == late_.end() ? nullptr : &it->second.arrival;
  }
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
  if (lo < held_.size() && held_[lo].number == n) return &held_[lo].arrival;
  if (late_.empty()) return nullptr;
  const auto it = late_.find(PositionOf(n));
  return it == late_.end() ? nullptr : &it->second.arrival;
}

bool IncomingPacketTracker::LateComesFirst() const {
  return !late_.empty() && late_.begin()->first < PositionOf(held_.front().number);
}

PacketNumber IncomingPacketTracker::FirstHeld() const {
  if (held_.empty()) return PacketNumber();
  return LateComesFirst() ? late_.begin()->second.number : held_.front().number;
}

bool IncomingPacketTracker::Record(PacketNumber n, int64_t arrival) {
  if (!n.IsInitialized()) return false;
  if (held_.empty() || n.IsNewerThan(held_.back().number)) {
    while (!held_.empty() && n.Distance(FirstHeld()) >= kMaxTracked) {
      DropFirst();
      ++trimmed_;
    }
    // Numbers kMaxTracked or more below the newest cannot be held, so a
    // copy of one could not be told from the first: the lower bound moves
    // past them as it does past numbers dropped.
    const PacketNumber lowest = n.Plus(PacketNumber::kMask24 + 2 - kMaxTracked);
    if (start_.IsInitialized() && start_.IsOlderThan(lowest)) start_ = lowest;
    // The ring may have emptied: the new number then sets the line afresh.
    back_position_ += held_.empty() ? 0 : n.Distance(held_.back().number);
    held_.push_back({n, arrival});
    UpdateLargest(largest_, n);
    return true;
  }
  // A reordered arrival: kept in its place unless it is held already, lies
  // below the lower bound or would be the first to give way.
  const PacketNumber last = held_.back().number;
  if (start_.IsInitialized() && n.IsOlderThan(start_)) return false;
  if (last.Distance(n) >= kMaxTracked || ArrivalOf(n) != nullptr) return false;
  late_.emplace(PositionOf(n), Held{n, arrival});
  return true;
}

void IncomingPacketTracker::Expire(int64_t cutoff, int64_t base_time) {
  while (!held_.empty()) {
    const int64_t arrival = LateComesFirst() ? late_.begin()->second.arrival : held_.front().arrival;
    if (base_time + arrival > cutoff) break;
    DropFirst();
  }
}

void IncomingPacketTracker::DropFirst() {
  PacketNumber first;
  if (LateComesFirst()) {
    first = late_.begin()->second.number;
    late_.erase(late_.begin());
  } else {
    first = held_.front().number;
    held_.pop_front();
  }
  if (start_.IsInitialized()) start_ = first.Next();
}

}  // namespace zorva::nyt
