// The report side's constant tables: which events may be reported and at
// which qos, the counters and their report levels, the default counter rule
// sets, the watched configuration keys and the messaging client's latency
// buckets and counter ids.
//
// Every table is built on first use and never changed afterwards, so any
// thread reads it without a lock. The counter level overrides alone change,
// behind their own mutex.
#ifndef ZP_REPORT_REPORT_STATICS_H
#define ZP_REPORT_REPORT_STATICS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorva::report {

// The second value of every event support row; carried, never read.
inline constexpr int32_t kEventSupportSpare = 5;

struct EventSupport {
  int32_t qos = 0;
  int32_t spare = kEventSupportSpare;
};
using EventSupportMap = std::unordered_map<int32_t, EventSupport>;

// The 167 event ids the report service takes through its event form.
const EventSupportMap& eventSupportList();
// The ids taken only through the payload form: 10029, 10034, 10036.
const EventSupportMap& payloadEventSupportList();

// A counter's report level (0 critical, 5 morehigh, 10 high, 20 normal,
// 30 low, 40, 100 obsolete) and the two attributes the counter collector
// keeps with its rule.
struct CounterLevel {
  int32_t level = 0;
  int32_t first = 0;
  int32_t second = 0;
  friend bool operator==(const CounterLevel&, const CounterLevel&) = default;
};
using CounterLevelMap = std::unordered_map<int32_t, CounterLevel>;

const CounterLevelMap& counterLevelTable();   // 424 counters
const CounterLevelMap& counterLevelTable2();  // 179 counters
// The first table's row of `id`, else the second's, else nothing.
std::optional<CounterLevel> findCounterLevel(int32_t id);

// Counters reported only with values above their minimum.
const std::unordered_map<int32_t, int32_t>& counterMinimumValues();

// One set of the default counter rule: its ids with "report_count" and
// "report_interval". Every other counter takes the rule of id -1.
struct DefaultCounterRuleSet {
  std::set<int32_t> ids;
  int32_t reportCount = 0;
  int32_t reportInterval = 0;
};
inline constexpr int32_t kDefaultCounterRuleOthersId = -1;
inline constexpr int32_t kDefaultCounterRuleOthersCount = 1;
inline constexpr int32_t kDefaultCounterRuleOthersInterval = 6;
// The three sets, in the order their entries are written.
const std::vector<DefaultCounterRuleSet>& defaultCounterRuleSets();

// The counters the statistics reporter picks for a stream.
const std::set<int32_t>& counterSelectionSet();
const std::set<int32_t>& counterSelectionSet2();

// Per-counter report levels from the configuration, and a default level for
// the others; empty until the configuration gives some. Thread: any.
class CounterLevelOverrides {
 public:
  // The counter's own level, else the default level, else nothing (the
  // counter tables' level stands).
  std::optional<int32_t> levelOf(int32_t id) const;
  void replace(std::unordered_map<int32_t, int32_t> levels, std::optional<int32_t> defaultLevel);

 private:
  mutable std::mutex mu_;
  std::unordered_map<int32_t, int32_t> levels_;  // guarded by mu_
  std::optional<int32_t> defaultLevel_;          // guarded by mu_
};
CounterLevelOverrides& counterLevelOverrides();

// The configuration key whose changes the event reporter and the counter
// collector follow, each through its own key set.
inline constexpr std::string_view kReportConfigKey = "rtc.report_config";
const std::set<std::string>& eventReporterWatchedKeys();
const std::set<std::string>& counterCollectorWatchedKeys();

// The messaging client's latency buckets: threshold in ms to bucket index.
const std::map<int64_t, uint8_t>& messageLatencyBuckets();
// The bucket of a measured interval: its half falls into the bucket of the
// largest threshold not above it (0 to 18).
uint8_t messageLatencyBucket(uint64_t intervalMs);

// A row of the message counter ids, in the order the message counter walks
// them: ordering key, slot of the counter record, report counter id.
struct MessageCounterId {
  int32_t key = 0;
  int32_t slot = 0;
  int32_t counterId = 0;
};
const std::vector<MessageCounterId>& messageCounterIds();  // 38 rows

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_STATICS_H
