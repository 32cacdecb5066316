// What is known about each quality counter number before a sample exists:
// its report level, how its samples aggregate and which media of a peer it
// depends on; the id sets that get built-in report rules; and the
// process-wide level overrides read from "rtc.report.counter_level".
//
// Thread: the tables are built once, on first use, and never change (any
// thread). ReportLevelConfig belongs to the main queue.
#ifndef ZP_REPORT_COUNTERS_COUNTER_DEFINITIONS_H
#define ZP_REPORT_COUNTERS_COUNTER_DEFINITIONS_H

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "report/report_statics.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::report {

// Named report levels; a lower level is more important.
inline constexpr int32_t kCounterLevelCritical = 0;
inline constexpr int32_t kCounterLevelMoreHigh = 5;
inline constexpr int32_t kCounterLevelHigh = 10;
inline constexpr int32_t kCounterLevelNormal = 20;
inline constexpr int32_t kCounterLevelLow = 30;
inline constexpr int32_t kCounterLevelObsolete = 100;

// How the samples of a counter aggregate between two reports; any other
// value counts as an average.
inline constexpr int32_t kCounterKindAverage = 0;
inline constexpr int32_t kCounterKindLast = 1;
inline constexpr int32_t kCounterKindMax = 2;
inline constexpr int32_t kCounterKindSum = 3;

// One counter's row: the level and the two further attributes of the
// report tables' CounterLevel, named.
struct CounterDefinition {
  int32_t id = 0;
  int32_t level = 0;
  int32_t kind = 0;
  // 0 and 2: depends on the peer's audio; 1 and 3: on its video; else
  // neither.
  int32_t category = 0;
};

// The rows as the report tables keep them: `first` is the kind, `second`
// the category.
using CounterDefinitionMap = CounterLevelMap;

// The engine's own counters (424 ids) and the second set of known counters
// (179 ids, 3000 among them): the report tables themselves.
const CounterDefinitionMap& internalCounterDefinitions();
const CounterDefinitionMap& externalCounterDefinitions();

// The id every unknown counter borrows its definition from.
inline constexpr int32_t kFallbackCounterId = 3000;

// The internal row, else the external row, else the external row of 3000.
// The level is the table's; overrides apply later (ReportLevelConfig).
CounterDefinition lookupCounterDefinition(int32_t id);
bool isInternalCounter(int32_t id);
bool isExternalCounter(int32_t id);

// The data-stream counters of up to five streams (200 to 234) share the
// seven definitions of 200 to 206: 200 + (id - 200) mod 7. Any other id is
// returned unchanged.
int32_t convertCounterId(int32_t id);

// "critical", "morehigh", "high", "normal", "low" or "obsolete", in any
// case; false (and `level` untouched) for any other text.
bool parseReportLevel(std::string_view text, int32_t& level);

// The ids that get built-in rules, ascending and without repeats: the ones
// without an interval, and the two sets with a 2 s interval.
std::span<const int32_t> defaultRuleIdsInterval0();
std::span<const int32_t> defaultRuleIdsInterval2();
std::span<const int32_t> defaultRuleIdsInterval2Second();

// Reads the per-counter level overrides into the report tables' process-wide
// CounterLevelOverrides. One instance (instance()), empty when the library
// loads; each parse replaces the content.
class ReportLevelConfig {
 public:
  static ReportLevelConfig& instance();

  // Reads an object whose members are level names holding arrays of ids,
  // and optionally "default" naming the level of every other counter. A
  // value that is not an object, an unreadable member name or a "default"
  // that names no level ends the read; what was read before stays.
  void parse(const commons::JsonValue& value);
  // The configured level of `id`, else the default when one is set, else
  // `level` stays as given.
  void getLevel(int32_t id, int32_t& level) const;
  // Forgets the per-counter levels (the default stays).
  void clear();
  // Forgets everything, default included.
  void reset();

  size_t sizeForTest() const { return count_; }
  bool hasDefaultForTest() const { return hasDefault_; }

 private:
  ReportLevelConfig() = default;

  // The levels themselves live in counterLevelOverrides(); these mirror
  // what the last parse gave it.
  size_t count_ = 0;
  bool hasDefault_ = false;
  int32_t defaultLevel_ = 0;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_COUNTERS_COUNTER_DEFINITIONS_H
