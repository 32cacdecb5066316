// The tables of sequence numbers already seen, each held until its expiry
// tick, that the receive side keeps against duplicates.
#ifndef ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
#define ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/log/log.h"
#include "rtc/flat_u32_map.h"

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
// warm instead of a node, and a sweep walks the array.
class FlatSeenTable {
 public:
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  bool contains(uint32_t seq) const { return table_.contains(seq); }
  // Sets the expiry tick of `seq`, adding it if new.
  void set(uint32_t seq, uint64_t expiry) { table_.set(seq, expiry); }
  void clear() { table_.clear(); }
  // Drops the entries whose expiry tick is `now` or earlier, in the array's
  // order; without a full sweep the walk stops at the first entry still
  // held. Returns how many went.
  int sweep(uint64_t now, bool fullSweep) {
    using Walk = FlatU32Map<uint64_t>::Walk;
    return table_.walk([&](uint32_t, uint64_t expiry) {
      if (expiry <= now) return Walk::kErase;
      return fullSweep ? Walk::kKeep : Walk::kStop;
    });
  }

 private:
  FlatU32Map<uint64_t> table_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
