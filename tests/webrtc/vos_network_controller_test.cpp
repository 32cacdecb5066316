// The vos and remote-estimate network controllers, driven through the
// network-controller interface as the congestion-control proxy drives them.
#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/acc_feedback_builder.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::DataRate;
using webrtc::Timestamp;

webrtc::NetworkControllerConfig vosNetConfig(int64_t start_bps,
                                             std::optional<int64_t> min_bps = std::nullopt,
                                             std::optional<int64_t> max_bps = std::nullopt) {
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Millis(1000);
  if (min_bps) config.constraints.min_data_rate = DataRate::BitsPerSec(*min_bps);
  if (max_bps) config.constraints.max_data_rate = DataRate::BitsPerSec(*max_bps);
  config.starting_bandwidth = DataRate::BitsPerSec(start_bps);
  return config;
}

webrtc::AccFeedbackReport vosNetAcc(const std::vector<uint8_t>& message, int64_t at_ms,
                                    int32_t extra = 0) {
  webrtc::AccFeedbackReport report;
  report.at_time = Timestamp::Millis(at_ms);
  report.message = message;
  report.extra = extra;
  return report;
}

webrtc::SentPacket vosNetSent(int32_t frame, int64_t at_ms, int64_t bytes = 200) {
  webrtc::SentPacket sent;
  sent.send_time = Timestamp::Millis(at_ms);
  sent.size = webrtc::DataSize::Bytes(bytes);
  sent.media_packet_id = frame;
  return sent;
}

webrtc::ProcessInterval vosNetTick(int64_t at_ms) {
  webrtc::ProcessInterval tick;
  tick.at_time = Timestamp::Millis(at_ms);
  return tick;
}

}  // namespace

TEST(VosNetworkController, TimeConversionRoundsHalfUp) {
  EXPECT_EQ(webrtc::VosMsFromUs(1499), 1);
  EXPECT_EQ(webrtc::VosMsFromUs(1500), 2);
  EXPECT_EQ(webrtc::VosMsFromUs(0), 0);
  EXPECT_EQ(webrtc::VosMsFromUs(Timestamp::PlusInfinity().us()), INT64_MAX / 1000);
  static_assert(sizeof(webrtc::CcConfig) == 80);
}

TEST(VosNetworkController, ConstraintsReachTheCongestionController) {
  // A 5000 bit/s minimum is raised to 10000; a maximum and a start below
  // the minimum are replaced by it.
  webrtc::VosNetworkController controller({}, vosNetConfig(2000, 5000, 3000));
  const webrtc::NetworkControlUpdate first = controller.OnProcessInterval(vosNetTick(1000));
  EXPECT_EQ(controller.CongestionControllerForTest().min_kbps(), 10);
  EXPECT_EQ(controller.CongestionControllerForTest().max_kbps(), 10);
  EXPECT_EQ(controller.CongestionControllerForTest().start_kbps(), 10);
  ASSERT_TRUE(first.target_rate);
  EXPECT_EQ(first.target_rate->target_rate.bps(), 10000);
  // Later limits come with constraint updates and route changes.
  webrtc::TargetRateConstraints limits;
  limits.at_time = Timestamp::Millis(1100);
  limits.min_data_rate = DataRate::BitsPerSec(50000);
  limits.max_data_rate = DataRate::BitsPerSec(2000000);
  controller.OnTargetRateConstraints(limits);
  EXPECT_EQ(controller.CongestionControllerForTest().min_kbps(), 50);
  EXPECT_EQ(controller.CongestionControllerForTest().max_kbps(), 2000);
  webrtc::NetworkRouteChange route;
  route.at_time = Timestamp::Millis(1200);
  route.constraints.min_data_rate = DataRate::BitsPerSec(50000);
  route.constraints.max_data_rate = DataRate::Infinity();  // infinite: left as it was
  route.constraints.starting_rate = DataRate::BitsPerSec(700000);
  EXPECT_TRUE(controller.OnNetworkRouteChange(route).target_rate);
  EXPECT_EQ(controller.CongestionControllerForTest().max_kbps(), 2000);
  EXPECT_EQ(controller.CongestionControllerForTest().start_kbps(), 700);
  // The creation limits apply once only.
  controller.OnProcessInterval(vosNetTick(2000));
  EXPECT_EQ(controller.CongestionControllerForTest().min_kbps(), 50);
}

TEST(VosNetworkController, PacerWindowAndStreamSettings) {
  webrtc::VosNetworkController controller({}, vosNetConfig(300000));
  const webrtc::NetworkControlUpdate first = controller.OnProcessInterval(vosNetTick(1000));
  ASSERT_TRUE(first.pacer_config);
  EXPECT_EQ(first.pacer_config->time_window.us(), 1000000);
  EXPECT_EQ(first.pacer_config->data_window.bytes(), 300000 * 5 / 2 / 8);  // 2.5x
  EXPECT_EQ(first.pacer_config->pad_window.bytes(), 0);
  EXPECT_EQ(first.target_rate->network_estimate.bwe_period.us(), 3000000);
  webrtc::StreamsConfig streams;
  streams.at_time = Timestamp::Millis(1100);
  streams.pacing_factor = 1.5;
  streams.max_padding_rate = DataRate::BitsPerSec(80000);
  const webrtc::NetworkControlUpdate changed = controller.OnStreamsConfig(streams);
  ASSERT_TRUE(changed.pacer_config);
  EXPECT_FALSE(changed.target_rate);
  EXPECT_EQ(changed.pacer_config->data_window.bytes(), 300000 * 3 / 2 / 8);
  EXPECT_EQ(changed.pacer_config->pad_window.bytes(), 80000 / 8);
  // The same settings again change nothing.
  EXPECT_FALSE(controller.OnStreamsConfig(streams).pacer_config);
  streams.pacing_factor.reset();
  streams.max_padding_rate.reset();
  streams.min_pacing_rate = DataRate::BitsPerSec(600000);
  EXPECT_EQ(controller.OnStreamsConfig(streams).pacer_config->data_window.bytes(),
            600000 * 3 / 2 / 8);
}

TEST(VosNetworkController, SentFramesTimeTheRoundTrip) {
  webrtc::VosNetworkController controller({}, vosNetConfig(300000));
  controller.OnProcessInterval(vosNetTick(1000));
  // Every sent packet answers; a repeated frame id keeps its first time.
  for (int64_t at : {1000, 1005, 1010}) {
    const webrtc::NetworkControlUpdate u = controller.OnSentPacket(vosNetSent(1, at));
    EXPECT_TRUE(u.target_rate && u.pacer_config) << at;
  }
  controller.OnSentPacket(vosNetSent(2, 1020));
  EXPECT_EQ(controller.ParserForTest().latest_sent_frame(), 2);
  controller.OnAccFeedback(
      vosNetAcc(fakes::AccFeedbackBuilder::FrameReport(1, {true}).Build(), 1150));
  EXPECT_EQ(controller.ParserForTest().last_rtt_ms(), 150);
  EXPECT_EQ(controller.CongestionControllerForTest().StateForTest().rtt_ms, 150);
}

TEST(VosNetworkController, AccFeedbackDrivesTheTarget) {
  webrtc::VosNetworkController controller({}, vosNetConfig(0, 10000, 5000000));
  controller.OnProcessInterval(vosNetTick(1000));
  const auto report = [](int32_t delay) {
    return fakes::AccFeedbackBuilder::LossReport(500).DelaySample(100000 + delay).Build();
  };
  webrtc::NetworkControlUpdate u = controller.OnAccFeedback(vosNetAcc(report(0), 1200, 1));
  ASSERT_TRUE(u.target_rate);
  // No start rate: min(5000 / 2, 400) over 0.9.
  EXPECT_EQ(u.target_rate->target_rate.bps(), 444000);
  EXPECT_TRUE(controller.CongestionControllerForTest().StateForTest().acc_feedback_param);
  u = controller.OnAccFeedback(vosNetAcc(report(10), 1400));
  // 444 + 444/64 + 15 = 465, then raised to the 500 kbit/s that arrive.
  EXPECT_EQ(u.target_rate->target_rate.bps(), 500000);
  EXPECT_FALSE(controller.CongestionControllerForTest().StateForTest().acc_feedback_param);
  EXPECT_EQ(controller.last_stats().receive_kbps, 500);
  EXPECT_EQ(controller.last_stats().queuing_delay_ms, 10);
}

TEST(RemoteEstimateNetworkController, ClampsAndSmooths) {
  webrtc::SimulatedClock clock(int64_t{5000} * 1000);
  webrtc::RemoteEstimateNetworkControllerFactory factory(&clock);
  EXPECT_EQ(factory.GetProcessInterval().us(), 500000);
  std::unique_ptr<webrtc::NetworkControllerInterface> controller = factory.Create({});
  webrtc::NetworkControlUpdate u = controller->OnProcessInterval(vosNetTick(5000));
  EXPECT_EQ(u.target_rate->target_rate.bps(), 200000);
  EXPECT_EQ(u.target_rate->at_time.ms(), 5000);
  webrtc::PeerRateReport report;
  report.at_time = Timestamp::Millis(5000);
  report.rate_bps = 200000000;
  report.loss = 0.4f;
  report.rtt_ms = 80;
  u = controller->OnPeerRateReport(report);
  EXPECT_EQ(u.target_rate->target_rate.bps(), 100000000);
  EXPECT_EQ(u.pacer_config->data_window.bytes(), 100000000 / 8);
  EXPECT_EQ(u.target_rate->network_estimate.round_trip_time.ms(), 80);
  report.rate_bps = 5000;
  u = controller->OnPeerRateReport(report);
  EXPECT_EQ(u.target_rate->target_rate.bps(), 10000);
}

TEST(RemoteEstimateNetworkController, LossSmoothing) {
  struct Case {
    float before;
    float after;
    float expect;
  };
  // Falling loss follows fast, rising loss slowly.
  const Case cases[] = {{0.4f, 0.2f, 0.325f}, {0.2f, 0.4f, 0.225f}};
  for (const Case& c : cases) {
    webrtc::SimulatedClock clock(1000000);
    webrtc::RemoteEstimateNetworkController controller(&clock);
    webrtc::PeerRateReport report;
    report.rate_bps = 300000;
    // Settle on `before`: repeated reports at least 900 ms apart.
    for (int i = 0; i < 200; ++i) {
      report.at_time = Timestamp::Millis(1000 + 1000 * i);
      report.loss = c.before;
      controller.OnPeerRateReport(report);
    }
    ASSERT_NEAR(controller.loss(), c.before, 1e-4);
    report.at_time = Timestamp::Millis(1000000);
    report.loss = c.after;
    controller.OnPeerRateReport(report);
    EXPECT_NEAR(controller.loss(), c.expect, 1e-4);
  }
  // NaN and losses above 1 are clamped before they are smoothed.
  webrtc::SimulatedClock clock(1000000);
  webrtc::RemoteEstimateNetworkController controller(&clock);
  webrtc::PeerRateReport report;
  report.at_time = Timestamp::Millis(1000);
  report.loss = 0.8f;
  controller.OnPeerRateReport(report);
  EXPECT_FLOAT_EQ(controller.loss(), 0.1f);
  report.loss = std::nanf("");
  controller.OnPeerRateReport(report);
  EXPECT_GE(controller.loss(), 0.0f);
  report.loss = 7.0f;
  controller.OnPeerRateReport(report);
  EXPECT_LE(controller.loss(), 1.0f);
}

TEST(RemoteEstimateNetworkController, MaximumFromConstraints) {
  webrtc::SimulatedClock clock(1000000);
  webrtc::RemoteEstimateNetworkController controller(&clock);
  webrtc::TargetRateConstraints limits;
  limits.max_data_rate = DataRate::BitsPerSec(1000000);
  EXPECT_FALSE(controller.OnTargetRateConstraints(limits).target_rate);
  webrtc::PeerRateReport report;
  report.at_time = Timestamp::Millis(1000);
  report.rate_bps = 3000000;
  EXPECT_EQ(controller.OnPeerRateReport(report).target_rate->target_rate.bps(), 1000000);
  limits.max_data_rate = DataRate::Infinity();  // not finite: ignored
  controller.OnTargetRateConstraints(limits);
  EXPECT_EQ(controller.OnPeerRateReport(report).target_rate->target_rate.bps(), 1000000);
  // A maximum under the minimum leaves the minimum in force.
  limits.max_data_rate = DataRate::BitsPerSec(1000);
  controller.OnTargetRateConstraints(limits);
  EXPECT_EQ(controller.OnPeerRateReport(report).target_rate->target_rate.bps(), 10000);
}

TEST(VosNetworkController, VersionSelectsTheVariant) {
  webrtc::CcConfig config;
  EXPECT_EQ(webrtc::MakeVosCongestionController(config)->name(), "ZorvaCC");
  config.cc_version = 1;
  config.aggressive_level = 2;
  EXPECT_EQ(webrtc::MakeVosCongestionController(config)->name(), "ZorvaCC2.0");
  EXPECT_EQ(webrtc::MakeVosCongestionController(config)->GetAggressiveLevel(), 2);
  config.cc_version = 2;
  EXPECT_EQ(webrtc::MakeVosCongestionController(config)->name(), "ZorvaCC");
  webrtc::VosNetworkControllerFactory factory(config);
  EXPECT_EQ(factory.GetProcessInterval().us(), 1000000);
  EXPECT_TRUE(
      factory.Create(vosNetConfig(300000))->OnProcessInterval(vosNetTick(1000)).target_rate);
}
