// The delay-based estimate: the trendline detector, the send-time grouping,
// the AIMD rate control and DelayBasedBwe that joins them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/modules/congestion_controller/goog_cc/aimd_rate_control.h"
#include "webrtc/modules/congestion_controller/goog_cc/delay_based_bwe.h"
#include "webrtc/modules/congestion_controller/goog_cc/inter_arrival.h"
#include "webrtc/modules/congestion_controller/goog_cc/trendline_estimator.h"

namespace {

using webrtc::kBwNormal;
using webrtc::kBwOverusing;
using webrtc::kBwUnderusing;

// ---- TrendlineEstimator -------------------------------------------------------

// A window of two points and no smoothing make the slope exactly the last
// delay step over the last time step, so the detector's rules show plainly.
// 59 deltas at one arrival time leave the slope 0 and the threshold at 12.5
// (no time passes for it to adapt).
webrtc::TrendlineEstimator trendlinePrimedTo59Deltas(int64_t at_ms) {
  webrtc::TrendlineEstimator trendline(2, 0.0, 1.0);
  for (int i = 0; i < 59; ++i) trendline.Update(5, 5, at_ms);
  return trendline;
}

TEST(TrendlineEstimator, SlopeStaysZeroUntilTheWindowFills) {
  webrtc::TrendlineEstimator trendline(20, 0.9, 4.0);
  for (int i = 0; i < 19; ++i) {
    trendline.Update(15, 10, 1000 + 10 * i);  // 5 ms more queueing each group
    EXPECT_EQ(trendline.trendline_slope_for_test(), 0.0);
    EXPECT_EQ(trendline.State(), kBwNormal);
  }
  trendline.Update(15, 10, 1190);
  EXPECT_GT(trendline.trendline_slope_for_test(), 0.0);
}

TEST(TrendlineEstimator, EqualArrivalTimesKeepTheSlope) {
  webrtc::TrendlineEstimator trendline(3, 0.0, 1.0);
  trendline.Update(12, 10, 0);
  trendline.Update(12, 10, 10);
  trendline.Update(12, 10, 20);
  EXPECT_NEAR(trendline.trendline_slope_for_test(), 0.2, 1e-9);
  trendline.Update(30, 10, 30);
  trendline.Update(30, 10, 30);
  const double slope = trendline.trendline_slope_for_test();
  // The window now holds three points at x = 30: no line fits.
  trendline.Update(30, 10, 30);
  EXPECT_EQ(trendline.trendline_slope_for_test(), slope);
}

TEST(TrendlineEstimator, OveruseNeedsMoreThan10MsAboveTheThreshold) {
  // Slope 0.25 gives 15 > 12.5: over for 2.5 ms, then 7.5 ms, then 12.5 ms.
  {
    webrtc::TrendlineEstimator trendline = trendlinePrimedTo59Deltas(1000);
    trendline.Update(5 + 0.25 * 5, 5, 1005);
    EXPECT_EQ(trendline.State(), kBwNormal);
    trendline.Update(5 + 0.25 * 5, 5, 1010);
    EXPECT_EQ(trendline.State(), kBwNormal);
    trendline.Update(5 + 0.25 * 5, 5, 1015);
    EXPECT_EQ(trendline.State(), kBwOverusing);
  }
  // Slope 0.2 gives 12 < 12.5: never.
  {
    webrtc::TrendlineEstimator trendline = trendlinePrimedTo59Deltas(1000);
    for (int i = 1; i <= 10; ++i) trendline.Update(5 + 0.2 * 5, 5, 1000 + 5 * i);
    EXPECT_EQ(trendline.State(), kBwNormal);
  }
  // A falling trend does not complete the overuse.
  {
    webrtc::TrendlineEstimator trendline = trendlinePrimedTo59Deltas(1000);
    trendline.Update(5 + 0.5 * 5, 5, 1005);
    trendline.Update(5 + 0.4 * 5, 5, 1010);
    trendline.Update(5 + 0.3 * 5, 5, 1015);
    EXPECT_EQ(trendline.State(), kBwNormal);
    // Negative beyond the threshold is underuse.
    trendline.Update(5 - 0.3 * 5, 5, 1020);
    EXPECT_EQ(trendline.State(), kBwUnderusing);
  }
}

TEST(TrendlineEstimator, ThresholdIgnoresSpikesAndAdaptsAtMost100MsAtATime) {
  // Modified trend 100: a spike, the threshold stays.
  webrtc::TrendlineEstimator spike = trendlinePrimedTo59Deltas(1000);
  spike.Update(5 + 100.0 / 60 * 5, 5, 1005);
  EXPECT_EQ(spike.threshold_for_test(), 12.5);
  // Modified trend 20: 0.0087 x 7.5 per ms.
  webrtc::TrendlineEstimator up = trendlinePrimedTo59Deltas(1000);
  up.Update(5 + 20.0 / 60 * 5, 5, 1005);
  EXPECT_NEAR(up.threshold_for_test(), 12.5 + 0.0087 * 7.5 * 5, 1e-9);
  // 200 ms later counts as 100 ms.
  webrtc::TrendlineEstimator late = trendlinePrimedTo59Deltas(1000);
  late.Update(200 + 20.0 / 60 * 200, 200, 1200);
  EXPECT_NEAR(late.threshold_for_test(), 12.5 + 0.0087 * 7.5 * 100, 1e-9);
  // Below the threshold it comes down faster, and never below 6.
  webrtc::TrendlineEstimator down = trendlinePrimedTo59Deltas(1000);
  down.Update(5, 5, 1100);
  EXPECT_EQ(down.threshold_for_test(), 6.0);
}

// ---- InterArrival -------------------------------------------------------------

constexpr uint32_t interArrivalTicks(double ms) { return static_cast<uint32_t>(ms * (1 << 26) / 1000.0); }

struct InterArrivalDeltas {
  uint32_t ts_delta = 0;
  int64_t arrival_delta_ms = 0;
  int size_delta = 0;
};

std::optional<InterArrivalDeltas> interArrivalFeed(webrtc::InterArrival& inter, double send_ms, int64_t arrival_ms,
                                                   size_t size = 100, int64_t system_ms = -1) {
  InterArrivalDeltas d;
  if (!inter.ComputeDeltas(interArrivalTicks(send_ms), arrival_ms, system_ms < 0 ? arrival_ms : system_ms, size,
                           &d.ts_delta, &d.arrival_delta_ms, &d.size_delta)) {
    return std::nullopt;
  }
  return d;
}

webrtc::InterArrival makeInterArrival() {
  return webrtc::InterArrival(webrtc::InterArrival::kDefaultGroupLengthTicks, webrtc::InterArrival::kTimestampToMs,
                              true);
}

TEST(InterArrival, DeltasBetweenCompleteGroups) {
  webrtc::InterArrival inter = makeInterArrival();
  EXPECT_FALSE(interArrivalFeed(inter, 0, 100, 100));
  EXPECT_FALSE(interArrivalFeed(inter, 2, 103, 50));  // within 5 ms: same group
  EXPECT_FALSE(interArrivalFeed(inter, 10, 115, 300));
  const auto d = interArrivalFeed(inter, 20, 126, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ts_delta, interArrivalTicks(10) - interArrivalTicks(2));  // newest send times of the groups
  EXPECT_EQ(d->arrival_delta_ms, 115 - 103);
  EXPECT_EQ(d->size_delta, 300 - 150);
}

TEST(InterArrival, ZeroTickBurstsShareAGroup) {
  webrtc::InterArrival inter = makeInterArrival();
  EXPECT_FALSE(interArrivalFeed(inter, 0, 100));
  EXPECT_FALSE(interArrivalFeed(inter, 10, 110));
  // Same send time, however late it arrives: the same group.
  EXPECT_FALSE(interArrivalFeed(inter, 10, 400));
  const auto d = interArrivalFeed(inter, 20, 410);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->arrival_delta_ms, 400 - 100);
}

// Behind a standing queue the pacer's bursts of three small packets, sent
// 5 ms apart, leave the bottleneck 2 ms apart: each arrives sooner after
// the previous one than it was sent, so each looks like part of a burst.
// The burst ends once it has lasted 100 ms of arrivals, and the groups show
// the queue growing (more arrival time than send time between them).
TEST(InterArrival, BurstOfArrivalsEndsAfterOneHundredMs) {
  webrtc::InterArrival inter = makeInterArrival();
  std::vector<std::pair<int, InterArrivalDeltas>> deltas;  // (packet index, deltas)
  for (int i = 0; i < 300; ++i) {
    const double send_ms = 5.0 * (i / 3);
    if (const auto d = interArrivalFeed(inter, send_ms, 100 + 2 * i)) deltas.emplace_back(i, *d);
  }
  ASSERT_FALSE(deltas.empty());
  // The first group holds packets 0..50: packet 50 arrives at 100 ms into
  // the burst but was sent with 48 and 49, in the same millisecond. The
  // second runs from 51 (202 ms) to 101 (302 ms); packet 102 completes it.
  EXPECT_EQ(deltas[0].first, 102);
  EXPECT_EQ(deltas[0].second.ts_delta, interArrivalTicks(165) - interArrivalTicks(80));
  EXPECT_EQ(deltas[0].second.arrival_delta_ms, 302 - 200);
  for (const auto& [index, d] : deltas) {
    SCOPED_TRACE(index);
    EXPECT_GT(static_cast<double>(d.arrival_delta_ms), d.ts_delta * webrtc::InterArrival::kTimestampToMs);
  }
}

TEST(InterArrival, OutOfOrderPacketsAndOffsetJumpsGiveNothing) {
  webrtc::InterArrival inter = makeInterArrival();
  interArrivalFeed(inter, 100, 200);
  interArrivalFeed(inter, 110, 210);
  EXPECT_FALSE(interArrivalFeed(inter, 105, 215));  // before the current group
  ASSERT_TRUE(interArrivalFeed(inter, 120, 220));
  ASSERT_TRUE(interArrivalFeed(inter, 130, 230));
  // The arrival clock jumps 3000 ms against the engine's: the group that
  // holds the jump resets both groups when it completes.
  EXPECT_TRUE(interArrivalFeed(inter, 140, 3240, 100, 240));
  EXPECT_FALSE(interArrivalFeed(inter, 150, 3250, 100, 250));
  EXPECT_FALSE(interArrivalFeed(inter, 160, 3260));
  EXPECT_FALSE(interArrivalFeed(inter, 170, 3270));
  EXPECT_TRUE(interArrivalFeed(inter, 180, 3280));
}

TEST(InterArrival, ThirdReorderingInARowResets) {
  webrtc::InterArrival inter = makeInterArrival();
  interArrivalFeed(inter, 0, 1000);
  interArrivalFeed(inter, 10, 1010);
  interArrivalFeed(inter, 12, 990);  // the group completes before the previous one
  EXPECT_FALSE(interArrivalFeed(inter, 20, 1000));
  EXPECT_FALSE(interArrivalFeed(inter, 30, 1001));
  EXPECT_FALSE(interArrivalFeed(inter, 40, 1002));  // third in a row: reset
  EXPECT_FALSE(interArrivalFeed(inter, 50, 1010));  // the first group again
  EXPECT_FALSE(interArrivalFeed(inter, 60, 1020));
  EXPECT_TRUE(interArrivalFeed(inter, 70, 1030));
}

// ---- AimdRateControl ----------------------------------------------------------

TEST(AimdRateControl, BacksOffToBetaTimesThroughputNeverAbove) {
  struct Case {
    uint32_t estimate;
    uint32_t throughput;
    uint32_t expected;
  } cases[] = {
      {500000, 400000, 340000},  // 0.85 x throughput
      {300000, 1000000, 300000},  // never above the current rate
      {5000, 1000, 10000},        // the engine minimum
  };
  for (const Case& c : cases) {
    webrtc::AimdRateControl aimd;
    aimd.SetEstimate(static_cast<int>(c.estimate), 0);
    EXPECT_EQ(aimd.Update(webrtc::RateControlInput(kBwOverusing, c.throughput), 100), c.expected) << c.estimate;
  }
}

TEST(AimdRateControl, IncreasesEightPercentASecondBoundedByThroughput) {
  webrtc::AimdRateControl aimd;
  aimd.SetEstimate(300000, 0);
  EXPECT_EQ(aimd.Update(webrtc::RateControlInput(kBwNormal, 300000), 1000), 301000u);  // the 1000 bps minimum step
  EXPECT_EQ(aimd.Update(webrtc::RateControlInput(kBwNormal, 300000), 2000), 301000u + 24080u);
  // Past 1.5 x throughput + 10 kbps the rate stops growing.
  webrtc::AimdRateControl limited;
  limited.SetEstimate(300000, 0);
  limited.Update(webrtc::RateControlInput(kBwNormal, 100000), 1000);
  EXPECT_EQ(limited.Update(webrtc::RateControlInput(kBwNormal, 100000), 2000), 300000u);
  // Underuse holds.
  EXPECT_EQ(limited.Update(webrtc::RateControlInput(kBwUnderusing, 1000000), 3000), 300000u);
}

TEST(AimdRateControl, WaitsFiveSecondsOfThroughputBeforeTakingIt) {
  webrtc::AimdRateControl aimd;
  EXPECT_FALSE(aimd.ValidEstimate());
  aimd.Update(webrtc::RateControlInput(kBwNormal, 200000), 1000);
  aimd.Update(webrtc::RateControlInput(kBwNormal, 200000), 6000);
  EXPECT_FALSE(aimd.ValidEstimate());
  aimd.Update(webrtc::RateControlInput(kBwNormal, 200000), 6001);
  EXPECT_TRUE(aimd.ValidEstimate());
  EXPECT_GE(aimd.LatestEstimate(), 200000u);
}

TEST(AimdRateControl, ExpectedPeriodFollowsTheLastDecrease) {
  webrtc::AimdRateControl aimd;
  EXPECT_EQ(aimd.GetExpectedBandwidthPeriodMs(), 3000);
  aimd.SetEstimate(1000000, 0);
  aimd.Update(webrtc::RateControlInput(kBwOverusing, 500000), 100);
  // 575 kbps to win back at the near-max rate of 425 kbps (11805 bps).
  EXPECT_NEAR(aimd.GetExpectedBandwidthPeriodMs(), 1000.0 * 575000 / 11805, 1);
  webrtc::AimdRateControl small;
  small.SetEstimate(40000, 0);
  small.Update(webrtc::RateControlInput(kBwOverusing, 39000), 100);  // 6850 bps at 4000 bps a second
  EXPECT_EQ(small.GetExpectedBandwidthPeriodMs(), 2000);
}

// ---- DelayBasedBwe ------------------------------------------------------------

// Packets 10 ms apart (one group each) with a base delay of 100 ms plus
// `queue_growth_ms` more per packet.
struct DelayBasedBweSource {
  std::vector<webrtc::PacketFeedback> Next(int count, double queue_growth_ms, bool with_send_time = true) {
    std::vector<webrtc::PacketFeedback> out;
    for (int i = 0; i < count; ++i) {
      webrtc::PacketFeedback p;
      p.send_time_ms = with_send_time ? send_ms : -1;
      queue_ms += queue_growth_ms;
      p.arrival_time_ms = send_ms + 100 + static_cast<int64_t>(queue_ms);
      p.payload_size = 1200;
      out.push_back(p);
      send_ms += 10;
    }
    return out;
  }
  int64_t send_ms = 10000;
  double queue_ms = 0;
};

TEST(DelayBasedBwe, EmptyVectorsAndUnmatchedVectorsUntilTheFifth) {
  webrtc::DelayBasedBwe bwe;
  bwe.SetStartBitrate(300000);
  EXPECT_FALSE(bwe.IncomingPacketFeedbackVector({}, std::nullopt, 1000).updated);
  DelayBasedBweSource source;
  int64_t now = 1000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(bwe.IncomingPacketFeedbackVector(source.Next(5, 0, false), std::nullopt, now += 100).updated);
    }
    const auto result = bwe.IncomingPacketFeedbackVector(source.Next(5, 0, false), std::nullopt, now += 100);
    EXPECT_TRUE(result.updated);
    EXPECT_FALSE(result.probe);
    EXPECT_EQ(result.target_bitrate_bps, 300000u >> (round + 1));
  }
}

TEST(DelayBasedBwe, SilenceOver2000MsRestartsTheDetector) {
  for (const int64_t gap : {2000, 2001}) {
    webrtc::DelayBasedBwe bwe;
    bwe.SetStartBitrate(1000000);
    DelayBasedBweSource source;
    int64_t now = 1000;
    for (int i = 0; i < 30 && bwe.detector_state_for_test() != kBwOverusing; ++i) {
      bwe.IncomingPacketFeedbackVector(source.Next(10, 3), 500000, now += 100);
    }
    ASSERT_EQ(bwe.detector_state_for_test(), kBwOverusing);
    // One packet sent with the last: it joins the last group and gives no
    // delta, so only a restart changes the state.
    std::vector<webrtc::PacketFeedback> same_group = {webrtc::PacketFeedback()};
    same_group[0].send_time_ms = source.send_ms - 10;
    same_group[0].arrival_time_ms = source.send_ms - 10 + 100 + static_cast<int64_t>(source.queue_ms);
    same_group[0].payload_size = 1200;
    bwe.IncomingPacketFeedbackVector(same_group, 500000, now + gap);
    EXPECT_EQ(bwe.detector_state_for_test(), gap == 2000 ? kBwOverusing : kBwNormal) << gap;
  }
}

TEST(DelayBasedBwe, OveruseWithoutThroughputHalvesOncePerBackOffInterval) {
  webrtc::DelayBasedBwe bwe;
  bwe.SetStartBitrate(1000000);
  DelayBasedBweSource source;
  int64_t now = 1000;
  std::vector<std::pair<int64_t, uint32_t>> cuts;
  uint32_t last_target = 1000000;
  for (int i = 0; i < 60; ++i) {
    now += 50;
    const auto result = bwe.IncomingPacketFeedbackVector(source.Next(5, 3), std::nullopt, now);
    if (result.updated && bwe.detector_state_for_test() == kBwOverusing) {
      EXPECT_EQ(result.target_bitrate_bps, std::max<uint32_t>(last_target / 2, 10000));
      cuts.emplace_back(now, result.target_bitrate_bps);
    }
    if (result.updated) last_target = result.target_bitrate_bps;
  }
  ASSERT_GE(cuts.size(), 2u);
  for (size_t i = 1; i < cuts.size(); ++i) EXPECT_GE(cuts[i].first - cuts[i - 1].first, 200);
  // The floor holds however long the overuse lasts.
  EXPECT_GE(cuts.back().second, 10000u);
}

TEST(DelayBasedBwe, ProbeResultSetsTheRateWhenNotOverused) {
  webrtc::DelayBasedBwe bwe;
  bwe.SetStartBitrate(300000);
  std::vector<webrtc::PacketFeedback> probes;
  for (int i = 0; i < 5; ++i) {
    webrtc::PacketFeedback p;
    p.send_time_ms = 1000 + 2 * i;  // 1200 bytes every 2 ms: 4.8 Mbit/s
    p.arrival_time_ms = 1100 + 2 * i;
    p.payload_size = 1200;
    p.pacing_info = webrtc::PacedPacketInfo(7, 5, 5000);
    probes.push_back(p);
  }
  const auto result = bwe.IncomingPacketFeedbackVector(probes, std::nullopt, 1200);
  EXPECT_TRUE(result.updated);
  EXPECT_TRUE(result.probe);
  EXPECT_EQ(result.target_bitrate_bps, 4800000u);
  uint32_t latest = 0;
  ASSERT_TRUE(bwe.LatestEstimate(&latest));
  EXPECT_EQ(latest, 4800000u);
}

}  // namespace
