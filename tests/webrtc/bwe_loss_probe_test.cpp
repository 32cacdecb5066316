// The loss-based estimate, the probe controller, the probe result and the
// acknowledged throughput.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "webrtc/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"
#include "webrtc/modules/congestion_controller/goog_cc/probe_controller.h"
#include "webrtc/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

// ---- SendSideBandwidthEstimation ---------------------------------------------

class SendSideBandwidthEstimation : public ::testing::Test {
 protected:
  int Current() const {
    int bitrate = 0;
    uint8_t loss = 0;
    int64_t rtt = 0;
    bwe_.CurrentEstimate(&bitrate, &loss, &rtt);
    return bitrate;
  }
  // Leaves the start phase with one clean report at `kStartMs`, so that the
  // reports from kStartMs + 2000 on follow the loss rules.
  void PassStartPhase() { bwe_.UpdatePacketsLost(0, 1, kStartMs); }

  static constexpr int64_t kStartMs = 100000;
  webrtc::SimulatedClock clock_{kStartMs * 1000};
  webrtc::SendSideBandwidthEstimation bwe_{nullptr, &clock_};
};

TEST_F(SendSideBandwidthEstimation, LossFractionNeedsTwentyPacketsAndIsSmoothed) {
  bwe_.SetBitrates(500000, 10000, 0);
  bwe_.UpdatePacketsLost(5, 19, kStartMs);
  EXPECT_EQ(bwe_.last_fraction_loss_for_test(), 0);
  bwe_.UpdatePacketsLost(0, 1, kStartMs);
  EXPECT_EQ(bwe_.last_fraction_loss_for_test(), 64);  // 5 of 20

  webrtc::SendSideBandwidthEstimation fresh(nullptr, &clock_);
  fresh.UpdatePacketsLost(64, 256, kStartMs);
  EXPECT_EQ(fresh.last_fraction_loss_for_test(), 64);
  EXPECT_EQ(fresh.smoothed_fraction_loss_for_test(), 12);  // 0.2 x 64, truncated
  // More lost than expected counts as all lost, not more.
  fresh.UpdatePacketsLost(500, 20, kStartMs);
  EXPECT_EQ(fresh.last_fraction_loss_for_test(), 255);
}

TEST_F(SendSideBandwidthEstimation, DelayBasedEstimateWinsEitherWayWithinTheLimits) {
  struct Case {
    uint32_t delay_based;
    int max;
    int expected;
  } cases[] = {{300000, 0, 300000}, {800000, 0, 800000}, {800000, 700000, 700000}, {5000, 0, 10000}};
  for (const Case& c : cases) {
    webrtc::SendSideBandwidthEstimation bwe(nullptr, &clock_);
    bwe.SetBitrates(500000, 10000, c.max);
    bwe.UpdateDelayBasedEstimate(kStartMs, c.delay_based);
    int bitrate = 0;
    uint8_t loss = 0;
    int64_t rtt = 0;
    bwe.CurrentEstimate(&bitrate, &loss, &rtt);
    EXPECT_EQ(bitrate, c.expected) << c.delay_based;
  }
}

TEST_F(SendSideBandwidthEstimation, LowLossGrowsMiddleLossHoldsHighLossCuts) {
  bwe_.SetBitrates(500000, 10000, 0);
  PassStartPhase();
  int64_t now = kStartMs + 2000;
  bwe_.UpdatePacketsLost(2, 256, now);  // under 2 %
  EXPECT_EQ(Current(), 541000);         // 500000 x 1.08 + 1000
  bwe_.UpdatePacketsLost(128, 256, now += 1000);  // 50 %
  EXPECT_EQ(Current(), 541000);
  bwe_.UpdateEstimate(now += 25);
  EXPECT_EQ(Current(), 541000);
  bwe_.UpdatePacketsLost(192, 256, now += 1000);  // 75 %
  EXPECT_EQ(Current(), 541000 * (512 - 192) / 512);
}

TEST_F(SendSideBandwidthEstimation, DecreasesAreAtLeast300MsPlusRttApart) {
  bwe_.SetBitrates(1000000, 10000, 0);
  bwe_.UpdateRtt(100, kStartMs);
  PassStartPhase();
  const int64_t first = kStartMs + 3000;
  bwe_.UpdatePacketsLost(192, 256, first);
  const int after_first = Current();
  EXPECT_LT(after_first, 1000000 * 5 / 8 + 2000);  // the start-up report counts too
  // Without a new report no second cut, however long.
  bwe_.UpdateEstimate(first + 450);
  EXPECT_EQ(Current(), after_first);
  const int64_t second = first + 460;
  bwe_.UpdatePacketsLost(192, 256, second);
  const int after_second = Current();
  EXPECT_EQ(after_second, after_first * (512 - 192) / 512);
  // A new report 399 ms later is too soon with an RTT of 100 ms; 400 is not.
  bwe_.UpdatePacketsLost(192, 256, second + 399);
  EXPECT_EQ(Current(), after_second);
  bwe_.UpdatePacketsLost(192, 256, second + 400);
  EXPECT_EQ(Current(), after_second * (512 - 192) / 512);
}

TEST_F(SendSideBandwidthEstimation, ReceiverEstimateIsTheMinimumOfTheLastSecond) {
  bwe_.SetBitrates(500000, 10000, 0);
  bwe_.UpdateReceiverEstimate(kStartMs, 1000000);
  bwe_.UpdateReceiverEstimate(kStartMs + 500, 2000000);
  bwe_.UpdateReceiverEstimate(kStartMs + 999, 2000000);
  EXPECT_EQ(bwe_.bwe_incoming_for_test(), 1000000u);
  EXPECT_EQ(Current(), 1000000);
  bwe_.UpdateReceiverEstimate(kStartMs + 1000, 2000000);
  EXPECT_EQ(bwe_.bwe_incoming_for_test(), 2000000u);
}

// ---- ProbeController ----------------------------------------------------------

std::vector<int64_t> bweProbeRates(const std::vector<webrtc::ProbeClusterConfig>& probes) {
  std::vector<int64_t> rates;
  for (const auto& p : probes) {
    EXPECT_EQ(p.target_duration.ms(), 15);
    EXPECT_EQ(p.target_probe_count, 5);
    rates.push_back(p.target_data_rate.bps());
  }
  return rates;
}

using BweProbeState = webrtc::ProbeController::State;

TEST(ProbeController, ExponentialProbingThenTwiceTheMeasuredRate) {
  webrtc::ProbeController probes;
  EXPECT_EQ(bweProbeRates(probes.SetBitrates(10000, 300000, -1, 1000)), (std::vector<int64_t>{900000, 1800000}));
  EXPECT_EQ(probes.state_for_test(), BweProbeState::kWaitingForProbingResult);
  EXPECT_EQ(probes.min_bitrate_to_probe_further_for_test(), 1260000);
  EXPECT_TRUE(probes.SetEstimatedBitrate(1260000, 1100).empty());
  EXPECT_EQ(bweProbeRates(probes.SetEstimatedBitrate(1300000, 1200)), (std::vector<int64_t>{2600000}));
  // The default ceiling of 5 Mbit/s caps and ends it.
  EXPECT_EQ(bweProbeRates(probes.SetEstimatedBitrate(2600000, 1300)), (std::vector<int64_t>{5000000}));
  EXPECT_EQ(probes.state_for_test(), BweProbeState::kProbingComplete);
  EXPECT_TRUE(probes.SetEstimatedBitrate(5000000, 1400).empty());
}

TEST(ProbeController, CappingAtTheMaximumEndsProbing) {
  webrtc::ProbeController probes;
  EXPECT_EQ(bweProbeRates(probes.SetBitrates(10000, 300000, 1000000, 1000)), (std::vector<int64_t>{900000, 1000000}));
  EXPECT_EQ(probes.state_for_test(), BweProbeState::kProbingComplete);
  EXPECT_TRUE(probes.SetEstimatedBitrate(1000000, 1100).empty());
  // A raised maximum is probed once.
  EXPECT_EQ(bweProbeRates(probes.SetBitrates(10000, -1, 3000000, 2000)), (std::vector<int64_t>{3000000}));
  EXPECT_TRUE(probes.SetBitrates(10000, -1, 3000000, 2100).empty());
}

TEST(ProbeController, WaitingForAResultTimesOutAfter1000Ms) {
  webrtc::ProbeController probes;
  probes.SetBitrates(10000, 300000, -1, 1000);
  probes.Process(2000);
  EXPECT_EQ(probes.state_for_test(), BweProbeState::kWaitingForProbingResult);
  probes.Process(2001);
  EXPECT_EQ(probes.state_for_test(), BweProbeState::kProbingComplete);
  EXPECT_TRUE(probes.SetEstimatedBitrate(4000000, 2100).empty());
  // Losing the network while waiting ends the wait too.
  webrtc::ProbeController offline;
  offline.SetBitrates(10000, 300000, -1, 1000);
  EXPECT_TRUE(offline.OnNetworkAvailability(false, webrtc::Timestamp::Millis(1001)).empty());
  EXPECT_EQ(offline.state_for_test(), BweProbeState::kProbingComplete);
}

TEST(ProbeController, ProbesBackAfterALargeDropOnlyInApplicationLimitedPeriods) {
  for (const bool in_alr : {false, true}) {
    webrtc::ProbeController probes;
    probes.SetBitrates(10000, 300000, 1000000, 0);  // capped: complete at once
    probes.SetEstimatedBitrate(1000000, 6000);
    probes.SetEstimatedBitrate(500000, 6100);  // below 0.66 x: a large drop
    if (in_alr) probes.SetAlrStartTimeMs(5500);
    const auto rates = bweProbeRates(probes.RequestProbe(6200));
    EXPECT_EQ(rates, in_alr ? std::vector<int64_t>{850000} : std::vector<int64_t>{}) << in_alr;
  }
  // A drop older than 5 s is not probed.
  webrtc::ProbeController old;
  old.SetBitrates(10000, 300000, 1000000, 0);
  old.SetEstimatedBitrate(1000000, 6000);
  old.SetEstimatedBitrate(500000, 6100);
  old.SetAlrEndedTimeMs(11000);
  EXPECT_TRUE(old.RequestProbe(11100).empty());
}

TEST(ProbeController, PeriodicProbesInApplicationLimitedPeriods) {
  webrtc::ProbeController probes;
  probes.EnablePeriodicAlrProbing(true);
  probes.SetBitrates(10000, 300000, 10000000, 0);
  probes.Process(1001);  // the start-up probes time out
  probes.SetEstimatedBitrate(400000, 1100);
  probes.SetAlrStartTimeMs(2000);
  EXPECT_TRUE(probes.Process(6999).empty());
  EXPECT_EQ(bweProbeRates(probes.Process(7000)), (std::vector<int64_t>{800000}));
}

// ---- ProbeBitrateEstimator ----------------------------------------------------

webrtc::PacketFeedback bweProbePacket(int cluster, int64_t send_ms, int64_t arrival_ms, size_t size = 1000,
                                   int min_probes = 5, int min_bytes = 4000) {
  webrtc::PacketFeedback p;
  p.send_time_ms = send_ms;
  p.arrival_time_ms = arrival_ms;
  p.payload_size = size;
  p.pacing_info = webrtc::PacedPacketInfo(cluster, min_probes, min_bytes);
  return p;
}

// Five 1000-byte probes sent 10 ms apart (800 kbit/s over the four
// intervals) and received `receive_span_ms` from first to last.
int bweProbeClusterResult(int64_t receive_span_ms, int64_t send_span_ms = 40) {
  webrtc::ProbeBitrateEstimator estimator;
  int result = -1;
  for (int i = 0; i < 5; ++i) {
    result = estimator.HandleProbeAndEstimateBitrate(
        bweProbePacket(1, 1000 + send_span_ms * i / 4, 1100 + receive_span_ms * i / 4));
  }
  return result;
}

TEST(ProbeBitrateEstimator, IntervalsAndRatiosDecideTheResult) {
  struct Case {
    int64_t receive_span_ms;
    int64_t send_span_ms;
    int expected;
  } cases[] = {
      {40, 40, 800000},            // as sent
      {20, 40, 800000},            // twice as fast: still credible, min of the two
      {19, 40, -1},                // 2.1 x the send rate
      {50, 40, 608000},            // 0.8 x: saturated, 0.95 x the receive rate
      {40, 0, -1},                 // sent in no time
      {1001, 40, -1},              // received over more than a second
      {40, 1001, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bweProbeClusterResult(c.receive_span_ms, c.send_span_ms), c.expected)
        << c.receive_span_ms << " " << c.send_span_ms;
  }
}

TEST(ProbeBitrateEstimator, NeedsEightyPercentOfTheClusterAndForgetsOldOnes) {
  webrtc::ProbeBitrateEstimator estimator;
  // 80 % of 5 probes: the fourth packet completes the cluster.
  EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(2, 0, 100)), -1);
  EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(2, 10, 110)), -1);
  EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(2, 20, 120)), -1);
  EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(2, 30, 130)), 800000);
  EXPECT_EQ(estimator.FetchAndResetLastEstimatedBitrateBps(), 800000);
  EXPECT_EQ(estimator.FetchAndResetLastEstimatedBitrateBps(), std::nullopt);
  // Not a probe; absurd minimums never complete and never overflow.
  EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(-1, 40, 140)), -1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(estimator.HandleProbeAndEstimateBitrate(bweProbePacket(3, 40 + i, 140 + i, 1000, INT_MAX, INT_MAX)), -1);
  }
  EXPECT_EQ(estimator.cluster_count_for_test(), 2u);
  // A cluster last received more than a second before the current packet
  // goes: cluster 2 last arrived at 130 ms, cluster 3 at 149 ms.
  estimator.HandleProbeAndEstimateBitrate(bweProbePacket(4, 2000, 1131));
  EXPECT_EQ(estimator.cluster_count_for_test(), 2u);
  estimator.HandleProbeAndEstimateBitrate(bweProbePacket(4, 2010, 1149));
  EXPECT_EQ(estimator.cluster_count_for_test(), 2u);
  estimator.HandleProbeAndEstimateBitrate(bweProbePacket(4, 2020, 1150));
  EXPECT_EQ(estimator.cluster_count_for_test(), 1u);
}

// ---- AcknowledgedBitrateEstimator ---------------------------------------------

webrtc::PacketFeedback bweAckedPacket(int64_t send_ms, int64_t arrival_ms, size_t size) {
  webrtc::PacketFeedback p;
  p.send_time_ms = send_ms;
  p.arrival_time_ms = arrival_ms;
  p.payload_size = size;
  return p;
}

TEST(AcknowledgedBitrateEstimator, FirstEstimateAfter500MsThen150MsWindows) {
  webrtc::AcknowledgedBitrateEstimator acked;
  int64_t t = 0;
  for (; t < 500; t += 10) acked.IncomingPacketFeedbackVector({bweAckedPacket(t, t, 1250)});
  EXPECT_EQ(acked.bitrate_bps(), std::nullopt);
  acked.IncomingPacketFeedbackVector({bweAckedPacket(t, t, 1250)});
  EXPECT_EQ(acked.bitrate_bps(), 1000000u);  // 50 x 1250 bytes in 500 ms
  // Twice the rate: the estimate moves at the next 150 ms window, not before.
  for (t += 10; t < 650; t += 10) acked.IncomingPacketFeedbackVector({bweAckedPacket(t, t, 2500)});
  EXPECT_EQ(acked.bitrate_bps(), 1000000u);
  acked.IncomingPacketFeedbackVector({bweAckedPacket(t, t, 2500)});
  EXPECT_GT(*acked.bitrate_bps(), 1000000u);
  EXPECT_LT(*acked.bitrate_bps(), 2000000u);
  // Packets without a send time are not counted.
  const uint32_t before = *acked.bitrate_bps();
  for (t += 10; t < 1000; t += 10) acked.IncomingPacketFeedbackVector({bweAckedPacket(-1, t, 100000)});
  EXPECT_EQ(acked.bitrate_bps(), before);
}

TEST(AcknowledgedBitrateEstimator, GapsAndTimeGoingBackwardsDropThePartialWindow) {
  for (const int64_t resume_at : {1000, 400}) {
    webrtc::BitrateEstimator estimator;
    for (int64_t t = 0; t <= 500; t += 10) estimator.Update(t, 1250);
    ASSERT_EQ(estimator.bitrate_bps(), 1000000u);
    // Bytes that must not count: a burst just before the gap (or jump).
    estimator.Update(600, 1000000);
    // After a gap of more than a window, or time going backwards, the burst
    // is forgotten: counted, it would read tens of Mbit/s.
    for (int64_t t = resume_at; t <= resume_at + 160; t += 10) estimator.Update(t, 1250);
    EXPECT_GT(*estimator.bitrate_bps(), 500000u) << resume_at;
    EXPECT_LT(*estimator.bitrate_bps(), 1100000u) << resume_at;
  }
}

TEST(AcknowledgedBitrateEstimator, AZeroEstimateNeverTurnsNaN) {
  webrtc::BitrateEstimator estimator;
  for (int64_t t = 0; t <= 500; t += 10) estimator.Update(t, 0);
  ASSERT_EQ(estimator.bitrate_bps(), 0u);
  for (int64_t t = 510; t <= 1000; t += 10) estimator.Update(t, 1250);
  ASSERT_TRUE(estimator.bitrate_bps().has_value());
  EXPECT_GT(*estimator.bitrate_bps(), 500000u);
  EXPECT_LE(*estimator.bitrate_bps(), 1100000u);
}

class BweCountingBitrateEstimator : public webrtc::BitrateEstimator {
 public:
  explicit BweCountingBitrateEstimator(int* fast_changes) : fast_changes_(fast_changes) {}
  void ExpectFastRateChange() override {
    ++*fast_changes_;
    webrtc::BitrateEstimator::ExpectFastRateChange();
  }

 private:
  int* fast_changes_;
};

TEST(AcknowledgedBitrateEstimator, FirstPacketSentAfterTheAlrEndExpectsAFastChange) {
  int fast_changes = 0;
  webrtc::AcknowledgedBitrateEstimator acked(std::make_unique<BweCountingBitrateEstimator>(&fast_changes));
  acked.SetAlrEndedTimeMs(100);
  acked.IncomingPacketFeedbackVector({bweAckedPacket(90, 150, 100), bweAckedPacket(100, 160, 100)});
  EXPECT_EQ(fast_changes, 0);
  acked.IncomingPacketFeedbackVector({bweAckedPacket(101, 170, 100), bweAckedPacket(102, 180, 100)});
  EXPECT_EQ(fast_changes, 1);
}

}  // namespace
