// An ordered set of packet numbers, kept as half-open intervals in ascending
// wrap-aware order, never overlapping and never adjacent after Add. The set
// is expected to span less than half the number range.
#ifndef ZP_NYT_BASE_PACKET_NUMBER_QUEUE_H
#define ZP_NYT_BASE_PACKET_NUMBER_QUEUE_H

#include <cstddef>
#include <cstdint>

#include "nyt/base/packet_number.h"
#include "nyt/base/ring_deque.h"

namespace zorva::nyt {

// [start, end); empty when start is not older than end.
struct PacketNumberInterval {
  PacketNumber start;
  PacketNumber end;

  uint32_t Length() const { return end.Distance(start); }
  bool Contains(PacketNumber n) const { return !n.IsOlderThan(start) && end.IsNewerThan(n); }
  bool operator==(const PacketNumberInterval& o) const { return start == o.start && end == o.end; }
};

class PacketNumberQueue {
 public:
  // Uninitialised numbers are ignored.
  void Add(PacketNumber n);
  // Adds [lower, higher) at either edge of the set only; anything else is
  // refused with a warning. Ignored unless both are initialised and lower is
  // older than higher. True when the range was taken.
  bool AddRange(PacketNumber lower, PacketNumber higher);
  // Adds [lower, higher) below the set: it extends the first interval when
  // `higher` is its start, else becomes the new first interval. The caller
  // guarantees that `higher` is not newer than the first start.
  void PrependRange(PacketNumber lower, PacketNumber higher) {
    if (!intervals_.empty() && intervals_.front().start == higher) {
      intervals_.front().start = lower;
    } else {
      intervals_.push_front({lower, higher});
    }
  }
  // Removes every number older than n; true when the minimum changed or the
  // set became empty.
  bool RemoveUpTo(PacketNumber n);
  // Removes every number newer than n; true when the maximum changed or the
  // set became empty.
  bool RemoveAbove(PacketNumber n);
  // Removes [lower, higher) wherever it falls.
  void RemoveRange(PacketNumber lower, PacketNumber higher);

  bool Contains(PacketNumber n) const;
  // Only on a non-empty set.
  PacketNumber Min() const { return intervals_.front().start; }
  PacketNumber Max() const { return intervals_.back().end.Previous(); }
  size_t NumIntervals() const { return intervals_.size(); }
  bool Empty() const { return intervals_.empty(); }
  void Clear() { intervals_.clear(); }
  // Interval i in ascending order, 0 <= i < NumIntervals().
  const PacketNumberInterval& Interval(size_t i) const { return intervals_[i]; }
  // One-byte ack blocks the set needs, at most 255.
  uint32_t NumAckBlocks() const;

  // Ascending; for descending order walk Interval(i) from the top.
  class const_iterator {
   public:
    const_iterator(const PacketNumberQueue* q, size_t i) : q_(q), i_(i) {}
    const PacketNumberInterval& operator*() const { return q_->Interval(i_); }
    const PacketNumberInterval* operator->() const { return &q_->Interval(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const PacketNumberQueue* q_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, intervals_.size()}; }

  // Slots of the ring behind the set (for allocation checks).
  size_t SlotCountForTest() const { return intervals_.slot_count(); }

 private:
  RingDeque<PacketNumberInterval> intervals_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_PACKET_NUMBER_QUEUE_H
