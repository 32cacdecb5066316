// The missing sequence numbers of one data stream with the time each went
// missing and the time its next resend request is due, in one flat array
// sorted by number.
//
// Losses are few next to packets and mostly join at the top and leave from
// the bottom, so the array stays short and its ends are where the work is.
// The timer asks for the earliest due numbers many times per loss: the
// earliest due time is kept as a floor so that a timer with nothing due
// costs no walk, and a walk only visits the numbers, not a tree of them.
// Due numbers come out in order of due time, equal times in the order they
// were scheduled. Allocates only when the array outgrows its largest size.
#ifndef ZP_RTC_MEDIA_TRANSPORT_RESEND_SCHEDULE_H
#define ZP_RTC_MEDIA_TRANSPORT_RESEND_SCHEDULE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorva::rtc {

class ResendSchedule {
 public:
  struct Entry {
    uint32_t seq;
    uint64_t firstMissing;
    uint64_t due;
    uint64_t order;  // when it was (re)scheduled, to keep equal due times in turn
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th smallest number's entry.
  const Entry& at(size_t i) const { return entries_[head_ + i]; }

  // Schedules `seq`, missing since `ts` and due at `ts`; false when it is
  // already scheduled (nothing changes).
  bool add(uint32_t seq, uint64_t ts) {
    const size_t i = lowerBound(seq);
    if (i < size_ && at(i).seq == seq) return false;
    insertAt(i, Entry{seq, ts, ts, nextOrder_++});
    minDue_ = std::min(minDue_, ts);
    return true;
  }
  // False when `seq` is not scheduled.
  bool remove(uint32_t seq) {
    const size_t i = find(seq);
    if (i == size_) return false;
    eraseAt(i);
    return true;
  }
  // Drops the `n` smallest numbers.
  void popFront(size_t n) {
    n = std::min(n, size_);
    head_ += n;
    size_ -= n;
    if (size_ == 0) clear();
  }
  bool contains(uint32_t seq) const { return find(seq) != size_; }
  // The due time of `seq`; 0 when not scheduled.
  uint64_t dueTime(uint32_t seq) const {
    const size_t i = find(seq);
    return i == size_ ? 0 : at(i).due;
  }
  void clear() {
    entries_.clear();
    head_ = size_ = 0;
    minDue_ = kNever;
  }

  // Appends to `out` up to `limit` numbers due at `now` or earlier, the
  // earliest first, and moves each to `nextDue` behind those already due
  // then. Returns how many.
  size_t takeDue(uint64_t now, uint64_t nextDue, size_t limit, std::vector<uint32_t>& out) {
    if (size_ == 0 || minDue_ > now || limit == 0) return 0;
    // The earliest `limit` due entries by (due, order), kept sorted.
    picked_.clear();
    auto earlier = [this](size_t a, size_t b) {
      const Entry& x = entries_[a];
      const Entry& y = entries_[b];
      return x.due != y.due ? x.due < y.due : x.order < y.order;
    };
    uint64_t floor = kNever;
    for (size_t k = head_; k < head_ + size_; ++k) {
      const Entry& e = entries_[k];
      if (e.due > now) {
        floor = std::min(floor, e.due);
        continue;
      }
      if (picked_.size() == limit) {
        if (!earlier(k, picked_.back())) {
          floor = std::min(floor, e.due);
          continue;
        }
        floor = std::min(floor, entries_[picked_.back()].due);
        picked_.pop_back();
      }
      picked_.insert(std::upper_bound(picked_.begin(), picked_.end(), k, earlier), k);
    }
    for (size_t k : picked_) {
      out.push_back(entries_[k].seq);
      entries_[k].due = nextDue;
      entries_[k].order = nextOrder_++;
    }
    if (!picked_.empty()) floor = std::min(floor, nextDue);
    minDue_ = floor;
    return picked_.size();
  }

 private:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  size_t lowerBound(uint32_t seq) const {
    // Numbers mostly join at the top.
    if (size_ == 0 || at(size_ - 1).seq < seq) return size_;
    size_t lo = 0;
    size_t hi = size_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (at(mid).seq < seq) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  size_t find(uint32_t seq) const {
    const size_t i = lowerBound(seq);
    return i < size_ && at(i).seq == seq ? i : size_;
  }
  void insertAt(size_t i, const Entry& e) {
    if (head_ != 0 && head_ >= size_) {
      // The room numbers left at the front is reused; moving no more than
      // went keeps this cheap per number.
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(head_ + i), e);
    ++size_;
  }
  void eraseAt(size_t i) {
    if (i == 0) {
      popFront(1);
      return;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
    --size_;
  }

  std::vector<Entry> entries_;  // [head_, head_ + size_) live
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t minDue_ = kNever;  // no live entry is due earlier
  uint64_t nextOrder_ = 0;
  std::vector<size_t> picked_;  // reused by takeDue
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_RESEND_SCHEDULE_H
