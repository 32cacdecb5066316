// The per-transport owner of the send-side machinery: the packet router,
// the pacer (or, without pacing, a pacer that sends nothing itself), the
// send-side congestion controller, the retransmission rate limiter and the
// configuration that merges negotiated and preferred rate limits. It is the
// congestion controller's target-rate observer and forwards each target,
// with the current available bandwidth, to the observer registered with it.
//
// Threading: every forwarded call runs on the caller's thread under the
// pacer's and the congestion controller's own locks; observer_lock_ guards
// the observer. The main loop must be running while the object exists.
#ifndef ZP_WEBRTC_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H
#define ZP_WEBRTC_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/call/rtp_bitrate_configurator.h"
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rate_limiter.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;
class RtcEventLog;

class RtpTransportControllerSend final : public TargetTransferRateObserver,
                                         public BitrateAllocatorLimitObserver {
 public:
  static constexpr int64_t kRetransmitWindowSizeMs = 500;

  // `clock`, `event_log` (may be null) and `controller_factory` (may be
  // null: the congestion controller's fallback) are borrowed and outlive
  // the object. With `use_pacer` a real pacer is built and its processing
  // started together with the congestion controller's.
  RtpTransportControllerSend(const Clock* clock, RtcEventLog* event_log,
                             NetworkControllerFactoryInterface* controller_factory,
                             const BitrateConstraints& bitrate_config, bool use_pacer, int32_t cc_type);
  ~RtpTransportControllerSend() override;
  RtpTransportControllerSend(const RtpTransportControllerSend&) = delete;
  RtpTransportControllerSend& operator=(const RtpTransportControllerSend&) = delete;

  PacketRouter* packet_router() { return &packet_router_; }
  TransportFeedbackObserver* transport_feedback_observer() { return send_side_cc_->GetTransportFeedbackObserver(); }
  TransportPacketObserver* transport_packet_observer() { return send_side_cc_.get(); }
  // The pacer that RTP senders announce packets to; null without a real pacer.
  RtpPacketSender* packet_sender() { return pacer_.get(); }
  const ModuleRtpRtcpImpl::KeepAliveConfig& keepalive_config() const { return keepalive_config_; }

  void SetAllocatedSendBitrateLimits(int64_t min_send_bitrate_bps, int64_t max_padding_bitrate_bps,
                                     int64_t max_total_bitrate_bps);
  void SetPeerRateLimits(std::optional<int32_t> first_bps, std::optional<int32_t> second_bps);
  void SetEnd2EndBwe(bool enabled);
  // The pacer switches below do nothing without a real pacer.
  void SetPacingFactor(int32_t max_queue_time_ms, float factor);
  void SetPacerActive(bool active);
  void SetQueueTimeLimit(int32_t limit_ms);
  void GetPacerStatistics(PacerStatistics* stats);
  void SetDynamicPacer(bool allowed);
  void UpdateDynamicMode(bool on);
  // `apply` false stores a component that the next applied rate adds to.
  void SetFixedPacingRate(uint32_t rate_bps, int32_t activity_hint, bool apply);
  void EnablePadding(bool enabled);
  SendSideCongestionController* send_side_cc() { return send_side_cc_.get(); }
  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  // Borrowed; no report reaches it before this call.
  void RegisterTargetTransferRateObserver(TargetTransferRateObserver* observer);
  // The first connected route of a name never resets the estimate; a later
  // one that differs in its network ids does.
  void OnNetworkRouteChanged(const std::string& transport_name, const NetworkRoute& route);
  void OnNetworkAvailability(bool available);
  RtcpBandwidthObserver* GetBandwidthObserver() { return send_side_cc_->GetBandwidthObserver(); }
  // 0 without a real pacer.
  int64_t GetPacerQueuingDelayMs() const;
  int64_t GetFirstPacketTimeMs() const;
  void EnablePeriodicAlrProbing(bool enable);
  void OnSentPacket(const SocketSentPacket& sent_packet);
  void OnPeerRateReport(int32_t rate_bps, float loss, int32_t rtt_ms, int32_t value_a, int32_t value_b);
  void OnNytRemoteVosFeedback(uint32_t user_id, const RemoteVosFeedbackReport& feedback);
  void RepostTargetRate();
  void SetPerPacketFeedbackAvailable(bool available);
  void SetSdpBitrateParameters(const BitrateConstraints& constraints);
  void SetClientBitratePreferences(const BitrateSettings& preferences);
  CongestionExtendedStats GetExtendedStats() const { return send_side_cc_->GetExtendedStats(); }
  void SetAccFeedbackParam(int32_t value);
  void OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message);
  void OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback);
  int32_t GetCcType() const { return cc_type_; }

  // ---- TargetTransferRateObserver
  void OnTargetTransferRate(TargetTransferRate msg) override;

  // ---- BitrateAllocatorLimitObserver
  // The totals the call's send streams need become the pacing limits.
  void OnAllocationLimitsChanged(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps,
                                 uint32_t total_bitrate_bps, bool has_packet_feedback) override;

  BitrateConstraints bitrate_config_for_test() const { return bitrate_configurator_.GetConfig(); }

 private:
  // Fixed after construction.
  const Clock* const clock_;
  PacketRouter packet_router_;
  const std::unique_ptr<PacedSender> pacer_;       // with use_pacer
  const std::unique_ptr<PacedSender> null_pacer_;  // without
  const ModuleRtpRtcpImpl::KeepAliveConfig keepalive_config_;
  const int32_t cc_type_;

  // The caller's thread.
  RtpBitrateConfigurator bitrate_configurator_;
  std::map<std::string, NetworkRoute> network_routes_;
  uint32_t other_fixed_rate_bps_ = 0;
  uint32_t last_fixed_rate_bps_ = 0;

  rtc::CriticalSection observer_lock_;
  TargetTransferRateObserver* observer_ = nullptr;  // guarded by observer_lock_

  RateLimiter retransmission_rate_limiter_;
  // Last: built on the pacer, destroyed before it.
  std::unique_ptr<SendSideCongestionController> send_side_cc_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H
