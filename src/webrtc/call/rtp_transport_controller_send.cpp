#include "webrtc/call/rtp_transport_controller_send.h"

#include <utility>

#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {

// Stands in for the pacer when packets bypass pacing: it runs no step,
// reports no queue and ignores rates and packets, so the congestion
// controller runs no pacer-queue timer; everything else is the pacer's own.
class NullPacedSender final : public PacedSender {
 public:
  NullPacedSender(const Clock* clock, PacketSender* packet_sender, RtcEventLog* event_log)
      : PacedSender(clock, packet_sender, event_log, std::make_unique<RoundRobinPacketQueue>(clock)) {}
  ~NullPacedSender() override { StopProcess(); }
  int64_t TimeUntilNextProcess() override { return 0; }
  void Process() override {}
  void InsertPacket(Priority, uint32_t, uint16_t, int64_t, size_t, bool) override {}
  void SetEstimatedBitrate(uint32_t) override {}
  void SetPacingRates(uint32_t, uint32_t) override {}
  void UpdatePacingFactor(int32_t) override {}
  int64_t ExpectedQueueTimeMs() const override { return 0; }
  bool IsEnabled() const override { return false; }
};

}  // namespace

RtpTransportControllerSend::RtpTransportControllerSend(const Clock* clock, RtcEventLog* event_log,
                                                       NetworkControllerFactoryInterface* controller_factory,
                                                       const BitrateConstraints& bitrate_config, bool use_pacer,
                                                       int32_t cc_type)
    : clock_(clock),
      pacer_(use_pacer ? createPacedSender(clock, &packet_router_, event_log) : nullptr),
      null_pacer_(use_pacer ? nullptr : std::make_unique<NullPacedSender>(clock, &packet_router_, event_log)),
      keepalive_config_(),
      cc_type_(cc_type),
      bitrate_configurator_(bitrate_config),
      retransmission_rate_limiter_(clock, kRetransmitWindowSizeMs),
      send_side_cc_(std::make_unique<SendSideCongestionController>(
          clock, event_log, pacer_ ? pacer_.get() : null_pacer_.get(), bitrate_config.start_bitrate_bps,
          bitrate_config.min_bitrate_bps, bitrate_config.max_bitrate_bps, controller_factory)) {
  if (pacer_) pacer_->StartProcess();
}

RtpTransportControllerSend::~RtpTransportControllerSend() {
  if (pacer_) pacer_->StopProcess();
  send_side_cc_.reset();
}

void RtpTransportControllerSend::SetAllocatedSendBitrateLimits(int64_t min_send_bitrate_bps,
                                                               int64_t max_padding_bitrate_bps,
                                                               int64_t max_total_bitrate_bps) {
  send_side_cc_->SetAllocatedSendBitrateLimits(min_send_bitrate_bps, max_padding_bitrate_bps, max_total_bitrate_bps);
}

void RtpTransportControllerSend::SetPeerRateLimits(std::optional<int32_t> first_bps,
                                                   std::optional<int32_t> second_bps) {
  send_side_cc_->SetPeerRateLimits(first_bps, second_bps);
}

void RtpTransportControllerSend::SetEnd2EndBwe(bool enabled) { send_side_cc_->SetEnd2EndBwe(enabled); }

void RtpTransportControllerSend::SetPacingFactor(int32_t max_queue_time_ms, float factor) {
  if (pacer_) pacer_->SetPacingFactor(max_queue_time_ms, factor);
}

void RtpTransportControllerSend::SetPacerActive(bool active) {
  if (pacer_) pacer_->SetPacerActive(active);
}

void RtpTransportControllerSend::SetQueueTimeLimit(int32_t limit_ms) {
  if (pacer_) pacer_->SetQueueTimeLimit(limit_ms);
}

void RtpTransportControllerSend::GetPacerStatistics(PacerStatistics* stats) {
  if (pacer_) pacer_->GetStatistics(stats);
}

void RtpTransportControllerSend::SetDynamicPacer(bool allowed) {
  if (pacer_) pacer_->SetDynamicPacer(allowed);
}

void RtpTransportControllerSend::UpdateDynamicMode(bool on) {
  if (pacer_) pacer_->UpdateDynamicMode(on);
}

void RtpTransportControllerSend::SetFixedPacingRate(uint32_t rate_bps, int32_t activity_hint, bool apply) {
  if (!pacer_) return;
  if (!apply) {
    other_fixed_rate_bps_ = rate_bps;
    return;
  }
  last_fixed_rate_bps_ = rate_bps;
  // Saturates rather than wrapping into a tiny rate.
  const uint64_t sum = uint64_t{rate_bps} + other_fixed_rate_bps_;
  pacer_->SetFixedPacingRate(sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum), activity_hint);
}

void RtpTransportControllerSend::EnablePadding(bool enabled) {
  if (pacer_) pacer_->EnablePadding(enabled);
}

void RtpTransportControllerSend::RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  send_side_cc_->RegisterPacketFeedbackObserver(observer);
}

void RtpTransportControllerSend::DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  send_side_cc_->DeRegisterPacketFeedbackObserver(observer);
}

void RtpTransportControllerSend::RegisterTargetTransferRateObserver(TargetTransferRateObserver* observer) {
  {
    rtc::CritScope lock(&observer_lock_);
    observer_ = observer;
  }
  send_side_cc_->RegisterNetworkObserver(this);
}

void RtpTransportControllerSend::OnNetworkRouteChanged(const std::string& transport_name, const NetworkRoute& route) {
  if (!route.connected) {
    RTC_LOG(Info, "Transport ", transport_name, " is disconnected");
    return;
  }
  const auto [it, inserted] = network_routes_.emplace(transport_name, route);
  if (inserted) return;
  NetworkRoute& known = it->second;
  if (known.connected == route.connected && known.local_network_id == route.local_network_id &&
      known.remote_network_id == route.remote_network_id)
    return;
  known = route;
  const BitrateConstraints config = bitrate_configurator_.GetConfig();
  RTC_LOG(Info, "Network route changed on transport ", transport_name, ": new local network id ",
          route.local_network_id, " new remote network id ", route.remote_network_id, " Reset bitrates to min: ",
          config.min_bitrate_bps, " bps, start: ", config.start_bitrate_bps, " bps,  max: ", config.max_bitrate_bps,
          " bps.");
  send_side_cc_->OnNetworkRouteChanged(route, config.start_bitrate_bps, config.min_bitrate_bps,
                                       config.max_bitrate_bps);
}

void RtpTransportControllerSend::OnNetworkAvailability(bool available) {
  send_side_cc_->SignalNetworkState(available ? NetworkState::kUp : NetworkState::kDown);
}

int64_t RtpTransportControllerSend::GetPacerQueuingDelayMs() const { return pacer_ ? pacer_->QueueInMs() : 0; }

int64_t RtpTransportControllerSend::GetFirstPacketTimeMs() const {
  return pacer_ ? pacer_->FirstSentPacketTimeMs() : 0;
}

void RtpTransportControllerSend::EnablePeriodicAlrProbing(bool enable) {
  send_side_cc_->EnablePeriodicAlrProbing(enable);
}

void RtpTransportControllerSend::OnSentPacket(const SocketSentPacket& sent_packet) {
  send_side_cc_->OnSentPacket(sent_packet);
}

void RtpTransportControllerSend::OnPeerRateReport(int32_t rate_bps, float loss, int32_t rtt_ms, int32_t value_a,
                                                  int32_t value_b) {
  send_side_cc_->OnPeerRateReport(rate_bps, loss, rtt_ms, value_a, value_b);
}

void RtpTransportControllerSend::OnNytRemoteVosFeedback(uint32_t user_id, const RemoteVosFeedbackReport& feedback) {
  send_side_cc_->OnNytRemoteVosFeedback(user_id, feedback);
}

void RtpTransportControllerSend::RepostTargetRate() { send_side_cc_->RepostTargetRate(); }

void RtpTransportControllerSend::SetPerPacketFeedbackAvailable(bool available) {
  send_side_cc_->SetPerPacketFeedbackAvailable(available);
}

void RtpTransportControllerSend::SetSdpBitrateParameters(const BitrateConstraints& constraints) {
  const std::optional<BitrateConstraints> updated = bitrate_configurator_.UpdateWithSdpParameters(constraints);
  if (!updated) {
    RTC_LOG(Verbose, "WebRTC.RtpTransportControllerSend.SetSdpBitrateParameters: ", "nothing to update");
    return;
  }
  send_side_cc_->SetBweBitrates(updated->min_bitrate_bps, updated->start_bitrate_bps, updated->max_bitrate_bps);
}

void RtpTransportControllerSend::SetClientBitratePreferences(const BitrateSettings& preferences) {
  const std::optional<BitrateConstraints> updated = bitrate_configurator_.UpdateWithClientPreferences(preferences);
  if (!updated) {
    RTC_LOG(Verbose, "WebRTC.RtpTransportControllerSend.SetClientBitratePreferences: ", "nothing to update");
    return;
  }
  send_side_cc_->SetBweBitrates(updated->min_bitrate_bps, updated->start_bitrate_bps, updated->max_bitrate_bps);
}

void RtpTransportControllerSend::SetAccFeedbackParam(int32_t value) { send_side_cc_->SetAccFeedbackParam(value); }

void RtpTransportControllerSend::OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message) {
  send_side_cc_->OnAccFeedback(user_id, message);
}

void RtpTransportControllerSend::OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback) {
  send_side_cc_->OnNytFeedback(user_id, feedback);
}

void RtpTransportControllerSend::OnTargetTransferRate(TargetTransferRate msg) {
  uint32_t bandwidth = 0;
  const bool available = send_side_cc_ && send_side_cc_->AvailableBandwidth(&bandwidth);
  if (available) msg.network_estimate.bandwidth = DataRate::BitsPerSec(bandwidth);
  retransmission_rate_limiter_.SetMaxRate(available ? bandwidth : 0);
  rtc::CritScope lock(&observer_lock_);
  if (observer_) observer_->OnTargetTransferRate(std::move(msg));
}

void RtpTransportControllerSend::OnAllocationLimitsChanged(uint32_t min_send_bitrate_bps,
                                                           uint32_t max_padding_bitrate_bps,
                                                           uint32_t total_bitrate_bps, bool has_packet_feedback) {
  send_side_cc_->SetPerPacketFeedbackAvailable(has_packet_feedback);
  SetAllocatedSendBitrateLimits(min_send_bitrate_bps, max_padding_bitrate_bps, total_bitrate_bps);
}

}  // namespace webrtc
