/*
 * Checks the quality figures that `CallStatistics` derives: packet loss, audio uplink cost, the
 * gateway round-trip average and the weak-network reasons. The fixture connects a statistics
 * object to a fake environment, call and manager, with time under the control of the clock
 * fixture. Samples go in through call signals or direct `add` calls, an update or average step
 * turns them into a figure, and the tests read that figure from a counter id or a getter. Samples
 * pile up until such a step runs, so the order of feeding, advancing the clock and updating
 * decides the results.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <memory>
#include <vector>

#include "commons/clock.h"
#include "fakes/service_log_capture.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/call_statistics.h"
#include "stats_doubles.h"

namespace zorva::testing {
namespace {

class CallQuality : public StatsClockFixture {
 protected:
  void SetUp() override {
    StatsClockFixture::SetUp();
    // The manager and the cost listener are in place before the statistics object is built on
    // `call` and `env`.
    call.manager = &manager;
    call.bank.audioUplinkDetailCost.connect(
        nullptr, [this](int a, int b, int c, int d, int e, int f, int g, int total) {
          costs.push_back({a, b, c, d, e, f, g, total});
        });
    stats = std::make_unique<rtc::CallStatistics>(call, env);
  }
  void TearDown() override {
    // The statistics object goes first, while the clock fixture and the doubles it was built on
    // still exist.
    stats.reset();
    StatsClockFixture::TearDown();
  }
  static int64_t now() { return static_cast<int64_t>(commons::tickNowMs()); }
  static rtc::QualityPackage package(int32_t expected, int32_t received, int64_t tick) {
    rtc::QualityPackage p;
    p.expected = expected;
    p.received = received;
    p.tickMs = tick;
    return p;
  }
  // A report whose first and second packages are the ones given.
  void quality(const rtc::QualityPackage& first, const rtc::QualityPackage& second) {
    rtc::QualityReport r;
    r.packages[0] = first;
    r.packages[1] = second;
    r.uplinkLoss = 12;
    r.lossType = 3;
    r.secondLoss = 14;
    call.stats.qualityReport(0, r);
  }
  // Stamps are in microseconds. Stages 3 to 8 share `t8`, so the later stages cost 0 unless a test
  // moves a stamp.
  static rtc::AudioUplinkTrace trace(int64_t t1, int64_t t2, int64_t t8, int32_t validity = 0) {
    rtc::AudioUplinkTrace t;
    t.t[1] = t1;
    t.t[2] = t2;
    for (int k = 3; k <= 8; ++k) t.t[k] = t8;
    t.validity = validity;
    return t;
  }

  FakeStatsEnvironment env;
  StatsCallDouble call;
  StatsCallManagerDouble manager;
  std::vector<std::array<int, 8>> costs;
  std::unique_ptr<rtc::CallStatistics> stats;
};

TEST_F(CallQuality, RepeatedTicksCountOnce) {
  const int64_t t = now();
  quality(package(100, 90, t), package(100, 90, t));
  quality(package(100, 90, t), package(100, 90, t));
  stats->updateQualityLoss(2000);
  EXPECT_EQ(10, stats->counters().get(500));
  EXPECT_EQ(10, stats->counters().get(502));
  // Both windows are empty afterwards: the next period reads 0.
  stats->updateQualityLoss(2000);
  EXPECT_EQ(0, stats->counters().get(500));
}

TEST_F(CallQuality, LossFloorsAndImpossibleFigures) {
  struct Case {
    int32_t expected;
    int32_t received;
    int32_t loss;
  } cases[] = {{89, 0, 0}, {90, 0, 100}, {100, 120, 0}, {0, 0, 0}, {200, 150, 25}};
  for (const Case& c : cases) {
    quality(package(1, 1, now()), package(c.expected, c.received, now()));
    stats->updateQualityLoss(2000);
    EXPECT_EQ(c.loss, stats->counters().get(500)) << c.expected << "/" << c.received;
    // Moves the clock so that the next case's packages carry a new tick and are not taken as
    // repeats.
    advance(1);
  }
}

TEST_F(CallQuality, OldPackagesArePrunedFromTheFrontOnly) {
  const int64_t t = now();
  quality(package(1, 1, t), package(100, 0, t));          // old: dropped
  quality(package(1, 1, t + 1500), package(100, 50, t + 1500));  // young
  quality(package(1, 1, t), package(100, 100, t));        // old, but behind a young one
  advance(2500);
  // At this point the packages stamped t are 2500 ms old and the middle one 1000 ms, against a
  // window of 2000. Pruning stops at the first young package, so the last one stays: 50 lost of
  // 200 is 25. Keeping all three, or dropping both old ones, would give 50.
  stats->updateQualityLoss(2000);
  // (100 + 100 expected, 50 + 100 received) over the two kept packages.
  EXPECT_EQ(25, stats->counters().get(500));
}

TEST_F(CallQuality, MultipathCountersTakeTheReportFigures) {
  // Set after the statistics object was built, so the switch has to work on a living object.
  call.setParam(rtc::kMultipathSwitchName, "true");
  quality(package(100, 80, now()), package(100, 60, now()));
  stats->updateQualityLoss(2000);
  // 515 follows the second package (40 of 100 lost) and 517 the first (20 of 100). The next three
  // are copied from the report, and counter 500 is not created in this mode.
  EXPECT_EQ(40, stats->counters().get(515));
  EXPECT_EQ(20, stats->counters().get(517));
  EXPECT_EQ(12, stats->counters().get(520));
  EXPECT_EQ(3, stats->counters().get(981));
  EXPECT_EQ(14, stats->counters().get(519));
  EXPECT_FALSE(stats->counters().find(500).has_value());
}

TEST_F(CallQuality, UplinkCostPerStage) {
  rtc::AudioUplinkTrace t = trace(0, 1000, 9000);
  t.t[3] = 2500;
  stats->addAudioUplinkTrace(t, 0);
  stats->updateUplinkCost();
  ASSERT_EQ(1u, costs.size());
  // A missing t1 takes the value of t2, so the first stage costs 0. Then 2500 - 1000 = 1500 µs
  // rounds to 2 ms and 9000 - 2500 = 6500 µs to 7. The total is rounded from its own 8000 µs, so
  // it is 8 and not the 9 that the rounded stages add up to.
  EXPECT_EQ((std::array<int, 8>{0, 2, 7, 0, 0, 0, 0, 8}), costs[0]);
  EXPECT_EQ(8, stats->counters().get(524));
  EXPECT_EQ(8, stats->getAudioUplinkCost());
}

TEST_F(CallQuality, WindowKeepsTheLastTenTraces) {
  for (int i = 0; i < 11; ++i) stats->addAudioUplinkTrace(trace(0, 1000, 21000 + i), 0);
  EXPECT_EQ(10u, stats->uplinkTraceCount());
  int64_t expected = 0;
  for (int i = 1; i < 11; ++i) expected += 21000 + i;
  // The first trace (21000) has left the window and its stamps have left the sums. The rest add up
  // to 210055; less 10000 for t1 that is 200055 µs over ten traces, or 20 ms each.
  EXPECT_EQ(expected, stats->uplinkSum(8));
  EXPECT_EQ(10 * 1000, stats->uplinkSum(1));  // t1 = 0 became t2
  stats->updateUplinkCost();
  EXPECT_EQ(20, stats->counters().get(524));
}

TEST_F(CallQuality, SlowAndInvalidTraces) {
  stats->addAudioUplinkTrace(trace(1000, 1000, 5001000), 0);  // exactly 5000000 µs
  EXPECT_EQ(1u, stats->uplinkTraceCount());
  stats->addAudioUplinkTrace(trace(1000, 1000, 5001001), 0);  // 5000001 µs
  stats->addAudioUplinkTrace(trace(0, 1000, 2000, -1), 0);    // invalid
  stats->addAudioUplinkTrace(trace(0, 1000, 1000), 0);        // t8 = t2
  stats->addAudioUplinkTrace(trace(0, 0, 2000), 0);           // no t2
  stats->addAudioUplinkTrace(trace(0, 3000, 2000), 0);        // out of order
  // The limit applies to the difference of the stamps; adding 5000000 to a stamp this large would
  // overflow.
  stats->addAudioUplinkTrace(trace(0, INT64_MAX - 1, INT64_MAX), 0);  // 1 µs, huge stamps
  EXPECT_EQ(2u, stats->uplinkTraceCount());
}

TEST_F(CallQuality, SlowTraceLogIsLimitedPerThread) {
  ServiceLogCapture log;
  // A fresh thread starts its own count.
  std::thread([this] {
    for (int i = 0; i < 20; ++i) stats->addAudioUplinkTrace(trace(1000, 1000, 6000000 + i), 0);
  }).join();
  EXPECT_EQ(16, log.count("audio uplink cost(ms): "));
  // This is the trace with i = 15: 6000015 - 1000 = 5999015. It is the sixteenth and last one
  // written in full.
  EXPECT_EQ(1, log.count("audio uplink cost(ms): 5999015, DATA_READY: 1000, VOS_SEND: 6000015"));
  EXPECT_EQ(1, log.count("... (ignore to avoid too many logs)"));
  EXPECT_EQ(0u, stats->uplinkTraceCount());
}

TEST_F(CallQuality, NoTracesLeaveTheCostAlone) {
  stats->updateUplinkCost();
  EXPECT_TRUE(costs.empty());
  EXPECT_FALSE(stats->counters().find(524).has_value());
  EXPECT_EQ(0, stats->getAudioUplinkCost());
  EXPECT_FALSE(stats->counters().find(524).has_value());  // reading created nothing
}

TEST_F(CallQuality, GatewayRttAverage) {
  for (int32_t s : {10, -1, 21}) stats->addGatewayRttSample(s);
  stats->averageGatewayRtt();
  // The -1 is left out of both sum and count: (10 + 21) / 2 is 15 in whole numbers.
  EXPECT_EQ(15, stats->gatewayRttAverage());
  stats->addGatewayRttSample(-1);
  stats->averageGatewayRtt();
  // With no valid sample the previous average stays instead of falling to 0.
  EXPECT_EQ(15, stats->gatewayRttAverage());
  stats->averageGatewayRtt();  // the list was emptied
  EXPECT_EQ(15, stats->gatewayRttAverage());
  // The sampler's gateway pings arrive through the call manager's entry.
  stats->addGatewayRttSample(INT32_MAX);
  // Two such samples overflow a 32-bit sum, so the adding needs a wider type.
  stats->addGatewayRttSample(INT32_MAX);
  stats->averageGatewayRtt();
  EXPECT_EQ(INT32_MAX, stats->gatewayRttAverage());
}

TEST_F(CallQuality, WeakNetworkReasons) {
  env.net.networkType = 1;
  env.net.reserved2 = 100;  // link speed
  EXPECT_EQ(0, stats->getWeakNetworkReasons());

  for (int32_t s : {651}) stats->addGatewayRttSample(s);
  stats->averageGatewayRtt();
  // An average of 651 raises reason 2; 650 does not.
  EXPECT_EQ(2, stats->getWeakNetworkReasons());
  stats->addGatewayRttSample(650);
  stats->averageGatewayRtt();
  EXPECT_EQ(0, stats->getWeakNetworkReasons());

  env.net.networkType = 2;
  env.net.rssi = -71;
  // On network type 2 a signal below -70 or, further down, a link speed of 19 raises reason 4.
  // Each figure is put back before the next check so that one cause acts at a time.
  EXPECT_EQ(4, stats->getWeakNetworkReasons());
  env.net.rssi = -70;
  EXPECT_EQ(0, stats->getWeakNetworkReasons());
  env.net.reserved2 = 19;
  EXPECT_EQ(4, stats->getWeakNetworkReasons());
  env.net.reserved2 = 100;

  // The WAN peak counts once, then a new peak is measured.
  stats->sampler().sample().peakWanRttMs = 700;
  EXPECT_EQ(2, stats->getWeakNetworkReasons());
  EXPECT_EQ(0, stats->getWeakNetworkReasons());
  call.serverRtt = 651;
  EXPECT_EQ(2, stats->getWeakNetworkReasons());
  // Unlike the peak, this figure is not used up by reading, so the test resets it.
  call.serverRtt = 0;

  NetworkTacticsDouble tactics;
  tactics.poor = true;
  manager.tactics = &tactics;
  EXPECT_EQ(2, stats->getWeakNetworkReasons());
  tactics.poor = false;

  env.route = 5;
  env.net.subtype = 100;
  // With route 5, subtype 100 gives reason 8 and subtype 1 gives none.
  EXPECT_EQ(8, stats->getWeakNetworkReasons());
  env.net.subtype = 1;
  EXPECT_EQ(0, stats->getWeakNetworkReasons());
}

}  // namespace
}  // namespace zorva::testing
