// The tables of sequence numbers already seen, each held until its expiry
// tick, that the receive side keeps against duplicates.
#ifndef ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
#define ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/log/log.h"

namespace zorva::rtc {

// Drops the entries whose expiry tick is `now` or earlier. Without a full
// sweep the walk stops at the first entry still held, so the routine pass
// stays short; the full sweep visits every entry.
template <typename Table>
void sweepSeenTable(Table& seen, uint64_t now, bool fullSweep) {
  int erased = 0;
  for (auto it = seen.begin(); it != seen.end();) {
    if (it->second <= now) {
      it = seen.erase(it);
      ++erased;
    } else if (fullSweep) {
      ++it;
    } else {
      break;
    }
  }
  base::log(base::kLogDebug, "house keeping: %d erased, %zu left", erased, seen.size());
}


// A seen table of 32-bit sequence numbers, each with its expiry tick, in
// one open-addressed array: a packet costs a probe or two in memory already
// warm instead of a node, and a sweep walks the array. The array keeps its
// room when emptied; it grows to stay at most half full.
class FlatSeenTable {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(uint32_t seq) const {
    if (size_ == 0) return false;
    for (size_t i = home(seq);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.seq == seq) return true;
    }
  }
  // Sets the expiry tick of `seq`, adding it if new.
  void set(uint32_t seq, uint64_t expiry) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = home(seq);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{expiry, seq, true};
        ++size_;
        return;
      }
      if (s.seq == seq) {
        s.expiry = expiry;
        return;
      }
    }
  }
  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    size_ = 0;
  }
  // Drops the entries whose expiry tick is `now` or earlier, in the array's
  // order; without a full sweep the walk stops at the first entry still
  // held. Returns how many went.
  int sweep(uint64_t now, bool fullSweep) {
    int erased = 0;
    for (size_t i = 0; i < slots_.size() && size_ != 0;) {
      const Slot& s = slots_[i];
      if (!s.used) {
        ++i;
      } else if (s.expiry <= now) {
        // Another entry may move into this slot: look at it again.
        eraseAt(i);
        ++erased;
      } else if (fullSweep) {
        ++i;
      } else {
        break;
      }
    }
    return erased;
  }

 private:
  struct Slot {
    uint64_t expiry = 0;
    uint32_t seq = 0;
    bool used = false;
  };

  // Multiplicative hashing: neighbouring numbers spread over the array and
  // numbers a power of two apart do not pile up in one run.
  size_t home(uint32_t seq) const {
    return static_cast<size_t>((seq * 2654435769u) >> (32 - bits_)) & mask_;
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    bits_ = old.empty() ? 6 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) set(s.seq, s.expiry);
    }
  }
  // Backward-shift deletion: the entries after the hole whose home is not
  // between the hole and themselves move up, so no lookup passes a gap.
  void eraseAt(size_t hole) {
    for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].seq);
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].used = false;
    --size_;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned bits_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
