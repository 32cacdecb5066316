// The counter set of one call: numbered counters, numbered counters per
// remote user, the per-user media flags, the call's identity and the qos
// pair. A plain value: copying copies every map.
//
// Threading: the owner's queue (the main queue); no lock.
#ifndef ZP_RTC_STATS_CALL_COUNTERS_H
#define ZP_RTC_STATS_CALL_COUNTERS_H

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::rtc {

struct UserMediaFlags {
  uint8_t audioOff = 0;
  uint8_t videoOff = 0;
};

class CallCounters {
 public:
  using CounterMap = std::unordered_map<uint32_t, int32_t>;

  CallCounters();

  // Absent ids read as 0 and are created.
  int32_t get(uint32_t id);
  std::optional<int32_t> find(uint32_t id) const;
  void set(uint32_t id, int32_t value) { counters[id] = value; }
  void setUser(uint32_t uid, uint32_t id, int32_t value) { userCounters[uid][id] = value; }
  // Applies one entry (0 set, 1 keep the larger, 2 add; other operations
  // change nothing). Additions wrap like the 32-bit counters they feed.
  void apply(const CounterEntry& entry);

  CounterMap counters;
  std::map<uint32_t, CounterMap> userCounters;
  CallInfoSnapshot callInfo;
  std::unordered_map<uint32_t, UserMediaFlags> userMediaFlags;  // uid 0: the local user
  uint32_t qosUplink = 0;
  uint32_t qosDownlink = 0;
};

// The 95th-percentile spread of `samples` (sorted ascending, minus the
// smallest, element floor(n × 0.95) in single precision); nothing for no
// samples. Empties the vector.
std::optional<int32_t> takePercentileSpread(std::vector<int32_t>& samples);

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_CALL_COUNTERS_H
