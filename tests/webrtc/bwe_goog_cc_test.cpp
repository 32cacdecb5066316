// The delay- and loss-based network controller and its factory, driven with
// the records the send-side congestion controller would give it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Feeds the controller hand-made configurations, ticks, packet reports and route changes, and
// reads the target rate, pacer settings and probe clusters from the updates it returns. Time comes
// from the stamps in those records, so a test can jump ahead or run backwards. The fixture's
// Started gives a new controller its first process interval, which applies the starting
// configuration, and later calls build on that state. The parts of an update are optional and can
// be absent when nothing changed, so the tests check that a part is present before they read it.
webrtc::NetworkControllerConfig googCcConfig(int64_t start_bps, std::optional<int64_t> max_bps = std::nullopt) {
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Millis(1000);
  config.constraints.min_data_rate = DataRate::BitsPerSec(10000);
  if (max_bps) config.constraints.max_data_rate = DataRate::BitsPerSec(*max_bps);
  config.starting_bandwidth = DataRate::BitsPerSec(start_bps);
  return config;
}

webrtc::ProcessInterval googCcTick(int64_t ms) {
  webrtc::ProcessInterval p;
  p.at_time = Timestamp::Millis(ms);
  return p;
}

// One packet result: sent at `send_ms`, received at `receive_ms` (none =
// lost), `size` bytes.
webrtc::PacketResult googCcResult(int64_t send_ms, std::optional<int64_t> receive_ms, int64_t size = 1200,
                                  webrtc::PacedPacketInfo pacing = {}) {
  webrtc::PacketResult r;
  webrtc::SentPacket sent;
  sent.send_time = Timestamp::Millis(send_ms);
  sent.size = DataSize::Bytes(size);
  sent.pacing_info = pacing;
  r.sent_packet = sent;
  // Left alone, receive_time keeps its default, which is how a lost packet is expressed.
  if (receive_ms) r.receive_time = Timestamp::Millis(*receive_ms);
  return r;
}

webrtc::TransportPacketsFeedback googCcReport(int64_t feedback_ms, std::vector<webrtc::PacketResult> packets) {
  webrtc::TransportPacketsFeedback report;
  report.feedback_time = Timestamp::Millis(feedback_ms);
  report.packet_feedbacks = std::move(packets);
  return report;
}

// Shares its name with the class under test, so that class needs the webrtc:: prefix inside the
// fixture.
class GoogCcNetworkController : public ::testing::Test {
 protected:
  // A controller from the factory that has taken its initial configuration.
  std::unique_ptr<webrtc::NetworkControllerInterface> Started(int64_t start_bps, webrtc::NetworkControlUpdate* first,
                                                              std::optional<int64_t> max_bps = std::nullopt) {
    // The first update is handed out through `first` because it carries the results of the
    // starting configuration, which the next interval does not repeat.
    auto controller = factory_.Create(googCcConfig(start_bps, max_bps));
    *first = controller->OnProcessInterval(googCcTick(1000));
    return controller;
  }
  webrtc::GoogCcNetworkController* Goog(webrtc::NetworkControllerInterface* c) {
    // The test accessors are not part of the interface. The cast is unchecked, so it holds only
    // for controllers that really are of this class, such as those from the factory here.
    return static_cast<webrtc::GoogCcNetworkController*>(c);
  }

  // In microseconds, so the clock reads 1000 ms, the same time as the configuration and the first
  // tick. The factory below takes its address, so the clock must be declared first.
  webrtc::SimulatedClock clock_{1000000};
  webrtc::GoogCcNetworkControllerFactory factory_{nullptr, &clock_};
};

TEST_F(GoogCcNetworkController, FirstIntervalAppliesTheConfigurationOnce) {
  EXPECT_EQ(factory_.GetProcessInterval(), TimeDelta::Millis(25));
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first);
  ASSERT_TRUE(first.target_rate);
  EXPECT_EQ(first.target_rate->target_rate, DataRate::BitsPerSec(300000));
  EXPECT_EQ(first.target_rate->network_estimate.bwe_period, TimeDelta::Millis(3000));
  ASSERT_TRUE(first.pacer_config);
  // 300 kbit/s x 2.5 over one second.
  EXPECT_EQ(first.pacer_config->data_window, DataSize::Bytes(93750));
  EXPECT_EQ(first.pacer_config->time_window, TimeDelta::Seconds(1));
  EXPECT_EQ(first.pacer_config->pad_window, DataSize::Zero());
  ASSERT_EQ(first.probe_cluster_configs.size(), 2u);
  // The two first probes aim at 3 and 6 times the starting rate.
  EXPECT_EQ(first.probe_cluster_configs[0].target_data_rate, DataRate::BitsPerSec(900000));
  EXPECT_EQ(first.probe_cluster_configs[1].target_data_rate, DataRate::BitsPerSec(1800000));

  // Unchanged rate, loss and RTT: nothing to report the second time.
  const auto second = controller->OnProcessInterval(googCcTick(1025));
  EXPECT_FALSE(second.target_rate);
  EXPECT_FALSE(second.pacer_config);
  EXPECT_TRUE(second.probe_cluster_configs.empty());
}

TEST_F(GoogCcNetworkController, ConstraintsAreClampedToTheEngineMinimum) {
  struct Case {
    int64_t min;
    int64_t start;
    std::optional<int64_t> max;
    int64_t expected_target;
  } cases[] = {
      {5000, 8000, std::nullopt, 10000},  // the start raised to the minimum
      {5000, 100000, 50000, 50000},       // the start kept, the estimate capped
      {20000, 100000, 5000, 20000},       // a maximum below the minimum is raised to it
  };
  // A new controller for each case, so the limits of one case can't carry over to the next.
  for (const Case& c : cases) {
    webrtc::NetworkControlUpdate first;
    auto controller = Started(300000, &first);
    webrtc::TargetRateConstraints constraints;
    constraints.at_time = Timestamp::Millis(1100);
    constraints.min_data_rate = DataRate::BitsPerSec(c.min);
    constraints.starting_rate = DataRate::BitsPerSec(c.start);
    if (c.max) constraints.max_data_rate = DataRate::BitsPerSec(*c.max);
    const auto update = controller->OnTargetRateConstraints(constraints);
    // Every expected target differs from the 300000 the controller started with, so an update must
    // carry one.
    ASSERT_TRUE(update.target_rate) << c.start;
    EXPECT_EQ(update.target_rate->target_rate.bps(), c.expected_target) << c.start;
  }
}

TEST_F(GoogCcNetworkController, RoundTripTimesComeOnlyFromReceivedPacketsAndKeep32) {
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first);
  // A lost packet has a send time but no arrival, so it must add no round-trip time.
  controller->OnTransportPacketsFeedback(googCcReport(1100, {googCcResult(1000, std::nullopt)}));
  EXPECT_TRUE(Goog(controller.get())->feedback_max_rtts_for_test().empty());
  // Packets without send information do not count either.
  webrtc::PacketResult unknown;
  unknown.receive_time = Timestamp::Millis(1050);
  controller->OnTransportPacketsFeedback(googCcReport(1110, {unknown}));
  EXPECT_TRUE(Goog(controller.get())->feedback_max_rtts_for_test().empty());

  for (int i = 0; i < 33; ++i) {
    const int64_t now = 1200 + 100 * i;
    // RTT of the oldest packet: 150 + i ms.
    controller->OnTransportPacketsFeedback(
        googCcReport(now, {googCcResult(now - 150 - i, now - 100), googCcResult(now - 60, now - 10)}));
  }
  const auto& rtts = Goog(controller.get())->feedback_max_rtts_for_test();
  // The 33 reports give 150 to 182 ms; the list holds 32, so 150 has dropped out at the front.
  ASSERT_EQ(rtts.size(), 32u);
  EXPECT_EQ(rtts.front(), 151);
  EXPECT_EQ(rtts.back(), 182);
  // The minimum must follow the list: 150 would mean that a value already dropped still counts.
  EXPECT_EQ(Goog(controller.get())->min_feedback_max_rtt_ms_for_test(), 151);
}

TEST_F(GoogCcNetworkController, ProbeResultBecomesTheTarget) {
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first);
  // The 900 kbit/s cluster: 10 packets of 1125 bytes every 10 ms, arriving
  // as sent.
  std::vector<webrtc::PacketResult> packets;
  for (int i = 0; i < 10; ++i) {
    // Ten packets span nine gaps of 10 ms, so 9 x 1125 x 8 bits over 90 ms gives 900 kbit/s.
    // Counting all ten over the same 90 ms would give 1000 kbit/s.
    packets.push_back(googCcResult(1000 + 10 * i, 1050 + 10 * i, 1125, webrtc::PacedPacketInfo(0, 5, 5000)));
  }
  const auto update = controller->OnTransportPacketsFeedback(googCcReport(1200, packets));
  ASSERT_TRUE(update.target_rate);
  EXPECT_EQ(update.target_rate->target_rate.bps(), 900000);
  // And the pacer follows at 2.5 x.
  ASSERT_TRUE(update.pacer_config);
  EXPECT_EQ(update.pacer_config->data_rate().bps(), 2250000);
}

TEST_F(GoogCcNetworkController, RemoteEstimatesAndLossReportsAreIgnoredInFeedbackOnlyMode) {
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first);
  webrtc::RemoteBitrateReport remb;
  remb.receive_time = Timestamp::Millis(1010);
  remb.bandwidth = DataRate::BitsPerSec(50000);
  controller->OnRemoteBitrateReport(remb);
  webrtc::TransportLossReport loss;
  loss.receive_time = Timestamp::Millis(1010);
  // Every packet lost, a report that could hardly leave the rate alone if it were taken into
  // account.
  loss.packets_lost_delta = 1000;
  loss.packets_received_delta = 0;
  controller->OnTransportLossReport(loss);
  EXPECT_FALSE(controller->OnProcessInterval(googCcTick(1025)).target_rate);

  // The same controller made for REMB follows it.
  webrtc::GoogCcNetworkController remb_controller(nullptr, googCcConfig(300000), false, &clock_);
  // Uses up the first interval, so the target at 1025 ms comes from the remote estimate and not
  // from the starting configuration.
  remb_controller.OnProcessInterval(googCcTick(1000));
  remb_controller.OnRemoteBitrateReport(remb);
  const auto update = remb_controller.OnProcessInterval(googCcTick(1025));
  ASSERT_TRUE(update.target_rate);
  EXPECT_EQ(update.target_rate->target_rate.bps(), 50000);
}

TEST_F(GoogCcNetworkController, RouteChangeReplacesTheEstimatesAndKeepsTheirLimits) {
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first, 2000000);
  struct Case {
    std::optional<int64_t> start;
    // Both cases run on one controller, so the second must forget the rate of the first. With no
    // starting rate the target falls to the 10000 bps minimum.
    int64_t expected_target;
  } cases[] = {{500000, 500000}, {std::nullopt, 10000}};
  int64_t now = 2000;
  for (const Case& c : cases) {
    webrtc::NetworkRouteChange change;
    change.at_time = Timestamp::Millis(now);
    change.constraints.min_data_rate = DataRate::BitsPerSec(10000);
    change.constraints.max_data_rate = DataRate::BitsPerSec(2000000);
    if (c.start) change.constraints.starting_rate = DataRate::BitsPerSec(*c.start);
    const auto update = controller->OnNetworkRouteChange(change);
    ASSERT_TRUE(update.target_rate);
    EXPECT_EQ(update.target_rate->target_rate.bps(), c.expected_target);
    // Feedback on the new route: without a starting rate the delay-based
    // estimate waits for measured throughput instead of starting anywhere.
    std::vector<webrtc::PacketResult> packets;
    // 1200 bytes every 10 ms is 960 kbit/s at a steady 50 ms delay. The last packet arrives at now
    // + 240, before the report at now + 300.
    for (int i = 0; i < 20; ++i) packets.push_back(googCcResult(now + 10 * i, now + 50 + 10 * i));
    const auto after = controller->OnTransportPacketsFeedback(googCcReport(now + 300, packets));
    // Whether this feedback moves the target is left open; if it does, the limits of the new route
    // must hold.
    if (after.target_rate) {
      EXPECT_LE(after.target_rate->target_rate.bps(), 2000000);
      EXPECT_GE(after.target_rate->target_rate.bps(), 10000);
    }
    // Puts the next route change well after the report, which was stamped 300 ms past this one.
    now += 1000;
  }
}

TEST_F(GoogCcNetworkController, HostileFeedbackKeepsTheTargetWithinItsLimits) {
  constexpr int64_t kMaxBps = 2000000;
  webrtc::NetworkControlUpdate first;
  auto controller = Started(300000, &first, kMaxBps);
  // A fixed seed gives the same rounds on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(1007);
  // Captures the generator by reference so that its state advances; `lo` and `hi` are both
  // included in the range.
  auto pick = [&rng](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  int64_t now = 1000;
  int targets = 0;
  for (int round = 0; round < 400; ++round) {
    now += pick(-50, 200);  // time may also go backwards
    std::vector<webrtc::PacketResult> packets;
    const int count = static_cast<int>(pick(0, 30));
    for (int i = 0; i < count; ++i) {
      webrtc::PacketResult r;
      // One result in ten has no send information at all.
      if (pick(0, 9) != 0) {
        webrtc::SentPacket sent;
        const int64_t kind = pick(0, 9);
        sent.send_time = kind == 0 ? Timestamp::PlusInfinity()
                         : kind == 1 ? Timestamp::Millis(0)
                                     : Timestamp::Millis(now - pick(-100, 3000));  // arrival before send too
        // INT64_MAX / 2 bytes fits twice into a signed 64-bit sum but not three times, and does
        // not fit once when turned into bits.
        sent.size = DataSize::Bytes(pick(0, 9) == 0 ? INT64_MAX / 2 : pick(0, 1500));
        if (pick(0, 3) == 0) {
          // Covers a negative cluster id and negative or enormous probe minimums, next to ids that
          // several packets can share.
          sent.pacing_info = webrtc::PacedPacketInfo(static_cast<int32_t>(pick(-1, 3)),
                                                     static_cast<int32_t>(pick(INT32_MIN, INT32_MAX)),
                                                     static_cast<int32_t>(pick(INT32_MIN, INT32_MAX)));
        }
        r.sent_packet = sent;
      }
      const int64_t rk = pick(0, 9);
      // 0 leaves the packet lost and 1 puts its arrival at time zero; the others range from 5000
      // ms before now to 500 ms after it.
      if (rk != 0) r.receive_time = rk == 1 ? Timestamp::Millis(0) : Timestamp::Millis(now - pick(-500, 5000));
      packets.push_back(r);
    }
    auto report = googCcReport(now, std::move(packets));
    if (pick(0, 19) == 0) report.feedback_time = Timestamp::PlusInfinity();
    // Elements of a braced list are evaluated from left to right, so the report is processed
    // before the tick, and both updates go through the same checks.
    for (const auto& update : {controller->OnTransportPacketsFeedback(report), controller->OnProcessInterval(googCcTick(now))}) {
      if (update.target_rate) {
        ++targets;
        const int64_t bps = update.target_rate->target_rate.bps();
        EXPECT_GE(bps, 10000);
        EXPECT_LE(bps, kMaxBps);
        // A report may hold no packets, and a ratio of zero to zero would be NaN.
        EXPECT_FALSE(std::isnan(update.target_rate->network_estimate.loss_rate_ratio));
      }
      if (update.pacer_config) {
        // A window that overflowed could show up as a negative size.
        EXPECT_GE(update.pacer_config->data_window.bytes(), 0);
      }
      for (const auto& probe : update.probe_cluster_configs) EXPECT_LE(probe.target_data_rate.bps(), kMaxBps);
    }
  }
  // The checks above sit behind conditions, so without this the test would also pass if no target
  // ever came out.
  EXPECT_GT(targets, 0);
}

}  // namespace
