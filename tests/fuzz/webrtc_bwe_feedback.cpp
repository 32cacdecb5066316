// Transport-wide feedback as peers send it, fed through the transport
// feedback adapter to the delay- and loss-based network controller: RTCP
// bytes taken whole from the input, and feedback built from chosen arrivals
// (lost, reordered, before their send times, from numbers never sent,
// repeated or aged out), between packets of chosen sizes and probe tags,
// base-time jumps, route changes and clock steps of any size.
// Contracts: every target rate lies within the configured limits, no rate
// or window is negative, a vector never holds more records than the
// feedback has statuses, and the bytes in flight never go negative.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/twcc_feedback_builder.h"
#include "fuzz_support.h"
#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

constexpr int64_t kBweFuzzMinBps = 10000;
constexpr int64_t kBweFuzzMaxBps = 3000000;

void bweFuzzCheckUpdate(const webrtc::NetworkControlUpdate& update) {
  using zorva::fuzz::check;
  if (update.target_rate) {
    const int64_t bps = update.target_rate->target_rate.bps();
    check(bps >= kBweFuzzMinBps && bps <= kBweFuzzMaxBps, "target outside the limits");
    const float loss = update.target_rate->network_estimate.loss_rate_ratio;
    check(loss >= 0 && loss <= 1, "loss ratio outside 0..1");
  }
  if (update.pacer_config) {
    check(update.pacer_config->data_window.bytes() >= 0 && update.pacer_config->pad_window.bytes() >= 0,
          "negative pacer window");
  }
  for (const auto& probe : update.probe_cluster_configs) {
    check(probe.target_data_rate.bps() > 0 && probe.target_data_rate.bps() <= kBweFuzzMaxBps,
          "probe rate outside the limits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices in({data, size});
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  webrtc::TransportFeedbackAdapter adapter(&clock);
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
  config.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(kBweFuzzMinBps);
  config.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(kBweFuzzMaxBps);
  config.starting_bandwidth = webrtc::DataRate::BitsPerSec(300000);
  webrtc::GoogCcNetworkControllerFactory factory(nullptr, &clock);
  std::unique_ptr<webrtc::NetworkControllerInterface> controller = factory.Create(config);
  // The owner's first process interval comes at creation: it puts the
  // configured limits in force.
  {
    webrtc::ProcessInterval first;
    first.at_time = config.constraints.at_time;
    bweFuzzCheckUpdate(controller->OnProcessInterval(first));
  }
  uint16_t next_seq = 0;
  int64_t arrival_base_us = 0;

  auto feed = [&](const webrtc::rtcp::TransportFeedback& feedback) {
    std::vector<webrtc::PacketFeedback> vector = adapter.OnTransportFeedback(feedback);
    check(vector.size() <= feedback.GetPacketStatusCount(), "more records than statuses");
    check(adapter.GetOutstandingBytes() >= 0, "negative bytes in flight");
    std::sort(vector.begin(), vector.end(), webrtc::packetFeedbackLess);
    webrtc::TransportPacketsFeedback report;
    report.feedback_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
    for (const webrtc::PacketFeedback& p : vector) {
      webrtc::PacketResult r;
      if (p.send_time_ms >= 0) {
        webrtc::SentPacket sent;
        sent.send_time = webrtc::Timestamp::Millis(p.send_time_ms);
        sent.size = webrtc::DataSize::Bytes(static_cast<int64_t>(std::min<size_t>(p.payload_size, INT32_MAX)));
        sent.pacing_info = p.pacing_info;
        r.sent_packet = sent;
      }
      if (p.arrival_time_ms >= 0) r.receive_time = webrtc::Timestamp::Millis(p.arrival_time_ms);
      report.packet_feedbacks.push_back(r);
    }
    bweFuzzCheckUpdate(controller->OnTransportPacketsFeedback(report));
  };

  while (in.rest().size() > 0) {
    switch (in.byte() % 6) {
      case 0: {  // packets sent, some of them probes with any minimums
        const size_t count = in.size(16);
        for (size_t i = 0; i < count; ++i) {
          const size_t length = size_t{in.byte()} * 8;
          webrtc::PacedPacketInfo info;
          if (in.byte() % 4 == 0) {
            info = webrtc::PacedPacketInfo(static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()) * 1000,
                                           static_cast<int8_t>(in.byte()) * 100000);
          }
          adapter.AddPacket(1, next_seq, length, info);
          if (in.byte() % 8 != 0) adapter.OnSentPacket(next_seq, clock.TimeInMilliseconds());
          webrtc::SentPacket sent;
          sent.send_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
          sent.size = webrtc::DataSize::Bytes(static_cast<int64_t>(length));
          bweFuzzCheckUpdate(controller->OnSentPacket(sent));
          ++next_seq;
          clock.AdvanceTimeMicroseconds(int64_t{in.byte()} * 100);
        }
        break;
      }
      case 1: {  // feedback built from chosen arrivals
        const size_t count = in.size(64);
        std::vector<std::optional<int64_t>> arrivals;
        int64_t at = arrival_base_us + int64_t{in.byte()} * 64000;
        for (size_t i = 0; i < count; ++i) {
          const uint8_t kind = in.byte();
          if (kind % 5 == 0) {
            arrivals.push_back(std::nullopt);
          } else {
            at += (static_cast<int8_t>(kind)) * 250 * (kind % 3 == 0 ? 100 : 1);
            arrivals.push_back(at);
          }
        }
        const uint16_t base = static_cast<uint16_t>(next_seq - in.byte() * 2 + static_cast<int8_t>(in.byte()));
        fakes::TwccFeedbackOptions options;
        options.sender_ssrc = in.byte() % 3;
        const std::vector<uint8_t> bytes = fakes::TwccFeedbackBuilder(options).BuildRaw(base, arrivals);
        webrtc::rtcp::RtcpCommonHeader header;
        webrtc::rtcp::TransportFeedback feedback;
        if (!bytes.empty() && header.Parse(bytes.data(), bytes.size()) && feedback.Parse(header)) feed(feedback);
        break;
      }
      case 2: {  // RTCP bytes from the input, whole
        // The size byte first: the order in which a call's arguments are
        // evaluated is unspecified.
        const size_t wanted = size_t{in.byte()} * 4 + 20;
        const size_t length = std::min(in.rest().size(), wanted);
        const std::span<const uint8_t> bytes = in.rest().first(length);
        for (size_t i = 0; i < length; ++i) in.byte();
        webrtc::rtcp::RtcpCommonHeader header;
        webrtc::rtcp::TransportFeedback feedback;
        if (header.Parse(bytes.data(), bytes.size()) && header.type() == webrtc::rtcp::TransportFeedback::kPacketType &&
            header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType && feedback.Parse(header)) {
          feed(feedback);
        }
        break;
      }
      case 3: {  // time passes, in steps up to minutes; process intervals
        const uint8_t step = in.byte();
        clock.AdvanceTimeMicroseconds(step < 250 ? int64_t{step} * 1000 : int64_t{step} * 1000000);
        webrtc::ProcessInterval tick;
        tick.at_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
        bweFuzzCheckUpdate(controller->OnProcessInterval(tick));
        if (in.byte() % 16 == 0) adapter.RemoveSilentUsers();
        break;
      }
      case 4:  // the receiver's base time jumps
        arrival_base_us = (int64_t{in.byte()} << 16 | int64_t{in.byte()} << 8 | in.byte()) * 64000;
        break;
      case 5: {  // a new route, or new limits inside the configured ones
        if (in.byte() % 2 == 0) {
          adapter.SetNetworkIds(in.byte() % 2, in.byte() % 2);
          webrtc::NetworkRouteChange change;
          change.at_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
          change.constraints = config.constraints;
          change.constraints.starting_rate = webrtc::DataRate::BitsPerSec(kBweFuzzMinBps + int64_t{in.byte()} * 10000);
          bweFuzzCheckUpdate(controller->OnNetworkRouteChange(change));
        } else {
          webrtc::NetworkAvailability availability;
          availability.at_time = webrtc::Timestamp::Micros(clock.TimeInMicroseconds());
          availability.network_available = in.byte() % 2 == 0;
          bweFuzzCheckUpdate(controller->OnNetworkAvailability(availability));
        }
        break;
      }
    }
  }
  return 0;
}
