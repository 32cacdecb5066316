// The BBR bandwidth limiter and its growth caps.
#include <gtest/gtest.h>

#include <cstdint>

#include "nyt/congestion/bbr_bandwidth_limiter.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {
namespace {

Bandwidth LimKbps(int64_t kbps) { return Bandwidth::FromKBitsPerSecond(kbps); }

class CcLimiter : public ::testing::Test {
 protected:
  // One sample with all three rates equal.
  int64_t Sample(int64_t kbps, bool app_limited, uint64_t round, int32_t mode = BbrBandwidthLimiter::kProbeBw,
                 Bandwidth shaping = Bandwidth::Infinite(), int64_t now = 10000000) {
    return limiter_
        .Filter(mode, app_limited, LimKbps(kbps), LimKbps(kbps), LimKbps(kbps), shaping, round, now, 0)
        .ToKBitsPerSecond();
  }
  PathStats stats_;
  RttStats rtt_;
  WindowedMaxFilter<int64_t> sender_filter_{10, 0};
  BbrBandwidthLimiter limiter_{&stats_, &rtt_, &sender_filter_};
};

TEST_F(CcLimiter, WithoutStatisticsTheTimestampRatePasses) {
  BbrBandwidthLimiter bare(nullptr, &rtt_, &sender_filter_);
  EXPECT_EQ(bare.Filter(2, true, LimKbps(10), LimKbps(777), LimKbps(5), LimKbps(1), 1, 1, 1), LimKbps(777));
}

TEST_F(CcLimiter, AppLimitedSamplesAreHeldAndTheirPendingValueReplaces) {
  EXPECT_EQ(Sample(1000, false, 1), 1000);
  EXPECT_EQ(sender_filter_.GetBest(), 1000000);
  // App-limited and below the estimate: held back, the estimate stands.
  EXPECT_EQ(Sample(900, true, 2), 1000);
  // The next sample is lower: the held value replaces it (holds 1 -> 0).
  EXPECT_EQ(Sample(700, false, 3), 900);
  EXPECT_EQ(limiter_.timestamp_best(), 1000000);
  // Pending values are spent: now the low rate goes through.
  EXPECT_EQ(Sample(700, false, 4), 700);
  // The window rate is held for two samples after an app-limited one.
  Sample(600, true, 5);
  Sample(2000, false, 6);
  EXPECT_EQ(limiter_.window_rate_best(), 2000000);  // at or above the best: taken
  // A held path keeps the estimate for rates above it.
  stats_.bandwidth_hold_state = 1;
  EXPECT_EQ(Sample(5000, false, 7), 0);
}

TEST_F(CcLimiter, FloorOfFiftyKbpsOrAFifthOfTheMinimumSource) {
  EXPECT_EQ(Sample(10, false, 1), 50);
  limiter_.set_source_limits(true, LimKbps(100));
  EXPECT_EQ(Sample(10, false, 2), 100);
  limiter_.set_source_limits(false, Bandwidth::Infinite());
  EXPECT_EQ(Sample(10, false, 3), 50);
}

TEST_F(CcLimiter, ShapingCapAndForcedUpdates) {
  stats_.loss_class = 2;  // probing counts from the start
  EXPECT_EQ(Sample(1000, false, 1), 1000);
  // A shaping estimate of 1 Mbit/s caps at 1.1 x.
  EXPECT_EQ(Sample(3000, false, 2, BbrBandwidthLimiter::kProbeBw, LimKbps(1000)), 1100);
  // STARTUP is never capped.
  EXPECT_EQ(Sample(3000, false, 3, BbrBandwidthLimiter::kStartup, LimKbps(1000)), 3000);
  // A lower result reaches the sender's filter only when forced.
  EXPECT_EQ(Sample(500, false, 9), 500);
  EXPECT_EQ(sender_filter_.GetSecondBest(), 3000000);
  stats_.congestion_counter = 16;
  EXPECT_EQ(Sample(500, false, 9), 500);
  EXPECT_EQ(sender_filter_.GetSecondBest(), 500000);
}

TEST_F(CcLimiter, GrowthCapWithinTheFirstSeconds) {
  EXPECT_EQ(Sample(1000, false, 1), 1000);
  stats_.period_loss_valid = true;
  stats_.bw_in_limit = true;
  // Rising reference: 15% within the first second.
  EXPECT_EQ(Sample(2000, false, 2, BbrBandwidthLimiter::kProbeBw, Bandwidth::Infinite(), 20000000), 1150);
  struct Case {
    int64_t t;
    bool lossy;
    int64_t kbps;
  } cases[] = {
      {0, false, 1150},       {999999, false, 1150},  {1000000, false, 1500}, {2000000, false, 2000},
      {2000001, false, 9000}, {0, true, 1100},        {1999999, true, 1300},  {2499999, true, 1600},
      {3000000, true, 2000},  {3000001, true, 9000},
  };
  for (const Case& c : cases) {
    GrowthCap cap;
    GrowthCap::Inputs in;
    in.in_probe_bw = true;
    in.bw_in_limit = true;
    if (c.lossy) in.loss_rate = in.period_loss_rate = 0.06f;
    cap.Apply(1000, LimKbps(9000), LimKbps(1000), in);
    EXPECT_EQ(cap.Apply(1000 + c.t, LimKbps(9000), LimKbps(1000), in).ToKBitsPerSecond(), c.kbps) << c.t;
  }
  // Not probing, not limited or a deep queue behind the gate: no cap.
  GrowthCap cap;
  GrowthCap::Inputs in;
  in.bw_in_limit = true;
  EXPECT_EQ(cap.Apply(1, LimKbps(9000), LimKbps(1000), in), LimKbps(9000));
  in.in_probe_bw = true;
  in.growth_cap_gate = 300001;
  in.queueing_time = 400001;
  EXPECT_EQ(cap.Apply(1, LimKbps(9000), LimKbps(1000), in), LimKbps(9000));
}

}  // namespace
}  // namespace zorva::nyt
