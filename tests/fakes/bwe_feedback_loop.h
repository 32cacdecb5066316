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

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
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
        platform_(platformOptions(options.seed)),
        net_(platform_, options.seed),
        clock_(platform_.now()),
        factory_(nullptr, &clock_),
        adapter_(&clock_),
        sender_visitor_(*this, true),
        receiver_visitor_(*this, false) {
    zorva::nyt::sim::LinkConfig forward;
    forward.delay = options.one_way_delay_us;
    forward.loss = options.loss;
    forward.bottleneck_bps = options.capacity_bps;
    forward.queue_bytes = static_cast<uint32_t>(options.capacity_bps * options.buffer_ms / 8000);
    zorva::nyt::sim::LinkConfig reverse;
    reverse.delay = options.one_way_delay_us;
    net_.SetLink(sender_, receiver_, forward);
    net_.SetLink(receiver_, sender_, reverse);
    sender_host_ = net_.AddHost({sender_});
    receiver_host_ = net_.AddHost({receiver_});
    sender_host_->SetVisitor(&sender_visitor_);
    receiver_host_->SetVisitor(&receiver_visitor_);
    capacity_steps_.emplace_back(platform_.now(), options.capacity_bps);

    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = webrtc::Timestamp::Micros(platform_.now());
    config.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(10000);
    if (options.max_bps) config.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(*options.max_bps);
    config.starting_bandwidth = webrtc::DataRate::BitsPerSec(options.start_bps);
    controller_ = factory_.Create(config);
    start_us_ = platform_.now();
    ScheduleProcess(platform_.now());
    SchedulePacer(platform_.now());
    ScheduleFeedback(platform_.now() + options.feedback_interval_ms * 1000);
  }

  BweFeedbackLoop(const BweFeedbackLoop&) = delete;
  BweFeedbackLoop& operator=(const BweFeedbackLoop&) = delete;

  // Runs the loop for `seconds` of virtual time.
  void RunFor(double seconds) { platform_.RunFor(static_cast<int64_t>(seconds * 1e6)); }
  // The bottleneck's rate from now on; its buffer keeps its size in bytes.
  void SetCapacity(int64_t bps) {
    net_.Link(sender_, receiver_).bottleneck_bps = bps;
    capacity_steps_.emplace_back(platform_.now(), bps);
  }
  void SetLoss(double loss) { net_.Link(sender_, receiver_).loss = loss; }

  // Seconds since the loop started.
  double Now() const { return static_cast<double>(platform_.now() - start_us_) / 1e6; }
  // The target in force at `seconds` (0 before the first).
  int64_t TargetAt(double seconds) const {
    const int64_t at = ToUs(seconds);
    int64_t bps = 0;
    for (const auto& [t, rate] : targets_) {
      if (t > at) break;
      bps = rate;
    }
    return bps;
  }
  int64_t target_bps() const { return targets_.empty() ? 0 : targets_.back().second; }
  // The first time in [from, to] after which the target stays within
  // [lo, hi] until `to`; none when it never settles there.
  std::optional<double> ConvergenceTime(double from, double to, int64_t lo, int64_t hi) const {
    const int64_t from_us = ToUs(from);
    const int64_t to_us = ToUs(to);
    std::optional<int64_t> since;
    if (const int64_t at_from = TargetAt(from); at_from >= lo && at_from <= hi) since = from_us;
    for (const auto& [t, rate] : targets_) {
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
    for (const auto& [t, rate] : targets_) {
      if (t <= ToUs(from)) continue;
      if (t > ToUs(to)) break;
      if (rate >= lo && rate <= hi) return static_cast<double>(t - start_us_) / 1e6;
    }
    return std::nullopt;
  }
  // Statistics of the packets sent in [from, to] seconds.
  BweLoopSummary Summary(double from, double to, int64_t lo = 0, int64_t hi = 0) const {
    BweLoopSummary s;
    const int64_t from_us = ToUs(from);
    const int64_t to_us = ToUs(to);
    std::vector<int64_t> delays;
    int64_t sent = 0;
    int64_t received = 0;
    int64_t delivered_bits = 0;
    for (const SentRecord& r : sent_) {
      if (r.send_us < from_us || r.send_us > to_us) continue;
      ++sent;
      if (r.arrival_us < 0) continue;
      ++received;
      delays.push_back(r.queue_delay_us);
    }
    for (const auto& [t, bytes] : deliveries_) {
      if (t >= from_us && t <= to_us) delivered_bits += 8 * bytes;
    }
    double capacity_bits = 0;
    for (size_t i = 0; i < capacity_steps_.size(); ++i) {
      const int64_t begin = std::max(capacity_steps_[i].first, from_us);
      const int64_t end = std::min(i + 1 < capacity_steps_.size() ? capacity_steps_[i + 1].first : to_us, to_us);
      if (end > begin) capacity_bits += static_cast<double>(capacity_steps_[i].second) * static_cast<double>(end - begin) / 1e6;
    }
    if (capacity_bits > 0) s.utilisation = static_cast<double>(delivered_bits) / capacity_bits;
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      auto pct = [&delays](double p) {
        const size_t i = std::min(delays.size() - 1, static_cast<size_t>(p * static_cast<double>(delays.size())));
        return static_cast<double>(delays[i]) / 1000.0;
      };
      s.queue_delay_p50_ms = pct(0.5);
      s.queue_delay_p95_ms = pct(0.95);
    }
    if (sent > 0) s.loss = 1.0 - static_cast<double>(received) / static_cast<double>(sent);
    if (hi > 0) s.convergence_s = ConvergenceTime(from, to, lo, hi);
    return s;
  }
  size_t probe_clusters_sent() const { return next_cluster_id_; }

 private:
  struct SentRecord {
    int64_t send_us = 0;
    uint32_t size = 0;
    int64_t capacity_bps = 0;
    int64_t arrival_us = -1;
    int64_t queue_delay_us = 0;
  };

  class Visitor : public zorva::nyt::PacketVisitor {
   public:
    Visitor(BweFeedbackLoop& loop, bool sender) : loop_(loop), sender_(sender) {}
    void OnPacketReceived(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&, const zorva::nyt::Endpoint&,
                          zorva::nyt::BufferChain packet) override {
      const std::vector<uint8_t> bytes = packet.Flatten();
      if (sender_) {
        loop_.OnFeedback(bytes);
      } else {
        loop_.OnMediaArrival(bytes);
      }
    }
    const zorva::nyt::Endpoint* LookupEndpoint(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&,
                                               const zorva::nyt::Endpoint&, const zorva::nyt::BufferChain&) override {
      return nullptr;
    }

   private:
    BweFeedbackLoop& loop_;
    const bool sender_;
  };

  static zorva::nyt::sim::SimPlatformOptions platformOptions(uint32_t seed) {
    zorva::nyt::sim::SimPlatformOptions o;
    o.seed = seed;
    return o;
  }
  int64_t ToUs(double seconds) const { return start_us_ + static_cast<int64_t>(seconds * 1e6); }
  void SyncClock() { clock_.AdvanceTimeMicroseconds(platform_.now() - clock_.TimeInMicroseconds()); }
  webrtc::Timestamp NowTs() const { return webrtc::Timestamp::Micros(platform_.now()); }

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
    sent.sequence_number = static_cast<int64_t>(sent_.size());
    Apply(controller_->OnSentPacket(sent));
    sent_.push_back({platform_.now(), size, net_.Link(sender_, receiver_).bottleneck_bps, -1, 0});
    std::vector<uint8_t> datagram(size, 0);
    datagram[0] = static_cast<uint8_t>(seq >> 8);
    datagram[1] = static_cast<uint8_t>(seq);
    sender_host_->SendPacket(sender_, receiver_,
                             zorva::nyt::BufferChain(zorva::nyt::BufferBlock::CreateFrom(datagram.data(), size)));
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
    if (update.target_rate) targets_.emplace_back(platform_.now(), update.target_rate->target_rate.bps());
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
    if (long_seq < 0 || static_cast<size_t>(long_seq) >= sent_.size()) return;
    SentRecord& r = sent_[static_cast<size_t>(long_seq)];
    r.arrival_us = now;
    const int64_t serialisation_us = static_cast<int64_t>(r.size) * 8 * 1000000 / std::max<int64_t>(r.capacity_bps, 1);
    r.queue_delay_us = std::max<int64_t>(0, now - r.send_us - options_.one_way_delay_us - serialisation_us);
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
    receiver_host_->SendPacket(receiver_, sender_,
                               zorva::nyt::BufferChain(zorva::nyt::BufferBlock::CreateFrom(
                                   bytes.data(), static_cast<uint32_t>(bytes.size()))));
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
  zorva::nyt::sim::SimPlatform platform_;
  zorva::nyt::sim::SimNet net_;
  webrtc::SimulatedClock clock_;
  webrtc::GoogCcNetworkControllerFactory factory_;
  webrtc::TransportFeedbackAdapter adapter_;
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;
  Visitor sender_visitor_;
  Visitor receiver_visitor_;
  const zorva::nyt::Endpoint sender_ = zorva::nyt::Endpoint::FromName(0x5E4D);
  const zorva::nyt::Endpoint receiver_ = zorva::nyt::Endpoint::FromName(0x7EC5);
  zorva::nyt::sim::SimHost* sender_host_ = nullptr;
  zorva::nyt::sim::SimHost* receiver_host_ = nullptr;
  int64_t start_us_ = 0;

  // Sender.
  uint16_t next_seq_ = 0;
  size_t next_cluster_id_ = 0;
  int64_t probe_busy_until_us_ = 0;
  int64_t pacing_bps_ = 0;
  int64_t padding_bps_ = 0;
  double media_backlog_bytes_ = 0;
  double budget_bytes_ = 0;
  double padding_budget_bytes_ = 0;
  std::vector<SentRecord> sent_;  // by long sequence number

  // Receiver.
  webrtc::SequenceNumberUnwrapper receive_unwrapper_;
  std::vector<std::optional<int64_t>> arrivals_;
  int64_t highest_received_ = -1;
  int64_t next_unreported_ = 0;
  uint8_t feedback_count_ = 0;

  // Records.
  std::vector<std::pair<int64_t, int64_t>> targets_;  // (µs, bps)
  std::vector<std::pair<int64_t, size_t>> deliveries_;
  std::vector<std::pair<int64_t, int64_t>> capacity_steps_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_BWE_FEEDBACK_LOOP_H
