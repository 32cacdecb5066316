// A closed edge-server congestion-control loop on SimNet's virtual time: a
// sender whose media follows the vos network controller's target (a
// perfect encoder, one frame every frame interval), a drop-tail bottleneck
// towards a fake media edge server (the vos), and the vos itself, which
// measures the uplink as it arrives and answers with acc feedback over the
// reverse link:
//   - every loss interval (500 ms) a type 4 report: the receive rate of
//     that interval, its packet loss (as "loss r" and as loss after FEC and
//     ARQ, since nothing here repairs), and the last packet's one-way delay
//     above the least one seen ("bw jid");
//   - every frame interval of reports (100 ms) a type 8 report: the
//     good/bad bitmap of the frames since the last report and the hold time
//     since the last received frame arrived.
// A hostile vos can be switched on: it then bends its reports (absurd
// rates, loss above 1, delay samples jumping by 2^31, random bytes) with
// its own seeded generator.
//
// The harness records every target the controller hands out and every
// packet's queueing delay, and summarises any window. Everything runs on
// one thread inside SimPlatform::RunFor; nothing sleeps.
//
// Header-only: test programs that use it link the media engine already.
#ifndef ZP_TESTS_FAKES_EDGE_CC_LOOP_H
#define ZP_TESTS_FAKES_EDGE_CC_LOOP_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fakes/acc_feedback_builder.h"
#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/crypto/random_source.h"
#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"
#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"

namespace fakes {

struct EdgeCcLoopOptions {
  uint32_t seed = 1;
  int32_t cc_version = 0;  // 1: "ZorvaCC2.0", other: "ZorvaCC"
  bool shallow_detection = true;
  int32_t aggressive_level = 3;
  int64_t capacity_bps = 500000;
  int64_t one_way_delay_us = 30000;  // each way
  int64_t buffer_ms = 60;            // drop-tail buffer, in time at the starting capacity
  int64_t jitter_us = 0;             // uniform, added towards the vos
  double loss = 0;                   // random loss towards the vos
  int64_t start_bps = 300000;
  int64_t min_bps = 10000;
  std::optional<int64_t> max_bps = 2000000;
  uint32_t packet_bytes = 1200;
  int64_t frame_interval_ms = 20;
  int64_t loss_report_interval_ms = 500;
  int64_t frame_report_interval_ms = 100;
  bool hostile_vos = false;
};

struct EdgeCcSummary {
  int64_t min_target_bps = 0;  // over the updates in the window
  int64_t max_target_bps = 0;
  double queue_delay_p95_ms = 0;
  double loss = 0;  // share of the packets sent that did not arrive
  double utilisation = 0;
};

class EdgeCcLoop {
 public:
  static constexpr int64_t kPacerTickUs = 5000;
  static constexpr int64_t kProcessIntervalUs = 1000000;

  explicit EdgeCcLoop(const EdgeCcLoopOptions& options = {})
      : options_(options),
        platform_(platformOptions(options.seed)),
        net_(platform_, options.seed),
        hostile_random_(options.seed * 2654435761u + 17),
        sender_visitor_(*this, true),
        vos_visitor_(*this, false) {
    zorva::nyt::sim::LinkConfig forward;
    forward.delay = options.one_way_delay_us;
    forward.jitter = options.jitter_us;
    forward.loss = options.loss;
    forward.bottleneck_bps = options.capacity_bps;
    forward.queue_bytes = static_cast<uint32_t>(options.capacity_bps * options.buffer_ms / 8000);
    zorva::nyt::sim::LinkConfig reverse;
    reverse.delay = options.one_way_delay_us;
    net_.SetLink(sender_, vos_, forward);
    net_.SetLink(vos_, sender_, reverse);
    sender_host_ = net_.AddHost({sender_});
    vos_host_ = net_.AddHost({vos_});
    sender_host_->SetVisitor(&sender_visitor_);
    vos_host_->SetVisitor(&vos_visitor_);
    capacity_steps_.emplace_back(platform_.now(), options.capacity_bps);

    webrtc::CcConfig cc_config;
    cc_config.cc_version = options.cc_version;
    cc_config.aggressive_level = options.aggressive_level;
    cc_config.shallow_detection_enabled = options.shallow_detection;
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = NowTs();
    config.constraints.min_data_rate = webrtc::DataRate::BitsPerSec(options.min_bps);
    if (options.max_bps)
      config.constraints.max_data_rate = webrtc::DataRate::BitsPerSec(*options.max_bps);
    config.starting_bandwidth = webrtc::DataRate::BitsPerSec(options.start_bps);
    controller_ = webrtc::VosNetworkControllerFactory(cc_config).Create(config);
    start_us_ = platform_.now();
    ScheduleProcess(platform_.now());
    SchedulePacer(platform_.now());
    ScheduleLossReport(platform_.now() + options.loss_report_interval_ms * 1000);
    ScheduleFrameReport(platform_.now() + options.frame_report_interval_ms * 1000);
  }

  EdgeCcLoop(const EdgeCcLoop&) = delete;
  EdgeCcLoop& operator=(const EdgeCcLoop&) = delete;

  void RunFor(double seconds) { platform_.RunFor(static_cast<int64_t>(seconds * 1e6)); }
  // The bottleneck's rate from now on; its buffer keeps its size in bytes.
  void SetCapacity(int64_t bps) {
    net_.Link(sender_, vos_).bottleneck_bps = bps;
    capacity_steps_.emplace_back(platform_.now(), bps);
  }
  void SetLoss(double loss) { net_.Link(sender_, vos_).loss = loss; }
  void SetHostile(bool hostile) { options_.hostile_vos = hostile; }

  double Now() const { return static_cast<double>(platform_.now() - start_us_) / 1e6; }
  int64_t target_bps() const { return targets_.empty() ? 0 : targets_.back().second; }
  int64_t TargetAt(double seconds) const {
    int64_t bps = 0;
    for (const auto& [t, rate] : targets_) {
      if (t > ToUs(seconds)) break;
      bps = rate;
    }
    return bps;
  }
  size_t reports_sent() const { return reports_sent_; }
  const webrtc::VosNetworkController& controller() const {
    return static_cast<const webrtc::VosNetworkController&>(*controller_);
  }

  // The targets handed out and the packets sent in [from, to] seconds.
  EdgeCcSummary Summary(double from, double to) const {
    EdgeCcSummary s;
    const int64_t from_us = ToUs(from);
    const int64_t to_us = ToUs(to);
    s.min_target_bps = s.max_target_bps = TargetAt(from);
    for (const auto& [t, rate] : targets_) {
      if (t <= from_us) continue;
      if (t > to_us) break;
      s.min_target_bps = std::min(s.min_target_bps, rate);
      s.max_target_bps = std::max(s.max_target_bps, rate);
    }
    std::vector<int64_t> delays;
    int64_t sent = 0;
    int64_t delivered_bits = 0;
    for (const SentRecord& r : sent_) {
      if (r.send_us < from_us || r.send_us > to_us) continue;
      ++sent;
      if (r.arrival_us < 0) continue;
      delays.push_back(r.queue_delay_us);
      delivered_bits += 8 * int64_t{r.size};
    }
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      const size_t i = std::min(delays.size() - 1,
                                static_cast<size_t>(0.95 * static_cast<double>(delays.size())));
      s.queue_delay_p95_ms = static_cast<double>(delays[i]) / 1000.0;
    }
    if (sent > 0) s.loss = 1.0 - static_cast<double>(delays.size()) / static_cast<double>(sent);
    double capacity_bits = 0;
    for (size_t i = 0; i < capacity_steps_.size(); ++i) {
      const int64_t begin = std::max(capacity_steps_[i].first, from_us);
      const int64_t end =
          std::min(i + 1 < capacity_steps_.size() ? capacity_steps_[i + 1].first : to_us, to_us);
      if (end > begin)
        capacity_bits +=
            static_cast<double>(capacity_steps_[i].second) * static_cast<double>(end - begin) / 1e6;
    }
    if (capacity_bits > 0) s.utilisation = static_cast<double>(delivered_bits) / capacity_bits;
    return s;
  }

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
    Visitor(EdgeCcLoop& loop, bool sender) : loop_(loop), sender_(sender) {}
    void OnPacketReceived(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&,
                          const zorva::nyt::Endpoint&, zorva::nyt::BufferChain packet) override {
      std::vector<uint8_t> bytes = packet.Flatten();
      if (sender_) {
        loop_.OnAccFeedback(std::move(bytes));
      } else {
        loop_.OnMediaArrival(bytes);
      }
    }
    const zorva::nyt::Endpoint* LookupEndpoint(zorva::nyt::PacketTransport*,
                                               const zorva::nyt::Endpoint&,
                                               const zorva::nyt::Endpoint&,
                                               const zorva::nyt::BufferChain&) override {
      return nullptr;
    }

   private:
    EdgeCcLoop& loop_;
    const bool sender_;
  };

  // Media datagram: sequence number (u32), frame number (u32), send time in
  // µs (u64), all big-endian, then filler.
  static constexpr uint32_t kHeaderBytes = 16;

  static zorva::nyt::sim::SimPlatformOptions platformOptions(uint32_t seed) {
    zorva::nyt::sim::SimPlatformOptions o;
    o.seed = seed;
    return o;
  }
  int64_t ToUs(double seconds) const { return start_us_ + static_cast<int64_t>(seconds * 1e6); }
  webrtc::Timestamp NowTs() const { return webrtc::Timestamp::Micros(platform_.now()); }
  static void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  static uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  }

  void ScheduleProcess(int64_t at) {
    platform_.Schedule(at, [this] {
      webrtc::ProcessInterval msg;
      msg.at_time = NowTs();
      Apply(controller_->OnProcessInterval(msg));
      ScheduleProcess(platform_.now() + kProcessIntervalUs);
    });
  }
  void SchedulePacer(int64_t at) {
    platform_.Schedule(at, [this] {
      PacerTick();
      SchedulePacer(platform_.now() + kPacerTickUs);
    });
  }
  void ScheduleLossReport(int64_t at) {
    platform_.Schedule(at, [this] {
      SendLossReport();
      ScheduleLossReport(platform_.now() + options_.loss_report_interval_ms * 1000);
    });
  }
  void ScheduleFrameReport(int64_t at) {
    platform_.Schedule(at, [this] {
      SendFrameReport();
      ScheduleFrameReport(platform_.now() + options_.frame_report_interval_ms * 1000);
    });
  }

  // ------------------------------------------------------------ sender

  void PacerTick() {
    const int64_t now = platform_.now();
    frame_number_ =
        1 + static_cast<uint32_t>((now - start_us_) / (options_.frame_interval_ms * 1000));
    backlog_bytes_ += static_cast<double>(target_bps()) * static_cast<double>(kPacerTickUs) / 8e6;
    while (backlog_bytes_ >= options_.packet_bytes) {
      backlog_bytes_ -= options_.packet_bytes;
      SendMedia();
    }
  }

  void SendMedia() {
    const int64_t now = platform_.now();
    const uint32_t seq = static_cast<uint32_t>(sent_.size());
    webrtc::SentPacket sent;
    sent.send_time = NowTs();
    sent.size = webrtc::DataSize::Bytes(options_.packet_bytes);
    sent.sequence_number = seq;
    sent.media_packet_id = static_cast<int32_t>(frame_number_);
    Apply(controller_->OnSentPacket(sent));
    sent_.push_back({now, options_.packet_bytes, net_.Link(sender_, vos_).bottleneck_bps, -1, 0});
    std::vector<uint8_t> datagram(std::max(options_.packet_bytes, kHeaderBytes), 0);
    PutU32(&datagram[0], seq);
    PutU32(&datagram[4], frame_number_);
    PutU32(&datagram[8], static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
    PutU32(&datagram[12], static_cast<uint32_t>(now));
    sender_host_->SendPacket(sender_, vos_,
                             zorva::nyt::BufferChain(zorva::nyt::BufferBlock::CreateFrom(
                                 datagram.data(), static_cast<uint32_t>(datagram.size()))));
  }

  void Apply(const webrtc::NetworkControlUpdate& update) {
    if (update.target_rate)
      targets_.emplace_back(platform_.now(), update.target_rate->target_rate.bps());
  }

  void OnAccFeedback(std::vector<uint8_t> bytes) {
    webrtc::AccFeedbackReport report;
    report.at_time = NowTs();
    report.message = std::move(bytes);
    Apply(controller_->OnAccFeedback(report));
  }

  // ------------------------------------------------------------ the vos

  void OnMediaArrival(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < kHeaderBytes) return;
    const uint32_t seq = GetU32(&bytes[0]);
    const uint32_t frame = GetU32(&bytes[4]);
    const int64_t send_us =
        static_cast<int64_t>(uint64_t{GetU32(&bytes[8])} << 32 | GetU32(&bytes[12]));
    const int64_t now = platform_.now();
    if (seq < sent_.size()) {
      SentRecord& r = sent_[seq];
      r.arrival_us = now;
      const int64_t serialisation_us =
          int64_t{r.size} * 8 * 1000000 / std::max<int64_t>(r.capacity_bps, 1);
      r.queue_delay_us =
          std::max<int64_t>(0, now - r.send_us - options_.one_way_delay_us - serialisation_us);
    }
    interval_bytes_ += bytes.size();
    interval_received_ += 1;
    if (!any_received_ || seq > highest_seq_) highest_seq_ = seq;
    any_received_ = true;
    // The delay sample is the one-way delay above the least the vos has
    // seen (its clock need not agree with the sender's: only differences
    // count).
    const int64_t one_way_us = now - send_us;
    if (min_one_way_us_ < 0 || one_way_us < min_one_way_us_) min_one_way_us_ = one_way_us;
    last_one_way_ms_ = static_cast<int32_t>((one_way_us - min_one_way_us_) / 1000);
    if (frame >= first_unreported_frame_ && frame - first_unreported_frame_ < 4096) {
      const size_t index = frame - first_unreported_frame_;
      if (frames_received_.size() <= index) frames_received_.resize(index + 1, false);
      if (!frames_received_[index]) {
        frames_received_[index] = true;
        last_frame_arrival_us_ = now;
      }
    }
  }

  void SendToSender(const std::vector<uint8_t>& message) {
    ++reports_sent_;
    vos_host_->SendPacket(vos_, sender_,
                          zorva::nyt::BufferChain(zorva::nyt::BufferBlock::CreateFrom(
                              message.data(), static_cast<uint32_t>(message.size()))));
  }

  void SendLossReport() {
    const double seconds = static_cast<double>(options_.loss_report_interval_ms) / 1000.0;
    const int64_t kbps =
        static_cast<int64_t>(static_cast<double>(interval_bytes_) * 8 / seconds / 1000);
    double loss = 0;
    if (any_received_) {
      const int64_t expected = int64_t{highest_seq_} + 1 - next_expected_seq_;
      if (expected > 0)
        loss = std::clamp(1.0 - static_cast<double>(interval_received_) / expected, 0.0, 1.0);
      next_expected_seq_ = int64_t{highest_seq_} + 1;
    }
    interval_bytes_ = 0;
    interval_received_ = 0;
    if (options_.hostile_vos) {
      SendToSender(HostileReport(kbps, loss));
      return;
    }
    AccFeedbackBuilder report =
        AccFeedbackBuilder::LossReport(static_cast<uint16_t>(std::min<int64_t>(kbps, 65535)));
    report.LossRate(loss).DelaySample(last_one_way_ms_).LossAfterFec2(loss, loss, loss);
    SendToSender(report.Build());
  }

  void SendFrameReport() {
    if (frames_received_.empty()) return;
    const size_t n = std::min<size_t>(frames_received_.size(), 255);
    const std::vector<bool> bitmap(frames_received_.begin(),
                                   frames_received_.begin() + static_cast<std::ptrdiff_t>(n));
    const int64_t hold_ms = (platform_.now() - last_frame_arrival_us_) / 1000;
    std::vector<uint8_t> message =
        AccFeedbackBuilder::FrameReport(
            first_unreported_frame_, bitmap, {},
            static_cast<uint16_t>(std::clamp<int64_t>(hold_ms, 0, 65535)))
            .Build();
    frames_received_.erase(frames_received_.begin(),
                           frames_received_.begin() + static_cast<std::ptrdiff_t>(n));
    first_unreported_frame_ += static_cast<uint32_t>(n);
    if (options_.hostile_vos) Bend(message);
    SendToSender(message);
  }

  uint32_t HostileNext() { return hostile_random_.NextUInt32(); }

  // A report no honest vos sends: one of a few bent forms.
  std::vector<uint8_t> HostileReport(int64_t kbps, double loss) {
    const uint32_t pick = HostileNext() % 5;
    AccFeedbackBuilder report = AccFeedbackBuilder::LossReport(
        pick == 0   ? 0
        : pick == 1 ? 65535
                    : static_cast<uint16_t>(std::min<int64_t>(kbps, 65535)));
    switch (pick) {
      case 0:  // nothing arrives, total loss
        report.LossRate(1.0).LossAfterFec2(1.0, 1.0, 1.0);
        break;
      case 1:  // loss fractions far above 1
        report.LossRate(1.99).LossAfterFec2(1.99, 1.99, 1.99).BurstLoss(1.99);
        break;
      case 2:  // the delay sample jumps by 2^31
        report.LossRate(loss).DelaySample(
            static_cast<int32_t>(static_cast<uint32_t>(last_one_way_ms_) + 0x80000000u));
        break;
      case 3:  // role and downlink figures at their extremes
        report.LossRate(loss).ClientRole(255).Downlink(65535, 65535, 2.0);
        break;
      default:
        report.LossRate(loss).DelaySample(last_one_way_ms_).LossAfterFec2(loss, loss, loss);
        break;
    }
    std::vector<uint8_t> message = report.Build();
    Bend(message);
    return message;
  }

  // Flips a few bytes of the body now and then, and sometimes cuts it.
  void Bend(std::vector<uint8_t>& message) {
    const uint32_t roll = HostileNext() % 8;
    if (roll == 0 && message.size() > 5) {
      message.resize(5 + HostileNext() % (message.size() - 5));
    } else if (roll == 1 && message.size() > 5) {
      for (int i = 0; i < 3; ++i)
        message[5 + HostileNext() % (message.size() - 5)] = static_cast<uint8_t>(HostileNext());
    } else if (roll == 2) {
      message[3] = 0xFF;  // a length past the end
      message[4] = 0xFF;
    }
  }

  EdgeCcLoopOptions options_;
  zorva::nyt::sim::SimPlatform platform_;
  zorva::nyt::sim::SimNet net_;
  zorva::nyt::SeededRandomSource hostile_random_;
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;
  Visitor sender_visitor_;
  Visitor vos_visitor_;
  const zorva::nyt::Endpoint sender_ = zorva::nyt::Endpoint::FromName(0x5E4E);
  const zorva::nyt::Endpoint vos_ = zorva::nyt::Endpoint::FromName(0x7050);
  zorva::nyt::sim::SimHost* sender_host_ = nullptr;
  zorva::nyt::sim::SimHost* vos_host_ = nullptr;
  int64_t start_us_ = 0;

  // Sender.
  uint32_t frame_number_ = 1;
  double backlog_bytes_ = 0;
  std::vector<SentRecord> sent_;  // by sequence number

  // The vos.
  uint64_t interval_bytes_ = 0;
  int64_t interval_received_ = 0;
  bool any_received_ = false;
  uint32_t highest_seq_ = 0;
  int64_t next_expected_seq_ = 0;
  int32_t last_one_way_ms_ = 0;
  int64_t min_one_way_us_ = -1;
  uint32_t first_unreported_frame_ = 1;
  std::vector<bool> frames_received_;  // from first_unreported_frame_
  int64_t last_frame_arrival_us_ = 0;
  size_t reports_sent_ = 0;

  // Records.
  std::vector<std::pair<int64_t, int64_t>> targets_;  // (µs, bps)
  std::vector<std::pair<int64_t, int64_t>> capacity_steps_;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_EDGE_CC_LOOP_H
