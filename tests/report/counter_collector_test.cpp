// Quality counters: the definition tables and level overrides, the counter
// collector's rules, levels, aggregates and report packing, and the
// statistics reporter that turns snapshots into counter lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "commons/config/config_store.h"
#include "commons/config_test_support.h"
#include "commons/json_value.h"
#include "commons/proto/counter.pb-c.h"
#include "report/counter_reporter_mgr.h"
#include "report/counters/counter_collector.h"
#include "report/counters/counter_definitions.h"
#include "report/counters/rtc_stats_reporter_orvid.h"
#include "report/counter_list_recorder.h"
#include "report/report_envelope.h"
#include "report/report_service.h"
#include "report/report_statics.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "service/globals/rtc_globals.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {
namespace counter_collector_tests {

using commons::config_testing::ConfigFixture;

// ---- CounterDefinitions -----------------------------------------------------

enum class Field { kLevel, kKind, kCategory };
// Counts how often each value occurs in one column of a table, so a test can compare a whole table
// with a few totals. kKind reads the row member called first and kCategory the one called second.
// A value not met before starts at zero in the map.
std::map<int32_t, int> distribution(const CounterDefinitionMap& table, Field field) {
  std::map<int32_t, int> out;
  for (const auto& [id, row] : table) {
    const int32_t v = field == Field::kLevel ? row.level : field == Field::kKind ? row.first : row.second;
    out[v] += 1;
  }
  return out;
}

// Pins the tables by totals instead of row by row. Adding, dropping or reclassifying a row shifts
// at least one of these figures, so the size and the three histograms have to be updated together.
TEST(CounterDefinitions, TablesHaveTheirIdsAndDistributions) {
  EXPECT_EQ(424u, internalCounterDefinitions().size());
  // 185 rows in the listing, six of them repeats of an earlier identical
  // row: 179 ids.
  EXPECT_EQ(179u, externalCounterDefinitions().size());
  // Compares addresses, not contents: two equal tables held apart would fail here.
  EXPECT_EQ(&counterLevelTable(), &internalCounterDefinitions()) << "one copy of the tables";
  EXPECT_EQ(&counterLevelTable2(), &externalCounterDefinitions());

  using M = std::map<int32_t, int>;
  const auto& internal = internalCounterDefinitions();
  // Each histogram has to add up to the table's size, here 112 + 46 + 219 + 39 + 6 + 2 = 424, and
  // likewise 179 for the external table. That is a quick check when the numbers are edited.
  EXPECT_EQ((M{{0, 112}, {5, 46}, {10, 219}, {20, 39}, {30, 6}, {40, 2}}),
            distribution(internal, Field::kLevel));
  EXPECT_EQ((M{{0, 150}, {1, 166}, {2, 29}, {3, 79}}), distribution(internal, Field::kKind));
  EXPECT_EQ((M{{0, 2}, {1, 128}, {2, 25}, {3, 111}, {4, 158}}),
            distribution(internal, Field::kCategory));
  // The listing's 185-row figures less the six repeats (five of level 5,
  // one of level 20, all of kind 1).
  const auto& external = externalCounterDefinitions();
  EXPECT_EQ((M{{0, 3}, {5, 52}, {10, 62}, {20, 36}, {30, 25}, {40, 1}}),
            distribution(external, Field::kLevel));
  EXPECT_EQ((M{{0, 29}, {1, 147}, {2, 3}}), distribution(external, Field::kKind));
  EXPECT_EQ((M{{4, 179}}), distribution(external, Field::kCategory));

  // Ids present in both tables. Together the tables therefore name 424 + 179 - 29 = 574 different
  // counters, a figure that the state count in ClearSpaceEmptiesTheCallsStates rests on.
  int shared = 0;
  for (const auto& [id, row] : internalCounterDefinitions()) shared += isExternalCounter(id) ? 1 : 0;
  EXPECT_EQ(29, shared);
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  // The comma makes both updates one statement, so the loop body needs no braces. Starting lo at
  // the largest int32 and hi at the smallest lets the first id replace both.
  for (const auto& [id, row] : internalCounterDefinitions()) lo = std::min(lo, id), hi = std::max(hi, id);
  EXPECT_EQ(2, lo);
  EXPECT_EQ(9005, hi);
  lo = INT32_MAX, hi = INT32_MIN;
  for (const auto& [id, row] : externalCounterDefinitions()) lo = std::min(lo, id), hi = std::max(hi, id);
  EXPECT_EQ(1, lo);
  EXPECT_EQ(18002, hi);
}

// Looks up chosen rows, written as id, level, kind, category. The interesting ones are ids found
// in both tables and ids found in neither.
TEST(CounterDefinitions, TellingRowsAndLookupOrder) {
  struct Case {
    int32_t id;
    CounterDefinition expected;
  };
  const std::vector<Case> cases = {
      {60, {60, 10, 0, 4}},     {154, {154, 0, 3, 2}},    {155, {155, 0, 3, 2}},
      {200, {200, 20, 0, 4}},   {202, {202, 30, 0, 4}},   {206, {206, 30, 0, 4}},
      {524, {524, 0, 1, 0}},    {817, {817, 5, 1, 0}},    {7015, {7015, 0, 3, 4}},
      {111, {111, 40, 0, 1}},   {112, {112, 40, 0, 3}},   {11, {11, 40, 1, 4}},
      {1, {1, 20, 1, 4}},       {3000, {3000, 20, 1, 4}},
      // In both tables: the internal row wins.
      {500, {500, 5, 2, 4}},    {60, {60, 10, 0, 4}},     {580, {580, 10, 0, 4}},
      // Unknown ids borrow 3000's row.
      {50000, {3000, 20, 1, 4}}, {-1, {3000, 20, 1, 4}},  {INT32_MAX, {3000, 20, 1, 4}},
  };
  for (const Case& c : cases) {
    const CounterDefinition d = lookupCounterDefinition(c.id);
    // For an unknown id the returned row carries 3000 and not the id asked for, so a caller that
    // needs the original id has to keep it.
    EXPECT_EQ(c.expected.id, d.id) << c.id;
    EXPECT_EQ(c.expected.level, d.level) << c.id;
    EXPECT_EQ(c.expected.kind, d.kind) << c.id;
    EXPECT_EQ(c.expected.category, d.category) << c.id;
  }
  EXPECT_TRUE(isInternalCounter(60));
  // The fallback row 3000 lives in the external table alone, so the lookup of an unknown id ends
  // there.
  EXPECT_FALSE(isInternalCounter(3000));
  EXPECT_TRUE(isExternalCounter(3000));
  EXPECT_FALSE(isExternalCounter(2));
}

TEST(CounterDefinitions, DataStreamIdsAndLevelNames) {
  // Ids 207 to 234 fold onto 200 to 206 in steps of seven: 213 gives 206, 214 starts again at 200,
  // and 234 is 27 past 207, remainder 6, so 206. The neighbours 199 and 235 and the int32 limits
  // stay as they are.
  const std::vector<std::pair<int32_t, int32_t>> ids = {
      {199, 199}, {200, 200}, {206, 206}, {207, 200}, {213, 206}, {214, 200},
      {234, 206}, {235, 235}, {-5, -5},   {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
  for (const auto& [id, real] : ids) EXPECT_EQ(real, convertCounterId(id)) << id;

  // Names match whatever their case, as HIGH and high show, and each gives the number used in the
  // level column of the tables.
  const std::vector<std::pair<const char*, int32_t>> names = {
      {"critical", 0}, {"MoreHigh", 5}, {"HIGH", 10}, {"high", 10},
      {"Normal", 20},  {"low", 30},     {"obsolete", 100}};
  for (const auto& [name, level] : names) {
    // -7 is no level, so a value left over from a failed parse cannot pass for a result.
    int32_t out = -7;
    EXPECT_TRUE(parseReportLevel(name, out)) << name;
    EXPECT_EQ(level, out) << name;
  }
  // A prefix, a longer word and a leading blank all fail, so the whole name has to match.
  // "default" is a key of the level settings and not itself a level.
  for (const char* bad : {"", "hi", "highest", "default", " high"}) {
    int32_t out = -7;
    EXPECT_FALSE(parseReportLevel(bad, out)) << bad;
    // A refused name leaves the output as it was, so a caller may put its fallback there before
    // the call.
    EXPECT_EQ(-7, out);
  }
}

TEST(CounterDefinitions, DefaultRuleIdSets) {
  // The three sizes come back in DefaultRulesTextListsEveryDefaultIdThenTheGlobalRule, where one
  // rule per id is expected; a change here changes that sum too.
  EXPECT_EQ(7u, defaultRuleIdsInterval0().size());
  EXPECT_EQ(75u, defaultRuleIdsInterval2().size());
  EXPECT_EQ(9u, defaultRuleIdsInterval2Second().size());
  for (auto set : {defaultRuleIdsInterval0(), defaultRuleIdsInterval2(),
                   defaultRuleIdsInterval2Second()}) {
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
    // is_sorted accepts equal neighbours, so duplicates need this check of their own.
    EXPECT_EQ(set.size(), std::set<int32_t>(set.begin(), set.end()).size());
    // A default rule for an id in neither table would never belong to a known counter.
    for (int32_t id : set) EXPECT_TRUE(isInternalCounter(id) || isExternalCounter(id)) << id;
  }
}

// ---- ReportLevelConfig ------------------------------------------------------

class ReportLevelConfigTest : public ::testing::Test {
 protected:
  // The level settings are one object for the whole process. Resetting before and after each test
  // keeps overrides from leaking in from, or out to, other tests.
  void SetUp() override { ReportLevelConfig::instance().reset(); }
  void TearDown() override { ReportLevelConfig::instance().reset(); }
  // getLevel works on its second argument in place: an override replaces it, and without one the
  // given level comes back. Tests therefore pass a level that no override yields, such as 99, to
  // see that nothing matched.
  static int32_t level(int32_t id, int32_t given) {
    ReportLevelConfig::instance().getLevel(id, given);
    return given;
  }
  static void parse(const char* json) { ReportLevelConfig::instance().parse(commons::JsonValue(json)); }
};

namespace level_suite {
using ReportLevelConfig = ReportLevelConfigTest;

TEST_F(ReportLevelConfig, ReadsDefaultAndLevelLists) {
  // Members are applied in the order written: 9 is first low (30), then HIGH (10), and ends at 10.
  // Ids in no list get the default, Normal, which is 20.
  parse(R"({"default":"Normal","high":[3,7],"low":[9],"HIGH":[9]})");
  EXPECT_EQ(10, level(3, 0));
  EXPECT_EQ(10, level(7, 0));
  EXPECT_EQ(10, level(9, 0)) << "a later entry for the same id overwrites";
  EXPECT_EQ(20, level(4, 0)) << "the default";
}

// Shows which odd input ends the walk and which is passed over. A bad default ends it, so members
// after it are not read while those before it stay; a bad level list or an unknown name costs just
// that member.
TEST_F(ReportLevelConfig, EarlyStopsAndOddValues) {
  struct Case {
    const char* name;
    const char* json;
    std::map<int32_t, int32_t> expected;  // id -> level for table level 99
  };
  const std::vector<Case> cases = {
      {"no override leaves the table level", R"({})", {{5, 99}}},
      {"obsolete", R"({"obsolete":[5]})", {{5, 100}, {6, 99}}},
      {"not an object", R"([1,2])", {{5, 99}}},
      {"a string", R"("high")", {{5, 99}}},
      {"an invalid default stops the walk, earlier members stay",
       R"({"high":[5],"default":"loud","low":[6]})", {{5, 10}, {6, 99}, {7, 99}}},
      {"a default that is no string stops too", R"({"default":3,"low":[6]})", {{6, 99}}},
      {"strings in the list count as id 0", R"({"low":["5","x",8]})", {{0, 30}, {5, 99}, {8, 30}}},
      {"a level that is no list is skipped", R"({"low":5,"high":[6]})", {{5, 99}, {6, 10}}},
      {"other names are skipped", R"({"loud":[5],"critical":[6]})", {{5, 99}, {6, 0}}},
      {"ids at the int32 limits", R"({"low":[2147483647,-2147483648]})",
       {{INT32_MAX, 30}, {INT32_MIN, 30}}},
  };
  for (const Case& c : cases) {
    // Puts ids 5, 6, 7 and 0 at 20 first. If the next parse added to the old settings instead of
    // replacing them, a case that expects 99 would read 20.
    parse(R"({"normal":[5,6,7,0]})");  // replaced by each parse
    // This holds for input that is no object as well: after [1,2] the seeded 20 for id 5 has to be
    // gone.
    parse(c.json);
    for (const auto& [id, expected] : c.expected) EXPECT_EQ(expected, level(id, 99)) << c.name << " id " << id;
  }
}

TEST_F(ReportLevelConfig, AHundredThousandIds) {
  std::string json = R"({"high":[)";
  for (int i = 0; i < 100000; ++i) json += (i ? "," : "") + std::to_string(i);
  json += "]}";
  parse(json.c_str());
  // The qualifier is needed because the alias in this namespace gives the class's name to the
  // fixture. The size shows that each of the 100000 ids kept an entry of its own.
  EXPECT_EQ(100000u, report::ReportLevelConfig::instance().sizeForTest());
  EXPECT_EQ(10, level(99999, 30));
  // One past the last listed id, and there is no default, so the given 30 comes back.
  EXPECT_EQ(30, level(100000, 30));
}

}  // namespace level_suite

// ---- CounterCollector -------------------------------------------------------

using CounterRecordingSink = counter_testing::CounterListRecorder;

// A base time in milliseconds, well above zero, because a sample time of zero is treated
// specially; see ZeroTimesAreReportedWithoutHistory.
constexpr int64_t kT0 = 1700000000000;
constexpr uint64_t kSpace = 77;
constexpr uint32_t kPeer = 9;

// Tests fill this by position: id, time, value, peer, then the minute, startup and context flags.
// A field inserted in the middle would silently shift the later values, so new ones belong at the
// end.
struct SampleSpec {
  int32_t id = 0;
  int64_t lts = kT0;
  int32_t value = 1;
  uint32_t peer = kPeer;
  bool minute = false;
  bool startup = false;
  bool context = false;
};

// Gives all samples the same call and error code, so that tests differ only in what the spec names
// and all samples land in the state of one call.
CounterSample makeSample(const SampleSpec& s) {
  CounterSample c;
  c.keyText = "call-sid";
  c.spaceId = kSpace;
  c.counterId = s.id;
  c.lts = s.lts;
  c.value = s.value;
  c.peer = s.peer;
  c.tagErrorCode = 6;
  c.minuteFlag = s.minute;
  c.startupFlag = s.startup;
  c.contextFlag = s.context;
  return c;
}

// The text of one reporting rule: at most count sends per interval, the interval in seconds.
// rule(-1, 1, 6) is one send per six seconds, and id -1 marks the rule for all counters. A count
// of 0 shuts a counter off; an interval of 0 never closes its window.
std::string rule(int id, int count, int interval) {
  return "{\"id\":" + std::to_string(id) + ",\"report_count\":" + std::to_string(count) +
         ",\"report_interval\":" + std::to_string(interval) + ",\"type\":\"counter\"}";
}

class CollectorFixture : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    ReportLevelConfig::instance().reset();
  }
  void TearDown() override {
    // The collector goes first and through runOnMain, like every other call to it here, while the
    // sink it points to and the configuration are still in place.
    runOnMain([&] { collector_.reset(); });
    ReportLevelConfig::instance().reset();
    ConfigFixture::TearDown();
  }
  void setParams(const std::string& json) {
    ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50));
  }
  // Without batching unless asked: what passes reaches the sink at once.
  void make(const std::string& reportConfig = {}, bool batching = false) {
    std::string json = "{\"rtc.report.counter_enable_optimization\":";
    json += batching ? "true" : "false";
    // Without a rule text the key is left out altogether, which leaves the built-in rules in
    // force. Even a single configured rule switches them off.
    if (!reportConfig.empty()) json += ",\"rtc.report_config\":" + reportConfig;
    json += "}";
    // The parameters are set before the collector is built, so it starts with them. Calls of
    // setParams add up: a test may set other keys before calling make, and they stay.
    setParams(json);
    runOnMain([&] {
      collector_ = std::make_unique<CounterCollector>();
      // The sink is lent, not handed over. It is a member declared before the collector, so it
      // outlives it.
      collector_->setLink(&sink_);
    });
  }
  void add(std::vector<CounterSample> list, bool bypass = false) {
    runOnMain([&] { collector_->addCounters(std::move(list), bypass); });
  }
  // One sample; whether it reached the sink.
  bool passes(const SampleSpec& s) {
    // The answer comes from the sink growing during the call, which holds only with batching off;
    // otherwise samples wait in the manager. Asking also changes the collector: a sample that
    // passes takes up its peer's window, so the order of calls in a test matters.
    const size_t before = sink_.all().size();
    add({makeSample(s)});
    return sink_.all().size() > before;
  }

  CounterRecordingSink sink_;
  std::unique_ptr<CounterCollector> collector_;
};

namespace collector_suite {
using CounterCollector = CollectorFixture;

TEST_F(CounterCollector, DefaultRulesTextListsEveryDefaultIdThenTheGlobalRule) {
  make();
  const std::string text = report::CounterCollector::buildDefaultRulesText();
  const ReportRuleMap rules = ReportRuleBuilder::build(text, false);
  // A map holds each id once, so reaching 7 + 75 + 9 + 1 = 92 also proves that the three default
  // sets share no id.
  EXPECT_EQ(7u + 75u + 9u + 1u, rules.size());
  // The numbers are count and interval: 203 may be sent once per 0 seconds, that is always, while
  // 817 is limited to once in 2 seconds and the global rule to once in 6.
  EXPECT_EQ((ReportRule{true, 1, 0, false}), rules.at(203));
  EXPECT_EQ((ReportRule{true, 1, 2, false}), rules.at(817));
  EXPECT_EQ((ReportRule{true, 1, 2, false}), rules.at(7029));
  EXPECT_EQ((ReportRule{true, 1, 6, false}), rules.at(-1));
  EXPECT_EQ(0u, text.find("{\"data.report.counter.200\":"));
  EXPECT_NE(std::string::npos, text.find(",\"data.report.counter.all\":{\"id\":-1,"));
}

// The built-in rules: the window of each class of counter, at the
// deadline minus the edge slack and just past it.
TEST_F(CounterCollector, BuiltInRulesWindows) {
  struct Case {
    const char* name;
    int32_t id;
    int64_t intervalMs;  // 0: never full
  };
  const std::vector<Case> cases = {
      {"data stream 200 (interval 0)", 200, 0},
      {"data stream 206 (interval 0)", 206, 0},
      {"interval-2 id 154", 154, 2000},
      {"interval-2 id 4500", 4500, 2000},
      {"second interval-2 set 7015", 7015, 2000},
      {"any other known counter 300", 300, 6000},
      {"external 4", 4, 6000},
  };
  make();
  uint32_t peer = 100;
  for (const Case& c : cases) {
    ++peer;  // a fresh peer per case
    // Marks make every sample report-worthy: only the window decides.
    auto at = [&](int64_t dt, bool minute) {
      // The offset doubles as the value, so every sample is also a change and a counter reported
      // on change is not held back by its level.
      return passes({c.id, kT0 + dt, static_cast<int32_t>(dt), peer, minute, false});
    };
    ASSERT_TRUE(at(0, true)) << c.name;
    // An interval of zero has no deadline to test, so three samples a millisecond apart all have
    // to pass.
    if (c.intervalMs == 0) {
      EXPECT_TRUE(at(1, true)) << c.name;
      EXPECT_TRUE(at(2, true)) << c.name;
      continue;
    }
    // A full window still lets a minute-marked sample through.
    EXPECT_TRUE(at(1, true)) << c.name;
    // The marked sample at 1 ms moved the window's start, so time counts from there. With 2000 ms,
    // the sample at 1901 is 1900 ms after the send and refused, and the one at 1902 is 1901 ms
    // after it and passes: the window opens a little under 100 ms early.
    const int64_t sent = 1;
    EXPECT_FALSE(at(sent + c.intervalMs - 100, false)) << c.name;
    EXPECT_TRUE(at(sent + c.intervalMs - 99, false)) << c.name;
  }
  EXPECT_TRUE(collector_->globalRuleForTest().defaults_in_force);
}

TEST_F(CounterCollector, FullWindowPassesOnMinuteOrStartupMarkOnly) {
  make();
  ASSERT_TRUE(passes({300, kT0, 1}));
  EXPECT_FALSE(passes({300, kT0 + 1000, 2}));
  EXPECT_TRUE(passes({300, kT0 + 2000, 3, kPeer, false, true})) << "startup mark";
  EXPECT_TRUE(passes({300, kT0 + 3000, 4, kPeer, true, false})) << "minute mark";
  // The marked samples count as sends, so this one is just 1 s after the last and finds the window
  // full again.
  EXPECT_FALSE(passes({300, kT0 + 4000, 5}));
}

TEST_F(CounterCollector, GlobalRuleOnlyKeepsTheDefaultsOut) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 6) + "}");
  ASSERT_TRUE(passes({154, kT0, 1}));
  // Under the built-in 2 s rule this sample would pass. The refusal shows that one configured rule
  // for all counters replaces the built-in ones.
  EXPECT_FALSE(passes({154, kT0 + 2000, 2})) << "154 follows the global 6 s rule";
  EXPECT_FALSE(passes({154, kT0 + 4000, 3, kPeer, true})) << "marks do not open it";
  // Refused samples leave no send time behind, so the full 6 s are counted from the first sample
  // and not from the two in between.
  EXPECT_TRUE(passes({154, kT0 + 6000, 4}));
  EXPECT_FALSE(collector_->globalRuleForTest().defaults_in_force);
  // An unknown counter gets the global rule, not the always-allow rule.
  ASSERT_TRUE(passes({50000, kT0, 1}));
  EXPECT_FALSE(passes({50000, kT0 + 2000, 2}));
}

TEST_F(CounterCollector, UnknownCountersAlwaysPassUnderTheDefaults) {
  make();
  // The value stays 1 and the times are a millisecond apart, so neither the window nor the level
  // check can be at work. The fallback id 3000 is treated the same way although it has a row.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(passes({50000, kT0 + i, 1})) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(passes({3000, kT0 + i, 1})) << i;
}

TEST_F(CounterCollector, BypassDeliversTheWholeListUntouched) {
  make();
  // Samples that filtering could hold back or alter: a low-level counter, extreme values, an
  // unknown id and a zero time. All four arrive in a single list.
  std::vector<CounterSample> list = {makeSample({123, kT0, -5}), makeSample({123, kT0, INT32_MAX}),
                                     makeSample({50000, 0, 7}), makeSample({300, kT0, 1})};
  add(list, true);
  ASSERT_EQ(1u, sink_.lists.size());
  ASSERT_EQ(4u, sink_.lists[0].size());
  EXPECT_EQ(-5, sink_.lists[0][0].value);
  EXPECT_EQ(INT32_MAX, sink_.lists[0][1].value);
  EXPECT_FALSE(collector_->hasSpaceForTest(kSpace)) << "bypass makes no state";
}

// A sink that, on its first list, hands the collector another list from
// inside the delivery.
class ReenteringSink final : public IReportSink {
 public:
  int32_t reportEvent(const rtc::IEvent*) override { return 0; }
  int32_t reportCounters(const std::vector<CounterItem>* counters) override {
    // Copied before the nested call, because the pointed-to list belongs to the collector that is
    // about to be entered again.
    lists.push_back(*counters);
    // The guard ends the recursion: the nested delivery is the second list, so it adds nothing
    // more.
    if (lists.size() == 1 && collector != nullptr) {
      std::vector<CounterSample> inner = {makeSample({152, kT0 + 5, 55})};
      collector->addCountersInPlace(inner, false);
    }
    return 0;
  }
  int32_t reportEventWithPayload(const IPayloadEvent*) override { return 0; }
  report::CounterCollector* collector = nullptr;
  std::vector<std::vector<CounterItem>> lists;
};

TEST_F(CounterCollector, InPlaceFilteringLeadsWithThePassedSamplesAndKeepsTheirTexts) {
  // Count 0 holds back every 300 and interval 0 lets every 152 through, so the mixed list splits
  // in a known way: the values 2, 5 and 6 pass.
  make("{\"data.report.counter.a\":" + rule(300, 0, 6) + ",\"data.report.counter.b\":" +
       rule(152, 1, 0) + "}");
  // Texts longer than a string keeps inline, so each lives on the heap.
  const std::string key = "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f";
  std::vector<CounterSample> list;
  for (const auto& [id, value] : std::vector<std::pair<int32_t, int32_t>>{
           {300, 1}, {152, 2}, {300, 3}, {300, 4}, {152, 5}, {152, 6}}) {
    list.push_back(makeSample({id, kT0, value}));
    list.back().keyText = key;
  }
  // Holds addresses, not texts. Moving a long string hands its buffer on, whereas a copy would
  // show up as a new address.
  std::multiset<const char*> buffers;
  for (const CounterSample& s : list) buffers.insert(s.keyText.data());
  runOnMain([&] { collector_->addCountersInPlace(list, false); });

  ASSERT_EQ(1u, sink_.lists.size());
  ASSERT_EQ(3u, sink_.lists[0].size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(152, sink_.lists[0][i].counterId) << i;
    EXPECT_EQ(key, sink_.lists[0][i].keyText) << i;
    EXPECT_EQ(152, list[i].counterId) << "the passed samples lead, in order";
    EXPECT_EQ(key, list[i].keyText) << i;
  }
  EXPECT_EQ(std::vector<int32_t>({2, 5, 6}), sink_.values(152));
  // All six texts have to be back in the caller's list after delivery, those of the three refused
  // samples included, although the sink was handed just three items.
  std::multiset<const char*> after;
  for (const CounterSample& s : list) after.insert(s.keyText.data());
  EXPECT_EQ(buffers, after) << "every text keeps its buffer: nothing copied, nothing lost";

  // A sink that adds counters while it is being handed a list gets both.
  ReenteringSink reentering;
  runOnMain([&] {
    reentering.collector = collector_.get();
    collector_->setLink(&reentering);
    std::vector<CounterSample> outer = {makeSample({152, kT0 + 4, 44})};
    collector_->addCountersInPlace(outer, false);
    // The caller's list has its own sample back, not the 55 of the nested list.
    EXPECT_EQ(44, outer[0].value);
    // The reentering sink is a local object, so the collector has to be pointed back at the
    // fixture's sink before it goes away.
    collector_->setLink(&sink_);
  });
  ASSERT_EQ(2u, reentering.lists.size());
  EXPECT_EQ(44, reentering.lists[0].at(0).value);
  EXPECT_EQ(55, reentering.lists[1].at(0).value);
}

TEST_F(CounterCollector, CountZeroSuppressesAndIntervalZeroAlwaysOpens) {
  make("{\"data.report.counter.a\":" + rule(300, 0, 6) + ",\"data.report.counter.b\":" +
       rule(152, 1, 0) + "}");
  EXPECT_FALSE(passes({300, kT0, 1}));
  // Neither a minute's distance nor the minute mark gets past a count of zero.
  EXPECT_FALSE(passes({300, kT0 + 60000, 1, kPeer, true}));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(passes({152, kT0 + i, i})) << i;
}

TEST_F(CounterCollector, DataStreamCounterSharesTheStateOf200) {
  make();
  ASSERT_TRUE(passes({214, kT0, 4}));
  // 214 folds onto 200, so the state, with its level and kind, is that of 200, and nothing is
  // stored under 214. Code that looks up a state has to convert the id first.
  EXPECT_NE(nullptr, collector_->stateForTest(kSpace, 200));
  EXPECT_EQ(nullptr, collector_->stateForTest(kSpace, 214));
  const CounterState* state = collector_->stateForTest(kSpace, 200);
  EXPECT_EQ(20, state->level);
  EXPECT_EQ(kCounterKindAverage, state->kind);
  EXPECT_EQ(214, sink_.lists.back().back().counterId) << "the sample keeps its own id";
}

TEST_F(CounterCollector, OnePerSixSecondsWithTheSendTimeMoving) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 6) + "}");
  // 300: critical, so only the window decides.
  EXPECT_TRUE(passes({300, kT0, 1}));
  EXPECT_FALSE(passes({300, kT0 + 2000, 1}));
  EXPECT_FALSE(passes({300, kT0 + 5900, 1}));
  EXPECT_TRUE(passes({300, kT0 + 5901, 1}));
  const CounterState* state = collector_->stateForTest(kSpace, 300);
  // Two samples were sent but one time is kept: with a count of 1, the newest send is all that the
  // window needs.
  ASSERT_EQ(1u, state->peers.at(kPeer).sent_times.size());
  EXPECT_EQ(kT0 + 5901, state->peers.at(kPeer).sent_times.back());
  EXPECT_FALSE(passes({300, kT0 + 5901 + 5900, 1}));
  EXPECT_TRUE(passes({300, kT0 + 5901 + 5901, 1}));
  // Other peers have windows of their own.
  EXPECT_TRUE(passes({300, kT0 + 5901 + 5902, 1, kPeer + 1}));
}

// Feeds each counter a series in which the window is always open. For 909 the first sample passes,
// a mere change does not, a minute mark does, and a minute mark together with the context flag
// does not. 123 has the same level but an id below 200, and even its marked sample is refused.
TEST_F(CounterCollector, LevelsDecideWhatIsWorthReporting) {
  struct Step {
    int64_t dt;
    int32_t value;
    bool minute;
    bool context;
    bool expected;
  };
  struct Case {
    const char* name;
    int32_t id;
    std::vector<Step> steps;
  };
  // Interval 0 everywhere: only the level decides.
  const std::vector<Case> cases = {
      {"level 30 below 200 never", 123,
       {{0, 1, false, false, false}, {1, 2, true, false, false}}},
      {"level 30 above 200: first, marks, not changes", 909,
       {{0, 1, false, false, true},
        {1, 2, false, false, false},
        {2, 3, true, false, true},
        {3, 4, true, true, false}}},
      {"level 10: on change only", 60,
       {{0, 1, false, false, true}, {1, 1, false, false, false}, {2, 2, false, false, true}}},
      {"level 0: always", 300, {{0, 1, false, false, true}, {1, 1, false, false, true}}},
  };
  std::string config = "{";
  for (const Case& c : cases) {
    if (config.size() > 1) config += ",";
    config += "\"data.report.counter." + std::to_string(c.id) + "\":" + rule(c.id, 1, 0);
  }
  config += "}";
  make(config);
  for (const Case& c : cases) {
    for (const Step& s : c.steps) {
      SampleSpec spec{c.id, kT0 + s.dt, s.value, kPeer, s.minute, false, s.context};
      EXPECT_EQ(s.expected, passes(spec)) << c.name << " at " << s.dt;
    }
  }
}

TEST_F(CounterCollector, ConfiguredLevelsApplyToNewStates) {
  // The levels have to be set before the first sample, which creates the states; the make call
  // below sets other keys and leaves these alone.
  setParams(R"({"rtc.report.counter_level":{"high":[123],"obsolete":[300]}})");
  make("{\"data.report.counter.a\":" + rule(123, 1, 0) + ",\"data.report.counter.b\":" +
       rule(300, 1, 0) + "}");
  EXPECT_TRUE(passes({123, kT0, 1})) << "123 raised from low to high";
  // A low counter would be refused on a mere change. At level high (10) going from 1 to 2 is
  // enough.
  EXPECT_TRUE(passes({123, kT0 + 1, 2}));
  EXPECT_FALSE(passes({300, kT0, 1})) << "obsolete is never reported";
  add({makeSample({300, kT0, 1})}, true);
  EXPECT_EQ(1u, sink_.count(300)) << "except through bypass";
}

TEST_F(CounterCollector, AveragesTruncateAndRestartAfterSends) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 20) + "}");
  ASSERT_TRUE(passes({60, kT0, 100}));  // sent: the aggregates restart
  // The 20 s rule keeps the window shut, so the values gather: 5, then 11 / 2 = 5, then 19 / 3 =
  // 6. The 100 that was sent before them does not count.
  const std::vector<std::pair<int32_t, int32_t>> steps = {{5, 5}, {6, 5}, {8, 6}};
  int64_t t = kT0;
  for (const auto& [v, average] : steps) {
    EXPECT_FALSE(passes({60, t += 1000, v}));
    EXPECT_EQ(average, collector_->stateForTest(kSpace, 60)->peers.at(kPeer).average) << v;
  }
}

TEST_F(CounterCollector, AggregatesAtTheInt32LimitsClampInsteadOfOverflowing) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 20) + "}");
  ASSERT_TRUE(passes({60, kT0, 0}));
  for (int i = 1; i <= 3; ++i) passes({60, kT0 + i * 1000, INT32_MAX});
  // A reference into the collector's state, so the checks further down see what later samples did
  // to it.
  const CounterPeerState& p = collector_->stateForTest(kSpace, 60)->peers.at(kPeer);
  EXPECT_EQ(INT32_MAX, p.sum);
  EXPECT_EQ(INT32_MAX, p.average);
  for (int i = 4; i <= 6; ++i) passes({60, kT0 + i * 1000, INT32_MIN});
  EXPECT_EQ(INT32_MAX, p.max);
  // Small values keep their exact results.
  for (int i = 10; i < 20; ++i) passes({60, kT0 + i * 1000, 3});
  EXPECT_EQ(3, p.last);
}

TEST_F(CounterCollector, ABackwardClockStepClearsTheSendHistory) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 6) + "}");
  ASSERT_TRUE(passes({300, kT0, 1}));
  // Times slightly before the last send are ordinary late samples and stay refused. Only a jump
  // far beyond the interval is taken as a changed clock, since otherwise the counter would stay
  // silent until the clock caught up.
  EXPECT_FALSE(passes({300, kT0 - 1000, 1})) << "a late sample inside the window";
  EXPECT_FALSE(passes({300, kT0 - 6000, 1})) << "exactly one interval back";
  EXPECT_TRUE(passes({300, kT0 - 3600000, 1})) << "an hour back is a clock step";
  EXPECT_FALSE(passes({300, kT0 - 3600000 + 1000, 1})) << "the new window holds";
}

TEST_F(CounterCollector, ZeroTimesAreReportedWithoutHistory) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 6) + "}");
  EXPECT_TRUE(passes({300, 0, 1}));
  EXPECT_TRUE(passes({300, 0, 1})) << "no send time was kept";
  // Had the zero been kept as a send time, the second sample would have come 0 ms after it and
  // been refused.
  EXPECT_TRUE(collector_->stateForTest(kSpace, 300)->peers.at(kPeer).sent_times.empty());
}

TEST_F(CounterCollector, MediaFlagsHoldBackAudioAndVideoCounters) {
  make("{\"data.report.counter.all\":" + rule(-1, 1, 0) + "}");
  runOnMain([&] {
    // For each peer the first flag holds back its audio counters and the second its video
    // counters. Peer 3 has no entry, and nothing of it is held back. The interval of 0 keeps the
    // window out of the result.
    collector_->setPeerMediaFlags({{1, {true, false}}, {2, {false, true}}});
  });
  // 154: audio; 156: video; 7015: neither.
  struct Case {
    uint32_t peer;
    int32_t id;
    bool expected;
  };
  const std::vector<Case> cases = {{1, 154, false}, {1, 156, true},  {1, 7015, true},
                                   {2, 154, true},  {2, 156, false}, {2, 7015, true},
                                   {3, 154, true},  {3, 156, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, passes({c.id, kT0, 1, c.peer})) << c.peer << "/" << c.id;
  }
}

TEST_F(CounterCollector, ManyPeersAndOddIds) {
  make();
  std::vector<CounterSample> list;
  for (uint32_t p = 0; p < 10000; ++p) list.push_back(makeSample({300, kT0, 1, p}));
  list.push_back(makeSample({300, kT0, 1, 0xFFFFFFFFu}));
  // The edges of the folded range (207, 234 and the first id after it, 235) and the limits of
  // int32, each with the lowest possible value. Most are here to be taken without trouble; just
  // two counts are checked.
  for (int32_t id : {INT32_MIN, -1, 0, 199, 207, 234, 235, 999999, INT32_MAX}) {
    list.push_back(makeSample({id, kT0, INT32_MIN}));
  }
  add(std::move(list));
  // The 10000 peers plus the one with the highest number: each has a window of its own, so all of
  // them pass in one list.
  EXPECT_EQ(10001u, sink_.count(300));
  EXPECT_EQ(1u, sink_.count(999999));
}

TEST_F(CounterCollector, ReloadRebuildsRulesOfKnownCalls) {
  make();
  ASSERT_TRUE(passes({300, kT0, 1}));
  EXPECT_FALSE(passes({300, kT0 + 1000, 1}));
  setParams("{\"rtc.report_config\":{\"data.report.counter.a\":" + rule(300, 1, 0) + "}}");
  xpal_vclock_advance(10);
  // Only 1 s after the first send, this would still be refused under the built-in 6 s rule. It
  // passes because the new rule also reached a call whose states already existed.
  EXPECT_TRUE(passes({300, kT0 + 1001, 1}));
  EXPECT_FALSE(collector_->globalRuleForTest().defaults_in_force);
}

TEST_F(CounterCollector, ClearSpaceEmptiesTheCallsStates) {
  make();
  ASSERT_TRUE(passes({300, kT0, 1}));
  // Every known counter but the fallback has a state under the global rule.
  EXPECT_EQ(573u, collector_->stateCountForTest(kSpace));
  runOnMain([&] { collector_->clearSpace(kSpace); });
  EXPECT_EQ(0u, collector_->stateCountForTest(kSpace));
  // Clearing empties the call's entry but keeps the entry itself.
  EXPECT_TRUE(collector_->hasSpaceForTest(kSpace));
  runOnMain([&] { collector_->clearSpace(kSpace + 1); });  // unknown: nothing
}

TEST_F(CounterCollector, WithoutLinkSamplesAreDropped) {
  make();
  runOnMain([&] { collector_->setLink(nullptr); });
  add({makeSample({300, kT0, 1})});
  EXPECT_TRUE(sink_.lists.empty());
}

TEST_F(CounterCollector, BatchingManagerHandsOnWhenForced) {
  make({}, true);
  // With batching on, samples that pass go to this manager first, so the sink stays empty until
  // forceReport.
  ASSERT_NE(nullptr, collector_->reporterMgrForTest());
  add({makeSample({300, kT0, 1}), makeSample({60, kT0, 1})});
  EXPECT_TRUE(sink_.lists.empty());
  runOnMain([&] { collector_->forceReport(); });
  EXPECT_EQ(2u, sink_.all().size());
}

TEST_F(CounterCollector, DebugDumpPutsTenSamplesOnALine) {
  std::vector<CounterSample> list;
  for (int i = 0; i < 12; ++i) list.push_back(makeSample({i + 1, kT0, i, 0xFFFFFFFFu}));
  // Ids are printed as unsigned numbers, so -1 appears as 4294967295. Each bracket holds id, peer
  // and value, and the tenth entry keeps its comma and blank before the line break.
  list[0].counterId = -1;
  const std::string dump = report::CounterCollector::debugDump(list);
  const std::string expected =
      "OrvidCounters {\n"
      "[4294967295|4294967295|0], [2|4294967295|1], [3|4294967295|2], [4|4294967295|3], "
      "[5|4294967295|4], [6|4294967295|5], [7|4294967295|6], [8|4294967295|7], "
      "[9|4294967295|8], [10|4294967295|9], \n"
      "[11|4294967295|10], [12|4294967295|11]\n}";
  EXPECT_EQ(expected, dump);
}

// Opens a counter report the way the report servers do.
struct OpenedCounter {
  std::string sid;
  int64_t peer = 0;
  std::vector<Zorva__Pb__Counter__CounterItem> items;
};
// Undoes both layers: the envelope, then the counter message inside it. Gives nothing if either
// cannot be decoded or the envelope carries another report's id.
std::optional<OpenedCounter> openCounterReport(const std::string& body) {
  const auto envelope = unpackEnvelope(body);
  if (!envelope || envelope->id != kCounterReportId) return std::nullopt;
  Zorva__Pb__Counter__Counter* c = zorva__pb__counter__counter__unpack(
      nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
  if (c == nullptr) return std::nullopt;
  OpenedCounter out;
  out.sid = c->sid != nullptr ? c->sid : "";
  out.peer = c->peer;
  // The structs are copied one level deep before the message is freed. Their numbers stay valid,
  // but a pointer member would dangle and must not be followed.
  for (size_t i = 0; i < c->n_items; ++i) out.items.push_back(*c->items[i]);
  zorva__pb__counter__counter__free_unpacked(c, nullptr);
  return out;
}

TEST_F(CounterCollector, BuildsReportsOfFiftyFiveCountersAndOfAnEmptyRange) {
  std::vector<CounterSample> list;
  for (int i = 0; i < 60; ++i) {
    // Values close to the int32 minimum check that negative numbers survive the encoding.
    CounterSample s = makeSample({i, kT0 + i, INT32_MIN + i, 0xFFFFFFFFu});
    s.streamId = 1000u + static_cast<uint32_t>(i);
    s.tagErrorCode = i % 7;
    list.push_back(s);
  }
  const std::string body =
      report::CounterCollector::buildReport(std::span<const CounterSample>(list).subspan(3, 55));
  const auto opened = openCounterReport(body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ("call-sid", opened->sid);
  // The highest peer number has to arrive as 4294967295; widened as a signed number it would read
  // -1.
  EXPECT_EQ(0xFFFFFFFFll, opened->peer);
  ASSERT_EQ(55u, opened->items.size());
  for (size_t i = 0; i < 55; ++i) {
    const CounterSample& s = list[i + 3];
    EXPECT_EQ(s.lts, opened->items[i].lts);
    EXPECT_EQ(s.counterId, opened->items[i].id);
    EXPECT_EQ(s.value, opened->items[i].value);
    EXPECT_EQ(s.tagErrorCode, opened->items[i].tagerrorcode);
    EXPECT_EQ(s.streamId, opened->items[i].streamid);
  }
  // The same 55 samples in a vector of their own have to give the same bytes, so the result
  // depends on the samples and not on where they are stored.
  EXPECT_EQ(body, report::CounterCollector::buildReport(
                      std::vector<CounterSample>(list.begin() + 3, list.begin() + 58)));

  const std::string empty = report::CounterCollector::buildReport(std::span<const CounterSample>());
  const auto none = openCounterReport(empty);
  ASSERT_TRUE(none.has_value()) << "an envelope with id 1 around an empty Counter";
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ("", none->sid);
}

TEST_F(CounterCollector, TheReportServicesBuilderIsTheCollectors) {
  CounterCollectorReportBuilder builder;
  const std::vector<CounterSample> list = {makeSample({60, kT0, 5})};
  // Byte equality ties the builder to the collector's encoding: a change to one without the other
  // fails here.
  EXPECT_EQ(report::CounterCollector::buildReport(list), builder.buildReport(list));
}

}  // namespace collector_suite

}  // namespace counter_collector_tests
}  // namespace
}  // namespace zorva::report
