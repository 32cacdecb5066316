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
#include "fakes/sim_bottleneck_rig.h"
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
        rig_(
            options.seed, 0x5E4E, 0x7050,
            {options.capacity_bps, options.one_way_delay_us, options.buffer_ms, options.jitter_us,
             options.loss},
            [this](std::vector<uint8_t> bytes) { OnAccFeedback(std::move(bytes)); },
            [this](std::vector<uint8_t> bytes) { OnMediaArrival(bytes); }),
        platform_(rig_.platform()),
        hostile_random_(options.seed * 2654435761u + 17) {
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
    ScheduleProcess(platform_.now());
    SchedulePacer(platform_.now());
    ScheduleLossReport(platform_.now() + options.loss_report_interval_ms * 1000);
    ScheduleFrameReport(platform_.now() + options.frame_report_interval_ms * 1000);
  }

  EdgeCcLoop(const EdgeCcLoop&) = delete;
  EdgeCcLoop& operator=(const EdgeCcLoop&) = delete;

  void RunFor(double seconds) { rig_.RunFor(seconds); }
  // The bottleneck's rate from now on; its buffer keeps its size in bytes.
  void SetCapacity(int64_t bps) { rig_.SetCapacity(bps); }
  void SetLoss(double loss) { rig_.SetLoss(loss); }
  void SetHostile(bool hostile) { options_.hostile_vos = hostile; }

  double Now() const { return rig_.Now(); }
  int64_t target_bps() const { return rig_.target_bps(); }
  int64_t TargetAt(double seconds) const { return rig_.TargetAt(seconds); }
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
    for (const auto& [t, rate] : rig_.targets()) {
      if (t <= from_us) continue;
      if (t > to_us) break;
      s.min_target_bps = std::min(s.min_target_bps, rate);
      s.max_target_bps = std::max(s.max_target_bps, rate);
    }
    const SimBottleneckRig::SentWindow sent = rig_.Sent(from_us, to_us);
    s.queue_delay_p95_ms = SimBottleneckRig::QueueDelayMs(sent, 0.95);
    s.loss = SimBottleneckRig::Loss(sent);
    const double capacity_bits = rig_.CapacityBits(from_us, to_us);
    if (capacity_bits > 0) s.utilisation = static_cast<double>(sent.delivered_bits) / capacity_bits;
    return s;
  }

 private:
  // Media datagram: sequence number (u32), frame number (u32), send time in
  // µs (u64), all big-endian, then filler.
  static constexpr uint32_t kHeaderBytes = 16;

  int64_t ToUs(double seconds) const { return rig_.ToUs(seconds); }
  webrtc::Timestamp NowTs() const { return rig_.NowTs(); }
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
        1 + static_cast<uint32_t>((now - rig_.start_us()) / (options_.frame_interval_ms * 1000));
    backlog_bytes_ += static_cast<double>(target_bps()) * static_cast<double>(kPacerTickUs) / 8e6;
    while (backlog_bytes_ >= options_.packet_bytes) {
      backlog_bytes_ -= options_.packet_bytes;
      SendMedia();
    }
  }

  void SendMedia() {
    const int64_t now = platform_.now();
    const uint32_t seq = static_cast<uint32_t>(rig_.sent_count());
    webrtc::SentPacket sent;
    sent.send_time = NowTs();
    sent.size = webrtc::DataSize::Bytes(options_.packet_bytes);
    sent.sequence_number = seq;
    sent.media_packet_id = static_cast<int32_t>(frame_number_);
    Apply(controller_->OnSentPacket(sent));
    rig_.RecordSent(options_.packet_bytes);
    std::vector<uint8_t> datagram(std::max(options_.packet_bytes, kHeaderBytes), 0);
    PutU32(&datagram[0], seq);
    PutU32(&datagram[4], frame_number_);
    PutU32(&datagram[8], static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
    PutU32(&datagram[12], static_cast<uint32_t>(now));
    rig_.SendForward(datagram);
  }

  void Apply(const webrtc::NetworkControlUpdate& update) {
    if (update.target_rate) rig_.RecordTarget(update.target_rate->target_rate.bps());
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
    if (seq < rig_.sent_count()) rig_.RecordArrival(seq);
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
    rig_.SendBack(message);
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
  SimBottleneckRig rig_;  // the sender's host towards the vos's
  zorva::nyt::sim::SimPlatform& platform_;
  zorva::nyt::SeededRandomSource hostile_random_;
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;

  // Sender.
  uint32_t frame_number_ = 1;
  double backlog_bytes_ = 0;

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
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_EDGE_CC_LOOP_H
