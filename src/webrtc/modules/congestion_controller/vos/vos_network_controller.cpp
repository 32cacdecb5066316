#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "webrtc/modules/congestion_controller/vos/vos_cc2.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

std::optional<int64_t> vosFiniteBps(const std::optional<DataRate>& rate) {
  if (!rate || !rate->IsFinite()) return std::nullopt;
  return rate->bps();
}

// The bytes a rate carries in one second.
DataSize vosBytesPerSecond(int64_t bps) { return DataSize::Bytes(std::max<int64_t>(bps, 0) / 8); }

}  // namespace

std::unique_ptr<VosCongestionController> MakeVosCongestionController(const CcConfig& cc_config) {
  if (cc_config.cc_version == 1) {
    return std::make_unique<VosCc2Controller>(cc_config.aggressive_level, cc_config.jump_limit != 0,
                                              cc_config.held, true,
                                              cc_config.shallow_detection_enabled);
  }
  return std::make_unique<VosCongestionController>(cc_config.aggressive_level,
                                                   cc_config.jump_limit != 0, cc_config.held, true);
}

int64_t VosMsFromUs(int64_t us) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (us > kMax - 500) return kMax / 1000;
  return (us + 500) / 1000;
}

// ---------------------------------------------------------------- vos

VosNetworkController::VosNetworkController(const CcConfig& cc_config,
                                           NetworkControllerConfig config)
    : cc_(MakeVosCongestionController(cc_config)),
      stored_config_(config),
      target_bps_(config.starting_bandwidth.IsFinite() ? config.starting_bandwidth.bps() : 0),
      pacing_factor_(config.stream_based_config.pacing_factor.value_or(kDefaultPacingFactor)),
      min_pacing_bps_(vosFiniteBps(config.stream_based_config.min_pacing_rate).value_or(0)),
      max_padding_bps_(vosFiniteBps(config.stream_based_config.max_padding_rate).value_or(0)) {}

VosNetworkController::~VosNetworkController() = default;

void VosNetworkController::ApplyConstraints(const TargetRateConstraints& constraints,
                                            bool has_start, std::optional<DataRate> start) {
  const int64_t min_bps =
      std::max(vosFiniteBps(constraints.min_data_rate).value_or(0), kMinRateBps);
  const int64_t max_bps = vosFiniteBps(constraints.max_data_rate).value_or(-1);
  const int64_t start_bps = has_start ? vosFiniteBps(start).value_or(-1) : -1;
  cc_->SetBitrates(min_bps, max_bps < 1 || max_bps > min_bps ? max_bps : min_bps,
                   start_bps < 1 || start_bps > min_bps ? start_bps : min_bps);
}

PacerConfig VosNetworkController::BuildPacerConfig(Timestamp at_time) const {
  PacerConfig pacer;
  pacer.at_time = at_time;
  pacer.time_window = TimeDelta::Micros(1000000);
  const double data_bps =
      std::round(static_cast<double>(std::max(min_pacing_bps_, target_bps_)) * pacing_factor_);
  pacer.data_window = std::isfinite(data_bps) && data_bps < 9.0e18
                          ? vosBytesPerSecond(static_cast<int64_t>(data_bps))
                          : DataSize::Zero();
  pacer.pad_window = vosBytesPerSecond(std::min(target_bps_, max_padding_bps_));
  pacer.activity_hint = cc_->IsInBackoff(VosMsFromUs(at_time.us())) ? 1 : 0;
  return pacer;
}

NetworkControlUpdate VosNetworkController::EmitUpdate(const AccFeedbackInfo& feedback,
                                                      Timestamp at_time) {
  const int64_t now_ms = VosMsFromUs(at_time.us());
  cc_->OnFeedback(feedback, now_ms);
  int64_t bps = 0;
  int32_t loss_255 = 0;
  int32_t rtt_ms = 0;
  int32_t delay_ms = 0;
  cc_->GetTarget(bps, loss_255, rtt_ms, delay_ms);  // sent whether it changed or not
  cc_->GetStats(last_stats_);
  last_stats_.avg_loss_x100 = loss_255 * 100 / 255;
  last_stats_.avg_rtt_ms = rtt_ms;
  last_stats_.queuing_delay_ms = delay_ms;
  target_bps_ = bps;

  TargetTransferRate target;
  target.at_time = at_time;
  target.network_estimate.at_time = at_time;
  target.network_estimate.bandwidth = DataRate::BitsPerSec(bps);
  target.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms);
  target.network_estimate.bwe_period = TimeDelta::Micros(3000000);
  target.network_estimate.loss_rate_ratio = static_cast<float>(loss_255) / 255.0f;
  target.target_rate = DataRate::BitsPerSec(bps);
  int32_t kind = -1;
  int32_t kbps = -1;
  if (cc_->TakePendingNotification(kind, kbps)) last_notification_ = std::make_pair(kind, kbps);
  target.network_params.controller_stats = last_stats_;
  target.network_params.encode_level =
      lossGradeForRatio(target.network_estimate.loss_rate_ratio);
  target.network_params.notify_kind = kind;
  target.network_params.notify_kbps = kbps;

  NetworkControlUpdate update;
  update.target_rate = target;
  update.pacer_config = BuildPacerConfig(at_time);
  return update;
}

NetworkControlUpdate VosNetworkController::OnNetworkAvailability(NetworkAvailability) { return {}; }

NetworkControlUpdate VosNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  ApplyConstraints(msg.constraints, msg.constraints.starting_rate.has_value(),
                   msg.constraints.starting_rate);
  return EmitUpdate({}, msg.at_time);
}

NetworkControlUpdate VosNetworkController::OnProcessInterval(ProcessInterval msg) {
  if (stored_config_) {
    ApplyConstraints(stored_config_->constraints, true, stored_config_->starting_bandwidth);
    stored_config_.reset();
  }
  return EmitUpdate({}, msg.at_time);
}

NetworkControlUpdate VosNetworkController::OnRemoteBitrateReport(RemoteBitrateReport) { return {}; }
NetworkControlUpdate VosNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate) { return {}; }

NetworkControlUpdate VosNetworkController::OnSentPacket(SentPacket msg) {
  const int64_t now_ms = VosMsFromUs(msg.send_time.us());
  if (msg.media_packet_id != last_frame_id_) {
    parser_.OnFrameSent(msg.media_packet_id, now_ms);
    last_frame_id_ = msg.media_packet_id;
  }
  cc_->OnPacketSent(msg.size.IsFinite() ? msg.size.bytes() : 0, now_ms);
  return EmitUpdate({}, msg.send_time);
}

NetworkControlUpdate VosNetworkController::OnStreamsConfig(StreamsConfig msg) {
  bool changed = false;
  if (msg.pacing_factor && *msg.pacing_factor != pacing_factor_ &&
      std::isfinite(*msg.pacing_factor)) {
    pacing_factor_ = *msg.pacing_factor;
    changed = true;
  }
  if (const std::optional<int64_t> min_pacing = vosFiniteBps(msg.min_pacing_rate);
      min_pacing && *min_pacing != min_pacing_bps_) {
    min_pacing_bps_ = *min_pacing;
    changed = true;
  }
  if (const std::optional<int64_t> padding = vosFiniteBps(msg.max_padding_rate);
      padding && *padding != max_padding_bps_) {
    max_padding_bps_ = *padding;
    changed = true;
  }
  NetworkControlUpdate update;
  if (changed) update.pacer_config = BuildPacerConfig(msg.at_time);
  return update;
}

NetworkControlUpdate VosNetworkController::OnTargetRateConstraints(TargetRateConstraints msg) {
  ApplyConstraints(msg, msg.starting_rate.has_value(), msg.starting_rate);
  return EmitUpdate({}, msg.at_time);
}

NetworkControlUpdate VosNetworkController::OnTransportLossReport(TransportLossReport) { return {}; }
NetworkControlUpdate VosNetworkController::OnTransportPacketsFeedback(const TransportPacketsFeedback&) {
  return {};
}

NetworkControlUpdate VosNetworkController::OnAccFeedback(const AccFeedbackReport& msg) {
  AccFeedbackInfo info = parser_.Parse(msg.message, VosMsFromUs(msg.at_time.us()));
  info.acc_feedback_param = msg.extra != 0;
  return EmitUpdate(info, msg.at_time);
}

NetworkControlUpdate VosNetworkController::OnPeerRateReport(const PeerRateReport&) { return {}; }
NetworkControlUpdate VosNetworkController::OnNytFeedback(Timestamp, uint32_t,
                                                         const NytDownlinkFeedbackReport&) {
  return {};
}
void VosNetworkController::OnReservedNotification(bool) {}
void VosNetworkController::SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) {}
NetworkControlUpdate VosNetworkController::OnNytRemoteVosFeedback(uint32_t,
                                                                  const RemoteVosFeedbackReport&,
                                                                  Timestamp) {
  return {};
}
void VosNetworkController::SetEnd2EndBwe(bool) {}

std::unique_ptr<NetworkControllerInterface> VosNetworkControllerFactory::Create(
    NetworkControllerConfig config) {
  return std::make_unique<VosNetworkController>(cc_config_, config);
}

// ---------------------------------------------------------------- remote estimate

RemoteEstimateNetworkController::RemoteEstimateNetworkController(const Clock* clock)
    : clock_(clock != nullptr ? clock : Clock::GetRealTimeClock()) {}

RemoteEstimateNetworkController::~RemoteEstimateNetworkController() = default;

NetworkControlUpdate RemoteEstimateNetworkController::Produce(int64_t rate_bps) {
  estimate_bps_ = std::clamp(rate_bps, min_bps_, std::max(min_bps_, max_bps_));
  const Timestamp now = Timestamp::Micros(clock_->TimeInMilliseconds() * 1000);
  TargetTransferRate target;
  target.at_time = now;
  target.network_estimate.at_time = now;
  target.network_estimate.bandwidth = DataRate::BitsPerSec(estimate_bps_);
  target.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms_);
  target.network_estimate.bwe_period = TimeDelta::Micros(2000000);
  target.network_estimate.loss_rate_ratio = loss_;
  target.target_rate = DataRate::BitsPerSec(estimate_bps_);
  NetworkParams& params = target.network_params;
  params.encode_level = lossGradeForRatio(loss_);
  params.min_target_kbps = static_cast<uint32_t>((estimate_bps_ + 500) / 1000);
  params.reported_rtt_ms = rtt_ms_;
  params.report_value_a = report_value_a_;
  params.report_value_b = report_value_b_;
  params.target_bps = estimate_bps_;
  VosCcStats stats{};
  stats.avg_loss_x100 = static_cast<int32_t>(loss_ * 100);
  stats.avg_rtt_ms = rtt_ms_;
  stats.queuing_delay_ms = 0;
  stats.last_output_bps = static_cast<int32_t>(std::min<int64_t>(estimate_bps_, INT32_MAX));
  params.controller_stats = stats;

  PacerConfig pacer;
  pacer.at_time = now;
  pacer.data_window = vosBytesPerSecond(estimate_bps_);
  pacer.time_window = TimeDelta::Micros(1000000);
  pacer.pad_window = DataSize::Zero();
  pacer.activity_hint = 0;

  NetworkControlUpdate update;
  update.target_rate = target;
  update.pacer_config = pacer;
  return update;
}

NetworkControlUpdate RemoteEstimateNetworkController::OnPeerRateReport(
    const PeerRateReport& report) {
  const int64_t now_ms = report.at_time.IsFinite() ? report.at_time.ms() : last_loss_update_ms_;
  const float x = std::isnan(report.loss) ? 0.0f : std::clamp(report.loss, 0.0f, 1.0f);
  if (x != loss_ || now_ms - last_loss_update_ms_ >= 900) {
    const float s = loss_;
    loss_ = s > x ? (3 * x + 5 * s) / 8 : (x + 7 * s) / 8;
    last_loss_update_ms_ = now_ms;
  }
  rtt_ms_ = report.rtt_ms;
  report_value_a_ = report.value_a;
  report_value_b_ = report.value_b;
  return Produce(report.rate_bps);
}

NetworkControlUpdate RemoteEstimateNetworkController::OnNetworkAvailability(NetworkAvailability) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnNetworkRouteChange(NetworkRouteChange) {
  return Produce(estimate_bps_);
}
NetworkControlUpdate RemoteEstimateNetworkController::OnProcessInterval(ProcessInterval) {
  return Produce(estimate_bps_);
}
NetworkControlUpdate RemoteEstimateNetworkController::OnRemoteBitrateReport(RemoteBitrateReport) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnSentPacket(SentPacket) { return {}; }
NetworkControlUpdate RemoteEstimateNetworkController::OnStreamsConfig(StreamsConfig) { return {}; }
NetworkControlUpdate RemoteEstimateNetworkController::OnTargetRateConstraints(
    TargetRateConstraints msg) {
  if (const std::optional<int64_t> max = vosFiniteBps(msg.max_data_rate)) max_bps_ = *max;
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnTransportLossReport(TransportLossReport) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnTransportPacketsFeedback(
    const TransportPacketsFeedback&) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnAccFeedback(const AccFeedbackReport&) {
  return {};
}
NetworkControlUpdate RemoteEstimateNetworkController::OnNytFeedback(
    Timestamp, uint32_t, const NytDownlinkFeedbackReport&) {
  return {};
}
void RemoteEstimateNetworkController::OnReservedNotification(bool) {}
void RemoteEstimateNetworkController::SetPeerRateLimits(std::optional<int32_t>,
                                                        std::optional<int32_t>) {}
NetworkControlUpdate RemoteEstimateNetworkController::OnNytRemoteVosFeedback(
    uint32_t, const RemoteVosFeedbackReport&, Timestamp) {
  return {};
}
void RemoteEstimateNetworkController::SetEnd2EndBwe(bool) {}

std::unique_ptr<NetworkControllerInterface> RemoteEstimateNetworkControllerFactory::Create(
    NetworkControllerConfig) {
  return std::make_unique<RemoteEstimateNetworkController>(clock_);
}

}  // namespace webrtc
