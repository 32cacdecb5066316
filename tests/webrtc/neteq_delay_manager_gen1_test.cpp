// Generation 1's histogram, delay optimizers and delay manager, and the
// buffer level filters of both generations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq-new/buffer_level_filter.h"
#include "webrtc/modules/audio_coding/neteq-new/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq-new/histogram.h"
#include "webrtc/modules/audio_coding/neteq/buffer_level_filter.h"

namespace {

using Gen1DelayManager = webrtc::neteq1::DelayManager;
using Gen1Histogram = webrtc::neteq1::Histogram;
using Gen1TickTimer = webrtc::neteq1::TickTimer;

int64_t gen1Sum(const std::vector<int>& buckets) {
  return std::accumulate(buckets.begin(), buckets.end(), int64_t{0});
}

void gen1AdvanceMs(Gen1TickTimer& timer, int ms) {
  for (int i = 0; i < ms / 10; ++i) timer.Increment();
}

// 10^5 additions at random indices, in histograms of random forgetting
// factors with and without a start weight: the sum stays exactly 2^30.
TEST(DelayManagerGen1, HistogramKeepsItsMassOverSeededAdditions) {
  std::mt19937 rng(30);
  for (int round = 0; round < 10; ++round) {
    const int factor = 30000 + static_cast<int>(rng() % 2768);
    Gen1Histogram h(100, factor, round % 2 ? std::optional<double>(2) : std::nullopt);
    EXPECT_EQ(gen1Sum(h.buckets()), int64_t{1} << 30);
    for (int i = 0; i < 10000; ++i) {
      h.Add(static_cast<int>(rng() % (i % 7 == 0 ? 100 : 8)));
      ASSERT_EQ(gen1Sum(h.buckets()), int64_t{1} << 30) << round << " " << i;
      ASSERT_LE(h.forget_factor(), factor);
    }
    EXPECT_EQ(h.forget_factor(), factor) << round;
    h.Add(-1);
    h.Add(100);  // outside: ignored
    EXPECT_EQ(gen1Sum(h.buckets()), int64_t{1} << 30);
  }
  // A start weight of 2 averages the first additions: factor (1 - 2/3) after one.
  Gen1Histogram weighted(10, 32745, 2.0);
  weighted.Add(3);
  EXPECT_EQ(weighted.forget_factor(), static_cast<int>((1 - 2.0 / 2) * 32768));
  weighted.Add(3);
  EXPECT_EQ(weighted.forget_factor(), static_cast<int>((1 - 2.0 / 3) * 32768));
  // Quantile: all mass at 3 after many additions.
  for (int i = 0; i < 2000; ++i) weighted.Add(3);
  EXPECT_EQ(weighted.Quantile(static_cast<int>(0.97 * (1 << 30))), 3);
}

TEST(DelayManagerGen1, TargetWithoutPacketsAndReorderedPackets) {
  Gen1TickTimer timer;
  Gen1DelayManager dm(Gen1DelayManager::Config(), &timer);
  EXPECT_EQ(dm.TargetDelayMs(), 80);
  EXPECT_FALSE(dm.Update(0, 16000, false).has_value());  // the first packet
  EXPECT_FALSE(dm.Update(320, 0, false).has_value());    // rate 0
  EXPECT_EQ(dm.TargetDelayMs(), 80);
  gen1AdvanceMs(timer, 60);
  auto d = dm.Update(320, 16000, false);  // 60 ms for 20 ms of audio
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, 40);
  const std::vector<int> underrun_before = dm.underrun_optimizer().histogram().buckets();
  gen1AdvanceMs(timer, 20);
  ASSERT_TRUE(dm.Update(160, 16000, false).has_value());  // older than the newest: reordered
  EXPECT_EQ(dm.underrun_optimizer().histogram().buckets(), underrun_before);
  gen1AdvanceMs(timer, 20);
  ASSERT_TRUE(dm.Update(640, 16000, false).has_value());
  EXPECT_NE(dm.underrun_optimizer().histogram().buckets(), underrun_before);
  dm.Reset();
  EXPECT_EQ(dm.TargetDelayMs(), 80);
  EXPECT_FALSE(dm.Update(960, 16000, false).has_value());
}

// The underrun optimizer is the voice engine's quantile delay estimator too:
// its 20 ms buckets, start distribution, bounds and resampling interval.
TEST(DelayManagerGen1, UnderrunOptimizerBucketsStartAndInterval) {
  Gen1TickTimer timer;
  const int q97 = static_cast<int>(0.97 * (1 << 30));
  const int f = static_cast<int>(0.9993 * 32768);
  struct Case {
    int delay_ms;
    int estimate_ms;
  };
  // The first delay after a reset takes all the mass (forget factor 0).
  for (const Case& c : {Case{0, 20}, Case{19, 20}, Case{20, 40}, Case{45, 60}, Case{1999, 2000},
                        Case{2000, 120}, Case{5000, 120}}) {
    webrtc::neteq1::UnderrunOptimizer opt(&timer, q97, f, std::nullopt, std::nullopt);
    opt.Update(c.delay_ms);
    ASSERT_TRUE(opt.GetOptimalDelayMs().has_value()) << c.delay_ms;
    EXPECT_EQ(*opt.GetOptimalDelayMs(), c.estimate_ms) << c.delay_ms;
  }
  webrtc::neteq1::UnderrunOptimizer bounded(&timer, q97, f, 2, std::nullopt);
  std::mt19937 rng(2216);
  for (int i = 0; i < 5000; ++i) {
    bounded.Update(static_cast<int>(rng() % 3000));
    ASSERT_GE(*bounded.GetOptimalDelayMs(), 20);
    ASSERT_LE(*bounded.GetOptimalDelayMs(), 2000);
  }

  webrtc::neteq1::UnderrunOptimizer interval(&timer, q97, f, std::nullopt, 500);
  interval.Update(100);  // starts the interval
  gen1AdvanceMs(timer, 200);
  interval.Update(300);
  gen1AdvanceMs(timer, 300);  // exactly 500 ms: still within
  interval.Update(50);
  EXPECT_FALSE(interval.GetOptimalDelayMs().has_value());
  gen1AdvanceMs(timer, 10);
  interval.Update(40);  // ends it: the peak 300 goes in, 40 is the new peak
  ASSERT_TRUE(interval.GetOptimalDelayMs().has_value());
  EXPECT_EQ(*interval.GetOptimalDelayMs(), 320);
  interval.Reset();
  EXPECT_FALSE(interval.GetOptimalDelayMs().has_value());

  webrtc::neteq1::UnderrunOptimizer zero(&timer, q97, f, std::nullopt, 0);
  zero.Update(500);
  zero.Update(600);  // same tick: nothing registered
  EXPECT_FALSE(zero.GetOptimalDelayMs().has_value());
  timer.Increment();
  zero.Update(0);
  ASSERT_TRUE(zero.GetOptimalDelayMs().has_value());
  EXPECT_EQ(*zero.GetOptimalDelayMs(), 620);
}

// Timestamps jumping far back must not leave the old timeline's entries in
// the history: the relative delay starts over instead of summing them.
TEST(DelayManagerGen1, HistoryForgetsATimelineThatJumpedBack) {
  Gen1TickTimer timer;
  webrtc::neteq1::RelativeArrivalDelayTracker tracker(&timer, 2000);
  uint32_t ts = 0x40000000u;
  tracker.Update(ts, 16000);
  for (int i = 0; i < 50; ++i) {
    gen1AdvanceMs(timer, 30);  // 10 ms late each
    ts += 320;
    tracker.Update(ts, 16000);
  }
  gen1AdvanceMs(timer, 20);
  auto d = tracker.Update(1000, 16000);  // far back
  ASSERT_TRUE(d.has_value());
  // The jump itself looks hugely late; the 50 late packets before it are
  // no longer summed in.
  EXPECT_GT(*d, 1000000);
  EXPECT_EQ(*d, tracker.last_iat_delay_ms());
  const int after_jump = *d;
  gen1AdvanceMs(timer, 30);
  d = tracker.Update(1320, 16000);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, after_jump + 10);
  EXPECT_FALSE(tracker.Update(1640, 0).has_value());
}

TEST(DelayManagerGen1, DelayBoundsAreRefusedOutsideTheirRange) {
  Gen1TickTimer timer;
  Gen1DelayManager::Config config;
  config.max_packets_in_buffer = 50;
  Gen1DelayManager dm(config, &timer);
  EXPECT_FALSE(dm.SetBaseMinimumDelay(10001));
  EXPECT_FALSE(dm.SetBaseMinimumDelay(-1));
  EXPECT_EQ(dm.GetBaseMinimumDelay(), 0);
  EXPECT_TRUE(dm.SetBaseMinimumDelay(10000));
  EXPECT_EQ(dm.effective_minimum_delay_ms(), 10000);  // length unknown: bound 10000
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  EXPECT_EQ(dm.SetPacketAudioLength(0), -1);
  dm.UpdateEffectiveMinimumDelay();
  EXPECT_EQ(dm.MinimumDelayUpperBound(), 750);  // 50 x 20 x 3 / 4
  EXPECT_EQ(dm.effective_minimum_delay_ms(), 750);
  EXPECT_FALSE(dm.SetMinimumDelay(751));
  EXPECT_FALSE(dm.SetMinimumDelay(-1));
  EXPECT_TRUE(dm.SetMinimumDelay(100));
  EXPECT_FALSE(dm.SetMaximumDelay(50));  // below the minimum
  EXPECT_FALSE(dm.SetMaximumDelay(10));
  EXPECT_TRUE(dm.SetMaximumDelay(400));
  EXPECT_EQ(dm.MinimumDelayUpperBound(), 400);
  EXPECT_EQ(dm.effective_minimum_delay_ms(), 400);
  EXPECT_TRUE(dm.SetBaseMinimumDelay(0));
  EXPECT_EQ(dm.effective_minimum_delay_ms(), 100);
  // The target respects the minimum, the maximum and the packet length.
  dm.Update(0, 16000, false);
  gen1AdvanceMs(timer, 20);
  dm.Update(320, 16000, false);
  EXPECT_EQ(dm.TargetDelayMs(), 100);
  EXPECT_TRUE(dm.SetMinimumDelay(0));
  gen1AdvanceMs(timer, 20);
  dm.Update(640, 16000, false);
  EXPECT_EQ(dm.TargetDelayMs(), 20);  // all mass on the first delay's bucket: (0 + 1) x 20
}

// The trace's relative delays: each in-order packet's transit time less the
// smallest transit time within the 2 s of RTP time before it. (Packets
// overtaken by a newer one go to the reorder optimizer instead.)
std::vector<int> relativeDelays(const std::vector<fakes::TracePacket>& trace, size_t from, size_t to) {
  std::vector<int> out;
  uint32_t newest = 0;
  for (size_t i = 0; i < to; ++i) {
    const bool in_order = i == 0 || trace[i].send_index > newest;
    newest = std::max(newest, trace[i].send_index);
    if (i < std::max<size_t>(from, 1) || !in_order) continue;
    const auto transit = [&](size_t k) {
      return (trace[k].arrival_ms / 10) * 10 - static_cast<int64_t>(trace[k].send_index) * 20;
    };
    int64_t lowest = transit(i);
    for (size_t k = i; k-- > 0;) {
      if (static_cast<int64_t>(trace[i].send_index) - trace[k].send_index > 100) break;
      lowest = std::min(lowest, transit(k));
    }
    out.push_back(static_cast<int>(transit(i) - lowest));
  }
  return out;
}

int gen1Percentile97(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 97 / 100];
}

TEST(DelayTargetTrace, GenerationOneFollowsTheRelativeDelayQuantile) {
  const fakes::PacketTraceConfig config = fakes::delayStepTraceConfig(61);
  const auto trace = fakes::makePacketTrace(config);
  size_t step_index = trace.size();
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].send_index >= 3000) {
      step_index = i;
      break;
    }
  }
  const int before = gen1Percentile97(relativeDelays(trace, 0, step_index));
  const int after = gen1Percentile97(relativeDelays(trace, step_index + 100, trace.size()));
  ASSERT_GT(after, before + 60);
  Gen1TickTimer timer;
  Gen1DelayManager dm(Gen1DelayManager::Config(), &timer);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  int64_t now = 0;
  int64_t reached_ms = -1;
  std::vector<int> tracked_after;  // the tracker's own in-order relative delays after the step
  uint32_t newest_sent = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    while (now < trace[i].arrival_ms) {
      timer.Increment();
      now += 10;
    }
    const std::optional<int> relative = dm.Update(trace[i].timestamp, 16000, false);
    const bool in_order = trace[i].send_index >= newest_sent;
    newest_sent = std::max(newest_sent, trace[i].send_index);
    if (relative && in_order && i >= step_index) tracked_after.push_back(*relative);
    const int64_t t = trace[i].arrival_ms;
    const int bucket = dm.underrun_target_ms() / 20 - 1;
    if (i < step_index && t >= 20000 && dm.underrun_target_ms() > 0) {
      EXPECT_LE(std::abs(bucket - before / 20), 1) << "at " << t << " ms";
    }
    if (i >= step_index && reached_ms < 0 && std::abs(bucket - after / 20) <= 1) {
      reached_ms = t - trace[step_index].arrival_ms;
    }
  }
  // The earliest any histogram forgetting by 0.9993 a packet can get there:
  // the tail at and above the bucket below the new quantile must pass 3 %
  // while the old traffic's share decays as 0.9993^n.
  const int threshold = (after / 20 - 1) * 20;
  const auto tail = [threshold](const std::vector<int>& v) {
    return static_cast<double>(std::count_if(v.begin(), v.end(), [&](int d) { return d >= threshold; })) /
           static_cast<double>(v.size());
  };
  const double p_old = tail(relativeDelays(trace, 0, step_index));
  const double p_new = tail(relativeDelays(trace, step_index + 100, trace.size()));
  // Only in-order packets update the underrun histogram: after the step
  // fewer than one packet in 20 ms does.
  const double ms_per_update =
      static_cast<double>(trace.back().arrival_ms - trace[step_index].arrival_ms) /
      static_cast<double>(std::max<size_t>(tracked_after.size(), 1));
  const double bound_ms =
      ms_per_update * std::log((p_new - 0.03) / (p_new - p_old)) / std::log(0.9993);
  const std::vector<int> first_10s(tracked_after.begin(),
                                   tracked_after.begin() + std::min<size_t>(tracked_after.size(), 500));
  std::printf("relative delay quantile before %d after %d ms, reached after %lld ms; tail >= %d ms "
              "%.4f before, %.4f after (tracker: %.4f, first 10 s %.4f), one update per %.1f ms: "
              "forgetting bound %.0f ms\n",
              before, after, static_cast<long long>(reached_ms), threshold, p_old, p_new,
              tail(tracked_after), tail(first_10s), ms_per_update, bound_ms);
  // The histogram forgets with 0.9993 an in-order packet (a memory of
  // about 1400 updates); the new quantile is reached close to the bound
  // that forgetting sets, which lies beyond 10 s on this trace.
  ASSERT_GE(reached_ms, 0);
  EXPECT_LE(reached_ms, 12000);
  EXPECT_LE(reached_ms, bound_ms + 2000);
}

TEST(BufferLevelFilter, FactorsFlushAndNeverNegative) {
  webrtc::neteq0::BufferLevelFilter gen0;
  struct Case {
    int target;
    int factor;
  };
  for (const Case& c : {Case{1, 251}, Case{3, 252}, Case{7, 253}, Case{8, 254}}) {
    gen0.SetTargetBufferLevel(c.target);
    EXPECT_EQ(gen0.level_factor(), c.factor) << c.target;
  }
  webrtc::neteq1::BufferLevelFilter gen1;
  for (const Case& c : {Case{20, 251}, Case{60, 252}, Case{100, 253}, Case{141, 254}}) {
    gen1.SetTargetBufferLevel(c.target);
    EXPECT_EQ(gen1.level_factor(), c.factor) << c.target;
  }
  gen0.Reset();
  EXPECT_EQ(gen0.level_factor(), 253);
  gen0.Update(4, 0, 160);  // (256 - 253) x 4 packets
  EXPECT_EQ(gen0.filtered_current_level(), 12);
  gen0.SetFilteredBufferLevel(5);
  EXPECT_EQ(gen0.filtered_current_level(), 5 * 256);
  gen0.Update(5, 160 * 100, 160);  // a large time-stretch correction
  EXPECT_EQ(gen0.filtered_current_level(), 0);
  gen0.Update(5, 160, 0);  // unknown packet length: no correction
  EXPECT_EQ(gen0.filtered_current_level(), 15);

  gen1.Reset();
  gen1.SetFilteredBufferLevel(1920);
  EXPECT_EQ(gen1.filtered_current_level(), 1920);
  gen1.Update(1920, 100000);
  EXPECT_EQ(gen1.filtered_current_level(), 0);
  gen1.Update(static_cast<size_t>(-1), 0);  // a huge size saturates
  EXPECT_GT(gen1.filtered_current_level(), 0);
}

}  // namespace
