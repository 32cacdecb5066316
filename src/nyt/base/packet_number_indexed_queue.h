// One value per packet number, from a first number onward, in a ring deque:
// entry i stands for first + i. Entries between stored numbers are absent
// and hold the default value. Used for receive times and for sent-packet
// records of the congestion controllers (which call Insert/Find/Erase).
#ifndef ZP_NYT_BASE_PACKET_NUMBER_INDEXED_QUEUE_H
#define ZP_NYT_BASE_PACKET_NUMBER_INDEXED_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "nyt/base/logging.h"
#include "nyt/base/packet_number.h"
#include "nyt/base/ring_deque.h"

namespace zorva::nyt {

template <typename V>
class PacketNumberIndexedQueue {
 public:
  // The longest run of absent entries one insertion may add. Numbers come
  // from peers too, and every absent entry costs memory: a longer gap is
  // refused, logged (limited) and counted. Our own senders track at most
  // 100000 numbers ahead, well inside it.
  static constexpr uint32_t kMaxGap = 1u << 17;

  explicit PacketNumberIndexedQueue(V default_value = V()) : default_(std::move(default_value)) {}

  // Stores `value` for n. An empty queue starts at n; otherwise n must be
  // newer than LastNumber and the gap fills with absent entries. False when
  // refused (uninitialised n, logged; n not newer than the last number; or
  // a gap longer than kMaxGap, logged and counted, nothing allocated).
  bool Emplace(PacketNumber n, V value) {
    if (!n.IsInitialized()) {
      NYT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    if (entries_.empty()) {
      first_ = n;
      entries_.push_back({std::move(value), true});
      present_count_ = 1;
      return true;
    }
    const PacketNumber last = LastNumber();
    if (!n.IsNewerThan(last)) return false;
    const uint32_t gap = n.Distance(last) - 1;
    if (!GapAllowed(n, gap)) return false;
    entries_.Reserve(entries_.size() + gap + 1);
    for (uint32_t i = 0; i < gap; ++i) entries_.push_back({default_, false});
    entries_.push_back({std::move(value), true});
    ++present_count_;
    return true;
  }

  // Stores `value` for the `count` numbers from n on, as that many Emplace
  // calls would, with one growth check; refused as a whole (false, nothing
  // stored) where Emplace would refuse n.
  bool EmplaceRun(PacketNumber n, uint32_t count, const V& value) {
    if (count == 0) return true;
    if (!n.IsInitialized()) {
      NYT_LOG(2) << "Try to insert an uninitialized packet number";
      return false;
    }
    uint32_t gap = 0;
    if (entries_.empty()) {
      first_ = n;
    } else {
      const PacketNumber last = LastNumber();
      if (!n.IsNewerThan(last)) return false;
      gap = n.Distance(last) - 1;
      if (!GapAllowed(n, gap)) return false;
    }
    entries_.Reserve(entries_.size() + gap + count);
    entries_.append(gap, Entry{default_, false});
    entries_.append(count, Entry{value, true});
    present_count_ += count;
    return true;
  }

  // The value of n when n's entry is present; otherwise null.
  V* Get(PacketNumber n) {
    Entry* e = EntryOf(n);
    return e != nullptr ? &e->value : nullptr;
  }
  const V* Get(PacketNumber n) const { return const_cast<PacketNumberIndexedQueue*>(this)->Get(n); }

  // Clears n's entry; when n was first, leading absent entries go and first
  // advances (uninitialised once nothing is present). False when n was not
  // present.
  bool Remove(PacketNumber n) {
    Entry* e = EntryOf(n);
    if (e == nullptr) return false;
    e->present = false;
    e->value = default_;
    --present_count_;
    if (n == first_) DropAbsentFront();
    return true;
  }

  // Removes every present entry in [from, to). Walks the entries of the
  // range by position, not by number.
  void RemoveRange(PacketNumber from, PacketNumber to) {
    if (entries_.empty() || !from.IsInitialized() || !to.IsInitialized()) return;
    if (!from.IsNewerThan(first_) && to.IsNewerThan(LastNumber())) {
      Clear();
      return;
    }
    const PacketNumber n = from.IsOlderThan(first_) ? first_ : from;
    const PacketNumber end = to.IsNewerThan(LastNumber()) ? LastNumber().Next() : to;
    if (n.IsOlderThan(end)) {
      const size_t begin = n.Distance(first_);
      const size_t stop = begin + end.Distance(n);
      for (size_t i = begin; i < stop; ++i) {
        Entry& e = entries_[i];
        if (!e.present) continue;
        e.present = false;
        e.value = default_;
        --present_count_;
      }
    }
    DropAbsentFront();
  }

  // Replaces the contents with src's present entries numbered from `from` to
  // `to` inclusive (absent entries between them come along as absent); empty
  // when no present entry lies there. Costs the span copied, not all of src,
  // and keeps this queue's storage.
  void AssignRange(const PacketNumberIndexedQueue& src, PacketNumber from, PacketNumber to) {
    Clear();
    if (src.entries_.empty() || !from.IsInitialized() || !to.IsInitialized()) return;
    if (from.IsOlderThan(src.first_)) from = src.first_;
    const PacketNumber last = src.LastNumber();
    if (to.IsNewerThan(last)) to = last;
    if (from.IsNewerThan(to)) return;
    const size_t begin = from.Distance(src.first_);
    const size_t stop = begin + to.Distance(from) + 1;
    for (size_t i = begin; i < stop; ++i) {
      const Entry& e = src.entries_[i];
      if (e.present) Emplace(src.first_.Plus(static_cast<uint32_t>(i)), e.value);
    }
  }

  // The oldest present number from `from` on and older than `before`
  // (either uninitialised: unbounded on that side); uninitialised when none.
  PacketNumber FirstPresentIn(PacketNumber from, PacketNumber before) const {
    if (entries_.empty()) return PacketNumber();
    const PacketNumber last = LastNumber();
    size_t i = 0;
    if (from.IsInitialized() && from.IsNewerThan(first_)) {
      if (from.IsNewerThan(last)) return PacketNumber();
      i = from.Distance(first_);
    }
    for (; i < entries_.size(); ++i) {
      const PacketNumber n = first_.Plus(static_cast<uint32_t>(i));
      if (before.IsInitialized() && !n.IsOlderThan(before)) return PacketNumber();
      if (entries_[i].present) return n;
    }
    return PacketNumber();
  }

  void Clear() {
    entries_.clear();
    present_count_ = 0;
    first_ = PacketNumber();
  }

  // Names the congestion controllers use.
  bool Insert(PacketNumber n, V value) { return Emplace(n, std::move(value)); }
  V* Find(PacketNumber n) { return Get(n); }
  bool Erase(PacketNumber n) { return Remove(n); }

  bool Empty() const { return entries_.empty(); }
  // Insertions refused for a gap longer than kMaxGap.
  uint64_t RefusedGaps() const { return refused_gaps_; }
  size_t EntryCount() const { return entries_.size(); }
  // Entries the storage has room for (what it holds in memory).
  size_t SlotCount() const { return entries_.slot_count(); }
  uint64_t PresentCount() const { return present_count_; }
  // Uninitialised while empty.
  PacketNumber FirstNumber() const { return first_; }
  PacketNumber LastNumber() const {
    return entries_.empty() ? PacketNumber() : first_.Plus(static_cast<uint32_t>(entries_.size() - 1));
  }
  // The newest number whose entry is present; uninitialised while empty.
  PacketNumber LastPresent() const {
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].present) return first_.Plus(static_cast<uint32_t>(i));
    }
    return PacketNumber();
  }
  // Whether entry i from the front is present, and its value.
  bool IsPresentAt(size_t i) const { return entries_[i].present; }
  const V& ValueAt(size_t i) const { return entries_[i].value; }

 private:
  struct Entry {
    V value{};
    bool present = false;
  };

  Entry* EntryOf(PacketNumber n) {
    if (!n.IsInitialized() || entries_.empty() || n.IsOlderThan(first_)) return nullptr;
    const uint32_t offset = n.Distance(first_);
    if (offset >= entries_.size()) return nullptr;
    Entry& e = entries_[offset];
    return e.present ? &e : nullptr;
  }

  bool GapAllowed(PacketNumber n, uint32_t gap) {
    if (gap <= kMaxGap) return true;
    ++refused_gaps_;
    NYT_LOG_LIMITED(2) << "refuse packet number " << n.ToString() << ": " << gap
                       << " numbers past the last one, at most " << kMaxGap;
    return false;
  }

  void DropAbsentFront() {
    while (!entries_.empty() && !entries_.front().present) {
      entries_.pop_front();
      first_ = first_.Next();
    }
    if (entries_.empty()) first_ = PacketNumber();
  }

  V default_;
  RingDeque<Entry> entries_;
  uint64_t present_count_ = 0;
  uint64_t refused_gaps_ = 0;
  PacketNumber first_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_PACKET_NUMBER_INDEXED_QUEUE_H
