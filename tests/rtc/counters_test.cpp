/*
 * Drives one CallStatistics through signals, recorded errors and timed updates, then reads the
 * counters it filed. Signals and bank entries change the counter set at once; figures from the
 * registry, the manager and the environment are planted in the doubles first and collected by
 * report(). The order in a test is therefore plant, report, read. takeCounters() hands out a
 * separate copy that also carries the call's details.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "rtc/stats/call_counters.h"
#include "rtc/stats/call_statistics.h"
#include "stats_doubles.h"

namespace zorva::testing {
namespace {

using rtc::CounterEntry;

// A call's statistics with a peer registry and a call manager, on the
// virtual clock; report() runs one update that passes the report gate.
class CallCounters : public StatsClockFixture {
 protected:
  void SetUp() override {
    StatsClockFixture::SetUp();
    call.peers = &peers;
    call.manager = &manager;
    stats = std::make_unique<rtc::CallStatistics>(call, env);
    stats->update(false);  // first firing: sets the report tick only
  }
  void TearDown() override {
    stats.reset();
    StatsClockFixture::TearDown();
  }
  void report() {
    // Time moves past the gate before the update, counted from the tick that SetUp or the previous
    // report left, so calls to report() can follow each other directly.
    advance(6001);
    stats->update(false);
  }
  void entry(uint32_t id, int32_t value, int32_t op) {
    call.bank.counterUpdate(rtc::CounterList{CounterEntry{id, value, op}});
  }
  rtc::CallCounters& set() { return stats->counters(); }

  FakeStatsEnvironment env;
  StatsCallDouble call;
  PeerManagerDouble peers;
  StatsCallManagerDouble manager;
  std::unique_ptr<rtc::CallStatistics> stats;
};

TEST_F(CallCounters, EntryOperations) {
  entry(900, -5, 1);  // maximum with an absent id: 0 stays
  ASSERT_TRUE(set().find(900).has_value());
  EXPECT_EQ(0, *set().find(900));
  // Operation 0 sets, 1 keeps the larger value and 2 adds: from 5, the maximum with 3 stays 5,
  // adding 4 gives 9, and setting -20 replaces it although it is smaller.
  entry(900, 5, 1);
  EXPECT_EQ(5, set().get(900));
  entry(900, 3, 1);
  EXPECT_EQ(5, set().get(900));
  entry(900, 4, 2);
  EXPECT_EQ(9, set().get(900));
  entry(900, -20, 0);
  EXPECT_EQ(-20, set().get(900));
  entry(901, 7, 9);  // unknown operation
  entry(901, 7, -1);
  EXPECT_FALSE(set().find(901).has_value());
  entry(902, INT32_MAX, 2);
  entry(902, 1, 2);  // wraps like the 32-bit counter, no overflow trap
  EXPECT_EQ(INT32_MIN, set().get(902));
}

TEST_F(CallCounters, PercentileSpreadOfTheDelaySamples) {
  entry(120, -1, 0);  // sets the counter, adds no sample
  EXPECT_EQ(-1, set().get(120));
  // The samples 10, 12 and 30 give 30 - 10 = 20, the upper sample less the smallest. 508 stays
  // absent, as counter 120 was given no sample.
  for (int32_t v : {10, 12, 30}) entry(119, v, 0);
  report();
  EXPECT_EQ(20, set().get(507));
  EXPECT_FALSE(set().find(508).has_value());
  // No new samples: 507 keeps its value.
  entry(119, -1, 0);
  report();
  EXPECT_EQ(20, set().get(507));
}

// The expected indices fit 0.95 times the count, rounded down: 21 gives 19.95 and so 19, while 20
// has to give exactly 19, which depends on how the product is rounded.
TEST_F(CallCounters, PercentileIndexInSinglePrecision) {
  // Samples 0..n-1: the spread is the index.
  const std::pair<size_t, int32_t> cases[] = {{1, 0}, {10, 9}, {20, 19}, {21, 19}, {100, 95}};
  for (auto [n, index] : cases) {
    std::vector<int32_t> samples(n);
    // Filled from the back, so the values fall from 1000 + n - 1 to 1000; the result equals the
    // index only if the function orders the samples and subtracts the smallest.
    std::iota(samples.rbegin(), samples.rend(), 1000);  // unsorted, offset
    EXPECT_EQ(index, rtc::takePercentileSpread(samples)) << n;
    EXPECT_TRUE(samples.empty());
  }
  std::vector<int32_t> none;
  EXPECT_FALSE(rtc::takePercentileSpread(none).has_value());
  // The spread is 4294967295, all 32 bits set, which reads as -1.
  std::vector<int32_t> extreme = {INT32_MIN, INT32_MAX};
  EXPECT_EQ(-1, rtc::takePercentileSpread(extreme));  // low 32 bits of the spread
}

TEST_F(CallCounters, NewestErrorsThenTheQueueEmpties) {
  stats->recordError(7);
  stats->recordError(9);
  report();
  EXPECT_EQ(9, set().get(18));
  EXPECT_EQ(7, set().get(180));
  EXPECT_EQ(-1, set().get(181));
  EXPECT_TRUE(stats->errors().empty());
  // The service's pending errors join the queue at the next update.
  env.pendingErrors.push_back({4, 5, -1});
  report();
  // The pending -1 is not taken as the newest error: 5 is, then 4. Were the earlier 9 still
  // queued, it would show in 181 instead of -1.
  EXPECT_EQ(5, set().get(18));
  EXPECT_EQ(4, set().get(180));
  EXPECT_EQ(-1, set().get(181));
}

TEST_F(CallCounters, OfflineUserLosesItsCountersAtTheNextUpdate) {
  peers.peers[5] = PeerRecord{true, 1u, rtc::PeerRegistryView::PeerInfo{1, 0}};
  call.stats.userValue(5, 77);
  call.stats.userValue(6, 88);  // not known to the registry
  advance(100);
  // A plain update after 100, without the wait of report(), is enough to drop users: 6 goes since
  // the registry does not know it, while 5 is online and stays.
  stats->update(false);
  ASSERT_EQ(1u, set().userCounters.count(5));
  EXPECT_EQ(77, set().userCounters[5][571]);
  EXPECT_EQ(0u, set().userCounters.count(6));
  EXPECT_EQ(0, set().userMediaFlags[5].audioOff);
  EXPECT_EQ(1, set().userMediaFlags[5].videoOff);

  peers.peers[5].online = false;
  call.stats.userValue(5, 78);  // a moment before the update
  advance(100);
  stats->update(false);
  EXPECT_EQ(0u, set().userCounters.count(5));
  EXPECT_EQ(0u, set().userMediaFlags.count(5));
}

TEST_F(CallCounters, MediaFlagsFollowStreamFlagsAndPeerInfo) {
  // The flags say off, so 0 means on. Audio needs stream bit 1 and a non-zero first info field;
  // video is on with stream bit 4. Stream flags 4 with info {1, 1} thus give audioOff 1 and
  // videoOff 0. Without stream flags or without info both are off.
  struct Case {
    std::optional<uint32_t> streamFlags;
    std::optional<rtc::PeerRegistryView::PeerInfo> info;
    uint8_t audioOff;
    uint8_t videoOff;
  } cases[] = {
      {7u, rtc::PeerRegistryView::PeerInfo{1, 1}, 0, 0},
      {1u, rtc::PeerRegistryView::PeerInfo{1, 1}, 0, 1},
      {4u, rtc::PeerRegistryView::PeerInfo{1, 1}, 1, 0},
      {7u, rtc::PeerRegistryView::PeerInfo{0, 1}, 1, 0},
      {std::nullopt, rtc::PeerRegistryView::PeerInfo{1, 1}, 1, 1},
      {7u, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    peers.peers[9] = PeerRecord{true, c.streamFlags, c.info};
    call.stats.userValue(9, 1);
    advance(10);
    stats->update(false);
    EXPECT_EQ(c.audioOff, set().userMediaFlags[9].audioOff);
    EXPECT_EQ(c.videoOff, set().userMediaFlags[9].videoOff);
  }
}

TEST_F(CallCounters, PerUserAndCallFigureSignals) {
  call.stats.userByteFigure(rtc::UserByteFigure{3, 612});
  rtc::UserTransportFigures t;
  t.c733 = 1;
  t.c734 = 2;
  t.c735 = 3;
  t.c857 = 4;
  t.c858 = 5;
  call.stats.userTransportFigures(3, 0, t);
  call.stats.userTransportFigures(4, 1, t);  // other kinds are ignored
  EXPECT_EQ(612, set().userCounters[3][572]);
  // Copied into an ordered map and compared whole, so an extra counter fails the test as well as a
  // missing one.
  EXPECT_EQ((std::map<uint32_t, int32_t>{{572, 612}, {733, 1}, {734, 2}, {735, 3}, {857, 4},
                                         {858, 5}}),
            (std::map<uint32_t, int32_t>(set().userCounters[3].begin(),
                                         set().userCounters[3].end())));
  EXPECT_EQ(0u, set().userCounters.count(4));

  rtc::CallFigures f;
  f.c544 = 1;
  f.c563 = 65535;
  f.c691 = 7;
  f.c690 = -9;
  call.stats.callFigures(f);
  EXPECT_EQ(1, set().get(544));
  EXPECT_EQ(65535, set().get(563));
  EXPECT_EQ(7, set().get(691));
  EXPECT_EQ(-9, set().get(690));
  EXPECT_EQ(0, set().get(548));
}

TEST_F(CallCounters, ReportStepCountersFromTheRegistryAndTheCall) {
  peers.peers[11] = PeerRecord{true, 1u, rtc::PeerRegistryView::PeerInfo{1, 0}};
  peers.peers[12] = PeerRecord{true, 1u, rtc::PeerRegistryView::PeerInfo{1, 0}};
  peers.audioKbps = {{11, 40}, {12, 30}};
  peers.secondKbps = {{11, 0}, {12, 55}};
  peers.accounts = {"alice", "nobody"};
  peers.durations["alice"] = {1500, 700};
  call.setUid("alice", 11);
  manager.fec = std::array<int32_t, 4>{4, 3, 25, 1};
  call.profile = 1;
  call.role = 2;
  call.interactive = true;
  env.net.level = 3;
  env.net.reserved2 = 144;  // link speed
  env.net.reserved3 = 9;
  env.net.reserved1 = 6;
  env.proxy = 2;
  env.io.eventCountA = 4;
  report();

  EXPECT_EQ(2, set().get(49));
  // User 11 has the figures 40 and 0 and files 40; user 12 has 30 and 55 and files 55, so the two
  // are not summed.
  EXPECT_EQ(40, set().userCounters[11][509]);
  EXPECT_EQ(55, set().userCounters[12][509]);
  EXPECT_EQ(1500, set().userCounters[11][540]);
  EXPECT_EQ(700, set().userCounters[11][539]);
  EXPECT_EQ(0u, set().userCounters.count(0));  // an account without a uid files nothing
  EXPECT_EQ(4, set().get(22));
  EXPECT_EQ(3, set().get(23));
  EXPECT_EQ(25, set().get(753));
  EXPECT_EQ(1, set().get(754));
  EXPECT_EQ(2, set().get(134));
  EXPECT_EQ(4, set().get(592));
  EXPECT_EQ(3, set().get(556));
  EXPECT_EQ(144, set().get(558));
  EXPECT_EQ(9, set().get(560));
  EXPECT_EQ(6, set().get(557));
  EXPECT_EQ(2, set().get(801));
  EXPECT_EQ(4, set().get(196));
  EXPECT_EQ(0, set().get(197));
  EXPECT_EQ(1, env.refreshes);
  // The uplink is off in a new call and the default stream flags are 0.
  EXPECT_EQ((1 + 0) ^ 2, set().get(25));
  EXPECT_EQ(1, set().userMediaFlags[0].audioOff);
  EXPECT_FALSE(set().find(777).has_value());  // only when not 0
  EXPECT_TRUE(set().find(780).has_value());   // always
  EXPECT_EQ(-1, set().get(633));  // NTP sync is on by default; no time yet

  // The second report writes into the same set. Counter 134 is erased by hand below, or the 2 from
  // the first report would hide whether this one files it.
  call.profile = 0;
  call.interactive = false;
  call.setParam("rtc.audience_latency_level", "1");
  set().counters.erase(134);
  env.ntp = 37;
  report();
  EXPECT_FALSE(set().find(134).has_value());
  EXPECT_EQ(1, set().get(592));
  EXPECT_EQ(37, set().get(633));
  // With the sync switched off the new time 50 is ignored, and 633 keeps the 37 of the report
  // before.
  call.setParam("rtc.enable_ntp_server_sync", "false");
  env.ntp = 50;
  report();
  EXPECT_EQ(37, set().get(633));
}

TEST_F(CallCounters, WithoutRegistryOrManagerTheirCountersAreSkipped) {
  // Cleared after the statistics object was built with both in place, so it has to look at the
  // call's pointers when it needs them rather than rely on what it saw at the start.
  call.peers = nullptr;
  call.manager = nullptr;
  call.stats.userValue(5, 1);
  report();
  EXPECT_EQ(0, set().get(49));
  EXPECT_FALSE(set().find(22).has_value());
  EXPECT_EQ(1u, set().userCounters.count(5));  // no registry to judge it offline
  const rtc::CallCounters taken = stats->takeCounters();
  EXPECT_EQ(0u, taken.qosUplink);
}

TEST_F(CallCounters, NewSetAndTakenCopies) {
  const rtc::CallCounters fresh;
  EXPECT_EQ(UINTPTR_MAX, fresh.callInfo.callReference);
  EXPECT_EQ(0u, fresh.qosUplink);
  EXPECT_EQ(0u, fresh.qosDownlink);
  EXPECT_TRUE(fresh.counters.empty());
  EXPECT_FLOAT_EQ(1.0f, fresh.counters.max_load_factor());

  NetworkTacticsDouble tactics;
  tactics.uplink = 3;
  tactics.downlink = 4;
  manager.tactics = &tactics;
  call.info.callId = "cid-1";
  call.info.callReference = 42;
  set().set(36, 100);
  set().setUser(8, 571, 2);
  // Call details and the two network levels are put in when the copy is taken, from what the call
  // and its manager hold by then; no update runs in between.
  rtc::CallCounters taken = stats->takeCounters();
  EXPECT_EQ("cid-1", taken.callInfo.callId);
  EXPECT_EQ(42u, taken.callInfo.callReference);
  EXPECT_EQ(3u, taken.qosUplink);
  EXPECT_EQ(4u, taken.qosDownlink);
  taken.set(36, 1);
  taken.userCounters[8][571] = 9;
  EXPECT_EQ(100, set().get(36));  // a deep copy
  EXPECT_EQ(2, set().userCounters[8][571]);
}

}  // namespace
}  // namespace zorva::testing
