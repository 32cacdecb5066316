/*
 * Drives the packet timing collector on a frozen virtual clock and checks what comes out of it.
 * Reports go in through the on... calls, are filed under the current wall millisecond, and leave
 * through takeSnapshot or readPacketTimings. Both of those empty the collector, so a test feeds
 * everything it wants to see together before one reading and keeps the result. The later tests
 * cover lifetime: a collector joins a registry or statistics collector when built and leaves when
 * destroyed.
 */
#include "rtc/network_quality/packet_timing_collector.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report/stats/rtc_stats_collector.h"
#include "rtc/media_transport/receive_stat.h"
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

  // As a fixture member it outlives the collectors that a test body declares, which still need it
  // when they are destroyed.
  PacketTimingRegistry registry_;
};

TEST_F(PacketTimingCollector, StreamWordsAreKeyedOrDropped) {
  // The fixture has the same name as the class under test, so the rtc:: prefix is needed to reach
  // the real one.
  rtc::PacketTimingCollector c(0x1234, &registry_);
  struct Case {
    uint16_t word;
    int32_t key;
    bool kept;
  };
  // Each key is the word without its top bit, less one: 0x8005 gives 5 - 1 = 4, and 0x0000 gives
  // -1. A non-negative key is not enough to be kept: 0x8007 yields 6 and is still dropped. The
  // keys are all different, so one row cannot hide another's missing entry.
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
  // The clock never moves in this test, so the records sit under kWall; the cast matches the
  // unsigned time key.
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
  // The reading above used up the first 10. Had it stayed, the average below would be 40 / 3,
  // about 13, and not 15.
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
  // Without samples the average is -1, which keeps "nothing measured" apart from a real rate of 0.
  EXPECT_EQ(-1, empty.sendRateAverage);
  EXPECT_EQ(-1, empty.secondRateAverage);
  EXPECT_TRUE(empty.streamErrors.empty());
  // Three values tell a true mean, 60 / 3 = 20, from averaging each new value with the last
  // result, which would give 22.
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
  // The entries are (kWall, 9), (kWall, 8) and (kWall + 1, 9): time and uid together form the key,
  // and the null report adds nothing.
  ASSERT_EQ(3u, s.counterReports.size());
  const CounterReport& joined = s.counterReports.at({static_cast<uint64_t>(kWall), 9});
  EXPECT_EQ(9u, joined.uid);
  ASSERT_EQ(3u, joined.pairs.size());
  // Joining appends in arrival order, so b's only pair follows the two from a.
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
  // The destroyed collector must have left the registry by now, or this call would reach a dead
  // object.
  taken = registry_.takeSnapshots();
  ASSERT_EQ(1u, taken.size());
  EXPECT_EQ(2u, taken[0].callReference);
}

// The collector's reading is its snapshot as the statistics tables, each in
// arrival order, and drains it like a snapshot does.
TEST_F(PacketTimingCollector, TheStatisticsReadingIsTheDrainedSnapshotInTimeOrder) {
  rtc::PacketTimingCollector c(0x77, nullptr);
  c.onStreamError({5, 0x8001, 117, 3, 2});
  ReceiveQualityStats q;
  q.bitrateKbps = 300;
  q.loss = 4;
  q.jitter95 = 12;
  c.onReceiveStats(6, 0x8001, q);
  // The readings hold counter values as signed 32-bit numbers, so 0xFFFFFFFF comes out as -1
  // below.
  CounterReport a{9, {{1, 10}, {2, 0xFFFFFFFFu}}};
  c.onCounterReport(&a);
  xpal_vclock_advance(1);
  c.onStreamError({5, 0x8001, 118, 4, 1});
  // Statistics of a type other than ReceiveQualityStats still produce a row, with the uid followed
  // by zeros.
  c.onReceiveStats(6, 0x8001, std::string("another record"));
  CounterReport b{9, {{3, 30}}};
  c.onCounterReport(&b);
  c.onSendRate(40);
  report::PacketTimingReading r = c.readPacketTimings();
  EXPECT_EQ(0x77u, r.space_id);
  using Three = std::array<int64_t, 3>;
  using Four = std::array<int64_t, 4>;
  EXPECT_EQ((std::vector<Three>{{5, 3, 2}, {5, 4, 1}}), r.three_value_groups.at(0));
  EXPECT_EQ((std::vector<Four>{{6, 300, 4, 12}, {6, 0, 0, 0}}), r.four_value_groups.at(0));
  using Pairs = std::vector<std::pair<uint32_t, int32_t>>;
  // Reports from different milliseconds stay separate in a snapshot, but here they run together
  // into one list per uid.
  EXPECT_EQ((Pairs{{1, 10}, {2, -1}, {3, 30}}), r.peer_counters.at(9));
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ((std::array<int64_t, 2>{40, -1}), r.further);
  report::PacketTimingReading again = c.readPacketTimings();
  EXPECT_TRUE(again.three_value_groups.empty());
  EXPECT_TRUE(again.peer_counters.empty());
  EXPECT_EQ((std::array<int64_t, 2>{-1, -1}), again.further);
}

// A statistics collector that notes its timing sources.
class TimingStatsCollectorRecorder : public report::RtcStatsCollector {
 public:
  void addPacketTimingCollector(report::IPacketTimingStatsSource* s) override {
    added.push_back(s);
  }
  void removePacketTimingCollector(report::IPacketTimingStatsSource* s) override {
    removed.push_back(s);
  }
  std::vector<report::IPacketTimingStatsSource*> added;
  std::vector<report::IPacketTimingStatsSource*> removed;
};

// Registered with the collector found at construction and removed from the
// one found at destruction (a new service may have brought a new one, or
// none).
TEST_F(PacketTimingCollector, RegistersWithTheStatisticsCollectorItFinds) {
  TimingStatsCollectorRecorder first;
  TimingStatsCollectorRecorder second;
  report::RtcStatsCollector* current = &first;
  // The lambda captures current by reference, so reassigning it later changes which collector the
  // destructor finds.
  auto c = std::make_unique<rtc::PacketTimingCollector>(1, nullptr, [&] { return current; });
  ASSERT_EQ(1u, first.added.size());
  EXPECT_EQ(static_cast<report::IPacketTimingStatsSource*>(c.get()), first.added[0]);
  current = &second;
  // Taken before the reset because the address is needed afterwards; it is then only compared,
  // never dereferenced.
  auto* source = static_cast<report::IPacketTimingStatsSource*>(c.get());
  c.reset();
  EXPECT_TRUE(first.removed.empty());
  EXPECT_EQ(std::vector<report::IPacketTimingStatsSource*>{source}, second.removed);
  current = nullptr;
  rtc::PacketTimingCollector none(2, nullptr, [&] { return current; });
  EXPECT_TRUE(second.added.empty());
}

}  // namespace
}  // namespace zorva::rtc::timing_tests
