// The delay- and loss-based estimators behind the sender types 4-6:
// inter-arrival grouping, the trendline detector, AIMD rate control, the
// loss-based estimate and the acknowledged bitrate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "nyt/congestion/webrtc/acknowledged_bitrate_estimator.h"
#include "nyt/congestion/webrtc/aimd_rate_control.h"
#include "nyt/congestion/webrtc/delay_based_bwe.h"
#include "nyt/congestion/webrtc/inter_arrival.h"
#include "nyt/congestion/webrtc/send_side_bandwidth_estimation.h"
#include "nyt/congestion/webrtc/trendline_estimator.h"

namespace zorva::nyt::webrtc {
namespace {

// One packet for InterArrival and what ComputeDeltas should answer.
struct GccArrivalStep {
  int64_t send_ms;
  int64_t arrival_ms;
  bool computed;
};

// Feeds the steps (100-byte packets, system clock = arrival unless given)
// and checks each answer; returns the deltas of the last computed step.
struct GccDeltas {
  int64_t ts = 0;
  int64_t arrival = 0;
  int32_t size = 0;
};
GccDeltas GccRunArrivals(InterArrival& ia, const std::vector<GccArrivalStep>& steps) {
  GccDeltas d;
  for (size_t i = 0; i < steps.size(); ++i) {
    const GccArrivalStep& s = steps[i];
    int64_t ts = 0;
    int64_t arrival = 0;
    int32_t size = 0;
    const bool computed = ia.ComputeDeltas(s.send_ms, s.arrival_ms, s.arrival_ms, 100, &ts, &arrival, &size);
    EXPECT_EQ(computed, s.computed) << "step " << i << " sent " << s.send_ms;
    if (computed) d = {ts, arrival, size};
  }
  return d;
}

TEST(GccInterArrival, PacketsWithinFiveMsOfTheFirstShareAGroup) {
  InterArrival ia;
  // 0, 2, 4 form one group; 6 opens the next (6 > 5); 12 completes it.
  const GccDeltas d = GccRunArrivals(ia, {{0, 100, false}, {2, 102, false}, {4, 104, false}, {6, 106, false},
                                          {8, 108, false}, {10, 110, false}, {12, 112, true}});
  EXPECT_EQ(d.ts, 6);       // 10 - 4: latest send times of the two groups
  EXPECT_EQ(d.arrival, 6);  // 110 - 104
  EXPECT_EQ(d.size, 0);     // three packets each
}

TEST(GccInterArrival, BurstStaysInOneGroupWhateverItsSendSpan) {
  InterArrival ia;
  // Sent 10 ms apart, arriving 1 ms apart: one burst of four packets.
  const GccDeltas d = GccRunArrivals(
      ia, {{0, 200, false}, {10, 201, false}, {20, 202, false}, {30, 203, false}, {100, 300, false}, {200, 400, true}});
  EXPECT_EQ(d.ts, 70);        // 100 - 30
  EXPECT_EQ(d.arrival, 97);   // 300 - 203
  EXPECT_EQ(d.size, -300);    // 1 packet against 4
}

TEST(GccInterArrival, BurstEndsWhenItsFirstArrivalIs100MsBack) {
  InterArrival ia;
  std::vector<GccArrivalStep> steps;
  // Packets 10 ms apart arriving 5 ms apart: a burst until the 100 ms mark.
  for (int i = 0; i < 20; ++i) steps.push_back({i * 10, 1000 + i * 5, false});
  steps.push_back({200, 1100, false});  // 100 ms after the first arrival: a new group
  steps.push_back({300, 1200, true});
  const GccDeltas d = GccRunArrivals(ia, steps);
  EXPECT_EQ(d.ts, 200 - 190);
  EXPECT_EQ(d.arrival, 1100 - 1095);
}

TEST(GccInterArrival, OutOfOrderPacketIsIgnoredEntirely) {
  InterArrival ia;
  // The packet sent at 5 is older than the group at 10: not even its size
  // counts, so the size delta stays 0.
  const GccDeltas d = GccRunArrivals(ia, {{0, 0, false}, {10, 10, false}, {5, 11, false}, {20, 20, true}});
  EXPECT_EQ(d.size, 0);
  EXPECT_EQ(d.ts, 10);
}

TEST(GccInterArrival, ClockOffsetJumpOf3000MsResets) {
  for (const int64_t jump : {2999, 3000}) {
    SCOPED_TRACE(jump);
    InterArrival ia;
    int64_t ts = 0;
    int64_t arrival = 0;
    int32_t size = 0;
    EXPECT_FALSE(ia.ComputeDeltas(0, 0, 0, 100, &ts, &arrival, &size));
    EXPECT_FALSE(ia.ComputeDeltas(10, 10, 10, 100, &ts, &arrival, &size));
    EXPECT_TRUE(ia.ComputeDeltas(20, 20, 20, 100, &ts, &arrival, &size));
    // The arrival clock jumps against the estimator clock.
    EXPECT_TRUE(ia.ComputeDeltas(30, 30 + jump, 30, 100, &ts, &arrival, &size));
    const bool kept = ia.ComputeDeltas(40, 40 + jump, 40, 100, &ts, &arrival, &size);
    EXPECT_EQ(kept, jump < 3000);
    // After a reset two fresh groups are needed before the next delta.
    EXPECT_EQ(ia.ComputeDeltas(50, 50 + jump, 50, 100, &ts, &arrival, &size), jump < 3000);
    EXPECT_EQ(ia.ComputeDeltas(60, 60 + jump, 60, 100, &ts, &arrival, &size), jump < 3000);
    EXPECT_TRUE(ia.ComputeDeltas(70, 70 + jump, 70, 100, &ts, &arrival, &size));
  }
}

TEST(GccInterArrival, ThirdReorderInARowResets) {
  InterArrival ia;
  // The packet sent at 31 arrives before the group at 20 completed and
  // joins the group at 30 as a burst, so that group completes earlier than
  // the one before it: the next three group starts see it reordered; the
  // third resets, and two fresh groups give deltas again.
  GccRunArrivals(ia, {{0, 100, false}, {10, 110, false}, {20, 120, true}, {30, 200, true}, {31, 115, false},
                      {40, 140, false}, {50, 150, false}, {60, 160, false}, {70, 170, false}, {80, 180, false},
                      {90, 190, true}});
}

// Feeds `n` group deltas 10 ms apart whose delay grows by slope x 10 ms.
void GccFeedSlope(TrendlineEstimator& t, int64_t* arrival_ms, double slope, int n) {
  for (int i = 0; i < n; ++i) {
    *arrival_ms += 10;
    t.Update(*arrival_ms, static_cast<float>(10 + slope * 10), 10.f);
  }
}

TEST(GccTrendline, SlopeGivesModifiedTrendAndVerdict) {
  const struct {
    double slope;
    float modified;
    BandwidthUsage usage;
  } cases[] = {{0.05, 12.0f, BandwidthUsage::Normal}, {0.11, 26.4f, BandwidthUsage::HeavyOverusing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slope);
    // Unsmoothed, so the last 20 points lie exactly on a line. A steep
    // start (modified trend far above the threshold + 15) leaves the
    // threshold at its initial 12.5 and brings the delta count to 70.
    TrendlineEstimator t(20, 0.f, 4.f);
    int64_t arrival = 1000;
    // Filling the window at one arrival time leaves the threshold alone.
    for (int i = 0; i < 20; ++i) t.Update(arrival, 10.f, 10.f);
    GccFeedSlope(t, &arrival, 10.0, 50);
    EXPECT_FLOAT_EQ(t.threshold(), 12.5f);
    GccFeedSlope(t, &arrival, c.slope, 20);
    EXPECT_NEAR(t.modified_trend(), c.modified, 5e-3);  // float rounding of a 5 s accumulated delay
    EXPECT_EQ(t.State(), c.usage);
    EXPECT_GT(t.threshold(), 12.f);
  }
}

TEST(GccTrendline, SustainedModerateSlopeIsOverusing) {
  TrendlineEstimator t(20, 0.f, 4.f);
  int64_t arrival = 1000;
  for (int i = 0; i < 20; ++i) t.Update(arrival, 10.f, 10.f);
  GccFeedSlope(t, &arrival, 10.0, 50);
  // 0.08: 19.2, above the threshold but not heavy; it takes more than
  // 10 ms over the threshold and a second sample to call it.
  GccFeedSlope(t, &arrival, 0.08, 20);
  EXPECT_NEAR(t.modified_trend(), 19.2f, 5e-3);
  EXPECT_EQ(t.State(), BandwidthUsage::Overusing);
  // A falling delay is underuse.
  GccFeedSlope(t, &arrival, -0.5, 20);
  EXPECT_EQ(t.State(), BandwidthUsage::Underusing);
}

TEST(GccTrendline, FewerThanTwoDeltasAreNormal) {
  TrendlineEstimator t(2, 0.f, 4.f);
  t.Update(10, 100.f, 10.f);
  EXPECT_EQ(t.State(), BandwidthUsage::Normal);
}

TEST(GccTrendline, ThresholdStaysWithinItsBounds) {
  TrendlineEstimator t(20, 0.9f, 4.f);
  int64_t arrival = 0;
  float lo = 1e9f;
  float hi = -1e9f;
  // Flat delay walks the threshold down to its floor; a slowly steepening
  // slope drags it up; a cliff leaves it alone.
  for (int i = 0; i < 3000; ++i) {
    const double slope = i < 200 ? 0.0 : i < 2800 ? (i - 200) * 0.0005 : 50.0;
    GccFeedSlope(t, &arrival, slope, 1);
    lo = std::min(lo, t.threshold());
    hi = std::max(hi, t.threshold());
    ASSERT_GE(t.threshold(), 6.f) << i;
    ASSERT_LE(t.threshold(), 600.f) << i;
  }
  EXPECT_FLOAT_EQ(lo, 6.f);
  EXPECT_GT(hi, 100.f);
}

TEST(GccTrendline, DelayDropIsReportedAfter25UpdatesBelowTheBaseline) {
  TrendlineEstimator t(20, 0.f, 4.f);
  int64_t arrival = 0;
  // One step 6 ms down, then flat: the smoothed delay sits below the
  // (initial) baseline minus 5.
  t.Update(arrival += 10, 4.f, 10.f);
  for (int i = 2; i <= 25; ++i) t.Update(arrival += 10, 10.f, 10.f);
  EXPECT_EQ(t.below_baseline_count(), 25);
  EXPECT_FALSE(t.DelayDropDetected());
  t.Update(arrival += 10, 10.f, 10.f);
  EXPECT_TRUE(t.DelayDropDetected());
  // Back at the baseline: the count starts over.
  t.Update(arrival += 10, 16.f, 10.f);
  EXPECT_FALSE(t.DelayDropDetected());
  EXPECT_EQ(t.below_baseline_count(), 0);
}

TEST(GccAimd, NearMaxAndAdditiveIncrease) {
  AimdRateControl aimd;
  aimd.SetStartBitrate(300000);
  ASSERT_EQ(aimd.rtt(), 200);
  EXPECT_EQ(aimd.GetNearMaxIncreaseRateBps(), 8333);
  EXPECT_EQ(aimd.AdditiveRateIncrease(1300, 1000), 2499);
  // A hostile clock saturates rather than overflowing.
  EXPECT_GT(aimd.AdditiveRateIncrease(INT64_MAX / 1000, -INT64_MAX / 1000), 0);
}

TEST(GccAimd, MultiplicativeIncreaseAfterOneSecond) {
  const struct {
    uint32_t rate;
    int64_t increase;
  } cases[] = {{300000, 24000}, {100000, 8000}, {50000, 5000}};
  AimdRateControl aimd;
  for (const auto& c : cases) EXPECT_EQ(aimd.MultiplicativeRateIncrease(2000, 1000, c.rate), c.increase) << c.rate;
}

TEST(GccAimd, ReduceFurtherIntervalFollowsRtt) {
  const struct {
    int64_t rtt;
    int64_t interval;
  } cases[] = {{5, 10}, {300, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    AimdRateControl aimd;
    aimd.SetRtt(c.rtt);
    aimd.SetEstimate(1000000, 1000);
    // Before the interval only a throughput below 90% of the estimate counts.
    EXPECT_TRUE(aimd.TimeToReduceFurther(1000 + c.interval - 1, 850000));
    EXPECT_FALSE(aimd.TimeToReduceFurther(1000 + c.interval - 1, 950000));
    EXPECT_TRUE(aimd.TimeToReduceFurther(1000 + c.interval, 950000));
  }
}

TEST(GccAimd, HeavyOveruseFallsTo80PercentOfThroughput) {
  AimdRateControl aimd;
  aimd.SetEstimate(2000000, 0);
  ASSERT_EQ(aimd.region(), AimdRateControl::MaxUnknown);
  const uint32_t rate = aimd.Update({BandwidthUsage::HeavyOverusing, 1000000}, 100);
  EXPECT_EQ(rate, 800000u);
  ASSERT_TRUE(aimd.last_decrease().has_value());
  EXPECT_EQ(*aimd.last_decrease(), 1200000u);
  EXPECT_EQ(aimd.region(), AimdRateControl::NearMax);
  EXPECT_EQ(aimd.state(), AimdRateControl::Hold);
}

TEST(GccAimd, ExpectedBandwidthPeriod) {
  AimdRateControl aimd;
  aimd.SetStartBitrate(300000);
  EXPECT_EQ(aimd.GetExpectedBandwidthPeriodMs(), 3000);
  aimd.SetLastDecreaseForTest(50000u);
  EXPECT_EQ(aimd.GetExpectedBandwidthPeriodMs(), 6000);
  aimd.SetLastDecreaseForTest(1000u);
  EXPECT_EQ(aimd.GetExpectedBandwidthPeriodMs(), 2000);
}

TEST(GccAimd, LossSmoothingTakesLargeDropsAtOnce) {
  AimdRateControl aimd;
  aimd.SetLossRatio(0.3f);
  EXPECT_FLOAT_EQ(aimd.smoothed_loss_ratio(), 0.03f);
  aimd.SetLossRatio(0.f);
  EXPECT_FLOAT_EQ(aimd.smoothed_loss_ratio(), 0.027f);
  for (int i = 0; i < 200; ++i) aimd.SetLossRatio(1.f);
  aimd.SetLossRatio(0.2f);  // more than 0.1 below: taken at once
  EXPECT_FLOAT_EQ(aimd.smoothed_loss_ratio(), 0.2f);
  aimd.SetLossRatio(0.15f);  // within 0.1: smoothed
  EXPECT_FLOAT_EQ(aimd.smoothed_loss_ratio(), 0.195f);
}

TEST(GccAimd, LargeMaxRiseReturnsToMaxUnknown) {
  const struct {
    int32_t new_max;
    AimdRateControl::RateControlRegion region;
  } cases[] = {{2200000, AimdRateControl::MaxUnknown}, {2000000, AimdRateControl::NearMax}};
  for (const auto& c : cases) {
    AimdRateControl aimd;
    aimd.SetMaxBitrate(1000000);
    aimd.SetStateForTest(AimdRateControl::Hold, AimdRateControl::NearMax, -1);
    aimd.SetMaxBitrate(c.new_max);
    EXPECT_EQ(aimd.region(), c.region) << c.new_max;
  }
}

TEST(GccAimd, EstimateBecomesValidAfterFiveSecondsOfThroughput) {
  AimdRateControl aimd;
  EXPECT_FALSE(aimd.ValidEstimate());
  aimd.Update({BandwidthUsage::Normal, 500000}, 0);
  aimd.Update({BandwidthUsage::Normal, 500000}, 5000);
  EXPECT_FALSE(aimd.ValidEstimate());
  // Valid at 500 kbit/s, then the first increase step adds the 5 kbit/s floor.
  EXPECT_EQ(aimd.Update({BandwidthUsage::Normal, 500000}, 5001), 505000u);
  EXPECT_TRUE(aimd.ValidEstimate());
}

TEST(GccDelayBasedBwe, FiveReportsWithoutSendTimesHalveTheEstimateOnce) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(1000000);
  PacketFeedback no_send_time;
  no_send_time.arrival_time_ms = 50;
  const std::vector<PacketFeedback> report = {no_send_time};
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(bwe.IncomingPacketFeedbackVector(report, std::nullopt, 100 * i).updated);
  const DelayBasedBwe::Result r = bwe.IncomingPacketFeedbackVector(report, std::nullopt, 500);
  EXPECT_TRUE(r.updated);
  EXPECT_EQ(r.target_bitrate_bps, 500000u);
  EXPECT_EQ(bwe.consecutive_delayed_feedbacks(), 0);
  EXPECT_FALSE(bwe.IncomingPacketFeedbackVector(report, std::nullopt, 600).updated);
  EXPECT_EQ(bwe.consecutive_delayed_feedbacks(), 1);
  EXPECT_FALSE(bwe.IncomingPacketFeedbackVector({}, std::nullopt, 700).updated);
}

constexpr int64_t kGccSecond = 1000000;

// A loss report of `lost` out of 256 packets.
void GccLossReport(SendSideBandwidthEstimation& e, int32_t lost, int64_t at) { e.UpdatePacketsLost(lost, 256, at); }

TEST(GccLossBased, LowLossFractionRaisesTheRate) {
  SendSideBandwidthEstimation e;
  e.SetBitrates(300000, 10000, 25000000, 0);
  e.UpdatePacketsLost(2, 40, kGccSecond);
  EXPECT_EQ(e.last_fraction_loss(), 12);
  EXPECT_EQ(e.current_bitrate(), 300000 * 108 / 100 + 1000);
}

TEST(GccLossBased, SteadyTenPercentLossStillGrows) {
  SendSideBandwidthEstimation e;
  e.SetBitrates(300000, 10000, 25000000, 0);
  int64_t previous = e.current_bitrate();
  for (int s = 1; s <= 10; ++s) {
    e.UpdatePacketsLost(4, 40, s * kGccSecond);  // fraction 25
    ASSERT_EQ(e.last_fraction_loss(), 25);
    EXPECT_GT(e.current_bitrate(), previous) << s;
    previous = e.current_bitrate();
  }
}

TEST(GccLossBased, LossAboveItsMeanCutsTheRateAndTheHistory) {
  SendSideBandwidthEstimation e;
  e.SetBitrates(300000, 10000, 25000000, 0);
  for (int s = 1; s <= 4; ++s) GccLossReport(e, 5, s * kGccSecond);
  ASSERT_EQ(e.last_fraction_loss(), 5);
  const int64_t before = e.current_bitrate();
  GccLossReport(e, 77, 5 * kGccSecond);
  EXPECT_NEAR(e.loss_mean(), 0.0758, 1e-4);
  EXPECT_EQ(e.current_bitrate(), before * 435 / 512);
  EXPECT_EQ(e.loss_history_size(), 4u);
  // One decrease per fraction: the next update holds the rate.
  e.UpdateEstimate(5 * kGccSecond + 500000);
  EXPECT_EQ(e.current_bitrate(), before * 435 / 512);
}

TEST(GccLossBased, StartPhaseFollowsTheDelayBasedEstimate) {
  const struct {
    int64_t max;
    int64_t expected;
  } cases[] = {{25000000, 2000000}, {1000000, 1000000}};
  for (const auto& c : cases) {
    SendSideBandwidthEstimation e;
    e.SetBitrates(300000, 10000, c.max, 0);
    e.UpdateDelayBasedEstimate(100000, 2000000);
    EXPECT_EQ(e.current_bitrate(), 300000);
    e.UpdateEstimate(100000);
    EXPECT_EQ(e.current_bitrate(), c.expected) << c.max;
  }
}

TEST(GccLossBased, FloorIsTracedAtMostOncePerTenSeconds) {
  SendSideBandwidthEstimation e;
  e.SetBitrates(300000, 10000, 25000000, 0);
  e.UpdateDelayBasedEstimate(kGccSecond, 5000);
  EXPECT_EQ(e.current_bitrate(), 10000);
  EXPECT_EQ(e.last_low_bitrate_log(), kGccSecond);
  e.UpdateEstimate(6 * kGccSecond);
  e.UpdateEstimate(11 * kGccSecond);  // exactly 10 s later: not yet
  EXPECT_EQ(e.last_low_bitrate_log(), kGccSecond);
  e.UpdateEstimate(11 * kGccSecond + 1);
  EXPECT_EQ(e.last_low_bitrate_log(), 11 * kGccSecond + 1);
  EXPECT_EQ(e.current_bitrate(), 10000);
}

TEST(GccBitrateEstimator, SteadyRateAndZeroEstimateGuard) {
  BitrateEstimator steady;
  EXPECT_FALSE(steady.bitrate().has_value());
  for (int64_t t = 0; t <= 2000; t += 10) steady.Update(t, 1000);  // 800 kbit/s
  ASSERT_TRUE(steady.bitrate().has_value());
  EXPECT_NEAR(*steady.bitrate(), 800000, 20000);

  // Empty packets: the first window gives a zero estimate, which later
  // samples leave alone instead of dividing by it.
  BitrateEstimator empty;
  for (int64_t t = 0; t <= 600; t += 10) empty.Update(t, 0);
  ASSERT_TRUE(empty.bitrate().has_value());
  EXPECT_EQ(*empty.bitrate(), 0);
  for (int64_t t = 610; t <= 2000; t += 10) empty.Update(t, 1000);
  EXPECT_FALSE(std::isnan(empty.estimate_kbps()));
  EXPECT_FALSE(std::isnan(empty.estimate_variance()));
}

}  // namespace
}  // namespace zorva::nyt::webrtc
