#include "rtc/network_quality/packet_timing_collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::timing_tests {
namespace {

// The collector's times come from the wall clock: fixed by the virtual
// clock here.
class PacketTimingCollector : public ::testing::Test {
 protected:
  static constexpr int64_t kWall = 1700000000000;
  void SetUp() override { xpal_vclock_enable(10000, kWall); }
  void TearDown() override { xpal_vclock_disable(); }

  PacketTimingRegistry registry_;
};

TEST_F(PacketTimingCollector, StreamWordsAreKeyedOrDropped) {
  rtc::PacketTimingCollector c(0x1234, &registry_);
  struct Case {
    uint16_t word;
    int32_t key;
    bool kept;
  };
  const Case cases[] = {
      {0x8001, 0, true},      {0x8005, 4, true},   {0x8007, 6, false},
      {0x1007, 0x1006, true}, {0x2010, 0x200F, true}, {0x0000, -1, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.key, rtc::PacketTimingCollector::streamKey(k.word)) << k.word;
    c.onStreamError({5, k.word, 117, 3, 2});
    c.onReceiveStats(6, k.word, std::string("stats"));
  }
  PacketTimingSnapshot s = c.takeSnapshot();
  EXPECT_EQ(0x1234u, s.callReference);
  for (const Case& k : cases) {
    EXPECT_EQ(k.kept ? 1u : 0u, s.streamErrors.count(k.key)) << k.word;
    EXPECT_EQ(k.kept ? 1u : 0u, s.streamStats.count(k.key)) << k.word;
  }
  const StreamErrorRecord& e = s.streamErrors.at(0).at(static_cast<uint64_t>(kWall));
  EXPECT_EQ(117u, e.code);
  EXPECT_EQ(3u, e.missed);
  const StreamStatsEntry& st = s.streamStats.at(0x1006).at(static_cast<uint64_t>(kWall));
  EXPECT_EQ(6, st.uid);
  EXPECT_EQ("stats", std::any_cast<std::string>(st.stats));
}

TEST_F(PacketTimingCollector, RatesAverageUntilASnapshotEmptiesEverything) {
  rtc::PacketTimingCollector c(1, nullptr);
  c.onSendRate(10);
  EXPECT_EQ(10, c.takeSnapshot().sendRateAverage);
  c.onSendRate(10);
  c.onSendRate(20);
  c.onSecondRate(7);
  c.onStreamError({5, 0x8001, 117, 3, 2});
  PacketTimingSnapshot s = c.takeSnapshot();
  EXPECT_EQ(15, s.sendRateAverage);
  EXPECT_EQ(7, s.secondRateAverage);
  EXPECT_EQ(-1, s.figureA);
  EXPECT_EQ(-1, s.figureB);
  PacketTimingSnapshot empty = c.takeSnapshot();
  EXPECT_EQ(-1, empty.sendRateAverage);
  EXPECT_EQ(-1, empty.secondRateAverage);
  EXPECT_TRUE(empty.streamErrors.empty());
  for (int32_t v : {10, 20, 30}) c.onSendRate(v);
  EXPECT_EQ(20, c.takeSnapshot().sendRateAverage);
}

TEST_F(PacketTimingCollector, CounterReportsOfOneMillisecondAreJoined) {
  rtc::PacketTimingCollector c(1, nullptr);
  CounterReport a{9, {{1, 10}, {2, 20}}};
  CounterReport b{9, {{3, 30}}};
  CounterReport other{8, {{4, 40}}};
  c.onCounterReport(&a);
  c.onCounterReport(&b);
  c.onCounterReport(&other);
  c.onCounterReport(nullptr);
  xpal_vclock_advance(1);
  c.onCounterReport(&b);
  PacketTimingSnapshot s = c.takeSnapshot();
  ASSERT_EQ(3u, s.counterReports.size());
  const CounterReport& joined = s.counterReports.at({static_cast<uint64_t>(kWall), 9});
  EXPECT_EQ(9u, joined.uid);
  ASSERT_EQ(3u, joined.pairs.size());
  EXPECT_EQ(3u, joined.pairs[2].id);
  EXPECT_EQ(1u, s.counterReports.at({static_cast<uint64_t>(kWall) + 1, 9}).pairs.size());
}

TEST_F(PacketTimingCollector, TheRegistryTakesEveryLiveCollectorsSnapshot) {
  auto first = std::make_unique<rtc::PacketTimingCollector>(1, &registry_);
  rtc::PacketTimingCollector second(2, &registry_);
  EXPECT_EQ(2u, registry_.size());
  first->onSendRate(50);
  std::vector<PacketTimingSnapshot> taken = registry_.takeSnapshots();
  ASSERT_EQ(2u, taken.size());
  EXPECT_EQ(1u, taken[0].callReference);
  EXPECT_EQ(50, taken[0].sendRateAverage);
  EXPECT_EQ(-1, taken[1].sendRateAverage);
  first.reset();
  taken = registry_.takeSnapshots();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ(2u, taken[0].callReference);
}

}  // namespace
}  // namespace zorva::rtc::timing_tests
