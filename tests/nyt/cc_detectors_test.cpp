// The traffic-shaping detector and the BBR congestion and delay detectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nyt/congestion/bbr_detectors.h"
#include "nyt/network/path_stats.h"
#include "nyt/congestion/traffic_shaping_detector.h"

namespace zorva::nyt {
namespace {

// Feeds hand-made samples to three detectors: traffic shaping, early congestion and delay change.
// Time passes only through the microsecond value given to each call, so a limit can be hit exactly
// and then passed by one microsecond. The detectors keep state between calls, which makes the
// order and spacing of samples part of each case.
Bandwidth DetKbps(int64_t kbps) { return Bandwidth::FromKBitsPerSecond(kbps); }

class CcShaping : public ::testing::Test {
 protected:
  CcShaping() { d_.set_enabled(true); }
  // `count` delayed-rate samples 10 ms apart; the last answer.
  Bandwidth Feed(int64_t kbps, int count, Bandwidth window_rate) {
    Bandwidth last;
    for (int i = 0; i < count; ++i) {
      now_ += 10000;
      last = d_.OnSample(DetKbps(kbps), window_rate, false, now_);
    }
    return last;
  }
  TrafficShapingDetector d_;
  // Only Feed moves this on; direct OnSample calls pass offsets from it.
  int64_t now_ = 1000000;
};

TEST_F(CcShaping, ConcentratedRatesGiveTheShapingRateOnceWarmedUp) {
  struct Case {
    int64_t kbps;
    int64_t expected_bps;
  } cases[] = {{300, 325000}, {150, 160000}, {95, 100000}};
  for (const Case& c : cases) {
    TrafficShapingDetector d;
    d.set_enabled(true);
    d_ = d;
    // 300 kbit/s of receive rate: 300000 / 2240 + 30 = 163 samples needed,
    // counted 30 per flush of 31.
    EXPECT_TRUE(Feed(c.kbps, 31 * 5, DetKbps(300)).IsInfinite()) << c.kbps;
    EXPECT_EQ(d_.required_count(), 163);
    EXPECT_FALSE(d_.warmed_up());
    // The sixth flush takes the count from 150 to 180, past 163. A rate of 300 kbit/s comes back
    // as 325, halfway from 300 to 350, while 150 and 95 come back as 160 and 100.
    EXPECT_EQ(Feed(c.kbps, 31, DetKbps(300)).ToBitsPerSecond(), c.expected_bps) << c.kbps;
    EXPECT_TRUE(d_.warmed_up());
  }
}

TEST_F(CcShaping, SpreadRatesGiveNoEstimate) {
  // One round is exactly one flush of 31, so both rates are in each flush. Ten rounds count 300
  // samples, well over 163, so the spread and not a lack of samples keeps the estimate infinite.
  for (int i = 0; i < 10; ++i) {
    Feed(300, 16, DetKbps(300));
    Feed(2000, 15, DetKbps(300));
  }
  EXPECT_TRUE(d_.estimate().IsInfinite());
}

TEST_F(CcShaping, EstimateAndHistogramExpire) {
  Feed(300, 31 * 6, DetKbps(300));
  ASSERT_EQ(d_.estimate().ToBitsPerSecond(), 325000);
  const int64_t last = now_;
  // An infinite rate without the app-limited flag does not refresh the sample time, so these calls
  // only let time pass. The estimate holds at exactly 8 s and is gone 1 us later.
  EXPECT_EQ(d_.OnSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, last + 8000000).ToBitsPerSecond(), 325000);
  EXPECT_TRUE(d_.OnSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, last + 8000001).IsInfinite());
  EXPECT_GT(d_.histogram()[22], 0);
  d_.OnSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, last + 60000000);
  EXPECT_GT(d_.histogram()[22], 0);
  d_.OnSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, last + 60000001);
  // The histogram had grown to reach bucket 22; expiry cuts it back to 16 zeros.
  EXPECT_EQ(d_.histogram(), std::vector<int32_t>(16, 0));
  EXPECT_FALSE(d_.warmed_up());
  // While app-limited every call refreshes the sample time.
  Feed(300, 31 * 6, DetKbps(300));
  // Twenty steps of 5 s reach 100 s, beyond both the 8 s and the 60 s limit, yet no single gap
  // exceeds 8 s.
  for (int s = 1; s <= 20; ++s) {
    EXPECT_EQ(d_.OnSample(Bandwidth::Infinite(), Bandwidth::Zero(), true, now_ + s * 5000000).ToBitsPerSecond(),
              325000);
  }
  TrafficShapingDetector off;
  EXPECT_TRUE(off.OnSample(DetKbps(300), DetKbps(300), false, 1).IsInfinite());
}

TEST(CcShapingBuckets, RateBuckets) {
  EXPECT_EQ(TrafficShapingDetector::Bucket(0), 0);
  EXPECT_EQ(TrafficShapingDetector::Bucket(199), 19);
  EXPECT_EQ(TrafficShapingDetector::Bucket(200), 20);
  EXPECT_EQ(TrafficShapingDetector::Bucket(300), 22);
  EXPECT_EQ(TrafficShapingDetector::Bucket(1000000), 500);
  EXPECT_EQ(TrafficShapingDetector::Bucket(-5), 0);
}

// ---- Early congestion --------------------------------------------------------

class CcEarly : public ::testing::Test {
 protected:
  // A suspicious sample: 1000 bytes of room in a 100000-byte window,
  // delivery at a tenth of the estimate, RTT 160 ms above its minimum.
  Bandwidth Suspicious(EarlyCongestionDetector& d, int64_t now, int64_t sample_kbps = 1000) {
    return d.Check(now, DetKbps(10000), DetKbps(sample_kbps), 1460, 100000, 99000, 200000, 40000);
  }
  Bandwidth Ordinary(EarlyCongestionDetector& d, int64_t now) {
    return d.Check(now, DetKbps(10000), DetKbps(9000), 1460, 100000, 99000, 200000, 40000);
  }
};

TEST_F(CcEarly, FiresAfter800MsWithMoreThanTenSamples) {
  EarlyCongestionDetector d(nullptr);
  const int64_t t0 = 1000000;
  // The last of these 17 samples comes exactly 800 ms after the first and still gives 0: the run
  // has to last longer than that.
  for (int k = 0; k <= 16; ++k) EXPECT_EQ(Suspicious(d, t0 + 50000 * k, 1000 + k).ToBitsPerSecond(), 0) << k;
  // 850 ms after the first suspicious sample, 18 samples: the largest one.
  EXPECT_EQ(Suspicious(d, t0 + 850000).ToBitsPerSecond(), 1016000);
  EXPECT_EQ(d.sample_count(), 0u);
  // Ten samples spread over more than 800 ms do not fire; the eleventh does.
  EarlyCongestionDetector sparse(nullptr);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(Suspicious(sparse, t0 + 100000 * k).ToBitsPerSecond(), 0);
  EXPECT_EQ(Suspicious(sparse, t0 + 1000000).ToBitsPerSecond(), 1000000);
  // One ordinary sample starts it over.
  EarlyCongestionDetector broken(nullptr);
  for (int k = 0; k < 15; ++k) Suspicious(broken, t0 + 50000 * k);
  Ordinary(broken, t0 + 760000);
  EXPECT_EQ(Suspicious(broken, t0 + 900000).ToBitsPerSecond(), 0);
  EXPECT_EQ(broken.sample_count(), 1u);
}

TEST_F(CcEarly, PathStatisticsGateTheRuns) {
  struct Case {
    uint32_t congestion_counter;
    int32_t network_state;
    bool suppression;
    int samples;
    bool fires;
  } cases[] = {
      {0, 0, false, 25, false},  {101, 0, false, 25, true}, {0, 3, false, 15, true},
      {101, 0, false, 15, false}, {101, 3, true, 25, false},
  };
  for (const Case& c : cases) {
    PathStats stats;
    stats.congestion_counter = c.congestion_counter;
    stats.network_state = c.network_state;
    stats.early_congestion_suppression = c.suppression;
    EarlyCongestionDetector d(&stats);
    bool fired = false;
    // Each run covers just under 1 s, over the 800 ms limit, so the sample count and the path
    // statistics decide the outcome.
    const int64_t step = 1000000 / (c.samples - 1);
    // Firing empties the detector and later samples can give 0 again, so the answers are OR-ed
    // together.
    for (int k = 0; k < c.samples; ++k) fired |= Suspicious(d, 1000000 + step * k).ToBitsPerSecond() != 0;
    EXPECT_EQ(fired, c.fires) << c.congestion_counter << " " << c.network_state << " " << c.samples;
  }
  // Room above 2920 bytes but below the bytes acked counts only under a
  // quarter of the window.
  EarlyCongestionDetector d(nullptr);
  // Room is 5000 bytes, under 25000, a quarter of the window. In the second call 5000 is exactly a
  // quarter of 20000, which does not count and clears the run.
  d.Check(1000000, DetKbps(10000), DetKbps(1000), 8000, 100000, 95000, 200000, 40000);
  EXPECT_EQ(d.sample_count(), 1u);
  d.Check(1000000, DetKbps(10000), DetKbps(1000), 8000, 20000, 15000, 200000, 40000);
  EXPECT_EQ(d.sample_count(), 0u);
}

// ---- Delay change --------------------------------------------------------------

class CcDelayChange : public ::testing::Test {
 protected:
  CcDelayChange() {
    d_.set_enabled(true);
    for (int i = 0; i < 20; ++i) d_.Check(now_ += 10000, 40);
  }
  DelayChangeDetector d_;
  int64_t now_ = 1000000;
};

TEST_F(CcDelayChange, ReportsAShiftBetween200MsAnd1200Ms) {
  const int64_t start = now_ += 10000;
  EXPECT_FALSE(d_.Check(start, 100));
  EXPECT_TRUE(d_.deviation_open());
  for (int64_t t = start + 10000; t < start + 200000; t += 10000) EXPECT_FALSE(d_.Check(t, 100)) << t - start;
  // The report comes at exactly 200 ms and moves the baseline to 100, which is why a return to 40
  // later counts as a decrease.
  EXPECT_TRUE(d_.Check(start + 200000, 100));
  EXPECT_EQ(d_.direction(), DelayChangeDetector::kIncrease);
  EXPECT_EQ(d_.baseline_mean(), 100);
  // And back down.
  const int64_t down = start + 300000;
  for (int64_t t = down; t < down + 200000; t += 10000) EXPECT_FALSE(d_.Check(t, 40));
  EXPECT_TRUE(d_.Check(down + 200000, 40));
  EXPECT_EQ(d_.direction(), DelayChangeDetector::kDecrease);
}

TEST_F(CcDelayChange, InBandSamplesCancelAndHugeShiftsAreIgnored) {
  const int64_t start = now_ += 10000;
  d_.Check(start, 100);
  EXPECT_TRUE(d_.deviation_open());
  d_.Check(start + 10000, 40);
  d_.Check(start + 20000, 40);
  EXPECT_TRUE(d_.deviation_open());
  // Two in-band samples leave the deviation open; the third in a row closes it.
  d_.Check(start + 30000, 40);
  EXPECT_FALSE(d_.deviation_open());
  // 1260 ms above the baseline: never reported.
  for (int64_t t = start + 100000; t < start + 1500000; t += 10000) EXPECT_FALSE(d_.Check(t, 1300));
  DelayChangeDetector off;
  EXPECT_FALSE(off.Check(1, 40));
}

}  // namespace
}  // namespace zorva::nyt
