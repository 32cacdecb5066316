// The moving median, the remote NTP time estimator and the remote
// presentation-time estimator.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "webrtc/system_wrappers/clock.h"
#include "webrtc/system_wrappers/moving_median_filter.h"
#include "webrtc/system_wrappers/percentile_filter.h"
#include "webrtc/system_wrappers/remote_ntp_time_estimator.h"

namespace {

TEST(MovingMedianFilter, MedianOfTheWindow) {
  webrtc::MovingMedianFilter filter(100);
  EXPECT_EQ(filter.GetFilteredValue(), 0);
  for (int64_t v : {1, 5, 3}) filter.Insert(v);
  EXPECT_EQ(filter.GetFilteredValue(), 3);

  // 101 insertions into a window of 100: the first (a huge outlier) no
  // longer counts.
  webrtc::MovingMedianFilter window(100);
  window.Insert(1000000);
  for (int64_t i = 0; i < 100; ++i) window.Insert(i % 2 == 0 ? -1000 : 7);
  EXPECT_EQ(window.GetNumberOfSamplesStored(), 100u);
  EXPECT_EQ(window.GetFilteredValue(), -1000);  // 50 each: the lower median
  window.Insert(7);
  EXPECT_EQ(window.GetFilteredValue(), 7);

  webrtc::PercentileFilter even(0.5f);
  even.Insert(20);
  even.Insert(10);
  EXPECT_EQ(even.GetPercentileValue(), 10);
  EXPECT_FALSE(even.Erase(15));
  EXPECT_TRUE(even.Erase(10));
  EXPECT_EQ(even.GetPercentileValue(), 20);
  EXPECT_TRUE(even.Erase(20));
  EXPECT_EQ(even.GetPercentileValue(), 0);
}

TEST(MovingMedianFilter, PercentileTracksInsertionsAndErasuresOfDuplicates) {
  webrtc::PercentileFilter p90(0.9f);
  for (int64_t v = 1; v <= 11; ++v) p90.Insert(v);  // index 9 of 0..10
  EXPECT_EQ(p90.GetPercentileValue(), 10);
  p90.Insert(10);
  p90.Insert(10);
  EXPECT_TRUE(p90.Erase(10));
  EXPECT_TRUE(p90.Erase(11));
  EXPECT_TRUE(p90.Erase(1));
  // 2..9, 10, 10: index (int)(0.9 * 9) = 8 -> 10.
  EXPECT_EQ(p90.GetPercentileValue(), 10);
  EXPECT_TRUE(p90.Erase(10));
  EXPECT_TRUE(p90.Erase(10));
  // 2..9: index (int)(0.9 * 7) = 6 -> 8.
  EXPECT_EQ(p90.GetPercentileValue(), 8);
}

TEST(RemoteNtpTimeEstimator, MapsCaptureTimesOntoTheLocalNtpClock) {
  webrtc::SimulatedClock clock(1000000000);  // our wall clock: 1000 s after 1970
  webrtc::RemoteNtpTimeEstimator est(&clock);
  EXPECT_EQ(est.Estimate(0), -1);
  // The sender's NTP clock reads 5 s ahead of ours; reports 1 s apart at
  // 48 kHz, each received 30 ms (half the round trip) after it was sent.
  const int64_t ours_ms = clock.CurrentNtpInMilliseconds();
  const uint32_t sender_secs = static_cast<uint32_t>(ours_ms / 1000 + 5);
  clock.AdvanceTimeMilliseconds(30);
  ASSERT_TRUE(est.UpdateRtcpTimestamp(60, sender_secs, 0, 48000));
  EXPECT_EQ(est.Estimate(48000), -1);  // one report is no line
  clock.AdvanceTimeMilliseconds(1000);
  ASSERT_TRUE(est.UpdateRtcpTimestamp(60, sender_secs + 1, 0, 96000));
  EXPECT_TRUE(est.UpdateRtcpTimestamp(60, sender_secs + 1, 0, 96000));  // known
  // RTP 96000 + 4800 was captured 100 ms after the second report was sent.
  EXPECT_EQ(est.Estimate(96000 + 4800), ours_ms + 1000 + 100);
  EXPECT_FALSE(est.UpdateRtcpTimestamp(60, 0, 0, 200000));
}

TEST(RemotePtsTimeEstimator, FitsTheOffsetAtTheStreamsRate) {
  webrtc::SimulatedClock clock(1000000000);
  webrtc::RemotePtsTimeEstimator est(&clock);
  int64_t pts = 0;
  EXPECT_FALSE(est.Estimate(0, &pts));
  EXPECT_EQ(est.EstimatePts(0), 0);
  ASSERT_TRUE(est.UpdateMeasurements(1000, 0, 48000));
  ASSERT_TRUE(est.UpdateMeasurements(1020, 960, 48000));
  ASSERT_TRUE(est.Estimate(1920, &pts));
  EXPECT_EQ(pts, 1040);
  // The same RTP timestamp twice: strictly increasing estimates.
  const int64_t v = est.EstimatePts(2880);
  EXPECT_EQ(v, 1060);
  EXPECT_EQ(est.EstimatePts(2880), v + 1);
  // A pts of 0 is accepted and not stored; a known one is accepted.
  EXPECT_TRUE(est.UpdateMeasurements(0, 5000, 48000));
  EXPECT_TRUE(est.UpdateMeasurements(1020, 99999, 48000));
}

TEST(RemotePtsTimeEstimator, TheFifthInvalidPairClearsTheHistory) {
  webrtc::SimulatedClock clock(1000000000);
  webrtc::RemotePtsTimeEstimator est(&clock);
  ASSERT_TRUE(est.UpdateMeasurements(10000, 0, 16000));
  ASSERT_TRUE(est.UpdateMeasurements(10020, 320, 16000));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(est.UpdateMeasurements(16000 + i, 640 + i, 16000)) << i;
  // Still the old line: rtp 640 at 16 kHz is 10040.
  int64_t pts = 0;
  ASSERT_TRUE(est.Estimate(640, &pts));
  EXPECT_EQ(pts, 10040);
  // The fifth starts a new history with itself; the old fit stays until a
  // second pair arrives.
  EXPECT_TRUE(est.UpdateMeasurements(16000, 700, 16000));
  ASSERT_TRUE(est.UpdateMeasurements(16010, 860, 16000));
  ASSERT_TRUE(est.Estimate(1020, &pts));
  EXPECT_EQ(pts, 16020);
  // A backwards RTP step is accepted; a forward one over 2^25 is not.
  EXPECT_TRUE(est.UpdateMeasurements(16030, 100, 16000));
  EXPECT_FALSE(est.UpdateMeasurements(16040, 860 + (1u << 25) + 1, 16000));
}

TEST(RemotePtsTimeEstimator, EstimatesOutsideTheInt64RangeAreRefused) {
  webrtc::SimulatedClock clock(1000000000);
  webrtc::RemotePtsTimeEstimator est(&clock);
  const int64_t top = std::numeric_limits<int64_t>::max() - 2000;
  ASSERT_TRUE(est.UpdateMeasurements(top - 20, 0, 48000));
  ASSERT_TRUE(est.UpdateMeasurements(top, 960, 48000));
  int64_t pts = 0;
  // A few seconds later lies beyond int64.
  EXPECT_FALSE(est.Estimate(960 + 48 * 3000, &pts));
  EXPECT_EQ(est.EstimatePts(960 + 48 * 10000), 0);
}


TEST(RemotePtsTimeEstimator, AnEstimateRoundingToZeroIsRefused) {
  webrtc::SimulatedClock clock(1000000000);
  webrtc::RemotePtsTimeEstimator est(&clock);
  ASSERT_TRUE(est.UpdateMeasurements(100, 4800, 48000));
  ASSERT_TRUE(est.UpdateMeasurements(120, 5760, 48000));
  int64_t pts = -1;
  // 23 ticks at 48 kHz are 0.48 ms: rounded, 0, which means "no pts".
  EXPECT_FALSE(est.Estimate(0, &pts));
  EXPECT_FALSE(est.Estimate(23, &pts));
  EXPECT_EQ(pts, -1);
  ASSERT_TRUE(est.Estimate(24, &pts));
  EXPECT_EQ(pts, 1);
}

}  // namespace
