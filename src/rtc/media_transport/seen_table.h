// The tables of sequence numbers already seen, each held until its expiry
// tick, that the receive side keeps against duplicates.
#ifndef ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
#define ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H

#include <cstdint>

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

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEEN_TABLE_H
