// The sender adapter of types 4-6 over the delay- and loss-based
// controller: its answers to the path, its feedback reports, its process
// steps and application-limited check, hostile event streams, and whole
// flows on the simulated bottleneck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/sim_cc_bench.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/webrtc/webrtc_sender.h"
#include "nyt_log_capture.h"

namespace zorva::nyt::webrtc {
namespace {

constexpr int64_t kGccMs = 1000;  // µs

std::unique_ptr<SendAlgorithm> GccMake(int type, int64_t now = 0) {
  uint32_t window = 10;
  return CreateSendAlgorithm(now, nullptr, nullptr, type, nullptr, nullptr, &window, nullptr);
}

TEST(GccSender, FreshSenderAnswersAndTypeByVariant) {
  for (const int type : {kWebRTCGoogCC, kWebRTCBBR, kWebRTCPCC}) {
    SCOPED_TRACE(type);
    std::unique_ptr<SendAlgorithm> s = GccMake(type, 5 * 1000000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetCongestionControlType(), type);
    EXPECT_EQ(static_cast<WebRTCSender&>(*s).variant(), type - kWebRTCGoogCC);
    EXPECT_EQ(s->BandwidthEstimate().ToBitsPerSecond(), 300000);
    EXPECT_EQ(s->PacingRate().ToBitsPerSecond(), 750000);
    EXPECT_EQ(s->GetCongestionWindow(), 4294967295u);
    EXPECT_EQ(s->GetTargetRate().ToBitsPerSecond(), 270000);
    EXPECT_EQ(s->TimeUntilSend(5 * 1000000, 0, true), 0);
    EXPECT_FALSE(s->InSlowStart() || s->InRecovery() || s->ShouldSendProbingPacket());
    EXPECT_EQ(s->GetSlowStartThreshold(), 0u);
  }
}

TEST(GccSender, ReceiveTimeOf1000UsBeforeZeroMeansNone) {
  const struct {
    int64_t receive_time;
    int32_t without;
    int64_t reported;
  } cases[] = {{-1000, 1, kPlusInfinity}, {-999, 0, 0}, {-1999, 1, kPlusInfinity}, {-2000, 0, -2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receive_time);
    WebRTCSender s(0, 0);
    s.OnPacketSent(10 * kGccMs, 0, PacketNumber::FromWire(1), 1200, true);
    const AckedPacket acked[] = {{PacketNumber::FromWire(1), 1200, c.receive_time, 0}};
    s.OnCongestionEvent(true, 1200, 50 * kGccMs, acked, {});
    const TransportPacketsFeedback& r = s.last_report();
    EXPECT_EQ(r.acked_without_receive_time, c.without);
    ASSERT_EQ(r.packet_feedbacks.size(), 1u);
    EXPECT_EQ(r.packet_feedbacks[0].receive_time, c.reported);
    ASSERT_TRUE(r.packet_feedbacks[0].sent_packet.has_value());
    EXPECT_EQ(r.packet_feedbacks[0].sent_packet->send_time, 10 * kGccMs);
    EXPECT_EQ(r.feedback_time, 50 * kGccMs);
  }
}

TEST(GccSender, FeedbackListsLostFirstAndKeepsUnknownPackets) {
  WebRTCSender s(0, 0);
  for (uint32_t n = 1; n <= 3; ++n) s.OnPacketSent(n * kGccMs, 0, PacketNumber::FromWire(n), 1000, true);
  s.OnPacketSent(4 * kGccMs, 0, PacketNumber::FromWire(4), 1000, false);  // not recorded
  EXPECT_EQ(s.history().GetOutstandingBytes(0, 0), 3000u);
  EXPECT_EQ(s.pacer().outstanding_bytes(), 3000);
  const AckedPacket acked[] = {{PacketNumber::FromWire(3), 1000, 40 * kGccMs, 0},
                               {PacketNumber::FromWire(4), 1000, 30 * kGccMs, 0}};
  const LostPacket lost[] = {{PacketNumber::FromWire(2), 1000}};
  s.OnCongestionEvent(true, 3000, 60 * kGccMs, acked, lost);
  const TransportPacketsFeedback& r = s.last_report();
  ASSERT_EQ(r.packet_feedbacks.size(), 3u);
  // Lost first; then by arrival: 4 (unknown: no send information), then 3.
  EXPECT_EQ(r.packet_feedbacks[0].receive_time, kPlusInfinity);
  EXPECT_EQ(r.packet_feedbacks[0].sent_packet->send_time, 2 * kGccMs);
  EXPECT_EQ(r.packet_feedbacks[1].receive_time, 30 * kGccMs);
  EXPECT_FALSE(r.packet_feedbacks[1].sent_packet.has_value());
  EXPECT_EQ(r.packet_feedbacks[2].sent_packet->send_time, 3 * kGccMs);
  EXPECT_EQ(r.packet_feedbacks[2].sent_packet->size, 1000);
  // Everything up to 4 is acknowledged.
  EXPECT_EQ(s.history().GetOutstandingBytes(0, 0), 0u);
  EXPECT_EQ(s.pacer().outstanding_bytes(), 0);
}

TEST(GccSender, ProcessStepsRunMoreThan24MsApart) {
  WebRTCSender s(0, 0);
  const AckedPacket unknown[] = {{PacketNumber::FromWire(7), 1000, 1 * kGccMs, 0}};
  s.OnCongestionEvent(true, 0, 24 * kGccMs, unknown, {});
  EXPECT_EQ(s.last_process_ms(), 0);
  EXPECT_TRUE(s.controller().has_initial_config());
  s.OnCongestionEvent(true, 0, 25 * kGccMs, unknown, {});
  EXPECT_EQ(s.last_process_ms(), 25);
  EXPECT_FALSE(s.controller().has_initial_config());
  s.OnCongestionEvent(true, 0, 49 * kGccMs, unknown, {});
  EXPECT_EQ(s.last_process_ms(), 25);
  // An event without packets runs no step.
  s.OnCongestionEvent(true, 0, 80 * kGccMs, {}, {});
  EXPECT_EQ(s.last_process_ms(), 25);
  s.OnCongestionEvent(true, 0, 80 * kGccMs, unknown, {});
  EXPECT_EQ(s.last_process_ms(), 80);
  // The first step hands over the start rate and the 2.5 x pacing.
  EXPECT_EQ(s.BandwidthEstimate().ToBitsPerSecond(), 300000);
  EXPECT_EQ(s.PacingRate().ToBitsPerSecond(), 750000);
}

TEST(GccSender, ApplicationLimitedIsLoggedOnce) {
  testing::NytLogCapture log;
  WebRTCSender s(0, 0);
  s.SetBandwidthForTest(1000000);
  SendAlgorithmConfig source;
  source.actual_source_bitrate = Bandwidth::FromKBitsPerSecond(700);
  for (int i = 0; i < 300; ++i) s.ApplyConfig(source);
  ASSERT_NEAR(s.source_rate_smoothed(), 700000.f, 1.f);
  const auto alr_lines = [&log] {
    return std::count_if(log.lines().begin(), log.lines().end(), [](const auto& l) {
      return l.second.find("Actual Source Bitrate = ") != std::string::npos;
    });
  };
  s.OnCongestionEvent(true, 0, 10000 * kGccMs, {}, {});  // quiet period not over
  EXPECT_FALSE(s.in_alr());
  s.OnCongestionEvent(true, 0, 10001 * kGccMs, {}, {});
  EXPECT_TRUE(s.in_alr());
  EXPECT_EQ(alr_lines(), 1);
  EXPECT_TRUE(log.Contains(1, "[NYT]Actual Source Bitrate = 700kbps alr = 1"));
  EXPECT_EQ(s.last_alr_check_ms(), 10001);
  s.OnCongestionEvent(true, 0, 11002 * kGccMs, {}, {});
  EXPECT_EQ(alr_lines(), 1);
  EXPECT_EQ(s.last_alr_check_ms(), 11002);
  // Limited, with a max source: the target follows the source.
  EXPECT_EQ(s.GetTargetRate().ToBitsPerSecond(), 270000);
  s.SetBitrateConstraints(Bandwidth::FromKBitsPerSecond(10), Bandwidth::FromKBitsPerSecond(2000));
  EXPECT_NEAR(s.GetTargetRate().ToBitsPerSecond(), 630000, 1);
}

TEST(GccSender, UnsetConstraintsGiveTheDefaults) {
  testing::NytLogCapture log;
  WebRTCSender s(0, 0);
  s.SetBitrateConstraints(Bandwidth::Infinite(), Bandwidth::Infinite());
  EXPECT_EQ(s.max_source_bps(), -1);
  EXPECT_EQ(s.controller().max_padding_rate(), INT64_MAX);
  const AckedPacket unknown[] = {{PacketNumber::FromWire(7), 1000, 1 * kGccMs, 0}};
  s.OnCongestionEvent(true, 0, 30 * kGccMs, unknown, {});  // the first step applies them
  EXPECT_EQ(s.controller().bandwidth_estimation().max_bitrate_configured(), 25000000);
  // Constraints without a starting rate replaced the initial ones: the
  // delay-based estimate starts at 0.3 x the max.
  EXPECT_EQ(s.controller().delay_based_bwe().rate_control().LatestEstimate(), 7500000u);
  EXPECT_TRUE(log.Contains(1, "[NYT]CC SetBitrateConstraints:  min " + Bandwidth::Infinite().ToString() + " max " +
                                  Bandwidth::Infinite().ToString()));
  s.SetBitrateConstraints(Bandwidth::FromKBitsPerSecond(10), Bandwidth::FromKBitsPerSecond(600));
  EXPECT_EQ(s.max_source_bps(), 600000);
  EXPECT_EQ(s.controller().bandwidth_estimation().max_bitrate_configured(), 600000);
}

TEST(GccSender, ControllerUpdateIsApplied) {
  WebRTCSender s(0, 0);
  ControlUpdate u;
  u.target_rate = TargetTransferRate();
  u.target_rate->network_estimate.bandwidth = 5000;
  u.target_rate->target_rate = 5000;
  u.pacer_config = PacerConfig{0, 50000, 1000000, 12500};
  u.congestion_window = 3000;
  s.ApplyUpdateForTest(u);
  EXPECT_EQ(s.BandwidthEstimate().ToBitsPerSecond(), 10000);  // raised to the floor
  EXPECT_EQ(s.PacingRate().ToBitsPerSecond(), 400000);
  EXPECT_EQ(s.padding_rate_bps(), 100000u);
  EXPECT_EQ(s.GetCongestionWindow(), 3000u);
  // The window gates sending once the history holds that much in flight.
  for (uint32_t n = 1; n <= 2; ++n) s.OnPacketSent(n * kGccMs, 0, PacketNumber::FromWire(n), 1200, true);
  EXPECT_EQ(s.TimeUntilSend(100 * kGccMs, 0, true), 0);
  s.OnPacketSent(101 * kGccMs, 0, PacketNumber::FromWire(3), 1200, true);
  EXPECT_EQ(s.TimeUntilSend(200 * kGccMs, 0, true), 5000);
  EXPECT_EQ(s.TimeUntilSend(200 * kGccMs, 0, false), 0);
}

// Hostile event streams: arrival before send, unknown and repeated numbers,
// gaps beyond the unwrapper's reach, empty events, zero and extreme times.
TEST(GccSender, BadInputKeepsTheEstimateInRange) {
  std::mt19937 rng(44);
  WebRTCSender s(0, 0);
  int64_t now = 1000 * kGccMs;
  uint32_t next = 1;
  const int64_t times[] = {0, -1, -1000, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = rng() % 10;
    if (op < 4) {
      const int64_t at = rng() % 50 == 0 ? times[rng() % 7] : now;
      s.OnPacketSent(at, 0, PacketNumber::FromWire(next), 1 + rng() % 1500, true);
      next += rng() % 20 == 0 ? 40000 : 1;
    } else if (op < 8) {
      std::vector<AckedPacket> acked;
      std::vector<LostPacket> lost;
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) {
        const uint32_t back = rng() % 3 == 0 ? rng() : rng() % 64;
        const PacketNumber pn = PacketNumber::FromWire(next - back);
        int64_t receive = now - static_cast<int64_t>(rng() % 200000);  // before or after the send
        if (rng() % 20 == 0) receive = times[rng() % 7];
        if (rng() % 4 == 0) {
          lost.push_back({pn, 1200});
        } else {
          acked.push_back({pn, 1200, receive, 0});
        }
      }
      const int64_t at = rng() % 50 == 0 ? times[rng() % 7] : now;
      s.OnCongestionEvent(true, 0, at, acked, lost);
    } else {
      now += static_cast<int64_t>(rng() % 30000);
    }
    const int64_t bw = s.BandwidthEstimate().ToBitsPerSecond();
    ASSERT_GE(bw, 10000) << step;
    ASSERT_LE(bw, 25000000) << step;
    const int64_t loss_based = s.controller().bandwidth_estimation().current_bitrate();
    ASSERT_TRUE(loss_based == 0 || (loss_based >= 10000 && loss_based <= 25000000)) << step;
    ASSERT_GE(s.PacingRate().ToBitsPerSecond(), 0) << step;
    const int64_t wait = s.TimeUntilSend(now, 0, true);
    ASSERT_TRUE(wait == 0 || wait == 5000) << step;
    ASSERT_LE(s.history().size(), static_cast<size_t>(step + 1));
  }
}

// The sender on SimNet: a media source sending at the sender's estimate,
// receive timestamps per packet, 40 ms RTT.
sim::CcBenchResult GccSimRun(const sim::CcBenchConfig& config, const char* name) {
  const sim::CcBenchResult r = sim::RunCcBench(config);
  std::printf("[%s] %s\n", name, r.ToString().c_str());
  return r;
}

sim::CcFlowConfig GccMediaFlow() {
  sim::CcFlowConfig flow;
  flow.type = kWebRTCGoogCC;
  flow.rate_source = true;
  flow.payload_bytes = 1000;
  return flow;
}

double GccMean(const std::vector<double>& v, int from, int to) {
  double sum = 0;
  for (int b = from; b < to; ++b) sum += v[static_cast<size_t>(b)];
  return sum / (to - from);
}

TEST(GccSim, EstimateTracksACapacityStep) {
  sim::CcBenchConfig config;
  config.bottleneck_bps = 2000000;
  config.queue_bytes = 60000;  // 240 ms at 2 Mbit/s
  config.duration = 90000000;
  config.measure_from = 20000000;
  config.capacity_schedule = {{30000000, 1000000}, {60000000, 2000000}};
  config.flows = {GccMediaFlow()};
  const sim::CcBenchResult r = GccSimRun(config, "WebRTCGoogCC 2-1-2 Mbit/s");
  const std::vector<double>& est = r.flows[0].estimate_bps;
  // Before the step the estimate has grown near the capacity; within a few
  // seconds after it, it falls below the new one; then it grows back.
  EXPECT_GE(GccMean(est, 25, 30), 0.7 * 2000000);
  EXPECT_LE(GccMean(est, 35, 60), 1.1 * 1000000);
  EXPECT_GE(GccMean(est, 45, 60), 0.6 * 1000000);
  EXPECT_GE(GccMean(est, 80, 90), 0.7 * 2000000);
  // No standing queue: p95 queueing well below the 240 ms buffer.
  EXPECT_LE(r.queue_delay_p95, 50000);
  EXPECT_LE(r.loss, 0.01);
}

TEST(GccSim, SteadyRandomLossLowersTheRateOnlyInExcessOfItsMean) {
  // 8 % random loss, every second: the fractions hover around their own
  // mean, so the loss-based estimate keeps growing to the capacity (only
  // the delay-based estimate stops it there).
  sim::CcBenchConfig config;
  config.bottleneck_bps = 2000000;
  config.queue_bytes = 60000;
  config.loss = 0.08;
  config.duration = 40000000;
  config.measure_from = 10000000;
  config.flows = {GccMediaFlow()};
  const sim::CcBenchResult r = GccSimRun(config, "WebRTCGoogCC 2 Mbit/s, 8% loss");
  EXPECT_GE(r.loss, 0.05);
  const std::vector<double>& est = r.flows[0].estimate_bps;
  EXPECT_GT(est[20], 2 * est[2]);
  EXPECT_GE(GccMean(est, 30, 40), 0.7 * 2000000);
  EXPECT_LE(r.queue_delay_p95, 50000);
}

}  // namespace
}  // namespace zorva::nyt::webrtc
