// Generation 0's delay peak detector and delay manager, on hand-made
// arrivals and on generated packet traces, and the statistics' delay part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"
#include "webrtc/modules/audio_coding/neteq/neteq_statistics.h"
#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"

namespace {

using webrtc::neteq0::DelayManager;
using webrtc::neteq0::DelayPeakDetector;
using webrtc::neteq0::TickTimer;

void advanceMs(TickTimer& timer, int ms) {
  for (int i = 0; i < ms / 10; ++i) timer.Increment();
}

int64_t histogramSum(const DelayManager& dm) {
  return std::accumulate(dm.iat_vector().begin(), dm.iat_vector().end(), int64_t{0});
}

TEST(DelayPeakDetector, HeightsPeriodsAndThresholds) {
  TickTimer timer;
  DelayPeakDetector detector(&timer);
  EXPECT_EQ(detector.MaxPeakHeight(), -1);
  EXPECT_EQ(detector.SecondMaxPeakHeight(), -1);
  EXPECT_EQ(detector.MaxPeakPeriod(), 0u);
  detector.SetPacketAudioLength(20);
  EXPECT_EQ(detector.peak_detection_threshold(), 3);
  detector.SetPacketAudioLength(40);  // the frame-length experiment is off: no minimum of 2
  EXPECT_EQ(detector.peak_detection_threshold(), 1);
  detector.SetPacketAudioLength(20);

  EXPECT_FALSE(detector.Update(4, 1));  // not above 1 + 3 nor 2 x 1
  EXPECT_FALSE(detector.Update(5, 1));  // the first peak only starts the period
  EXPECT_FALSE(detector.Update(5, 1));  // no time has passed: nothing
  advanceMs(timer, 100);
  EXPECT_FALSE(detector.Update(5, 1));  // one peak in the history
  advanceMs(timer, 150);
  EXPECT_TRUE(detector.Update(5, 1));
  EXPECT_EQ(detector.MaxPeakHeight(), 5);
  EXPECT_EQ(detector.SecondMaxPeakHeight(), 5);  // (5, 5)
  EXPECT_EQ(detector.MaxPeakPeriod(), 150u);
  advanceMs(timer, 100);
  EXPECT_TRUE(detector.Update(3, 1));  // 3 > 2 x 1
  EXPECT_EQ(detector.SecondMaxPeakHeight(), 3);  // (5, 5, 3)
  advanceMs(timer, 300);
  EXPECT_TRUE(detector.Update(0, 1));  // 300 <= 2 x 150
  advanceMs(timer, 10);
  EXPECT_FALSE(detector.Update(0, 1));  // 310 > 300
  // More than 20 s since the last peak: the history goes.
  advanceMs(timer, 20000);
  EXPECT_FALSE(detector.Update(9, 1));
  EXPECT_EQ(detector.MaxPeakHeight(), -1);
}

class DelayManagerTest : public ::testing::Test {
 protected:
  DelayManagerTest() : detector_(&timer_), dm_(50, &detector_, &timer_) {}
  TickTimer timer_;
  DelayPeakDetector detector_;
  DelayManager dm_;
};

TEST_F(DelayManagerTest, FirstUpdateRatesAndInterArrivalTimes) {
  EXPECT_EQ(histogramSum(dm_), int64_t{1} << 30);
  ASSERT_EQ(dm_.SetPacketAudioLength(20), 0);
  EXPECT_EQ(dm_.base_target_level(), 4);
  EXPECT_EQ(dm_.TargetLevel(), 1024);
  EXPECT_EQ(dm_.Update(98, 1000, 0, false, true), -1);  // rate 0: nothing
  EXPECT_EQ(dm_.Update(98, 1000, 8000, false, true), 0);  // first: only recorded
  EXPECT_EQ(dm_.TargetLevel(), 1024);
  EXPECT_EQ(dm_.iat_factor(), 0);
  advanceMs(timer_, 40);
  EXPECT_EQ(dm_.Update(100, 1000 + 2 * 160, 8000, false, true), 0);  // one lost
  EXPECT_EQ(dm_.last_iat_packets(), 1);
  EXPECT_GT(dm_.iat_factor(), 0);
  advanceMs(timer_, 20);
  EXPECT_EQ(dm_.Update(99, 1000 + 160, 8000, false, true), 0);  // reordered: 1 + 2
  EXPECT_EQ(dm_.last_iat_packets(), 3);
  EXPECT_EQ(dm_.SetPacketAudioLength(0), -1);
  EXPECT_EQ(dm_.packet_len_ms(), 20);
  EXPECT_EQ(dm_.Update(99, 1000 + 160, -8000, false, true), -1);
  // A step of exactly half the sequence range and a timestamp going back.
  EXPECT_EQ(dm_.Update(static_cast<uint16_t>(99 + 32768), 5, 8000, false, true), 0);
  EXPECT_EQ(histogramSum(dm_), int64_t{1} << 30);
  dm_.Reset();
  EXPECT_EQ(dm_.base_target_level(), 4);
  EXPECT_EQ(histogramSum(dm_), int64_t{1} << 30);
}

TEST_F(DelayManagerTest, SettersRefuseOutOfBoundValues) {
  EXPECT_TRUE(dm_.SetLimitProbability(95));
  EXPECT_EQ(dm_.limit_probability(), 53687090);
  EXPECT_TRUE(dm_.SetLowerLimitProbability(95));
  EXPECT_EQ(dm_.lower_limit_probability(), 53687090);
  for (int bad : {0, 101, -5}) {
    EXPECT_FALSE(dm_.SetLimitProbability(bad));
    EXPECT_FALSE(dm_.SetLowerLimitProbability(bad));
  }
  EXPECT_EQ(dm_.limit_probability(), 53687090);
  ASSERT_EQ(dm_.SetPacketAudioLength(20), 0);
  EXPECT_FALSE(dm_.SetMinimumDelay(2000, false));  // above the 1024 ms maximum
  EXPECT_TRUE(dm_.SetMaximumDelay(0));
  EXPECT_FALSE(dm_.SetMinimumDelay(751, false));  // 20 x 50 x 3 / 4 = 750
  EXPECT_TRUE(dm_.SetMinimumDelay(200, true));
  EXPECT_FALSE(dm_.SetMaximumDelay(100));  // below the minimum
  EXPECT_FALSE(dm_.SetMaximumDelay(10));
  EXPECT_TRUE(dm_.SetMaximumDelay(300));
  EXPECT_FALSE(dm_.SetMaximumTargetDelay(-1));
  EXPECT_EQ(dm_.max_target_delay_ms(), 0);
  // The minimum raises the target to 200 ms (10 packets in Q8).
  dm_.Update(1, 0, 16000, false, true);
  advanceMs(timer_, 20);
  dm_.Update(2, 320, 16000, false, true);
  EXPECT_EQ(dm_.TargetLevel(), 10 * 256);
}

TEST_F(DelayManagerTest, BufferLimitsNarrowForTenMsPackets) {
  int lower = -7;
  int higher = -7;
  dm_.BufferLimits(nullptr, &higher);
  EXPECT_EQ(higher, -7);
  dm_.BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 768);
  EXPECT_EQ(higher, 768 + 32767);  // length unknown
  ASSERT_EQ(dm_.SetPacketAudioLength(10), 0);
  dm_.BufferLimits(&lower, &higher);
  EXPECT_EQ(higher, 768 + 512);
  EXPECT_TRUE(dm_.SetMaximumTargetDelay(100));
  dm_.BufferLimits(&lower, &higher);
  EXPECT_EQ(higher, 1024);  // one packet's window
  dm_.set_targetlevel_offset_ms(10);
  dm_.BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 1024 - 256);
}

// 10^5 updates with random steps, gaps, reordering and elapsed times: the
// histogram keeps exactly 2^30, the factor settles at 32745 and the target
// stays within one packet and 75 % of the 50-packet buffer.
TEST_F(DelayManagerTest, InvariantsOverSeededUpdates) {
  std::mt19937 rng(121);
  ASSERT_EQ(dm_.SetPacketAudioLength(20), 0);
  dm_.SetMaximumDelay(0);
  dm_.set_outlier_detector(1);
  uint16_t seq = 0xFFF0;
  uint32_t ts = 0xFFFFF000u;
  for (int i = 0; i < 100000; ++i) {
    const uint32_t r = rng();
    const int step = (r % 16 == 0) ? -static_cast<int>(r % 3) : 1 + static_cast<int>((r >> 4) % 4 == 0);
    seq = static_cast<uint16_t>(seq + step);
    ts += static_cast<uint32_t>(step * 320);
    advanceMs(timer_, static_cast<int>((r >> 8) % 7 == 0 ? (r >> 12) % 2000 : 20));
    dm_.set_streaming_mode(i % 5000 < 100);
    dm_.Update(seq, ts, 16000, (r >> 20) % 10 == 0, true);
    ASSERT_EQ(histogramSum(dm_), int64_t{1} << 30) << i;
    ASSERT_GE(dm_.TargetLevel(), 256) << i;
    ASSERT_LE(dm_.TargetLevel(), 9600) << i;
  }
  EXPECT_EQ(dm_.iat_factor(), 32745);
}

// Generation 0's arrival map keeps an entry until the next packet arrives;
// 10 minutes at 5 % loss leave it bounded, while look-ups of seq - 1 still
// give the time since the predecessor arrived.
TEST_F(DelayManagerTest, ArrivalMapStaysBoundedUnderLoss) {
  fakes::PacketTraceConfig config;
  config.seed = 5;
  config.packets = 30000;  // 10 minutes of 20 ms packets
  config.jitter_mean_ms = 15;
  config.loss_percent = 5;
  const auto trace = fakes::makePacketTrace(config);
  dm_.set_target_level_optimization(true);
  ASSERT_EQ(dm_.SetPacketAudioLength(20), 0);
  std::map<uint16_t, int64_t> arrived;  // tick-rounded arrival of each number
  int64_t now = 0;
  size_t checked = 0;
  size_t largest = 0;
  for (const auto& p : trace) {
    while (now < p.arrival_ms) {
      timer_.Increment();
      now += 10;
    }
    const bool in_order = arrived.empty() || webrtc::neteq_shared::IsNewerSequenceNumber(
                                                 p.sequence_number, arrived.rbegin()->first);
    dm_.Update(p.sequence_number, p.timestamp, 16000, false, true);
    auto previous = arrived.find(static_cast<uint16_t>(p.sequence_number - 1));
    if (previous != arrived.end() && in_order && !arrived.empty()) {
      EXPECT_EQ(dm_.last_iat_packets(), (now - previous->second + 10) / 20) << p.sequence_number;
      ++checked;
    }
    arrived.clear();
    arrived[p.sequence_number] = now;
    largest = std::max(largest, dm_.ArrivalMapSizeForTest());
  }
  EXPECT_GT(checked, 20000u);
  EXPECT_LE(largest, 128u);
}

// The 97th percentile of a trace's inter-arrival times in whole packets, as
// the delay manager counts them (elapsed time over the packet length, less
// the packets lost in between).
std::vector<int> traceIats(const std::vector<fakes::TracePacket>& trace, size_t from, size_t to) {
  std::vector<int> iats;
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
    const int64_t elapsed = (trace[i].arrival_ms / 10 - trace[i - 1].arrival_ms / 10) * 10;
    const int gap = static_cast<int16_t>(static_cast<uint16_t>(trace[i].sequence_number - trace[i - 1].sequence_number));
    int iat = static_cast<int>(elapsed / 20);
    if (gap > 1) iat = std::max(0, iat - (gap - 1));
    if (gap < 1) iat += 1 - gap;
    iats.push_back(std::min(iat, 64));
  }
  return iats;
}

int tracePercentile97(const std::vector<fakes::TracePacket>& trace, size_t from, size_t to) {
  std::vector<int> iats = traceIats(trace, from, to);
  std::sort(iats.begin(), iats.end());
  return iats[iats.size() * 97 / 100];
}

TEST(DelayTargetTrace, GenerationZeroFollowsTheTraceQuantile) {
  const fakes::PacketTraceConfig config = fakes::delayStepTraceConfig(60);  // 60 s, then 120 ms more jitter
  const auto trace = fakes::makePacketTrace(config);
  TickTimer timer;
  DelayPeakDetector detector(&timer);
  DelayManager dm(200, &detector, &timer);
  dm.SetMaximumDelay(0);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  size_t step_index = trace.size();
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].send_index >= 3000) {
      step_index = i;
      break;
    }
  }
  const int before = tracePercentile97(trace, 0, step_index);
  const int after = tracePercentile97(trace, step_index, trace.size());
  ASSERT_GT(after, before + 2);
  int64_t reached_ms = -1;
  int64_t target_reached_ms = -1;
  int64_t now = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    while (now < trace[i].arrival_ms) {
      timer.Increment();
      now += 10;
    }
    dm.Update(trace[i].sequence_number, trace[i].timestamp, 16000, false, true);
    const int64_t t = trace[i].arrival_ms;
    if (i < step_index && t >= 20000) {
      ASSERT_LE(std::abs(dm.base_target_level() - before), 1) << "at " << t << " ms";
    }
    if (i >= step_index && reached_ms < 0 && std::abs(dm.base_target_level() - after) <= 1) {
      reached_ms = t - trace[step_index].arrival_ms;
    }
    if (i >= step_index && target_reached_ms < 0 && (dm.TargetLevel() >> 8) >= after - 1) {
      target_reached_ms = t - trace[step_index].arrival_ms;
    }
  }
  // The earliest a histogram forgetting by 32745/32768 a packet can get
  // there: the tail at and above one packet below the new quantile must
  // pass 3 % (the lower-limit probability) while the old share decays.
  const auto tail = [&](size_t from, size_t to) {
    const std::vector<int> v = traceIats(trace, from, to);
    return static_cast<double>(std::count_if(v.begin(), v.end(), [&](int x) { return x >= after - 1; })) /
           static_cast<double>(v.size());
  };
  const double p_old = tail(0, step_index);
  const double p_new = tail(step_index, trace.size());
  const double bound_ms = 20.0 * std::log((p_new - 0.03) / (p_new - p_old)) / std::log(32745.0 / 32768.0);
  std::printf("quantile before %d after %d, base level reached after %lld ms, target after %lld ms; "
              "tail >= %d packets %.4f before, %.4f after: forgetting bound %.0f ms\n",
              before, after, static_cast<long long>(reached_ms), static_cast<long long>(target_reached_ms),
              after - 1, p_old, p_new, bound_ms);
  // The target, raised by the peak detector, follows the step within
  // 10 s; the histogram's own quantile forgets with a factor of
  // 32745/32768, a memory of about 1400 packets (28 s), and takes longer.
  ASSERT_GE(target_reached_ms, 0);
  EXPECT_LE(target_reached_ms, 10000);
  ASSERT_GE(reached_ms, 0);
  EXPECT_LE(reached_ms, 60000);
  EXPECT_LE(reached_ms, bound_ms + 2000);
}

// The delay manager's part of the network statistics.
TEST(StatisticsCalculator, PopulatesTheDelayManagerPart) {
  TickTimer timer;
  DelayPeakDetector detector(&timer);
  DelayManager dm(50, &detector, &timer);
  ASSERT_EQ(dm.SetPacketAudioLength(20), 0);
  dm.Update(1, 0, 16000, false, true);
  advanceMs(timer, 20);
  dm.Update(2, 320, 16000, false, true);
  webrtc::NetEqNetworkStatistics stats;
  stats.new_burst_peaks = 99;
  webrtc::neteq0::StatisticsCalculator::PopulateDelayManagerStats(20, dm, &stats);
  EXPECT_EQ(stats.preferred_buffer_size_ms, 20 * (dm.TargetLevel() >> 8));
  EXPECT_EQ(stats.calculated_buffer_size_ms, 20 * dm.calculated_level());
  EXPECT_EQ(stats.jitter_peaks_found, 0);
  EXPECT_EQ(stats.clockdrift_ppm, static_cast<int32_t>(dm.EstimatedClockDriftPpm()));
  EXPECT_EQ(stats.burst_target_ms, 0);
  EXPECT_EQ(stats.new_burst_peaks, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(webrtc::neteq0::StatisticsCalculator::PopulateDelayManagerStats(20, dm, nullptr), "");
}

}  // namespace
