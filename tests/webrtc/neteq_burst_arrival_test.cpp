// Generation 0's arrival packet filter and burst jitter filter, on their
// own and inside the delay manager.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq/arrival_packet_filter.h"
#include "webrtc/modules/audio_coding/neteq/burst_jitter_filter.h"
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"

namespace {

using webrtc::neteq0::ArrivalPacketFilter;
using webrtc::neteq0::BurstJitterFilter;

constexpr int kFilterRate = 8000;
constexpr int kFilterPacketMs = 20;
constexpr uint32_t kFilterPacketSamples = 160;

// A delay manager on its own tick timer, fed packets at arrival times in
// ms; the timer ticks in 10 ms steps up to each arrival.
struct DelayRig {
  explicit DelayRig(int max_packets) : dm(max_packets, &detector, &timer) {}

  void arriveAt(int64_t arrival_ms) {
    while (now < arrival_ms) {
      timer.Increment();
      now += 10;
    }
  }
  // Packet i of 20 ms at 16 kHz, arriving at `arrival_ms`.
  void feed(int i, int64_t arrival_ms) {
    arriveAt(arrival_ms);
    dm.Update(static_cast<uint16_t>(i), 320u * i, 16000, false, true);
  }
  // The inter-arrival histogram keeps a fixed mass of 1 << 30.
  int64_t iatMass() const {
    int64_t sum = 0;
    for (int v : dm.iat_vector()) sum += v;
    return sum;
  }

  webrtc::neteq0::TickTimer timer;
  webrtc::neteq0::DelayPeakDetector detector{&timer};
  webrtc::neteq0::DelayManager dm;
  int64_t now = 0;
};

// Packet i sent on schedule (timestamp i x 160) arriving `delay_ms` late.
int filterFeed(ArrivalPacketFilter& filter, int i, int64_t delay_ms) {
  return filter.Update(kFilterPacketMs, kFilterRate, static_cast<uint16_t>(i),
                       int64_t{kFilterPacketMs} * i + delay_ms,
                       0xFFFFFF00u + kFilterPacketSamples * static_cast<uint32_t>(i));
}

TEST(ArrivalPacketFilter, OffWithAWindowOfZero) {
  ArrivalPacketFilter filter;
  EXPECT_FALSE(filter.IsEnabled());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(filterFeed(filter, i, 0), -1);
  EXPECT_EQ(filter.HistorySizeForTest(), 0u);
  // Bad input never divides by zero.
  filter.SetConfig(6, 50, 5000, 1000);
  EXPECT_EQ(filter.Update(0, kFilterRate, 1, 0, 0), -1);
  EXPECT_EQ(filter.Update(20, 0, 1, 0, 0), -1);
}

TEST(ArrivalPacketFilter, TrimsOneEntryAtEachEndOfFifty) {
  ArrivalPacketFilter filter;
  filter.SetConfig(6, 50, 5000, 1000);
  // Relative delays: -40 and -20 at the low end, 60 and 100 at the high
  // end, 0 otherwise. 6 % of 50 is k = 1: -20 against 60.
  int result = -1;
  for (int i = 0; i < 50; ++i) {
    int64_t delay = 0;
    if (i == 1) delay = -40;
    if (i == 2) delay = -20;
    if (i == 10) delay = 60;
    if (i == 11) delay = 100;
    result = filterFeed(filter, i, delay);
  }
  EXPECT_EQ(filter.HistorySizeForTest(), 50u);
  EXPECT_EQ(result, (80 - 10) / 20);  // |10 + (-20 - 60)| / 20
  // Sliding on drops the oldest: the -40 entry leaves at packet 51.
  filterFeed(filter, 50, 0);
  filterFeed(filter, 51, 0);
  EXPECT_EQ(filter.HistorySizeForTest(), 50u);
  EXPECT_EQ(filter.SortedDelaysForTest().front(), -20);
}

TEST(ArrivalPacketFilter, ResetsOnAnOutlierOrAStaleWindow) {
  ArrivalPacketFilter filter;
  filter.SetConfig(6, 50, 5000, 1000);
  for (int i = 0; i < 10; ++i) filterFeed(filter, i, 0);
  EXPECT_EQ(filterFeed(filter, 10, 2000), (2000 - 10) / 20);  // 2000 ms is still within the bound
  EXPECT_EQ(filter.HistorySizeForTest(), 11u);
  EXPECT_EQ(filterFeed(filter, 11, 2001 + 1), -1);  // beyond 2000 from the smallest
  EXPECT_EQ(filter.HistorySizeForTest(), 0u);
  // A new window starts with the next packet; one that is older than
  // max(500, 10 x 20) ms at the next arrival is dropped as well.
  filter.SetConfig(6, 50, 500, 1000);
  filterFeed(filter, 12, 0);
  EXPECT_EQ(filter.HistorySizeForTest(), 1u);
  EXPECT_EQ(filterFeed(filter, 38, 0), -1);  // 520 ms after packet 12
  EXPECT_EQ(filter.HistorySizeForTest(), 0u);
}

TEST(ArrivalPacketFilter, RepeatedExtremesAreDroppedHighThenLow) {
  ArrivalPacketFilter filter;
  filter.SetConfig(6, 30, 5000, 3);  // fewer than 34 entries: k = 0
  filterFeed(filter, 0, 0);
  filterFeed(filter, 1, -50);
  filterFeed(filter, 2, 50);
  // The pair (-50, 50) is chosen at packets 2 to 6; the fifth choice in a
  // row drops the high entry.
  for (int i = 3; i <= 5; ++i) filterFeed(filter, i, 0);
  EXPECT_EQ(filter.SortedDelaysForTest().back(), 50);
  EXPECT_EQ(filterFeed(filter, 6, 0), (100 - 10) / 20);
  EXPECT_EQ(filter.SortedDelaysForTest().back(), 0);
  EXPECT_EQ(filter.SortedDelaysForTest().front(), -50);
  // The next run of five drops the low one.
  for (int i = 7; i <= 10; ++i) filterFeed(filter, i, 0);
  EXPECT_EQ(filter.SortedDelaysForTest().front(), -50);
  filterFeed(filter, 11, 0);
  EXPECT_EQ(filter.SortedDelaysForTest().front(), 0);
  EXPECT_EQ(filter.HistorySizeForTest(), 10u);
}

TEST(ArrivalPacketFilter, FollowsTimestampsAcrossTheWrapAndBack) {
  ArrivalPacketFilter filter;
  filter.SetConfig(6, 50, 5000, 1000);
  // filterFeed starts 256 samples before the wrap: packets 2 and on are
  // past it, and their relative delays stay 0.
  for (int i = 0; i < 8; ++i) filterFeed(filter, i, 0);
  // Packet 1 again, from before the wrap, arriving at 160 ms: 140 ms late.
  EXPECT_EQ(filter.Update(kFilterPacketMs, kFilterRate, 1, 8 * kFilterPacketMs,
                          0xFFFFFF00u + kFilterPacketSamples),
            (140 - 10) / 20);
  const std::vector<int64_t> delays = filter.SortedDelaysForTest();
  EXPECT_EQ(delays.front(), 0);
  EXPECT_EQ(delays.back(), 140);
}

BurstJitterFilter::Config burstConfig(int window_ms, int platform_ms, int peaks) {
  BurstJitterFilter::Config config;
  config.enabled = true;
  config.control_window_ms = window_ms;
  config.control_platform_ms = platform_ms;
  config.peak_num_threshold = peaks;
  return config;
}

TEST(BurstJitterFilter, ControlWindowOfZeroOrOneAndPlatformBeyondIt) {
  for (int window : {0, 1}) {
    BurstJitterFilter filter(burstConfig(window, 60000, 0));
    EXPECT_EQ(filter.config().control_window_ms, 1);
    EXPECT_EQ(filter.config().control_platform_ms, 0);
    filter.SetSampleRate(kFilterRate);
    for (int i = 0; i < 5; ++i) filter.AddOveruseForTest(0, 10 * i);
    // No division by zero, whatever the elapsed time.
    EXPECT_EQ(filter.CalcuateBurstLimitedJitter(0), 40);
    EXPECT_EQ(filter.CalcuateBurstLimitedJitter(1), 0);
    EXPECT_EQ(filter.CalcuateBurstLimitedJitter(100000), 0);
  }
  BurstJitterFilter filter(burstConfig(1000, 1000, 0));
  EXPECT_EQ(filter.config().control_platform_ms, 500);
}

TEST(BurstJitterFilter, TrendNeedsMoreThanElevenSamples) {
  BurstJitterFilter filter(burstConfig(90000, 60000, 2));
  // Every second call adds a sample: the 23rd call adds the twelfth.
  for (int call = 1; call <= 22; ++call) {
    EXPECT_EQ(filter.CaculateTrend(20 * call, 10 * call), 1e-7f) << call;
  }
  EXPECT_EQ(filter.TrendSampleCountForTest(), 11u);
  const float trend = filter.CaculateTrend(20 * 23, 230);
  EXPECT_GT(trend, 0.f);
  EXPECT_EQ(filter.TrendSampleCountForTest(), 12u);
  // The slope of the smoothed jitter: far below the raw 0.5 ms per ms.
  EXPECT_LT(trend, 0.5f);
  // At most 25 samples are kept.
  for (int call = 24; call < 200; ++call) filter.CaculateTrend(20 * call, 10 * call);
  EXPECT_EQ(filter.TrendSampleCountForTest(), 25u);
}

TEST(BurstJitterFilter, LimitedJitterCodesAndDecay) {
  BurstJitterFilter no_rate(burstConfig(1000, 500, 0));
  EXPECT_EQ(no_rate.CalcuateBurstLimitedJitter(0), -1);

  BurstJitterFilter waiting(burstConfig(1000, 500, 2));
  waiting.SetSampleRate(kFilterRate);
  for (int i = 0; i < 6; ++i) waiting.AddOveruseForTest(0, 100 * i);
  EXPECT_EQ(waiting.CalcuateBurstLimitedJitter(0), -1);  // no trend peaks yet

  BurstJitterFilter filter(burstConfig(1000, 500, 0));
  filter.SetSampleRate(kFilterRate);
  for (int i = 0; i < 4; ++i) filter.AddOveruseForTest(0, 250000 * i);
  EXPECT_EQ(filter.CalcuateBurstLimitedJitter(0), -2);
  filter.AddOveruseForTest(0, 1000000);
  // k = max(1, trunc(0.02 x 5)): the largest against the smallest.
  EXPECT_EQ(filter.CalcuateBurstLimitedJitter(0), 1000000);
  EXPECT_EQ(filter.CalcuateBurstLimitedJitter(500), 1000000);  // end of the platform
  EXPECT_EQ(filter.CalcuateBurstLimitedJitter(750), 500000);
  // After the control window: 0.001 % of the spread.
  EXPECT_NEAR(filter.CalcuateBurstLimitedJitter(1000), 10, 1);
  EXPECT_NEAR(filter.CalcuateBurstLimitedJitter(5000), 10, 1);
  // The history forgets records older than the window.
  EXPECT_EQ(filter.OveruseCountForTest(), 5u);
  filter.CheckLimitedOverUseHistory(1001);
  EXPECT_EQ(filter.OveruseCountForTest(), 0u);
}

TEST(BurstJitterFilter, NetworkJitterSumsLateArrivals) {
  BurstJitterFilter filter(burstConfig(90000, 60000, 2));
  filter.UpdateNetworkJitter(0, 0);  // no rate: ignored
  EXPECT_EQ(filter.network_jitter(), 0);
  filter.SetSampleRate(kFilterRate);
  filter.UpdateNetworkJitter(0, 0);
  filter.UpdateNetworkJitter(20, 160);
  filter.UpdateNetworkJitter(70, 320);  // 30 ms late
  EXPECT_EQ(filter.network_jitter(), 30);
  filter.UpdateNetworkJitter(80, 480);  // 10 ms early
  EXPECT_EQ(filter.network_jitter(), 20);
  // A reordered packet counts by its signed step (40 ms older, 10 ms
  // later: 50 ms late), not as 2^32 samples ahead.
  filter.UpdateNetworkJitter(90, 160);
  EXPECT_EQ(filter.network_jitter(), 70);
}

// Jitter that rises for a second and falls again, again and again: the
// burst filter finds trend peaks and floors the delay manager's target.
TEST(BurstJitterFilter, FloorsTheDelayManagerTargetUnderRisingBursts) {
  DelayRig rig(200);
  auto& dm = rig.dm;
  EXPECT_EQ(dm.NewBurstPeaks(), 0);
  EXPECT_EQ(dm.burst_filter(), nullptr);
  webrtc::neteq0::BurstJitterConfig config;
  config.enable_improve_burst = true;
  dm.SetBurstJitterConfig(config);
  ASSERT_NE(dm.burst_filter(), nullptr);
  EXPECT_EQ(dm.burst_filter()->config().control_window_ms, 90000);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  int peaks = 0;
  for (int i = 0; i < 6000; ++i) {
    // A 4 s cycle: 3 s of delay growing by 4 ms a packet, then 1 s of
    // catching up.
    const int phase = i % 200;
    const int64_t extra = phase < 150 ? 4 * phase : 600 - 12 * (phase - 150);
    rig.feed(i, 20 * i + extra);
    peaks += dm.NewBurstPeaks();
  }
  EXPECT_EQ(peaks, dm.BurstPeaks());
  EXPECT_GE(peaks, 2);
  EXPECT_GT(dm.burst_target_ms(), 0);
  EXPECT_GE(dm.TargetLevel(), dm.burst_target_ms() * 256 / 20);
  // The high-latency set replaces the filter once an external minimum
  // delay is set with individuality delay on.
  dm.set_individuality_delay(true);
  ASSERT_TRUE(dm.SetMinimumDelay(100, true));
  EXPECT_EQ(dm.burst_filter()->config().control_window_ms, 180000);
  EXPECT_EQ(dm.BurstPeaks(), 0);
}

TEST(BurstJitterFilter, DisabledConfigurationBuildsNoFilter) {
  DelayRig rig(50);
  auto& dm = rig.dm;
  webrtc::neteq0::BurstJitterConfig config;
  config.low_latency_burst_control_window_ms = 1;
  dm.SetBurstJitterConfig(config);
  EXPECT_EQ(dm.burst_filter(), nullptr);
  EXPECT_EQ(dm.BurstPeaks(), 0);
}

// The arrival filter inside the delay manager: a wider histogram, and
// its spread in place of the measured inter-arrival time.
TEST(ArrivalPacketFilter, ReplacesTheMeasuredInterArrivalTime) {
  DelayRig rig(200);
  auto& dm = rig.dm;
  EXPECT_EQ(dm.MaxIat(), 64);
  dm.SetArrivalFilterConfig(6, 50, 5000, 3);
  EXPECT_TRUE(dm.ArrivalFilterEnabled());
  EXPECT_EQ(dm.MaxIat(), 100);
  EXPECT_EQ(dm.iat_vector().size(), 101u);
  EXPECT_EQ(rig.iatMass(), int64_t{1} << 30);  // not zeros: the quantiles stay meaningful
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  // Every fourth packet arrives 60 ms late: the measured time alternates
  // between 0 and 4 packets, the filter's spread |10 - 60| / 20 stays 2.
  for (int i = 0; i < 400; ++i) rig.feed(i, 20 * i + (i % 4 == 3 ? 60 : 0));
  EXPECT_EQ(rig.iatMass(), int64_t{1} << 30);
  EXPECT_EQ(dm.base_target_level(), 2);
  dm.SetArrivalFilterConfig(6, 0, 5000, 3);
  EXPECT_FALSE(dm.ArrivalFilterEnabled());
  EXPECT_EQ(dm.iat_vector().size(), 65u);
}

}  // namespace

namespace {

// The filter's windows stay bounded over a long call whose timestamps
// restart (a replayed trace): about one second of jitter samples.
TEST(BurstJitterFilter, WindowsStayBoundedOverALongReplayedTrace) {
  fakes::PacketTraceConfig config = fakes::delayStepTraceConfig(88);
  config.packets = 1 << 14;
  config.jitter_step_ms = 0;
  const auto trace = fakes::makePacketTrace(config);
  DelayRig rig(200);
  auto& dm = rig.dm;
  dm.SetArrivalFilterConfig(6, 50, 1000, 3);
  webrtc::neteq0::BurstJitterConfig burst;
  burst.enable_improve_burst = true;
  dm.SetBurstJitterConfig(burst);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  int64_t offset = 0;
  size_t largest = 0;
  for (int lap = 0; lap < 3; ++lap) {
    for (const auto& p : trace) {
      rig.arriveAt(offset + p.arrival_ms);
      dm.Update(p.sequence_number, p.timestamp, 16000, false, true);
      const size_t n = dm.burst_filter()->JitterSampleCountForTest();
      if (n > largest) {
        largest = n;
        ASSERT_LE(n, 200u) << "lap " << lap << " now " << rig.now << " oldest "
                           << dm.burst_filter()->OldestJitterArrivalForTest();
      }
    }
    offset += trace.back().arrival_ms + 20;
  }
}

}  // namespace

namespace {

// Seeded hostile arrivals with both filters on: bad rates and lengths,
// sequence jumps of half the range, timestamps going backwards,
// duplicates, stalls, resets and a burst control window of 0. Nothing
// crashes or divides by zero (the sanitizer build checks), the histogram
// keeps its mass and the target its bounds.
TEST(BurstJitterFilter, SurvivesHostileArrivalsWithBothFiltersOn) {
  DelayRig rig(50);
  auto& dm = rig.dm;
  dm.SetArrivalFilterConfig(6, 50, 500, 3);
  webrtc::neteq0::BurstJitterConfig burst;
  burst.enable_improve_burst = true;
  burst.low_latency_burst_control_window_ms = 0;
  burst.low_latency_burst_peak_num_threshold = 0;
  dm.SetBurstJitterConfig(burst);
  std::mt19937 rng(8809);
  uint16_t seq = 0;
  uint32_t ts = 0;
  const int rates[] = {-8000, 0, 8000, 16000, 48000};
  for (int i = 0; i < 20000; ++i) {
    switch (rng() % 8) {
      case 0: seq = static_cast<uint16_t>(seq + 32768); break;
      case 1: break;  // duplicate
      case 2: seq = static_cast<uint16_t>(seq - 3); break;
      default: seq = static_cast<uint16_t>(seq + 1); break;
    }
    switch (rng() % 6) {
      case 0: ts -= 640; break;
      case 1: ts = static_cast<uint32_t>(rng()); break;
      case 2: break;
      default: ts += 320; break;
    }
    for (uint32_t t = rng() % 4 == 0 ? rng() % 300 : 2; t > 0; --t) rig.timer.Increment();
    if (rng() % 500 == 0) dm.SetPacketAudioLength(static_cast<int>(rng() % 5) * 10 - 10);
    if (rng() % 700 == 0) dm.SetMinimumDelay(static_cast<int>(rng() % 3000) - 100, rng() % 2 == 0);
    if (rng() % 2000 == 0) dm.Reset();
    const int rate = rates[rng() % 5];
    ASSERT_EQ(dm.Update(seq, ts, rate, rng() % 10 == 0, rng() % 3 != 0), rate > 0 ? 0 : -1);
    ASSERT_EQ(rig.iatMass(), int64_t{1} << 30) << i;
    ASSERT_GE(dm.TargetLevel(), 256);
    ASSERT_LE(dm.TargetLevel(), 50 * 768 / 4);
    ASSERT_GE(dm.NewBurstPeaks(), 0);
  }
}

}  // namespace
