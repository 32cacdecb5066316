// The utility-driven sender: its monitor intervals and their queue, the
// utility, the rate decisions, the window cap, and runs on the simulated
// dumbbell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "cc_link_rig.h"
#include "fakes/sim_cc_bench.h"
#include "nyt/congestion/pcc_sender.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {
namespace {

PacketNumber PccPn(uint32_t n) { return PacketNumber::FromWire(n); }

// A useful interval of `rate` with 10 packets over 100 ms, all acked, RTT
// unchanged at 40 ms.
MonitorInterval PccInterval(int64_t rate, uint32_t acked = 14600, uint32_t lost = 0) {
  MonitorInterval m;
  m.sending_rate = Bandwidth::FromBitsPerSecond(rate);
  m.useful = 1;
  m.rtt_tolerance = 0;
  m.first_sent_time = 1000000;
  m.last_sent_time = 1100000;
  m.first_number = PccPn(1);
  m.last_number = PccPn(10);
  m.bytes_sent = acked + lost;
  m.bytes_acked = acked;
  m.bytes_lost = lost;
  m.start_rtt = m.end_rtt = 40000;
  return m;
}

void PccUtilities(PccSender& s, const std::vector<MonitorInterval>& intervals) {
  std::vector<const MonitorInterval*> p;
  for (const MonitorInterval& m : intervals) p.push_back(&m);
  s.OnUtilities(p);
}

class CcPcc : public ::testing::Test {
 protected:
  CcPcc() : random_(0) {}
  // Into PROBING: a first utility that is no gain.
  void Probing(PccSender& s) {
    PccUtilities(s, {PccInterval(1000000, 0, 14600)});
    ASSERT_EQ(s.mode(), PccSender::PROBING);
  }
  RttStats rtt_;
  CcFixedRandom random_;
};

TEST_F(CcPcc, BelowOneMillisecondOfSmoothedRttNoUsefulInterval) {
  const struct {
    int64_t smoothed;
    bool useful;
  } cases[] = {{0, false}, {999, false}, {1000, true}, {40000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smoothed);
    RttStats rtt;
    rtt.SetEstimatesForTest(c.smoothed, 0, c.smoothed);
    PccSender s(&rtt, nullptr, 10, kMaxCongestionWindowPackets, &random_);
    EXPECT_EQ(s.GetDebugState(), "pcc??");
    s.OnPacketSent(1000000, 0, PccPn(1), 1460, true);
    ASSERT_EQ(s.interval_queue().size(), 1u);
    EXPECT_EQ(s.interval_queue().back().useful != 0, c.useful);
    EXPECT_EQ(s.interval_queue().useful_count(), c.useful ? 1u : 0u);
    // Acking the packet makes no decision without a useful interval.
    const AckedPacket acked[] = {{PccPn(1), 1460, -1, 0}};
    s.OnCongestionEvent(true, 1460, 1040000, acked, {});
    if (!c.useful) {
      EXPECT_EQ(s.mode(), PccSender::STARTING);
      EXPECT_EQ(s.latest_utility(), 0.0f);
    }
  }
}

TEST_F(CcPcc, IntervalSentAtOneInstantIsDiscardedWithoutAUtility) {
  rtt_.UpdateRtt(40000, 0, 1);
  PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  s.OnCongestionEvent(true, 0, 999000, {}, {});  // the first RTT sample scales the rate
  const Bandwidth rate = s.sending_rate();
  for (uint32_t n = 1; n <= 5; ++n) s.OnPacketSent(1000000, (n - 1) * 1460, PccPn(n), 1460, true);
  ASSERT_EQ(s.interval_queue().useful_count(), 1u);
  const AckedPacket acked[] = {{PccPn(1), 1460, -1, 0}, {PccPn(2), 1460, -1, 0}, {PccPn(3), 1460, -1, 0},
                               {PccPn(4), 1460, -1, 0}, {PccPn(5), 1460, -1, 0}};
  s.OnCongestionEvent(true, 7300, 1040000, acked, {});
  EXPECT_EQ(s.interval_queue().useful_count(), 0u);
  EXPECT_EQ(s.mode(), PccSender::STARTING);
  EXPECT_EQ(s.sending_rate(), rate);
  EXPECT_EQ(s.latest_utility(), 0.0f);
}

TEST_F(CcPcc, CompletedIntervalsReachTheUtilityAndStartingDoubles) {
  rtt_.UpdateRtt(40000, 0, 1);
  PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  s.OnCongestionEvent(true, 0, 999000, {}, {});
  const Bandwidth rate = s.sending_rate();
  for (uint32_t n = 1; n <= 5; ++n) s.OnPacketSent(1000000 + n * 1000, (n - 1) * 1460, PccPn(n), 1460, true);
  const AckedPacket first[] = {{PccPn(1), 1460, -1, 0}, {PccPn(2), 1460, -1, 0}};
  s.OnCongestionEvent(true, 7300, 1041000, first, {});
  EXPECT_EQ(s.interval_queue().useful_count(), 1u);
  const AckedPacket rest[] = {{PccPn(3), 1460, -1, 0}, {PccPn(4), 1460, -1, 0}};
  const LostPacket lost[] = {{PccPn(5), 1460}};
  s.OnCongestionEvent(true, 4380, 1045000, rest, lost);
  EXPECT_EQ(s.interval_queue().useful_count(), 0u);
  // 20 % loss makes the utility negative: no gain, so probing begins at
  // half the rate, at most 0.95 x the sampled bandwidth.
  EXPECT_EQ(s.mode(), PccSender::PROBING);
  ASSERT_GT(s.BandwidthEstimate().ToBitsPerSecond(), 0);
  EXPECT_EQ(s.sending_rate(), std::min(rate * 0.5, s.BandwidthEstimate() * 0.95));
}

TEST_F(CcPcc, EqualUtilitiesInAPairCountTheSecondAsBetter) {
  const int64_t high = 10500000, low = 10000000;
  // Both pairs put the higher rate first, so on ties both vote for the
  // lower rate and the decision is to decrease.
  {
    rtt_.UpdateRtt(40000, 0, 1);
    PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
    Probing(s);
    const Bandwidth central = s.sending_rate();
    ASSERT_EQ(PccUtilityManager::Utility(PccInterval(high)), PccUtilityManager::Utility(PccInterval(low)));
    PccUtilities(s, {PccInterval(high), PccInterval(low), PccInterval(high), PccInterval(low)});
    EXPECT_EQ(s.mode(), PccSender::DECISION_MADE);
    EXPECT_EQ(s.direction(), PccSender::DECREASE);
    EXPECT_EQ(s.sending_rate(), (central * 0.95) * 0.98);
  }
  // The second pair in the other order votes for the higher rate: no
  // agreement, another probing round.
  {
    PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
    Probing(s);
    PccUtilities(s, {PccInterval(high), PccInterval(low), PccInterval(low), PccInterval(high)});
    EXPECT_EQ(s.mode(), PccSender::PROBING);
    EXPECT_EQ(s.rounds(), 2u);
  }
}

TEST_F(CcPcc, DecisionStepsGrowWhileUtilityImproves) {
  rtt_.UpdateRtt(40000, 0, 1);
  PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  Probing(s);
  // The higher rate wins in both pairs: increase.
  PccUtilities(s, {PccInterval(1050000, 14600), PccInterval(950000, 7300), PccInterval(950000, 7300),
                   PccInterval(1050000, 14600)});
  ASSERT_EQ(s.mode(), PccSender::DECISION_MADE);
  EXPECT_EQ(s.direction(), PccSender::INCREASE);
  Bandwidth rate = s.sending_rate();
  uint32_t acked = 14600;
  for (int round = 2; round <= 7; ++round) {
    acked += 1460;
    PccUtilities(s, {PccInterval(1000000, acked)});
    const double step = std::min(0.1f, static_cast<float>(round) * 0.02f);
    rate = rate * (1.0 + step);
    EXPECT_EQ(s.sending_rate(), rate) << round;
  }
  // No gain: back to probing around the central rate.
  PccUtilities(s, {PccInterval(1000000, 1460)});
  EXPECT_EQ(s.mode(), PccSender::PROBING);
}

TEST_F(CcPcc, FirstRttSampleRaisesTheStartingRateInProportion) {
  // 10 packets over the initial 100 ms: 1168 kbit/s; a first sample of
  // 20 ms makes it five times that. Later samples change nothing.
  PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  EXPECT_EQ(s.sending_rate().ToBitsPerSecond(), 1168000);
  s.OnCongestionEvent(false, 0, 1000000, {}, {});
  EXPECT_EQ(s.sending_rate().ToBitsPerSecond(), 1168000);
  rtt_.UpdateRtt(20000, 0, 1000000);
  s.OnCongestionEvent(true, 0, 1000000, {}, {});
  EXPECT_EQ(s.sending_rate().ToBitsPerSecond(), 5840000);
  rtt_.UpdateRtt(10000, 0, 1000001);
  s.OnCongestionEvent(true, 0, 1000001, {}, {});
  EXPECT_EQ(s.sending_rate().ToBitsPerSecond(), 5840000);
  // A sub-millisecond first sample counts as 1 ms: finite.
  RttStats fast;
  fast.UpdateRtt(300, 0, 1);
  PccSender f(&fast, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  f.OnCongestionEvent(true, 0, 1, {}, {});
  EXPECT_EQ(f.sending_rate().ToBitsPerSecond(), 1168000 * 100);
}

TEST_F(CcPcc, BytesInFlightCappedAtTwoAndAHalfWindows) {
  rtt_.UpdateRtt(40000, 0, 1);
  PccSender s(&rtt_, nullptr, 10, kMaxCongestionWindowPackets, &random_);
  // 1168 kbit/s x 40 ms.
  EXPECT_EQ(s.GetCongestionWindow(), 5840u);
  EXPECT_EQ(s.TimeUntilSend(0, 14599, true), 0);
  EXPECT_EQ(s.TimeUntilSend(0, 14600, true), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s.TimeUntilSend(0, 14600, false), 0);
  // A minimum RTT below the deviation: no cap at all.
  rtt_.SetEstimatesForTest(40000, 50000, 40000);
  EXPECT_EQ(s.TimeUntilSend(0, 1000000, true), 0);
}

TEST(CcPccUtility, IntervalsThatWouldDivideByZeroHaveNoUtility) {
  MonitorInterval same = PccInterval(1000000);
  same.last_sent_time = same.first_sent_time;
  // 500 µs of sending at a rate whose extra packet adds 11 µs: 0 ms.
  MonitorInterval short_interval = PccInterval(1000000000);
  short_interval.last_sent_time = short_interval.first_sent_time + 500;
  MonitorInterval fast_rtt = PccInterval(1000000);
  fast_rtt.end_rtt = 800;
  const MonitorInterval good = PccInterval(1000000);
  EXPECT_FALSE(PccUtilityManager::HasUtility(same));
  EXPECT_FALSE(PccUtilityManager::HasUtility(short_interval));
  EXPECT_FALSE(PccUtilityManager::HasUtility(fast_rtt));
  ASSERT_TRUE(PccUtilityManager::HasUtility(good));
  EXPECT_TRUE(std::isfinite(PccUtilityManager::Utility(good)));
  // All lost, RTT halved or doubled: still finite.
  MonitorInterval lossy = PccInterval(1000000, 0, 14600);
  lossy.start_rtt = 80000;
  EXPECT_TRUE(std::isfinite(PccUtilityManager::Utility(lossy)));
  lossy.start_rtt = 20000;
  EXPECT_TRUE(std::isfinite(PccUtilityManager::Utility(lossy)));
  EXPECT_LT(PccUtilityManager::Utility(lossy), 0.0f);
}

TEST(CcPccQueue, RingGrowsKeepingOrder) {
  struct Sink : PccMonitorIntervalQueueDelegate {
    void OnUtilities(std::span<const MonitorInterval* const> intervals) override { calls += intervals.size(); }
    size_t calls = 0;
  } sink;
  PccMonitorIntervalQueue q(&sink);
  for (int i = 1; i <= 7; ++i) {
    q.EnqueueNewMonitorInterval(Bandwidth::FromBitsPerSecond(i), i == 1, 0, 40000);
    q.back().bytes_sent = 1;
  }
  EXPECT_EQ(q.capacity(), 12u);
  for (size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q.at(i).sending_rate.ToBitsPerSecond(), static_cast<int64_t>(i + 1));
  // The useful front interval with its one packet never recorded is not
  // complete; an ack of packet 0 completes it at one instant: discarded.
  q.at(0).first_number = q.at(0).last_number = PccPn(5);
  const AckedPacket acked[] = {{PccPn(5), 1, -1, 0}};
  q.OnCongestionEvent(acked, {}, 40000);
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_EQ(q.useful_count(), 0u);
  EXPECT_EQ(q.size(), 6u);
}

TEST_F(CcPcc, RateDoublingSaturatesInsteadOfWrapping) {
  rtt_.set_initial_rtt_directly(1);
  rtt_.UpdateRtt(40000, 0, 1);
  PccSender s(&rtt_, nullptr, kMaxCongestionWindowPackets, kMaxCongestionWindowPackets, &random_);
  for (uint32_t i = 1; i <= 20; ++i) {
    PccUtilities(s, {PccInterval(1000000, 14600 * i)});
    EXPECT_GT(s.sending_rate().ToBitsPerSecond(), 0) << i;
    EXPECT_FALSE(s.sending_rate().IsInfinite()) << i;
  }
  EXPECT_EQ(s.mode(), PccSender::STARTING);
  EXPECT_EQ(s.GetCongestionWindow(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.PacingRate(), s.sending_rate());
}

TEST_F(CcPcc, FactoryGivesIt) {
  uint32_t n = 10;
  auto s = CreateSendAlgorithm(0, &rtt_, nullptr, kPCC, &random_, nullptr, &n, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetCongestionControlType(), kPCC);
  EXPECT_FALSE(s->InSlowStart());
  EXPECT_TRUE(s->SupportsPacing());
}

TEST(CcPccLink, FillsAnInTestLink) {
  CcLinkRig link;
  link.queue_bytes = 50000;
  CcFixedRandom random(7);
  PccSender s(&link.rtt_stats, &link.map, 10, kMaxCongestionWindowPackets, &random);
  link.Run(s, 11000000);
  EXPECT_NE(s.mode(), PccSender::STARTING);
  // Delivered over 10 s of a 10 Mbit/s link.
  EXPECT_GE(static_cast<double>(link.acked_packets) * 1460 * 8 / 11, 0.7 * 10e6);
}

}  // namespace

namespace sim {
namespace {

TEST(CcPccSim, FillsTheLinkAndConvergesAfterACapacityStep) {
  CcBenchConfig config;
  config.capacity_schedule = {{10000000, 5000000}, {20000000, 10000000}};
  CcFlowConfig flow;
  flow.type = kPCC;
  config.flows = {flow};
  const CcBenchResult r = RunCcBench(config);
  std::printf("[PCC 10-5-10] %s\n", r.ToString().c_str());
  EXPECT_GE(r.utilisation, 0.8);
  ASSERT_EQ(r.convergence.size(), 2u);
  EXPECT_GE(r.convergence[0], 0);
  EXPECT_GE(r.convergence[1], 0);

  CcBenchConfig steady;
  steady.duration = 20000000;
  steady.flows = {flow};
  const CcBenchResult s = RunCcBench(steady);
  std::printf("[PCC] %s\n", s.ToString().c_str());
  EXPECT_GE(s.utilisation, 0.8);
}

}  // namespace
}  // namespace sim
}  // namespace zorva::nyt
