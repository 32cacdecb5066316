// The BBR sender's modes, reported rates, loss classes, private bits and
// configuration, driven packet by packet without a network.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nyt/base/debug_chart.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

PacketNumber BbrPn(uint32_t n) { return PacketNumber::FromWire(n); }

// Gives the same 64-bit draw every time.
class BbrFixedRandom : public RandomSource {
 public:
  explicit BbrFixedRandom(uint64_t value) : value_(value) {}
  void RandBytes(void* buffer, size_t n) override {
    std::memset(buffer, 0, n);
    std::memcpy(buffer, &value_, std::min(n, sizeof(value_)));
  }

 private:
  uint64_t value_;
};

struct BbrRigOptions {
  bool with_stats = true;
  uint64_t random_draw = 0;
  uint32_t initial_packets = 10;
};

class CcBbr : public ::testing::Test {
 protected:
  void Make(const BbrRigOptions& o = {}) {
    random_ = std::make_unique<BbrFixedRandom>(o.random_draw);
    bbr_ = std::make_unique<BbrSender>(now_, &rtt_, nullptr, o.initial_packets, kMaxCongestionWindowPackets,
                                       random_.get(), o.with_stats ? &stats_ : nullptr);
  }
  // Sends `count` packets spaced `spacing` µs apart; returns the first number.
  uint32_t Send(uint32_t count, int64_t spacing) {
    const uint32_t first = next_;
    for (uint32_t i = 0; i < count; ++i) {
      bbr_->OnPacketSent(now_, 0, BbrPn(next_), kSegmentSize, true);
      sent_at_.resize(next_ + 1);
      sent_at_[next_] = now_;
      ++next_;
      now_ += spacing;
    }
    return first;
  }
  // Acks packet n at its send time + rtt (or now, when later), one event.
  void Ack(uint32_t n, int64_t rtt, uint32_t prior_in_flight = 0) {
    now_ = std::max(now_, sent_at_[n] + rtt);
    rtt_.UpdateRtt(now_ - sent_at_[n], 0, now_);
    if (smoothed_override_ != 0) rtt_.SetEstimatesForTest(smoothed_override_, 0, now_ - sent_at_[n]);
    const AckedPacket acked[] = {{BbrPn(n), kSegmentSize, -1, 0}};
    bbr_->OnCongestionEvent(true, prior_in_flight, now_, acked, {});
  }
  // One round of `count` packets at `spacing`, each acked rtt after
  // sending; sends and acks in time order.
  void Round(uint32_t count, int64_t spacing, int64_t rtt) {
    const int64_t start = now_;
    const uint32_t first = next_;
    uint32_t sent = 0;
    uint32_t acked = 0;
    while (acked < count) {
      const int64_t send_at = sent < count ? start + sent * spacing : INT64_MAX;
      const int64_t ack_at = acked < sent ? sent_at_[first + acked] + rtt : INT64_MAX;
      if (send_at <= ack_at) {
        now_ = std::max(now_, send_at);
        Send(1, 0);
        ++sent;
      } else {
        Ack(first + acked, rtt);
        ++acked;
      }
    }
  }
  // Reaches full bandwidth by the RTT-burst rule and ends in PROBE_BW.
  void ReachProbeBw() {
    Round(1, 0, 40000);
    Round(1, 0, 40000);
    const uint32_t a = Send(2, 0);
    Ack(a, 40000);
    smoothed_override_ = 800000;
    Ack(a + 1, 40000);
    smoothed_override_ = 0;
    rtt_.SetEstimatesForTest(40000, 0, 40000);
    ASSERT_EQ(bbr_->mode(), BbrSender::PROBE_BW);
  }

  RttStats rtt_;
  PathStats stats_;
  std::unique_ptr<BbrFixedRandom> random_;
  std::unique_ptr<BbrSender> bbr_;
  std::vector<int64_t> sent_at_;
  int64_t smoothed_override_ = 0;  // 0: the RTT statistics' own
  uint32_t next_ = 1;
  int64_t now_ = 1000000;
};

TEST_F(CcBbr, StartupEndsAfterThreeRoundsWithoutGrowth) {
  for (bool with_stats : {true, false}) {
    SCOPED_TRACE(with_stats);
    stats_ = PathStats();
    Make({.with_stats = with_stats});
    EXPECT_TRUE(bbr_->InSlowStart());
    EXPECT_TRUE(bbr_->IsProbingAllowed());
    // A flat bottleneck: every round delivers at the same rate.
    std::vector<int64_t> max;
    while (bbr_->mode() == BbrSender::STARTUP && max.size() < 20) {
      Round(4, 11680, 40000);
      max.push_back(bbr_->max_bandwidth().ToBitsPerSecond());
    }
    // The first round start has no sample yet, the second sets the
    // reference, the third, fourth and fifth bring no 25 % growth.
    ASSERT_EQ(max.size(), 5u);
    EXPECT_GT(max[0], 0);
    EXPECT_EQ(max[4], max[1]);
    EXPECT_TRUE(bbr_->full_bandwidth_reached());
    // Nothing in flight: DRAIN ends at once.
    EXPECT_EQ(bbr_->mode(), BbrSender::PROBE_BW);
    EXPECT_FALSE(bbr_->InSlowStart());
    if (with_stats) {
      EXPECT_GT(stats_.startup_total_time, 0);
      EXPECT_EQ(stats_.startup_start_time, 0);
      EXPECT_EQ(stats_.startup_count, 1u);
      EXPECT_EQ(stats_.startup_rounds, 5u);
      // The packets of the round that left STARTUP went out before.
      EXPECT_EQ(stats_.startup_packets_sent, 20u);
    }
  }
}

TEST_F(CcBbr, RttBurstExitNeedsItsMarginAndTwoRounds) {
  struct Case {
    const char* name;
    bool app_limit;
    int64_t smoothed;
    int rounds_before;  // completed one-packet rounds before the burst
    uint32_t flags;
    bool exits;
  };
  // Baseline: the windowed minimum of 40 ms (below the 100 ms initial RTT).
  const Case cases[] = {
      {"650 ms above: exits", false, 40000 + 650001, 2, 0, true},
      {"650 ms exactly: stays", false, 40000 + 650000, 2, 0, false},
      {"app limit, 350 ms above: exits", true, 40000 + 350001, 2, 0, true},
      {"app limit, 350 ms exactly: stays", true, 40000 + 350000, 2, 0, false},
      {"round 1: stays", false, 2000000, 0, 0, false},
      {"bit 13: stays", false, 2000000, 2, BbrSender::kFlagNoBurstExit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtt_ = RttStats();
    next_ = 1;
    sent_at_.clear();
    Make();
    SendAlgorithmConfig config;
    if (c.app_limit) {
      config.application_params = ApplicationParams{Bandwidth::Zero(), Bandwidth::FromKBitsPerSecond(100000)};
    }
    config.private_flags = c.flags;
    bbr_->SetPaddingLimits(config);
    for (int i = 0; i < c.rounds_before; ++i) Round(1, 0, 40000);
    // A round start (CheckStartupGrowth runs instead), then an ordinary ack.
    const uint32_t a = Send(2, 0);
    Ack(a, 40000);
    ASSERT_FALSE(bbr_->full_bandwidth_reached());
    smoothed_override_ = c.smoothed;
    Ack(a + 1, 40000);
    smoothed_override_ = 0;
    EXPECT_EQ(bbr_->full_bandwidth_reached(), c.exits);
  }
}

TEST_F(CcBbr, ProbeBwNeverStartsInTheSlowPhase) {
  const int32_t expected[7] = {0, 2, 3, 4, 5, 6, 7};
  for (uint64_t draw = 0; draw < 7; ++draw) {
    SCOPED_TRACE(draw);
    rtt_ = RttStats();
    next_ = 1;
    sent_at_.clear();
    Make({.random_draw = draw + 7 * 1000});
    ReachProbeBw();
    EXPECT_EQ(bbr_->gain_cycle_index(), expected[draw]);
    EXPECT_FLOAT_EQ(bbr_->pacing_gain(), draw == 0 ? 1.25f : 1.0f);
    // No application limit: twice the window gain.
    EXPECT_FLOAT_EQ(bbr_->window_gain(), 2.0f);
  }
  // The path's gain-cycle limit replaces the first two phases.
  rtt_ = RttStats();
  next_ = 1;
  sent_at_.clear();
  stats_.gain_cycle_limit = true;
  Make({.random_draw = 0});
  ReachProbeBw();
  EXPECT_FLOAT_EQ(bbr_->pacing_gain(), 1.1f);
}

TEST_F(CcBbr, ProbeRttNeedsTwoHundredMillisecondsAndOneRound) {
  for (bool timer_last : {true, false}) {
    SCOPED_TRACE(timer_last);
    rtt_ = RttStats();
    next_ = 1;
    sent_at_.clear();
    Make();
    ReachProbeBw();
    // Ten seconds without a smaller RTT: the minimum expires at the next
    // sample, which also starts a round.
    const uint32_t p = Send(2, 0);
    now_ += BbrSender::kMinRttExpiry;
    Ack(p, 45000);
    ASSERT_EQ(bbr_->mode(), BbrSender::PROBE_RTT);
    EXPECT_FALSE(bbr_->IsProbingAllowed());
    EXPECT_FALSE(bbr_->ShouldSendProbingPacket());
    const int64_t entered = now_;
    if (timer_last) {
      // A round start 1 ms before the timer runs out, then an ordinary ack
      // at the deadline.
      const uint32_t q = Send(2, 0);
      now_ = entered + BbrSender::kProbeRttTime - 1;
      Ack(q, 0);
      EXPECT_EQ(bbr_->mode(), BbrSender::PROBE_RTT);
      now_ = entered + BbrSender::kProbeRttTime;
      Ack(q + 1, 0);
    } else {
      // Long past the timer, but the round that began at entry has not ended.
      now_ = entered + 3 * BbrSender::kProbeRttTime;
      Ack(p + 1, 0);
      EXPECT_EQ(bbr_->mode(), BbrSender::PROBE_RTT);
      Round(1, 0, 0);
    }
    EXPECT_EQ(bbr_->mode(), BbrSender::PROBE_BW);
  }
}

TEST_F(CcBbr, ReportedRatesAreNinetyFivePercent) {
  Make();
  // Before any sample: the initial window over the initial RTT, at startup gain.
  const double initial = 14600.0 * 8e6 / 100000 * 2.885;
  EXPECT_EQ(bbr_->PacingRate().ToBitsPerSecond(), std::llround(std::llround(initial) * 0.95));
  EXPECT_EQ(bbr_->GetTargetRate(), bbr_->PacingRate());
  EXPECT_EQ(bbr_->BandwidthEstimate().ToBitsPerSecond(), 0);
  for (int i = 0; i < 6; ++i) Round(4, 11680, 40000);
  ASSERT_EQ(bbr_->mode(), BbrSender::PROBE_BW);
  const int64_t max = bbr_->max_bandwidth().ToBitsPerSecond();
  EXPECT_EQ(bbr_->BandwidthEstimate().ToBitsPerSecond(), std::llround(max * 0.95));
  const int64_t pacing = std::llround(max * static_cast<double>(bbr_->pacing_gain()));
  EXPECT_EQ(bbr_->PacingRate().ToBitsPerSecond(), std::llround(pacing * 0.95));
  EXPECT_EQ(bbr_->GetSlowStartThreshold(), 0u);
  const uint32_t window = bbr_->GetCongestionWindow();
  bbr_->OnRetransmissionTimeout(true);
  EXPECT_EQ(bbr_->GetCongestionWindow(), window);
}

TEST_F(CcBbr, RandomLossNeitherRecoversNorCuts) {
  for (uint8_t loss_class : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(loss_class));
    next_ = 1;
    sent_at_.clear();
    stats_ = PathStats();
    stats_.loss_class = loss_class;
    Make({.initial_packets = 40});
    Round(4, 1000, 40000);
    const uint32_t first = Send(20, 1000);
    const uint32_t window = bbr_->GetCongestionWindow();
    const LostPacket lost[] = {{BbrPn(first), kSegmentSize}, {BbrPn(first + 1), kSegmentSize}};
    now_ += 60000;
    const AckedPacket acked[] = {{BbrPn(first + 2), kSegmentSize, -1, 0}};
    rtt_.UpdateRtt(60000, 0, now_);
    bbr_->OnCongestionEvent(true, 20 * kSegmentSize, now_, acked, lost);
    if (loss_class == 1) {
      EXPECT_TRUE(bbr_->InRecovery());
      EXPECT_LT(bbr_->GetCongestionWindow(), window);
      EXPECT_EQ(bbr_->sampler().total_bytes_lost(), 2 * kSegmentSize);
    } else {
      EXPECT_FALSE(bbr_->InRecovery());
      EXPECT_GE(bbr_->GetCongestionWindow(), window);
      // The lost packets were counted as delivered.
      EXPECT_EQ(bbr_->sampler().total_bytes_lost(), 0u);
      EXPECT_EQ(bbr_->sampler().total_bytes_acked(), 7 * kSegmentSize);
    }
  }
}

TEST_F(CcBbr, PrivateBitsSixSevenAndTen) {
  stats_.loss_class = 1;
  Make({.initial_packets = 40});
  ASSERT_NE(bbr_->bandwidth_limiter(), nullptr);
  SendAlgorithmConfig config;
  config.private_flags = BbrSender::kFlagNoLimiter;
  bbr_->SetPaddingLimits(config);
  EXPECT_EQ(bbr_->bandwidth_limiter(), nullptr);
  config.private_flags = 0;
  bbr_->SetPaddingLimits(config);
  EXPECT_NE(bbr_->bandwidth_limiter(), nullptr);

  // Enter recovery, then toggle bit 7: each change leaves recovery.
  Round(4, 1000, 40000);
  const uint32_t first = Send(20, 1000);
  const LostPacket lost[] = {{BbrPn(first), kSegmentSize}};
  const AckedPacket acked[] = {{BbrPn(first + 1), kSegmentSize, -1, 0}};
  now_ += 60000;
  bbr_->OnCongestionEvent(true, 20 * kSegmentSize, now_, acked, lost);
  ASSERT_TRUE(bbr_->InRecovery());
  const uint32_t in_recovery = bbr_->GetCongestionWindow();
  EXPECT_LT(in_recovery, bbr_->congestion_window());
  // Bit 10: the recovery window no longer bounds the window.
  config.private_flags = BbrSender::kFlagIgnoreRecoveryWindow;
  bbr_->SetPaddingLimits(config);
  EXPECT_TRUE(bbr_->InRecovery());
  EXPECT_EQ(bbr_->GetCongestionWindow(), bbr_->congestion_window());
  config.private_flags = BbrSender::kFlagNoRecovery;
  bbr_->SetPaddingLimits(config);
  EXPECT_FALSE(bbr_->InRecovery());
  EXPECT_FALSE(bbr_->recovery_enabled());
  // Losses no longer start a recovery while the bit is set.
  const LostPacket lost2[] = {{BbrPn(first + 2), kSegmentSize}};
  const AckedPacket acked2[] = {{BbrPn(first + 3), kSegmentSize, -1, 0}};
  bbr_->OnCongestionEvent(true, 20 * kSegmentSize, now_, acked2, lost2);
  EXPECT_FALSE(bbr_->InRecovery());
  config.private_flags = 0;
  bbr_->SetPaddingLimits(config);
  EXPECT_TRUE(bbr_->recovery_enabled());
  EXPECT_FALSE(bbr_->InRecovery());
}

TEST_F(CcBbr, ApplyConfigEntriesInTheirOrder) {
  Make();
  SendAlgorithmConfig config;
  // Step 1 sets 10 packets, step 2 raises them to the 10 Mbit/s x 100 ms
  // product (85 packets), step 3 cuts to 2 x 1 Mbit/s x 100 ms.
  config.initial_cwin_in_packet = 10;
  config.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(10000);
  config.application_params = ApplicationParams{Bandwidth::FromKBitsPerSecond(100), Bandwidth::FromKBitsPerSecond(1000)};
  // Bit 9 would pick the minimum PROBE_RTT window, step 9 overrides it.
  config.private_flags = BbrSender::kFlagMinProbeRttWindow;
  config.enable_conservative_probe_rtt_mode = true;
  bbr_->SetPaddingLimits(config);
  EXPECT_EQ(bbr_->initial_window(), 25000u);
  EXPECT_EQ(bbr_->congestion_window(), 25000u);
  EXPECT_EQ(bbr_->max_bandwidth().ToBitsPerSecond(), 10000000);
  EXPECT_TRUE(bbr_->probe_rtt_window_from_bdp());
  EXPECT_TRUE(bbr_->skip_probe_rtt_on_similar_rtt());
  EXPECT_EQ(bbr_->conservative_probe_rtt_configured(), 2);

  // Without the conservative entry, the application limit turns both off
  // and bit 9 (clear) then turns the BDP window on again.
  Make();
  SendAlgorithmConfig second;
  second.application_params = config.application_params;
  second.private_flags = 0;
  bbr_->SetPaddingLimits(second);
  EXPECT_TRUE(bbr_->probe_rtt_window_from_bdp());
  EXPECT_FALSE(bbr_->skip_probe_rtt_on_similar_rtt());
  // Once configured, the bit no longer matters.
  SendAlgorithmConfig third;
  third.enable_conservative_probe_rtt_mode = false;
  bbr_->SetPaddingLimits(third);
  third = SendAlgorithmConfig();
  third.private_flags = 0;
  bbr_->SetPaddingLimits(third);
  EXPECT_FALSE(bbr_->probe_rtt_window_from_bdp());
}

TEST_F(CcBbr, ProbeRttWindowStaysWithinTheCeilingOfAHugeBandwidth) {
  Make();
  SendAlgorithmConfig config;
  config.initial_bandwidth_estimation = Bandwidth::FromBitsPerSecond(INT64_MAX - 1);
  bbr_->SetPaddingLimits(config);
  ReachProbeBw();
  const uint32_t p = Send(2, 0);
  now_ += BbrSender::kMinRttExpiry;
  Ack(p, 45000);
  ASSERT_EQ(bbr_->mode(), BbrSender::PROBE_RTT);
  ASSERT_TRUE(bbr_->probe_rtt_window_from_bdp());
  EXPECT_EQ(bbr_->GetCongestionWindow(), kMaxCongestionWindowPackets * kSegmentSize);
}

TEST_F(CcBbr, ConfiguredRatesSaturate) {
  Make();
  SendAlgorithmConfig config;
  config.initial_bandwidth_estimation = Bandwidth::FromBitsPerSecond(INT64_MAX - 1);
  config.application_params = ApplicationParams{Bandwidth::Infinite(), Bandwidth::FromBitsPerSecond(INT64_MAX - 1)};
  bbr_->SetPaddingLimits(config);
  EXPECT_EQ(bbr_->congestion_window(), kMaxCongestionWindowPackets * kSegmentSize);
  EXPECT_GT(bbr_->PacingRate().ToBitsPerSecond(), 0);
  EXPECT_GT(bbr_->GetTargetRate().ToBitsPerSecond(), 0);
  // A tiny application limit never cuts the window below its minimum.
  Make();
  config = SendAlgorithmConfig();
  config.application_params = ApplicationParams{Bandwidth::Zero(), Bandwidth::FromBitsPerSecond(1)};
  bbr_->SetPaddingLimits(config);
  EXPECT_EQ(bbr_->congestion_window(), bbr_->min_congestion_window());
}

TEST_F(CcBbr, SwitchFromCubicKeepsAnUnsetMinimumSourceUnset) {
  // The switch hands the old sender's unset minimum source (INT64_MAX); a
  // fifth of it must not become the limiter's floor.
  uint32_t old_window = 10;
  auto old = CreateSendAlgorithm(now_, &rtt_, nullptr, kCubicBytes, nullptr, &stats_, &old_window, nullptr);
  uint32_t window = 10;
  auto s = CreateSendAlgorithm(now_, &rtt_, nullptr, kBBRv1, random_.get(), &stats_, &window, old.get());
  ASSERT_NE(s, nullptr);
  bbr_.reset(static_cast<BbrSender*>(s.release()));
  next_ = 1;
  sent_at_.clear();
  for (int i = 0; i < 6; ++i) Round(4, 11680, 40000);
  EXPECT_LT(bbr_->max_bandwidth().ToBitsPerSecond(), 2000000);
  EXPECT_GT(bbr_->max_bandwidth().ToBitsPerSecond(), 500000);
}

TEST_F(CcBbr, WindowNeverStartsBelowTheMinimum) {
  Make({.initial_packets = 0});
  EXPECT_EQ(bbr_->congestion_window(), BbrSender::kDefaultMinWindow);
  EXPECT_EQ(bbr_->TimeUntilSend(now_, 0, true), 0);
  SendAlgorithmConfig config;
  config.initial_cwin_in_packet = 0;
  bbr_->SetPaddingLimits(config);
  EXPECT_EQ(bbr_->congestion_window(), bbr_->min_congestion_window());
  EXPECT_EQ(bbr_->TimeUntilSend(now_, 0, true), 0);
  EXPECT_EQ(bbr_->TimeUntilSend(now_, bbr_->congestion_window(), true), INT64_MAX);
  EXPECT_EQ(bbr_->TimeUntilSend(now_, bbr_->congestion_window(), false), 0);
}

TEST_F(CcBbr, DebugChartsOnlyWhenSwitchedOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    testing::NytLogCapture capture;
    IsDebugChartEnabled.store(on ? 1 : 0);
    next_ = 1;
    sent_at_.clear();
    Make();
    Round(4, 11680, 40000);
    IsDebugChartEnabled.store(0);
    int charts = 0;
    for (const auto& [level, text] : capture.lines()) {
      if (text.find("KEY[bbr]") != std::string::npos) ++charts;
    }
    // Two charts per valid sample (the first also needs path statistics).
    if (on) {
      EXPECT_GE(charts, 2);
      EXPECT_EQ(charts % 2, 0);
    } else {
      EXPECT_EQ(charts, 0);
    }
  }
}

TEST_F(CcBbr, DebugStateNamesTheMode) {
  Make();
  const std::string text = bbr_->GetDebugState();
  EXPECT_EQ(text.rfind("Mode: STARTUP, Maximum bandwidth: 0 kbps, Round trip counter: 0", 0), 0u) << text;
  EXPECT_NE(text.find("(startup) Rounds without gain: 0"), std::string::npos);
  EXPECT_NE(text.find("Last sample is app-limited: no"), std::string::npos);
  EXPECT_STREQ(BbrSender::ModeName(4), "???");
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// PROBE_BW at 10 Mbit/s and 40 ms (a BDP of 50,000 bytes), recovery off so
// that the window shows the in-flight ceiling alone; then one flight of
// `flight` packets sent at once, so that packet i of it left with i
// segments in flight.
class CcBbrCeiling : public CcBbr {
 protected:
  uint32_t StartFlight(uint8_t loss_class, uint32_t flight) {
    stats_ = PathStats();
    stats_.loss_class = loss_class;
    Make();
    SendAlgorithmConfig config;
    config.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(10000);
    config.private_flags = BbrSender::kFlagNoRecovery;
    bbr_->ApplyConfig(config);
    ReachProbeBw();
    EXPECT_FLOAT_EQ(bbr_->pacing_gain(), 1.25f);
    return Send(flight, 0);
  }
  void Lose(std::initializer_list<uint32_t> numbers, uint32_t prior_in_flight) {
    std::vector<LostPacket> lost;
    for (uint32_t n : numbers) lost.push_back({BbrPn(n), kSegmentSize});
    bbr_->OnCongestionEvent(false, prior_in_flight, now_, {}, lost);
  }
};

TEST_F(CcBbrCeiling, LossesThatShowTooMuchInFlightSetTheCeiling) {
  constexpr uint32_t kFlight = 30;
  constexpr uint32_t kNone = BbrSender::kNoInflightCeiling;
  struct Case {
    const char* name;
    uint8_t loss_class;
    std::vector<uint32_t> lost;  // indexes into the flight, from 0
    uint32_t ceiling;
  } cases[] = {
      // 30 segments were in flight when the last packet left.
      {"congestion loss at 30 segments", 1, {29}, 30 * kSegmentSize},
      // 10 segments are less than 0.7 of the BDP, which bounds it below.
      {"congestion loss at 10 segments", 1, {9}, 35000},
      {"one random loss is delivery", 2, {29}, kNone},
      // 3 of 30 segments lost in one round: more than random loss explains.
      {"a round of random loss beyond 5 %", 2, {27, 28, 29}, 30 * kSegmentSize},
      {"unclassified loss is no congestion", 0, {29}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_ = 1;
    sent_at_.clear();
    rtt_ = RttStats();
    const uint32_t first = StartFlight(c.loss_class, kFlight);
    ASSERT_GT(bbr_->GetCongestionWindow(), 40 * kSegmentSize);
    std::vector<LostPacket> lost;
    for (uint32_t i : c.lost) lost.push_back({BbrPn(first + i), kSegmentSize});
    // Declared lost within the round trip of the probe.
    now_ += 30000;
    bbr_->OnCongestionEvent(false, kFlight * kSegmentSize, now_, {}, lost);
    if (c.ceiling == kNone) {
      EXPECT_EQ(bbr_->inflight_ceiling(), kNone);
      continue;
    }
    // 0.7 of the BDP is computed in single precision.
    EXPECT_NEAR(bbr_->inflight_ceiling(), c.ceiling, 1);
    const uint32_t ceiling = bbr_->inflight_ceiling();
    // While probing the window reaches the ceiling; once the probe is over
    // it keeps 15 % of it free.
    ASSERT_FLOAT_EQ(bbr_->pacing_gain(), 1.25f);
    EXPECT_EQ(bbr_->GetCongestionWindow(), ceiling);
    // A full pipe after one round ends the probe.
    now_ += 50000;
    Lose({}, 70000);
    ASSERT_LT(bbr_->pacing_gain(), 1.0f);
    EXPECT_NEAR(bbr_->GetCongestionWindow(), ceiling - ceiling * 15 / 100, 1);
  }
}

// A probe held at the ceiling raises it round by round, faster each round;
// a round with any loss, or a probe that never reaches the ceiling, does
// not.
TEST_F(CcBbrCeiling, OnlyALossFreeProbeAtTheCeilingRaisesIt) {
  struct Case {
    const char* name;
    bool held_at_ceiling;
    bool lose_each_round;
  } cases[] = {
      {"held, no loss", true, false},
      {"held, one random loss a round", true, true},
      {"below the ceiling", false, false},
  };
  constexpr uint32_t kCeiling = 30 * kSegmentSize;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_ = 1;
    sent_at_.clear();
    rtt_ = RttStats();
    uint32_t first = StartFlight(1, 30);
    Lose({first + 29}, kCeiling);
    ASSERT_EQ(bbr_->inflight_ceiling(), kCeiling);
    // Later losses are random ones: they must not move the ceiling down.
    stats_.loss_class = 2;
    std::vector<uint32_t> seen;
    for (int round = 0; round < 6 && bbr_->pacing_gain() > 1.0f; ++round) {
      for (uint32_t n = first; n < first + 29; ++n) {
        const uint32_t prior = c.held_at_ceiling ? bbr_->inflight_ceiling() : kCeiling / 2;
        if (c.lose_each_round && n == first + 1) {
          // Reported with the acknowledgement that starts the round.
          now_ = std::max(now_, sent_at_[n] + 40000);
          const AckedPacket acked[] = {{BbrPn(n), kSegmentSize, -1, 0}};
          const LostPacket lost[] = {{BbrPn(n - 1), kSegmentSize}};
          bbr_->OnCongestionEvent(false, prior, now_, acked, lost);
        } else if (!(c.lose_each_round && n == first)) {
          Ack(n, 40000, prior);
        }
      }
      seen.push_back(bbr_->inflight_ceiling());
      first = Send(30, 0);
    }
    if (!c.held_at_ceiling || c.lose_each_round) {
      EXPECT_EQ(seen.size(), 6u) << "the probe goes on";
      EXPECT_EQ(seen.back(), kCeiling);
      continue;
    }
    // The probe ends once the ceiling lets 1.25 BDP (62,500 bytes) be in
    // flight; the ceiling's steps grow on the way.
    EXPECT_LT(bbr_->pacing_gain(), 1.25f);
    EXPECT_GE(seen.back(), 62500u);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_GT(seen[1], seen[0]);
    EXPECT_GT(seen[2] - seen[1], seen[1] - seen[0]);
  }
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt {
namespace {

// Between probes a flow held at what the ceiling allows raises it by about
// one segment a round, never by the doubling slope of a probe; a round with
// a loss does not raise it.
TEST_F(CcBbrCeiling, HeldBetweenProbesTheCeilingRisesLinearly) {
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy);
    next_ = 1;
    sent_at_.clear();
    rtt_ = RttStats();
    uint32_t first = StartFlight(1, 30);
    Lose({first + 29}, 30 * kSegmentSize);
    const uint32_t start = bbr_->inflight_ceiling();
    ASSERT_EQ(start, 30 * kSegmentSize);
    stats_.loss_class = 2;
    now_ += 50000;
    Lose({}, 70000);
    std::vector<uint32_t> seen{start};
    for (int round = 0; round < 4; ++round) {
      ASSERT_LE(bbr_->pacing_gain(), 1.0f);
      first = Send(30, 0);
      // The first round still holds the loss that set the ceiling; two
      // losses in one round would be beyond random loss.
      const bool lose = lossy && round > 0;
      for (uint32_t n = first; n < first + 29; ++n) {
        const uint32_t prior = bbr_->GetCongestionWindow();
        if (lose && n == first + 1) {
          now_ = std::max(now_, sent_at_[n] + 40000);
          const AckedPacket acked[] = {{BbrPn(n), kSegmentSize, -1, 0}};
          const LostPacket lost[] = {{BbrPn(n - 1), kSegmentSize}};
          bbr_->OnCongestionEvent(false, prior, now_, acked, lost);
        } else if (!(lose && n == first)) {
          Ack(n, 40000, prior);
        }
      }
      seen.push_back(bbr_->inflight_ceiling());
    }
    if (lossy) {
      EXPECT_EQ(seen.back(), seen[1]);
      continue;
    }
    EXPECT_GT(seen.back(), start);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], 2 * kSegmentSize) << i;
  }
}

}  // namespace
}  // namespace zorva::nyt
