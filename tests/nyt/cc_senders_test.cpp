// The CUBIC/Reno sender, the packet ack statistics and the ZorvaCC sender
// with its bandwidth estimation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "nyt/network/path_stats.h"
#include "nyt/congestion/copa_sender.h"
#include "nyt/congestion/ledbat_sender.h"
#include "nyt/congestion/packet_ack_stat.h"
#include "nyt/congestion/tcp_cubic_sender_bytes.h"
#include "nyt/congestion/zorva_bandwidth_estimation.h"
#include "nyt/congestion/zorva_cc_sender.h"
#include "nyt/network/rtt_stats.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

PacketNumber CcPn(uint32_t n) { return PacketNumber::FromWire(n); }

// ---- CUBIC / Reno -----------------------------------------------------------------

class CcCubic : public ::testing::TestWithParam<bool> {
 protected:
  CcCubic() { rtt_.UpdateRtt(40000, 0, 1); }
  std::unique_ptr<TcpCubicSenderBytes> Make(uint32_t packets) {
    return std::make_unique<TcpCubicSenderBytes>(&rtt_, GetParam(), packets, kMaxCongestionWindowPackets, &stats_);
  }
  void SendUpTo(TcpCubicSenderBytes& s, uint32_t last) {
    for (; next_ <= last; ++next_) s.OnPacketSent(now_, 0, CcPn(next_), kSegmentSize, true);
  }
  void Lose(TcpCubicSenderBytes& s, uint32_t n) {
    const LostPacket lost[] = {{CcPn(n), kSegmentSize}};
    s.OnCongestionEvent(false, s.GetCongestionWindow(), now_, {}, lost);
  }
  void Ack(TcpCubicSenderBytes& s, uint32_t n, uint32_t prior_in_flight) {
    const AckedPacket acked[] = {{CcPn(n), kSegmentSize, -1, 0}};
    s.OnCongestionEvent(false, prior_in_flight, now_, acked, {});
  }
  RttStats rtt_;
  PathStats stats_;
  uint32_t next_ = 1;
  int64_t now_ = 1000000;
};

TEST_P(CcCubic, OneLossAtAHundredPacketsLeavesEightyFive) {
  auto s = Make(100);
  SendUpTo(*s, 100);
  Lose(*s, 50);
  EXPECT_EQ(s->GetCongestionWindow(), 85 * kSegmentSize);
  EXPECT_EQ(s->GetSlowStartThreshold(), 85 * kSegmentSize);
  // Acks of packets sent before the cutback: recovery, no growth.
  Ack(*s, 60, s->GetCongestionWindow());
  EXPECT_TRUE(s->InRecovery());
  EXPECT_EQ(s->GetCongestionWindow(), 85 * kSegmentSize);
  EXPECT_EQ(stats_.loss_event_count, 1u);
  // One cutback per window: packets sent before the cutback do not cut.
  Lose(*s, 99);
  EXPECT_EQ(s->GetCongestionWindow(), 85 * kSegmentSize);
  // An ack newer than the cutback ends recovery; a later loss cuts again.
  SendUpTo(*s, 120);
  Ack(*s, 101, 0);
  EXPECT_FALSE(s->InRecovery());
  Lose(*s, 110);
  EXPECT_LT(s->GetCongestionWindow(), 85 * kSegmentSize);
  EXPECT_EQ(stats_.loss_event_count, 2u);
}

TEST_P(CcCubic, WindowNeverBelowTwoPacketsNorAboveTheMaximum) {
  auto s = Make(2);
  for (uint32_t round = 0; round < 3; ++round) {
    SendUpTo(*s, next_ + 2);
    Lose(*s, next_ - 1);
    EXPECT_EQ(s->GetCongestionWindow(), 2920u);
  }
  auto big = std::make_unique<TcpCubicSenderBytes>(&rtt_, GetParam(), 10, 11, nullptr);
  SendUpTo(*big, next_ + 20);
  for (int i = 0; i < 5; ++i) Ack(*big, next_ - 20 + static_cast<uint32_t>(i), big->GetCongestionWindow());
  EXPECT_EQ(big->GetCongestionWindow(), 11 * kSegmentSize);
}

TEST_P(CcCubic, RandomLossClassGrowsTheWindow) {
  stats_.loss_class = 2;
  auto s = Make(10);
  SendUpTo(*s, 10);
  Lose(*s, 3);
  EXPECT_EQ(s->GetCongestionWindow(), 11 * kSegmentSize);
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_EQ(stats_.loss_event_count, 0u);
}

TEST_P(CcCubic, RetransmissionTimeoutRestartsSlowStart) {
  auto s = Make(40);
  SendUpTo(*s, 40);
  Lose(*s, 1);
  const uint32_t window = s->GetCongestionWindow();
  s->OnRetransmissionTimeout(false);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->GetCongestionWindow(), window);
  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->GetCongestionWindow(), 2920u);
  EXPECT_EQ(s->GetSlowStartThreshold(), window / 2);
  EXPECT_TRUE(s->InSlowStart());
}

TEST_P(CcCubic, SendDecisionsAndRates) {
  auto s = Make(10);
  EXPECT_EQ(s->TimeUntilSend(0, 14600, true), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s->TimeUntilSend(0, 14600, false), 0);
  EXPECT_EQ(s->TimeUntilSend(0, 14599, true), 0);
  EXPECT_FALSE(s->SupportsPacing());
  RttStats fresh;
  TcpCubicSenderBytes cold(&fresh, GetParam(), 10, kMaxCongestionWindowPackets, nullptr);
  EXPECT_EQ(cold.BandwidthEstimate(), Bandwidth::Zero());
  // 14600 bytes per 100 ms initial RTT, doubled in slow start.
  EXPECT_EQ(cold.PacingRate().ToBitsPerSecond(), 2336000);
  SendAlgorithmConfig config;
  config.initial_cwin_in_packet = 1;
  s->SetPaddingLimits(config);
  EXPECT_EQ(s->GetCongestionWindow(), 2920u);
  config.initial_cwin_in_packet = std::numeric_limits<int32_t>::max();
  s->SetPaddingLimits(config);
  EXPECT_EQ(s->GetCongestionWindow(), kMaxCongestionWindowPackets * kSegmentSize);
}

TEST_P(CcCubic, CongestionAvoidanceGrowth) {
  auto s = Make(20);
  SendUpTo(*s, 40);
  Lose(*s, 1);
  const uint32_t cut = s->GetCongestionWindow();
  SendUpTo(*s, 400);
  // Acks spread over 2 s, each with a full window in flight.
  for (uint32_t n = 41; n <= 400; ++n) {
    now_ += 5000;
    Ack(*s, n, s->GetCongestionWindow());
  }
  EXPECT_GT(s->GetCongestionWindow(), cut);
  EXPECT_FALSE(s->InSlowStart());
  if (GetParam()) {
    // Reno: one packet per window / 2 acks.
    EXPECT_LE(s->GetCongestionWindow(), cut + 40 * kSegmentSize);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CcCubic, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reno" : "Cubic"; });

TEST(CcDelayExit, FiresOnTheEighthSampleWhenAQueueBuilds) {
  struct Case {
    int64_t latest;
    uint32_t window;
    bool exits;
  } cases[] = {
      {40000 + 5001, 20, true},   // 40 ms / 8 = 5 ms of queue
      {40000 + 5000, 20, false},  // exactly the threshold
      {40000 + 9000, 10, false},  // small windows keep slow start
  };
  for (const Case& c : cases) {
    DelaySlowStartExit exit;
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(exit.ShouldExit(c.latest, 40000, c.window));
    EXPECT_EQ(exit.ShouldExit(c.latest, 40000, c.window), c.exits) << c.latest;
    if (c.exits) {
      EXPECT_TRUE(exit.ShouldExit(40000, 40000, c.window));  // latched
    }
  }
  // Short paths use the 4 ms floor, long ones the 16 ms cap.
  DelaySlowStartExit short_path;
  for (int i = 1; i <= 7; ++i) short_path.ShouldExit(10000 + 4001, 10000, 20);
  EXPECT_TRUE(short_path.ShouldExit(10000 + 4001, 10000, 20));
  DelaySlowStartExit long_path;
  for (int i = 1; i <= 7; ++i) long_path.ShouldExit(400000 + 16000, 400000, 20);
  EXPECT_FALSE(long_path.ShouldExit(400000 + 16000, 400000, 20));
}

// A sender on a 40 ms path whose every acknowledgement carries an RTT sample
// and releases one new packet, so the flight stays one window and rounds end
// when the last packet sent at a round's start is acknowledged.
class CcCubicDelayExit : public ::testing::Test {
 protected:
  CcCubicDelayExit() {
    rtt_.UpdateRtt(40000, 0, 1);
    for (; next_send_ <= 20; ++next_send_) s_.OnPacketSent(now_, 0, CcPn(next_send_), kSegmentSize, true);
  }
  // Acknowledges the next packet with an RTT sample of rtt µs.
  void AckOne(int64_t rtt) {
    now_ += 1000;
    rtt_.UpdateRtt(rtt, 0, now_);
    const AckedPacket acked[] = {{CcPn(next_ack_++), kSegmentSize, -1, 0}};
    s_.OnCongestionEvent(true, s_.GetCongestionWindow(), now_, acked, {});
    s_.OnPacketSent(now_, 0, CcPn(next_send_++), kSegmentSize, true);
  }
  // Acknowledges everything sent up to now.
  void AckRound(int64_t rtt) {
    const uint32_t end = next_send_ - 1;
    while (next_ack_ <= end) AckOne(rtt);
  }
  // Eight samples with no acknowledgement: the delay check fires, the window
  // stays at 20 packets.
  void RiseTo(int64_t rtt) {
    for (int i = 0; i < 8; ++i) {
      now_ += 1000;
      rtt_.UpdateRtt(rtt, 0, now_);
      s_.OnCongestionEvent(true, s_.GetCongestionWindow(), now_, {}, {});
    }
  }
  RttStats rtt_;
  PathStats stats_;
  TcpCubicSenderBytes s_{&rtt_, false, 20, kMaxCongestionWindowPackets, &stats_};
  uint32_t next_send_ = 1;
  uint32_t next_ack_ = 1;
  int64_t now_ = 1000000;
};

TEST_F(CcCubicDelayExit, SenderLeavesSlowStartWhenTheRttRises) {
  RiseTo(50000);
  // The exit first grows conservatively: still below the threshold.
  EXPECT_TRUE(s_.InConservativeSlowStart());
  EXPECT_TRUE(s_.InSlowStart());
  EXPECT_EQ(s_.GetSlowStartThreshold(), kMaxCongestionWindowPackets * kSegmentSize);
  // A quarter of slow start's step per acknowledgement.
  AckOne(50000);
  EXPECT_EQ(s_.GetCongestionWindow(), 20 * kSegmentSize + kSegmentSize / 4);
  // The queue stays: after the bounded rounds the window is the threshold and
  // congestion avoidance takes over. Rounds end on packets 20, 39, 58, 77
  // and 96 (one packet released per acknowledgement).
  uint32_t acks = 1;
  while (s_.InConservativeSlowStart() && acks < 1000) {
    AckOne(50000);
    ++acks;
  }
  EXPECT_EQ(acks, 96u);
  EXPECT_FALSE(s_.InSlowStart());
  EXPECT_EQ(s_.GetCongestionWindow(), 20 * kSegmentSize + acks * (kSegmentSize / 4));
  EXPECT_EQ(s_.GetSlowStartThreshold(), s_.GetCongestionWindow());
  // Congestion avoidance from here on: the threshold stays where the
  // conservative rounds ended, and the same RTT starts no new phase.
  const uint32_t threshold = s_.GetSlowStartThreshold();
  AckRound(50000);
  EXPECT_FALSE(s_.InSlowStart());
  EXPECT_FALSE(s_.InConservativeSlowStart());
  EXPECT_EQ(s_.GetSlowStartThreshold(), threshold);
}

TEST_F(CcCubicDelayExit, RttFallingBelowTheExitRoundResumesSlowStart) {
  RiseTo(50000);
  ASSERT_TRUE(s_.InConservativeSlowStart());
  // Seven low samples are not yet a round's verdict.
  for (int i = 0; i < 7; ++i) AckOne(42000);
  EXPECT_TRUE(s_.InConservativeSlowStart());
  AckOne(42000);
  EXPECT_FALSE(s_.InConservativeSlowStart());
  EXPECT_TRUE(s_.InSlowStart());
  EXPECT_FALSE(s_.slow_start_exit().exit_found());
  // Full slow-start steps again.
  const uint32_t window = s_.GetCongestionWindow();
  AckOne(42000);
  EXPECT_EQ(s_.GetCongestionWindow(), window + kSegmentSize);
  // A later rise is judged afresh: the check fires again once a round has
  // seen only the higher RTT, and the sender grows conservatively once more.
  AckRound(42000);
  for (int i = 0; i < 40 && !s_.InConservativeSlowStart(); ++i) AckOne(50000);
  EXPECT_TRUE(s_.InConservativeSlowStart());
}

TEST_F(CcCubicDelayExit, RttAtTheExitLevelKeepsTheConservativeRounds) {
  RiseTo(50000);
  // Equal to the round that triggered the exit: not a fallback.
  AckRound(50000);
  EXPECT_TRUE(s_.InConservativeSlowStart());
  EXPECT_TRUE(s_.slow_start_exit().exit_found());
}

TEST_F(CcCubicDelayExit, LossDuringConservativeGrowthIsALossInSlowStart) {
  RiseTo(50000);
  ASSERT_TRUE(s_.InConservativeSlowStart());
  // A plain slow-start sender with the same window and flight as reference.
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1);
  PathStats stats;
  TcpCubicSenderBytes plain(&rtt, false, 20, kMaxCongestionWindowPackets, &stats);
  for (uint32_t n = 1; n < next_send_; ++n) plain.OnPacketSent(now_, 0, CcPn(n), kSegmentSize, true);
  const LostPacket lost[] = {{CcPn(5), kSegmentSize}};
  s_.OnCongestionEvent(false, s_.GetCongestionWindow(), now_, {}, lost);
  plain.OnCongestionEvent(false, plain.GetCongestionWindow(), now_, {}, lost);
  EXPECT_EQ(s_.GetCongestionWindow(), 17 * kSegmentSize);
  EXPECT_EQ(s_.GetCongestionWindow(), plain.GetCongestionWindow());
  EXPECT_EQ(s_.GetSlowStartThreshold(), plain.GetSlowStartThreshold());
  EXPECT_FALSE(s_.InSlowStart());
  EXPECT_FALSE(s_.InConservativeSlowStart());
  EXPECT_EQ(stats_.startup_packets_lost, 1u);
  EXPECT_EQ(stats_.startup_packets_lost, stats.startup_packets_lost);
  EXPECT_EQ(stats_.loss_event_count, stats.loss_event_count);
  // Past recovery the window follows the curve, not a quarter step.
  for (uint32_t n = next_send_; n < next_send_ + 20; ++n) s_.OnPacketSent(now_, 0, CcPn(n), kSegmentSize, true);
  const AckedPacket newer[] = {{CcPn(next_send_), kSegmentSize, -1, 0}};
  now_ += 1000;
  rtt_.UpdateRtt(42000, 0, now_);
  s_.OnCongestionEvent(true, s_.GetCongestionWindow(), now_, newer, {});
  EXPECT_FALSE(s_.InRecovery());
  EXPECT_FALSE(s_.InConservativeSlowStart());
  EXPECT_FALSE(s_.InSlowStart());
}

TEST_F(CcCubicDelayExit, TimeoutWithResendsRestartsPlainSlowStart) {
  RiseTo(50000);
  ASSERT_TRUE(s_.InConservativeSlowStart());
  s_.OnRetransmissionTimeout(true);
  EXPECT_TRUE(s_.InSlowStart());
  EXPECT_FALSE(s_.InConservativeSlowStart());
  const uint32_t window = s_.GetCongestionWindow();
  AckOne(41000);
  EXPECT_EQ(s_.GetCongestionWindow(), window + kSegmentSize);
}

TEST(CcCubicCurve, LongLossFreeTimeSaturates) {
  CubicBytes cubic;
  const uint32_t cut = cubic.WindowAfterLoss(100 * kSegmentSize);
  EXPECT_EQ(cut, 85 * kSegmentSize);
  uint32_t w = cubic.WindowAfterAck(1000000, kSegmentSize, cut, 40000);
  EXPECT_GE(w, cut);
  // Minutes after the epoch the cube exceeds 64 bits; the window saturates.
  for (int64_t minutes : {1, 5, 30, 600}) {
    w = cubic.WindowAfterAck(1000000 + minutes * 60000000, kSegmentSize, w + 1, 40000);
    EXPECT_GT(w, 100 * kSegmentSize) << minutes;
  }
  EXPECT_EQ(w, std::numeric_limits<uint32_t>::max());
}

// ---- Packet ack statistics -------------------------------------------------------

class CcAckStat : public ::testing::Test {
 protected:
  // Sends `count` packets 10 ms apart from `start` (µs).
  void Send(uint32_t first, uint32_t count, int64_t start) {
    for (uint32_t i = 0; i < count; ++i) {
      stat_.OnPacketSent(start + i * 10000, 0, CcPn(first + i), 1000, true);
    }
  }
  bool Event(int64_t time, std::vector<AckedPacket> acked, std::vector<LostPacket> lost) {
    return stat_.OnCongestionEvent(false, 0, time, acked, lost);
  }
  PacketAckStat stat_;
};

TEST_F(CcAckStat, PeriodFiguresAndLossRuns) {
  const int64_t t0 = 1000000;
  Send(1, 200, t0);
  std::vector<AckedPacket> acked;
  std::vector<LostPacket> lost;
  // 1..50 acked, 51..53 lost, 54..60 acked, 61 lost, 62..101 acked.
  for (uint32_t n = 1; n <= 101; ++n) {
    const bool is_lost = (n >= 51 && n <= 53) || n == 61;
    if (is_lost) {
      lost.push_back({CcPn(n), 1000});
    } else {
      acked.push_back({CcPn(n), 1000, t0 + (n - 1) * 10000 + 20000, 0});
    }
  }
  EXPECT_FALSE(Event(t0 + 500000, {acked.begin(), acked.begin() + 10}, {}));
  EXPECT_TRUE(Event(t0 + 1500001, {acked.begin() + 10, acked.end()}, lost));
  const PacketAckStatResult r = stat_.OnStat();
  EXPECT_EQ(r.total_pkts, 101);
  EXPECT_FLOAT_EQ(r.loss_rate, 4.0f / 101);
  EXPECT_EQ(r.bandwidth, 97 * 1000 * 8 * 1000 / 1000001);  // kbps over 1.000001 s
  EXPECT_EQ(r.most_burst_loss, 1);  // runs of 3 and 1: tie goes to the shorter
  EXPECT_EQ(r.most_burst_loss_count, 1);
  EXPECT_FLOAT_EQ(r.max_burst_loss, 3.0f / 101);
  EXPECT_EQ(r.average_uplink_jitter, 0);  // one-way delay constant
}

TEST_F(CcAckStat, LossRunsAreCappedAndNeedATimingSample) {
  const int64_t t0 = 1000000;
  Send(1, 300, t0);
  std::vector<LostPacket> lost;
  for (uint32_t n = 1; n <= 150; ++n) lost.push_back({CcPn(n), 1000});
  // Acks without receive times never end a period.
  EXPECT_FALSE(Event(t0 + 2000000, {{CcPn(151), 1000, -1, 0}}, lost));
  EXPECT_TRUE(Event(t0 + 3000001, {{CcPn(152), 1000, t0 + 1530000, 0}}, {}));
  const PacketAckStatResult r = stat_.OnStat();
  EXPECT_EQ(r.most_burst_loss, 99);
  EXPECT_FLOAT_EQ(r.max_burst_loss, 99.0f / 152);
}

TEST_F(CcAckStat, UnknownNumbersAndOutOfOrderSendsChangeNothing) {
  Send(10, 5, 0);
  stat_.OnPacketSent(100000, 0, CcPn(12), 1000, true);  // out of order
  stat_.OnPacketSent(100000, 0, PacketNumber(), 1000, true);
  EXPECT_EQ(stat_.sent_packets().PresentCount(), 5u);
  // Never-sent and uninitialised numbers are not counted.
  EXPECT_FALSE(Event(5000000, {{CcPn(500), 1000, 10, 0}, {PacketNumber(), 1000, 10, 0}}, {{CcPn(900), 1}}));
  EXPECT_EQ(stat_.sample_count(), 0u);
  // Entries older than 10 s go when a later packet is recorded.
  stat_.OnPacketSent(10030001, 0, CcPn(20), 1000, true);
  EXPECT_EQ(stat_.sent_packets().FirstNumber(), CcPn(14));
}

TEST_F(CcAckStat, JitterFromMonthsOfUptime) {
  // 40 days of host clock: millisecond sums of ten times outgrow 32 bits.
  const int64_t t0 = 40LL * 86400 * 1000000;
  Send(1, 40, t0);
  for (uint32_t n = 1; n <= 10; ++n) Event(t0, {{CcPn(n), 1000, t0 + (n - 1) * 10000 + 20000, 0}}, {});
  EXPECT_EQ(stat_.OnStat().average_uplink_jitter, 0);
  // Ten later packets each 30 ms slower one way.
  for (uint32_t n = 11; n <= 20; ++n) Event(t0, {{CcPn(n), 1000, t0 + (n - 1) * 10000 + 50000, 0}}, {});
  EXPECT_EQ(stat_.OnStat().average_uplink_jitter, 30);
}

// ---- ZorvaCC -----------------------------------------------------------------------

TEST(CcZorvaEstimation, FirstCheckStartsAboveTheStartRate) {
  struct Case {
    int32_t min, max, start;
    int64_t before, after;
  } cases[] = {
      {10, 600, 300, 300, 333},
      {10, 300, 300, 300, 300},   // capped
      {10, 0, 900, 900, 800},     // max 0: cap 800
      {900, 800, 300, 300, 333},  // min above cap: no floor
      {400, 800, 300, 300, 400},  // floor
  };
  for (const Case& c : cases) {
    ZorvaBandwidthEstimation e(3, c.min, c.max, c.start, 0);
    int64_t target = 0;
    ASSERT_TRUE(e.GetTargetBitrate(&target));
    EXPECT_EQ(target, c.before);
    e.CheckUserBandwidth(1000);
    ASSERT_TRUE(e.GetTargetBitrate(&target));
    EXPECT_EQ(target, c.after) << c.min << " " << c.max;
  }
  ZorvaBandwidthEstimation none(3, 10, 600, 0, 0);
  int64_t target = 7;
  EXPECT_FALSE(none.GetTargetBitrate(&target));
}

// Drives an estimator through scripted statistics periods: each step feeds
// 16 RTT samples and one period, then runs a check when one is due.
class CcZorvaScript : public ::testing::Test {
 protected:
  struct Step {
    int32_t rtt;
    int32_t jitter;
    double loss;
    uint32_t sent;
  };
  int64_t Run(const Step& s) {
    now_ += 1000;
    for (int i = 0; i < 16; ++i) e_.UpdateRtt(s.rtt);
    e_.SetPacketStat(s.jitter, s.loss, s.sent);
    if (e_.TimeToUpdateUserBwEst(now_)) e_.CheckUserBandwidth(now_);
    int64_t target = 0;
    e_.GetTargetBitrate(&target);
    return target;
  }
  ZorvaBandwidthEstimation e_{3, 10, 600, 300, 0};
  int64_t now_ = 0;
};

TEST_F(CcZorvaScript, RisesWhileTheDelayStaysLow) {
  EXPECT_EQ(Run({40, 0, 0, 290}), 333);
  // 333 + 333/64 + 15.
  EXPECT_EQ(Run({40, 0, 0, 300}), 353);
  EXPECT_EQ(Run({40, 35, 0, 300}), 353 + 353 / 128 + 9);
  const int64_t before = Run({40, 80, 0, 300});  // jitter high: no change
  EXPECT_EQ(before, 364);
  for (int i = 0; i < 40; ++i) Run({40, 0, 0, 300});
  EXPECT_EQ(Run({40, 0, 0, 300}), 600);  // the cap
}

TEST_F(CcZorvaScript, SevereDelayDropsToTheSentRateAndHolds) {
  Run({40, 0, 0, 290});
  Run({40, 0, 0, 300});
  Run({40, 0, 0, 310});  // startup over, not settled (delay stayed low)
  for (int i = 0; i < 5; ++i) Run({40, 0, 0, 320});
  const int64_t high = Run({40, 0, 0, 330});
  // Queue of 400 ms with jitter growth 250: drop to what was sent.
  const int64_t dropped = Run({440, 250, 0, 200});
  EXPECT_EQ(dropped, 200);
  EXPECT_LT(dropped, high);
  const ZorvaBweState& s = e_.state();
  EXPECT_TRUE(s.settled);
  EXPECT_GE(s.onhold, 0);
  EXPECT_EQ(s.holdcnt, 1);  // the first drop always counts
  EXPECT_TRUE(e_.no_sufficient_bw());
}

TEST_F(CcZorvaScript, HeavyLossDropsToTwiceTheSentRate) {
  Run({40, 0, 0, 290});
  for (int i = 0; i < 10; ++i) Run({40, 0, 0, 300});
  // Level 3, diff < 60, aloss above 0.4, bwe > 2 x 151.
  e_.mutable_state_for_test().aloss = 0.5;
  EXPECT_EQ(Run({40, 0, 0.5, 151}), 302);
  // diff >= 401 and aloss > 0.3: to the sent rate.
  ZorvaBandwidthEstimation e2(3, 10, 600, 300, 0);
  ZorvaBweState& s = e2.mutable_state_for_test();
  s.bwe = 500;
  s.bwsent = 160;
  s.acc = 450;
  s.accbase = 0;
  s.aloss = 0.35;
  s.startup_phase = -3;
  s.settled = true;
  e2.CheckUserBandwidth(1000);
  EXPECT_EQ(e2.state().bwe, 160u);
}

TEST_F(CcZorvaScript, HoldTimeGrowsWithRepeatedDropsAndHoldsMillisecondTimesInSixtyFourBits) {
  // Start 30 days into host uptime: millisecond times above 2^31.
  now_ = 30LL * 86400 * 1000;
  ZorvaBweState& s = e_.mutable_state_for_test();
  s.startup_phase = -3;
  s.settled = true;
  s.bwe = 400;
  s.smoothed_bwe = 300;
  s.rtt_count = 16;
  e_.CheckUserBandwidth(now_);  // publishes
  struct Case {
    int32_t holdcnt;
    int64_t hold_time;
  } cases[] = {{1, 10000}, {2, 20000}, {3, 30000}, {4, 40000}, {5, 40000}};
  for (const Case& c : cases) {
    // A drop to about the same level.
    s.bwe = 300;
    s.bwsent = 280;
    s.acc = 300;
    s.accbase = 0;
    s.artt = 500;
    s.rtt = 500;
    s.min1 = 40;
    s.var = 50;
    s.new_rtt_sample = false;
    now_ += 1000;
    e_.CheckUserBandwidth(now_);
    ASSERT_GE(s.onhold, 0) << c.holdcnt;
    EXPECT_EQ(s.onhold, now_);
    EXPECT_EQ(s.holdcnt, c.holdcnt);
    const int64_t began = now_;
    // While the delay is bad the estimate stays at the hold level...
    s.acc = 0;
    s.artt = 60;
    s.rtt = 60;
    s.var = 50;
    s.bwsent = 0;
    now_ = began + c.hold_time - 1;
    e_.CheckUserBandwidth(now_);
    EXPECT_GE(s.onhold, 0);
    EXPECT_LE(s.bwe, s.chold);
    // ...and the hold ends at its time.
    now_ = began + c.hold_time;
    e_.CheckUserBandwidth(now_);
    EXPECT_EQ(s.onhold, -1) << c.holdcnt;
    EXPECT_EQ(s.hold_end_time, now_);
  }
  // 60 s without a hold forgets the count.
  now_ += 60001;
  e_.CheckUserBandwidth(now_);
  EXPECT_EQ(s.holdcnt, 0);
}

TEST_F(CcZorvaScript, QuickBandwidthUpWaitsAfterTheLastStop) {
  struct Case {
    int32_t holdcnt;
    int64_t wait;
  } cases[] = {{0, 20000}, {5, 60000}, {7, 60000}, {8, 120000}};
  for (const Case& c : cases) {
    ZorvaBandwidthEstimation e(3, 10, 600, 300, 0);
    ZorvaBweState& s = e.mutable_state_for_test();
    for (int i = 0; i < 16; ++i) e.UpdateRtt(40);
    e.CheckUserBandwidth(1000);  // output 333
    s.holdcnt = c.holdcnt;
    s.last_change_time = 1000;
    s.new_rtt_sample = true;
    EXPECT_FALSE(e.TimeToUpdateUserBwEst(1000 + c.wait - 1)) << c.holdcnt;
    EXPECT_TRUE(e.TimeToUpdateUserBwEst(1000 + c.wait)) << c.holdcnt;
    // Never with heavy smoothed loss, nor while on hold.
    ZorvaBandwidthEstimation lossy(3, 10, 600, 300, 0);
    for (int i = 0; i < 16; ++i) lossy.UpdateRtt(40);
    lossy.CheckUserBandwidth(1000);
    lossy.mutable_state_for_test().aloss = 0.1;
    lossy.mutable_state_for_test().new_rtt_sample = true;
    EXPECT_FALSE(lossy.TimeToUpdateUserBwEst(1000 + 200000));
    lossy.mutable_state_for_test().aloss = 0;
    lossy.mutable_state_for_test().onhold = 500;
    EXPECT_FALSE(lossy.TimeToUpdateUserBwEst(1000 + 200000));
  }
}

TEST(CcZorvaEstimation, RttRingAndDueChecks) {
  for (int32_t spike : {600, 601}) {
    ZorvaBandwidthEstimation e(3, 10, 600, 300, 0);
    for (int i = 0; i < 16; ++i) e.UpdateRtt(100);
    EXPECT_EQ(e.state().artt, 100);
    EXPECT_EQ(e.state().min1, 100);
    EXPECT_FALSE(e.update_due());
    // Above 4 x the new average, and at least 601 ms.
    e.UpdateRtt(spike);
    EXPECT_EQ(e.update_due(), spike == 601);
  }
  // Absurd samples are clamped, the ring's sum never wraps.
  ZorvaBandwidthEstimation e(3, 10, 600, 300, 0);
  for (int i = 0; i < 16; ++i) e.UpdateRtt(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(e.state().artt, 1 << 26);
  EXPECT_EQ(e.state().min1, 800);
}

TEST(CcZorvaSender, SentTimeMapAndRttSamples) {
  ZorvaCCSender s(0);
  for (uint32_t n = 1; n <= 20500; ++n) s.OnPacketSent(int64_t{n} * 1000, 0, CcPn(n), 100, true);
  EXPECT_EQ(s.sent_time_count(), ZorvaCCSender::kMaxSentTimes);
  // Entries more than 60 s old go.
  s.OnPacketSent(100000000, 0, CcPn(20501), 100, true);
  EXPECT_EQ(s.sent_time_count(), 1u);
  s.OnPacketSent(100000000, 0, CcPn(20502), 100, false);
  EXPECT_EQ(s.sent_time_count(), 1u);
  const AckedPacket acked[] = {{CcPn(20501), 100, -1, 0}, {CcPn(777777), 100, -1, 0}, {PacketNumber(), 1, -1, 0}};
  s.OnCongestionEvent(false, 0, 100040000, acked, {});
  EXPECT_EQ(s.sent_time_count(), 0u);
  EXPECT_EQ(s.estimation().state().rtt, 40);
  EXPECT_EQ(s.GetCongestionWindow(), 0xFFFFFFFFu);
  EXPECT_EQ(s.TimeUntilSend(0, 1u << 30, true), 0);
}

TEST(CcZorvaSender, ConfigurationAndRates) {
  ZorvaCCSender s(0);
  EXPECT_EQ(s.BandwidthEstimate().ToBitsPerSecond(), 300000);
  EXPECT_EQ(s.PacingRate().ToBitsPerSecond(), 750000);
  EXPECT_EQ(s.GetTargetRate().ToBitsPerSecond(), 0);  // nothing measured yet
  SendAlgorithmConfig config;
  config.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(500);
  config.application_params = ApplicationParams{Bandwidth::Infinite(), Bandwidth::Zero()};
  s.SetPaddingLimits(config);
  EXPECT_EQ(s.start_bitrate(), 500000);
  EXPECT_EQ(s.min_bitrate(), 10000);
  EXPECT_EQ(s.max_bitrate(), 600000);
  EXPECT_EQ(s.target_bitrate_kbps(), 250);
  EXPECT_EQ(s.estimation().start_kbps(), 500);
  // Rates beyond 32-bit kbps are clamped, not wrapped.
  s.SetMinMaxBitrate(Bandwidth::FromBitsPerSecond(1000), Bandwidth::FromBitsPerSecond(int64_t{1} << 60));
  EXPECT_EQ(s.estimation().max_kbps(), std::numeric_limits<int32_t>::max());
}

// ---- LEDBAT -------------------------------------------------------------------

class CcLedbat : public ::testing::Test {
 protected:
  void Make(uint32_t packets) {
    s_ = std::make_unique<LedbatSender>(&rtt_, nullptr, packets, kMaxCongestionWindowPackets, &stats_);
  }
  // One ack of packet n with an RTT sample of `rtt` µs (0: no sample).
  void Ack(uint32_t n, int64_t rtt, uint32_t bytes = kSegmentSize) {
    now_ += 1000;
    const bool updated = rtt > 0 && rtt_.UpdateRtt(rtt, 0, now_);
    const AckedPacket acked[] = {{CcPn(n), bytes, -1, 0}};
    s_->OnCongestionEvent(updated, 0, now_, acked, {});
  }
  void Lose(uint32_t n) {
    const LostPacket lost[] = {{CcPn(n), kSegmentSize}};
    s_->OnCongestionEvent(false, 0, now_, {}, lost);
  }
  RttStats rtt_;
  PathStats stats_;
  std::unique_ptr<LedbatSender> s_;
  int64_t now_ = 1000000;
};

TEST_F(CcLedbat, EachAckGrowsByTheSmallerOfBytesAndPacketSquaredOverWindow) {
  const struct {
    uint32_t packets;
    uint32_t acked;
    uint32_t growth;
  } cases[] = {{10, 1460, 146}, {1, 1460, 1460}, {1, 500, 500}, {100, 1460, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    rtt_ = RttStats();
    Make(c.packets);
    const uint32_t before = s_->GetCongestionWindow();
    // Current delay equals base delay: the whole 30 ms target is free.
    Ack(1, 40000, c.acked);
    EXPECT_EQ(s_->GetCongestionWindow(), before + c.growth);
  }
}

TEST_F(CcLedbat, FiltersStillUnsetLetTheWindowGrow) {
  Make(10);
  EXPECT_EQ(s_->base_delay(), INT64_MAX);
  Ack(1, 0);
  EXPECT_EQ(s_->GetCongestionWindow(), 14600u + 146u);
}

TEST_F(CcLedbat, AQueueAboveTheTargetShrinksTheWindowToItsFloor) {
  Make(10);
  Ack(1, 40000);
  // 60 ms of queue: 30 ms over the target on every ack.
  uint32_t last = s_->GetCongestionWindow();
  for (uint32_t n = 2; n < 3000; ++n) {
    Ack(n, 100000);
    if (n > 60) {
      EXPECT_LE(s_->GetCongestionWindow(), last);
    }
    last = s_->GetCongestionWindow();
  }
  EXPECT_EQ(s_->current_delay(), 100000);
  EXPECT_EQ(s_->base_delay(), 40000);
  EXPECT_EQ(s_->GetCongestionWindow(), LedbatSender::kMinWindow);
  // At the floor the threshold returns to the maximum.
  EXPECT_EQ(s_->GetSlowStartThreshold(), kMaxCongestionWindowPackets * kSegmentSize);
}

TEST_F(CcLedbat, OneCutbackPerWindowOfData) {
  Make(20);
  for (uint32_t n = 1; n <= 20; ++n) s_->OnPacketSent(now_, 0, CcPn(n), kSegmentSize, true);
  Lose(5);
  EXPECT_EQ(s_->GetCongestionWindow(), 14600u);
  EXPECT_EQ(stats_.loss_event_count, 1u);
  // Sent before the cutback: no second cut.
  Lose(6);
  Lose(20);
  EXPECT_EQ(s_->GetCongestionWindow(), 14600u);
  EXPECT_EQ(stats_.loss_event_count, 1u);
  Ack(7, 40000);
  EXPECT_TRUE(s_->InRecovery());
  for (uint32_t n = 21; n <= 30; ++n) s_->OnPacketSent(now_, 0, CcPn(n), kSegmentSize, true);
  Ack(21, 40000);
  EXPECT_FALSE(s_->InRecovery());
  const uint32_t before = s_->GetCongestionWindow();
  Lose(25);
  EXPECT_EQ(s_->GetCongestionWindow(), before / 2);
  EXPECT_EQ(stats_.loss_event_count, 2u);
  // A retransmission timeout forgets the marker and restarts at the floor.
  s_->OnRetransmissionTimeout(true);
  EXPECT_EQ(s_->GetCongestionWindow(), LedbatSender::kMinWindow);
}

TEST_F(CcLedbat, ConfiguredWindowsStayInBounds) {
  Make(10);
  SendAlgorithmConfig config;
  config.initial_bandwidth_estimation = Bandwidth::FromBitsPerSecond(INT64_MAX);
  s_->SetPaddingLimits(config);
  EXPECT_EQ(s_->GetCongestionWindow(), 292000u);
  config = SendAlgorithmConfig();
  config.initial_cwin_in_packet = -5;
  s_->SetPaddingLimits(config);
  EXPECT_EQ(s_->GetCongestionWindow(), LedbatSender::kMinWindow);
  EXPECT_EQ(s_->BandwidthEstimate().ToBitsPerSecond(), 0);  // no smoothed RTT yet
}

// ---- Copa -------------------------------------------------------------------

class CcCopa : public ::testing::Test {
 protected:
  void Make(uint32_t packets, uint32_t max_packets = kMaxCongestionWindowPackets) {
    s_ = std::make_unique<CopaSender>(&rtt_, nullptr, packets, max_packets, nullptr);
  }
  // One ack `gap` µs after the previous event, with an RTT sample.
  void Ack(int64_t gap, int64_t rtt) {
    now_ += gap;
    rtt_.UpdateRtt(rtt, 0, now_);
    const AckedPacket acked[] = {{CcPn(++n_), kSegmentSize, -1, 0}};
    s_->OnCongestionEvent(true, 0, now_, acked, {});
  }
  RttStats rtt_;
  std::unique_ptr<CopaSender> s_;
  uint32_t n_ = 0;
  int64_t now_ = 1000000;
};

TEST_F(CcCopa, QueueingUpToFourMillisecondsIsRoomToGrow) {
  for (int64_t delay : {4000, 4001}) {
    SCOPED_TRACE(delay);
    rtt_ = RttStats();
    Make(1000);
    Ack(1000, 40000);
    // The target rate at 4001 µs is far below a 1000-packet window's rate.
    Ack(1000, 40000 + delay);
    EXPECT_EQ(s_->InSlowStart(), delay == 4000);
    EXPECT_EQ(s_->GetCongestionWindow() >= 1000 * kSegmentSize, delay == 4000);
  }
}

TEST_F(CcCopa, FirstAckStampsAndTheWindowDoublesOncePerRtt) {
  Make(10);
  Ack(1000, 40000);
  EXPECT_EQ(s_->last_doubling_time(), now_);
  EXPECT_EQ(s_->GetCongestionWindow(), 14600u);
  Ack(40000, 40000);  // exactly one smoothed RTT: not more
  EXPECT_EQ(s_->GetCongestionWindow(), 14600u);
  Ack(1, 40000);
  EXPECT_EQ(s_->GetCongestionWindow(), 29200u);
  EXPECT_EQ(s_->PacingRate().ToBitsPerSecond(), 2 * s_->BandwidthEstimate().ToBitsPerSecond());
  // Losses change nothing.
  const LostPacket lost[] = {{CcPn(1), kSegmentSize}};
  s_->OnCongestionEvent(false, 0, now_ + 1, {}, lost);
  EXPECT_EQ(s_->GetCongestionWindow(), 29200u);
}

TEST_F(CcCopa, DecreaseLeavesSlowStartAndVelocityDoublesFromTheThirdRecord) {
  Make(10);
  Ack(1000, 40000);
  Ack(1000, 200000);  // 160 ms of queue: decrease
  EXPECT_FALSE(s_->InSlowStart());
  std::vector<uint64_t> velocity;
  for (int i = 0; i < 7; ++i) {
    Ack(200000, 40000);  // no queue: increase, one record per event
    velocity.push_back(s_->velocity());
    EXPECT_FALSE(s_->InSlowStart());
  }
  // Records: down (new), up (new), then up 1, 2, 3 (x2), 4 (x2), 5 (x2).
  const std::vector<uint64_t> expected = {1, 1, 1, 1, 2, 4, 8};
  EXPECT_EQ(velocity, expected);
  EXPECT_EQ(s_->direction(), CopaSender::kUp);
}

TEST_F(CcCopa, WindowStaysWithinItsBounds) {
  Make(10, 20);
  Ack(1000, 40000);
  for (int i = 0; i < 200; ++i) Ack(100000, 40000);
  EXPECT_EQ(s_->GetCongestionWindow(), 20 * kSegmentSize);
  for (int i = 0; i < 60; ++i) Ack(100000, 400000);  // within the 10 s of the minimum
  EXPECT_EQ(s_->GetCongestionWindow(), CopaSender::kMinWindow);
  EXPECT_LE(s_->velocity(), CopaSender::kMaxVelocity);
  EXPECT_GE(s_->PacingRate().ToBitsPerSecond(), 0);
}

// With the host's default library level, the per-packet lines (level 0) are
// never built: a thousand packets through each sender log nothing.
TEST(CcLogging, NoPerPacketLinesAtTheDefaultLevel) {
  for (int type : {kCubicBytes, kRenoBytes, kZorvaCC, kBBRv1, kLEDBAT, kCopa}) {
    RttStats rtt;
    rtt.UpdateRtt(40000, 0, 1);
    uint32_t window = 10;
    auto s = CreateSendAlgorithm(0, &rtt, nullptr, type, nullptr, nullptr, &window, nullptr);
    testing::NytLogCapture log;
    int64_t now = 1000000;
    for (uint32_t n = 1; n <= 1000; ++n) {
      now += 1000;
      s->OnPacketSent(now, 0, CcPn(n), 1460, true);
      const AckedPacket acked[] = {{CcPn(n), 1460, now + 20000, 0}};
      if (n % 100 == 0) {
        const LostPacket lost[] = {{CcPn(n - 1), 1460}};
        s->OnCongestionEvent(true, s->GetCongestionWindow(), now + 40000, acked, lost);
      } else {
        s->OnCongestionEvent(true, s->GetCongestionWindow(), now + 40000, acked, {});
      }
    }
    EXPECT_TRUE(log.lines().empty()) << type << ": " << log.lines().front().second;
  }
}

}  // namespace
}  // namespace zorva::nyt
