// The report side's constant tables.
#include "report/report_statics.h"

#include <gtest/gtest.h>

#include <map>

namespace zorva::report {
namespace {

TEST(ReportStatics, EventSupportListsHoldTheirIdsAndQos) {
  const EventSupportMap& events = eventSupportList();
  EXPECT_EQ(events.size(), 167u);
  std::map<int32_t, size_t> byQos;
  for (const auto& [id, row] : events) {
    ++byQos[row.qos];
    EXPECT_EQ(row.spare, kEventSupportSpare) << id;
  }
  EXPECT_EQ(byQos, (std::map<int32_t, size_t>{{0, 35}, {5, 1}, {10, 126}, {20, 5}}));
  struct Case {
    int32_t id;
    int32_t qos;  // -1: not in the list
  };
  const Case cases[] = {{144, 0}, {502, 0},    {129, 5},    {10001, 10}, {10118, 10}, {175, 20},
                        {1, -1},  {10029, -1}, {10034, -1}, {10036, -1}, {0, -1}};
  for (const Case& c : cases) {
    const auto it = events.find(c.id);
    if (c.qos < 0) {
      EXPECT_EQ(it, events.end()) << c.id;
    } else {
      ASSERT_NE(it, events.end()) << c.id;
      EXPECT_EQ(it->second.qos, c.qos) << c.id;
    }
  }
  const EventSupportMap& payload = payloadEventSupportList();
  EXPECT_EQ(payload.size(), 3u);
  for (int32_t id : {10029, 10034, 10036}) {
    ASSERT_EQ(payload.count(id), 1u) << id;
    EXPECT_EQ(payload.at(id).qos, 0);
  }
  EXPECT_EQ(payload.count(144), 0u);
}

TEST(ReportStatics, CounterLevelsComeFromTheFirstTableFirst) {
  EXPECT_EQ(counterLevelTable().size(), 424u);
  EXPECT_EQ(counterLevelTable2().size(), 179u);
  struct Case {
    int32_t id;
    std::optional<CounterLevel> level;
  };
  const Case cases[] = {
      {5, CounterLevel{10, 1, 4}},   // in both tables
      {60, CounterLevel{10, 0, 4}},  // both, with different rows: the first's
      {11, CounterLevel{40, 1, 4}},  // the second table only
      {861, CounterLevel{0, 0, 1}},    {112, CounterLevel{40, 0, 3}},
      {18002, CounterLevel{30, 1, 4}}, {0, std::nullopt},
      {999999, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(findCounterLevel(c.id), c.level) << c.id;
  EXPECT_EQ(counterMinimumValues(), (std::unordered_map<int32_t, int32_t>{{652, 0}, {653, 0}}));
}

TEST(ReportStatics, DefaultRuleSetsAndSelectionSets) {
  const auto& sets = defaultCounterRuleSets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].ids.size(), 7u);
  EXPECT_EQ(sets[1].ids.size(), 75u);
  EXPECT_EQ(sets[2].ids.size(), 9u);
  EXPECT_EQ(std::make_pair(sets[0].reportCount, sets[0].reportInterval), std::make_pair(1, 0));
  EXPECT_EQ(std::make_pair(sets[1].reportCount, sets[1].reportInterval), std::make_pair(1, 2));
  EXPECT_EQ(std::make_pair(sets[2].reportCount, sets[2].reportInterval), std::make_pair(1, 2));
  EXPECT_EQ(sets[1].ids.count(4502), 1u);
  EXPECT_EQ(counterSelectionSet().size(), 17u);
  EXPECT_EQ(counterSelectionSet2(), (std::set<int32_t>{241, 242}));
  EXPECT_EQ(eventReporterWatchedKeys(), (std::set<std::string>{"rtc.report_config"}));
  EXPECT_EQ(counterCollectorWatchedKeys(), (std::set<std::string>{"rtc.report_config"}));
}

TEST(ReportStatics, CounterLevelOverridesFallBackInOrder) {
  CounterLevelOverrides overrides;
  EXPECT_EQ(overrides.levelOf(5), std::nullopt);
  overrides.replace({{5, 100}}, std::nullopt);
  EXPECT_EQ(overrides.levelOf(5), 100);
  EXPECT_EQ(overrides.levelOf(6), std::nullopt);
  overrides.replace({{5, 100}}, 20);
  EXPECT_EQ(overrides.levelOf(6), 20);
  EXPECT_EQ(counterLevelOverrides().levelOf(5), std::nullopt);  // the process's starts empty
}

TEST(ReportStatics, LatencyBucketsHalveTheInterval) {
  struct Case {
    uint64_t intervalMs;
    uint8_t bucket;
  };
  const Case cases[] = {{0, 0},  {19, 0},     {20, 1},     {21, 1},     {49, 1},
                        {50, 2}, {13999, 17}, {14000, 18}, {20000, 18}, {UINT64_MAX, 18}};
  for (const Case& c : cases)
    EXPECT_EQ(messageLatencyBucket(c.intervalMs), c.bucket) << c.intervalMs;
  EXPECT_EQ(messageLatencyBuckets().size(), 19u);
}

TEST(ReportStatics, MessageCounterIdsInWalkOrder) {
  const auto& rows = messageCounterIds();
  ASSERT_EQ(rows.size(), 38u);
  std::map<int32_t, int32_t> idOfSlot;
  for (const MessageCounterId& r : rows) idOfSlot[r.slot] = r.counterId;
  ASSERT_EQ(idOfSlot.size(), 38u);  // every slot 0 to 37 once
  EXPECT_EQ(idOfSlot[0], 5001);
  EXPECT_EQ(idOfSlot[24], 5025);
  EXPECT_EQ(idOfSlot[28], 5028);
  EXPECT_EQ(idOfSlot[25], 5035);
  EXPECT_EQ(idOfSlot[37], 5040);
  EXPECT_EQ(rows[25].slot, 28);  // slots 28 to 34 walk before 25 to 27
  EXPECT_EQ(rows[32].slot, 25);
  EXPECT_EQ(rows[35].key, 20);
}

}  // namespace
}  // namespace zorva::report
