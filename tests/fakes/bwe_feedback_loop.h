// A closed send-side bandwidth-estimation loop on SimNet's virtual time: a
// sender whose media follows the network controller's target rate (a
// perfect encoder), paced at the controller's pacing rate with padding at
// its padding rate, and whose probe clusters go out as bursts at their
// rates; a drop-tail bottleneck towards the receiver; a receiver that
// turns arrivals into transport-wide feedback with TwccFeedbackBuilder at a
// fixed interval and sends it back over the reverse link; and the
// transport feedback adapter and controller that take it.
//
// The harness records the target rate and every delivered packet, and
// reports utilisation, queueing-delay percentiles, loss and convergence
// time over any window. Everything runs on one thread inside
// SimPlatform::RunFor; nothing sleeps.
//
// Header-only: test programs that use it link the media engine already.
#ifndef ZP_TESTS_FAKES_BWE_FEEDBACK_LOOP_H
#define ZP_TESTS_FAKES_BWE_FEEDBACK_LOOP_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fakes/sim_bottleneck_rig.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"
#include "webrtc/system_wrappers/clock.h"

namespace fakes {

struct BweLoopOptions {
  uint32_t seed = 1;
  int64_t capacity_bps = 1000000;
  int64_t one_way_delay_us = 50000;  // each way
  int64_t buffer_ms = 100;           // drop-tail buffer, in time at the starting capacity
  double loss = 0;                   // random loss towards the receiver
  int64_t start_bps = 300000;
  std::optional<int64_t> max_bps;
  uint32_t packet_bytes = 1200;
  int64_t feedback_interval_ms = 100;
};

struct BweLoopSummary {
  double utilisation = 0;  // delivered bits over the bottleneck's capacity
  double queue_delay_p50_ms = 0;
  double queue_delay_p95_ms = 0;
  double loss = 0;  // share of the packets sent that did not arrive
  std::optional<double> convergence_s;
};

class BweFeedbackLoop {
 public:
  static constexpr int64_t kPacerTickUs = 5000;

  explicit BweFeedbackLoop(const BweLoopOptions& options = {})
      : options_(options),
        rig_(
            options.seed, 0x5E4D, 0x7EC5,
            {options.capacity_bps, options.one_way_delay_us, options.buffer_ms, 0, options.loss},
            [this](std::vector<uint8_t> bytes) { OnFeedback(bytes); },
            [this](std::vector<uint8_t> bytes) { OnMediaArrival(bytes); }),
        platform_(rig_.platform()),
        clock_(platform_.now()),
        factory_(nullptr, &clock_),
        adapter_(&clock_) {
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = NowTs();
    config.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(10000);
    if (options.max_bps) config.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(*options.max_bps);
    config.starting_bandwidth = webrtc::DataRate::BitsPerSec(options.start_bps);
    controller_ = factory_.Create(config);
    ScheduleProcess(platform_.now());
    SchedulePacer(platform_.now());
    ScheduleFeedback(platform_.now() + options.feedback_interval_ms * 1000);
  }

  BweFeedbackLoop(const BweFeedbackLoop&) = delete;
  BweFeedbackLoop& operator=(const BweFeedbackLoop&) = delete;

  // Runs the loop for `seconds` of virtual time.
  void RunFor(double seconds) { rig_.RunFor(seconds); }
  // The bottleneck's rate from now on; its buffer keeps its size in bytes.
  void SetCapacity(int64_t bps) { rig_.SetCapacity(bps); }
  void SetLoss(double loss) { rig_.SetLoss(loss); }

  // Seconds since the loop started.
  double Now() const { return rig_.Now(); }
  // The target in force at `seconds` (0 before the first).
  int64_t TargetAt(double seconds) const { return rig_.TargetAt(seconds); }
  int64_t target_bps() const { return rig_.target_bps(); }
  // The first time in [from, to] after which the target stays within
  // [lo, hi] until `to`; none when it never settles there.
  std::optional<double> ConvergenceTime(double from, double to, int64_t lo, int64_t hi) const {
    const int64_t from_us = ToUs(from);
    const int64_t to_us = ToUs(to);
    std::optional<int64_t> since;
    if (const int64_t at_from = TargetAt(from); at_from >= lo && at_from <= hi) since = from_us;
    for (const auto& [t, rate] : rig_.targets()) {
      if (t <= from_us) continue;
      if (t > to_us) break;
      if (rate >= lo && rate <= hi) {
        if (!since) since = t;
      } else {
        since.reset();
      }
    }
    if (!since) return std::nullopt;
    return static_cast<double>(*since - from_us) / 1e6;
  }
  // The first time in [from, to] at which the target is within [lo, hi].
  std::optional<double> FirstTimeWithin(double from, double to, int64_t lo, int64_t hi) const {
    if (const int64_t at_from = TargetAt(from); at_from >= lo && at_from <= hi) return from;
    for (const auto& [t, rate] : rig_.targets()) {
      if (t <= ToUs(from)) continue;
      if (t > ToUs(to)) break;
      if (rate >= lo && rate <= hi) return static_cast<double>(t - rig_.start_us()) / 1e6;
    }
    return std::nullopt;
  }
  // Statistics of the packets sent in [from, to] seconds.
  BweLoopSummary Summary(double from, double to, int64_t lo = 0, int64_t hi = 0) const {
    BweLoopSummary s;
    const int64_t from_us = ToUs(from);
    const int64_t to_us = ToUs(to);
    const SimBottleneckRig::SentWindow sent = rig_.Sent(from_us, to_us);
    int64_t delivered_bits = 0;
    for (const auto& [t, bytes] : deliveries_) {
      if (t >= from_us && t <= to_us) delivered_bits += 8 * bytes;
    }
    const double capacity_bits = rig_.CapacityBits(from_us, to_us);
    if (capacity_bits > 0) s.utilisation = static_cast<double>(delivered_bits) / capacity_bits;
    s.queue_delay_p50_ms = SimBottleneckRig::QueueDelayMs(sent, 0.5);
    s.queue_delay_p95_ms = SimBottleneckRig::QueueDelayMs(sent, 0.95);
    s.loss = SimBottleneckRig::Loss(sent);
    if (hi > 0) s.convergence_s = ConvergenceTime(from, to, lo, hi);
    return s;
  }
  size_t probe_clusters_sent() const { return next_cluster_id_; }

 private:
  int64_t ToUs(double seconds) const { return rig_.ToUs(seconds); }
  void SyncClock() { clock_.AdvanceTimeMicroseconds(platform_.now() - clock_.TimeInMicroseconds()); }
  webrtc::Timestamp NowTs() const { return rig_.NowTs(); }

  void ScheduleProcess(int64_t at) {
    platform_.Schedule(at, [this] {
      SyncClock();
      webrtc::ProcessInterval msg;
      msg.at_time = NowTs();
      Apply(controller_->OnProcessInterval(msg));
      ScheduleProcess(platform_.now() + factory_.GetProcessInterval().us());
    });
  }

  void SchedulePacer(int64_t at) {
    platform_.Schedule(at, [this] {
      PacerTick();
      SchedulePacer(platform_.now() + kPacerTickUs);
    });
  }

  void ScheduleFeedback(int64_t at) {
    platform_.Schedule(at, [this] {
      SendFeedback();
      ScheduleFeedback(platform_.now() + options_.feedback_interval_ms * 1000);
    });
  }

  // Media arrives at the target rate; the pacer may send up to its pacing
  // rate, and pads at its padding rate while no media waits.
  void PacerTick() {
    const double tick_s = static_cast<double>(kPacerTickUs) / 1e6;
    media_backlog_bytes_ += static_cast<double>(target_bps()) * tick_s / 8;
    // Unused budget does not build up beyond one tick.
    budget_bytes_ = std::min(budget_bytes_, 0.0) + static_cast<double>(pacing_bps_) * tick_s / 8;
    while (media_backlog_bytes_ >= options_.packet_bytes && budget_bytes_ > 0) {
      SendPacket(options_.packet_bytes, webrtc::PacedPacketInfo());
      media_backlog_bytes_ -= options_.packet_bytes;
      budget_bytes_ -= options_.packet_bytes;
    }
    if (media_backlog_bytes_ < options_.packet_bytes && padding_bps_ > 0) {
      padding_budget_bytes_ += static_cast<double>(padding_bps_) * tick_s / 8;
      while (padding_budget_bytes_ >= options_.packet_bytes) {
        SendPacket(options_.packet_bytes, webrtc::PacedPacketInfo());
        padding_budget_bytes_ -= options_.packet_bytes;
      }
    }
  }

  void SendPacket(uint32_t size, const webrtc::PacedPacketInfo& pacing_info) {
    SyncClock();
    const uint16_t seq = next_seq_++;
    adapter_.AddPacket(kMediaSsrc, seq, size, pacing_info);
    adapter_.OnSentPacket(seq, clock_.TimeInMilliseconds());
    webrtc::SentPacket sent;
    sent.send_time = NowTs();
    sent.size = webrtc::DataSize::Bytes(size);
    sent.pacing_info = pacing_info;
    sent.sequence_number = static_cast<int64_t>(rig_.sent_count());
    Apply(controller_->OnSentPacket(sent));
    rig_.RecordSent(size);
    std::vector<uint8_t> datagram(size, 0);
    datagram[0] = static_cast<uint8_t>(seq >> 8);
    datagram[1] = static_cast<uint8_t>(seq);
    rig_.SendForward(datagram);
  }

  void SendProbeCluster(const webrtc::ProbeClusterConfig& config) {
    const int64_t rate = config.target_data_rate.bps();
    if (rate <= 0) return;
    const int32_t id = static_cast<int32_t>(next_cluster_id_++);
    const int64_t min_bytes = (config.target_data_rate * config.target_duration).bytes();
    const int32_t min_probes = config.target_probe_count;
    const int64_t count =
        std::max<int64_t>(min_probes, (min_bytes + options_.packet_bytes - 1) / options_.packet_bytes);
    const int64_t spacing_us = static_cast<int64_t>(options_.packet_bytes) * 8 * 1000000 / rate;
    const webrtc::PacedPacketInfo info(id, min_probes, static_cast<int32_t>(min_bytes));
    // Clusters go out one after another, as the pacer's prober sends them.
    const int64_t start = std::max(platform_.now(), probe_busy_until_us_);
    for (int64_t i = 0; i < count; ++i) {
      platform_.Schedule(start + i * spacing_us, [this, info] { SendPacket(options_.packet_bytes, info); });
    }
    probe_busy_until_us_ = start + count * spacing_us;
  }

  void Apply(const webrtc::NetworkControlUpdate& update) {
    if (update.target_rate) rig_.RecordTarget(update.target_rate->target_rate.bps());
    if (update.pacer_config) {
      pacing_bps_ = update.pacer_config->data_rate().bps();
      padding_bps_ = update.pacer_config->pad_rate().bps();
    }
    for (const webrtc::ProbeClusterConfig& probe : update.probe_cluster_configs) SendProbeCluster(probe);
  }

  void OnMediaArrival(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2) return;
    const uint16_t seq = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const int64_t long_seq = receive_unwrapper_.Unwrap(seq);
    const int64_t now = platform_.now();
    if (long_seq < 0 || static_cast<size_t>(long_seq) >= rig_.sent_count()) return;
    rig_.RecordArrival(static_cast<size_t>(long_seq));
    deliveries_.emplace_back(now, bytes.size());
    arrivals_.resize(std::max<size_t>(arrivals_.size(), static_cast<size_t>(long_seq) + 1));
    arrivals_[static_cast<size_t>(long_seq)] = now;
    highest_received_ = std::max(highest_received_, long_seq);
  }

  // Reports every number from the first unreported one up to the highest
  // received, lost ones included.
  void SendFeedback() {
    if (highest_received_ < next_unreported_) return;
    std::vector<std::optional<int64_t>> range(arrivals_.begin() + next_unreported_,
                                              arrivals_.begin() + highest_received_ + 1);
    TwccFeedbackOptions fo;
    fo.feedback_sequence_number = feedback_count_++;
    const std::vector<uint8_t> bytes =
        TwccFeedbackBuilder(fo).Build(static_cast<uint16_t>(next_unreported_), range);
    next_unreported_ = highest_received_ + 1;
    if (bytes.empty()) return;
    rig_.SendBack(bytes);
  }

  void OnFeedback(const std::vector<uint8_t>& bytes) {
    webrtc::rtcp::RtcpCommonHeader header;
    webrtc::rtcp::TransportFeedback feedback;
    if (!header.Parse(bytes.data(), bytes.size()) || !feedback.Parse(header)) return;
    SyncClock();
    const int64_t prior_in_flight = adapter_.GetOutstandingBytes();
    std::vector<webrtc::PacketFeedback> vector = adapter_.OnTransportFeedback(feedback);
    std::sort(vector.begin(), vector.end(), webrtc::packetFeedbackLess);
    webrtc::TransportPacketsFeedback report;
    report.feedback_ssrc = feedback.sender_ssrc();
    report.feedback_time = NowTs();
    report.prior_in_flight = webrtc::DataSize::Bytes(prior_in_flight);
    report.data_in_flight = webrtc::DataSize::Bytes(adapter_.GetOutstandingBytes());
    for (const webrtc::PacketFeedback& p : vector) {
      webrtc::PacketResult r;
      if (p.send_time_ms >= 0) {
        webrtc::SentPacket sent;
        sent.send_time = webrtc::Timestamp::Millis(p.send_time_ms);
        sent.size = webrtc::DataSize::Bytes(static_cast<int64_t>(p.payload_size));
        sent.pacing_info = p.pacing_info;
        sent.sequence_number = p.long_sequence_number;
        r.sent_packet = sent;
      }
      if (p.arrival_time_ms >= 0) r.receive_time = webrtc::Timestamp::Millis(p.arrival_time_ms);
      report.packet_feedbacks.push_back(r);
    }
    Apply(controller_->OnTransportPacketsFeedback(report));
  }

  static constexpr uint32_t kMediaSsrc = 0x00B3E001;

  BweLoopOptions options_;
  SimBottleneckRig rig_;  // the sender's host towards the receiver's
  zorva::nyt::sim::SimPlatform& platform_;
  webrtc::SimulatedClock clock_;
  webrtc::GoogCcNetworkControllerFactory factory_;
  webrtc::TransportFeedbackAdapter adapter_;
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;

  // Sender.
  uint16_t next_seq_ = 0;
  size_t next_cluster_id_ = 0;
  int64_t probe_busy_until_us_ = 0;
  int64_t pacing_bps_ = 0;
  int64_t padding_bps_ = 0;
  double media_backlog_bytes_ = 0;
  double budget_bytes_ = 0;
  double padding_budget_bytes_ = 0;

  // Receiver.
  webrtc::SequenceNumberUnwrapper receive_unwrapper_;
  std::vector<std::optional<int64_t>> arrivals_;
  int64_t highest_received_ = -1;
  int64_t next_unreported_ = 0;
  uint8_t feedback_count_ = 0;

  // Records.
  std::vector<std::pair<int64_t, size_t>> deliveries_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_BWE_FEEDBACK_LOOP_H
