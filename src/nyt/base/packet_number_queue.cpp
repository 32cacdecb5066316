#include "nyt/base/packet_number_queue.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

void PacketNumberQueue::Add(PacketNumber n) {
  if (!n.IsInitialized()) return;
  const PacketNumber e = n.Next();
  if (intervals_.empty()) {
    intervals_.push_back({n, e});
    return;
  }
  PacketNumberInterval& last = intervals_.back();
  if (n == last.end) {
    last.end = e;
    return;
  }
  if (n.IsNewerThan(last.end)) {
    intervals_.push_back({n, e});
    return;
  }
  PacketNumberInterval& first = intervals_.front();
  if (first.start.IsNewerThan(e)) {
    intervals_.push_front({n, e});
    return;
  }
  if (e == first.start) {
    first.start = n;
    return;
  }
  // From the top down: a number filling a one-number gap meets the upper
  // interval first, so the merge below covers every case.
  for (size_t i = intervals_.size(); i-- > 0;) {
    PacketNumberInterval& cur = intervals_[i];
    if (cur.Contains(n)) return;
    if (n == cur.end) {
      cur.end = e;
      return;
    }
    if (e == cur.start) {
      cur.start = n;
      if (i > 0 && intervals_[i - 1].end == n) {
        intervals_[i - 1].end = cur.end;
        intervals_.erase(i);
      }
      return;
    }
    if (cur.end.IsOlderThan(e)) {
      intervals_.insert(i + 1, {n, e});
      return;
    }
  }
}

bool PacketNumberQueue::AddRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized() || !lower.IsOlderThan(higher)) {
    return false;
  }
  if (intervals_.empty()) {
    intervals_.push_back({lower, higher});
    return true;
  }
  PacketNumberInterval& last = intervals_.back();
  if (lower == last.end) {
    last.end = higher;
    return true;
  }
  if (lower.IsNewerThan(last.end)) {
    intervals_.push_back({lower, higher});
    return true;
  }
  PacketNumberInterval& first = intervals_.front();
  if (higher == first.start) {
    first.start = lower;
    return true;
  }
  if (higher.IsOlderThan(first.start)) {
    intervals_.push_front({lower, higher});
    return true;
  }
  NYT_LOG(2) << "AddRange only supports adding packets above or below the "
             << "current min:" << Min().ToString() << " and max:" << Max().ToString()
             << ", but adding [" << lower.ToString() << "," << higher.ToString() << ")";
  return false;
}

bool PacketNumberQueue::RemoveUpTo(PacketNumber n) {
  if (intervals_.empty() || !n.IsInitialized()) return false;
  const PacketNumber old_min = Min();
  while (!intervals_.empty() && !intervals_.front().end.IsNewerThan(n)) intervals_.pop_front();
  if (intervals_.empty()) return true;
  PacketNumberInterval& first = intervals_.front();
  if (first.start.IsOlderThan(n)) first.start = n;
  return Min() != old_min;
}

bool PacketNumberQueue::RemoveAbove(PacketNumber n) {
  if (intervals_.empty() || !n.IsInitialized()) return false;
  const PacketNumber old_max = Max();
  while (!intervals_.empty() && intervals_.back().start.IsNewerThan(n)) intervals_.pop_back();
  if (intervals_.empty()) return true;
  PacketNumberInterval& last = intervals_.back();
  const PacketNumber e = n.Next();
  if (last.end.IsNewerThan(e)) last.end = e;
  return Max() != old_max;
}

void PacketNumberQueue::RemoveRange(PacketNumber lower, PacketNumber higher) {
  if (!lower.IsInitialized() || !higher.IsInitialized() || !lower.IsOlderThan(higher)) return;
  if (intervals_.empty()) return;
  if (!lower.IsNewerThan(Min()) && higher.IsNewerThan(Max())) {
    intervals_.clear();
    return;
  }
  for (size_t i = intervals_.size(); i-- > 0;) {
    PacketNumberInterval& cur = intervals_[i];
    if (!cur.end.IsNewerThan(lower) || !cur.start.IsOlderThan(higher)) continue;  // apart
    const bool keeps_below = cur.start.IsOlderThan(lower);
    const bool keeps_above = cur.end.IsNewerThan(higher);
    if (keeps_below && keeps_above) {
      const PacketNumberInterval upper{higher, cur.end};
      cur.end = lower;
      intervals_.insert(i + 1, upper);
    } else if (keeps_below) {
      cur.end = lower;
    } else if (keeps_above) {
      cur.start = higher;
    } else {
      intervals_.erase(i);
    }
  }
}

bool PacketNumberQueue::Contains(PacketNumber n) const {
  if (!n.IsInitialized()) return false;
  for (size_t i = intervals_.size(); i-- > 0;) {
    if (intervals_[i].Contains(n)) return true;
    if (intervals_[i].start.IsOlderThan(n)) return false;
  }
  return false;
}

uint32_t PacketNumberQueue::NumAckBlocks() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    const PacketNumberInterval& cur = intervals_[i];
    if (i > 0) {
      const uint32_t gap = cur.start.Distance(intervals_[i - 1].end);
      if (gap > 0) sum += (gap - 1) / 255;
    }
    sum += (static_cast<uint64_t>(cur.Length()) + 254) / 255;
    if (sum >= 256) return 255;
  }
  return sum == 0 ? 0 : static_cast<uint32_t>(sum - 1);
}

}  // namespace zorva::nyt
