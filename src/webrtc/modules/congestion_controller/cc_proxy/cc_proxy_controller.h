// The congestion-control proxy: the one network controller the send-side
// congestion controller drives. It forwards every event to the main
// controller the engine chose (the vos or the remote-estimate controller),
// keeps one delay- and loss-based controller per remote transport-feedback
// sender, feeds the peers' downlink, acc and edge-server feedback to the peer
// bitrate controller, and answers each event with the update aggregator's
// combination of them.
//
// Times arrive in µs on the controller interface and are ms inside. No lock:
// the send-side congestion controller calls it one event at a time.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_CC_PROXY_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_CC_PROXY_CONTROLLER_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/cc_proxy/peer_bitrate_controller.h"
#include "webrtc/modules/congestion_controller/cc_proxy/update_aggregator.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"

namespace webrtc {

class Clock;
class RtcEventLog;

class CcProxyController final : public NetworkControllerInterface {
 public:
  // A peer controller whose last feedback is this old is dropped at the
  // next process interval.
  static constexpr int64_t kPeerTimeoutMs = 30001;

  // `clock` and `event_log` (may be null) are borrowed and outlive the
  // proxy; `main` is owned. Aggregator types other than 0 and 1 stop the
  // process.
  CcProxyController(const Clock* clock, RtcEventLog* event_log, NetworkControllerConfig config,
                    std::unique_ptr<NetworkControllerInterface> main, int32_t aggregator_type,
                    const CcConfig& cc_config);
  ~CcProxyController() override;
  CcProxyController(const CcProxyController&) = delete;
  CcProxyController& operator=(const CcProxyController&) = delete;

  // NetworkControllerInterface
  NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) override;
  NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) override;
  NetworkControlUpdate OnProcessInterval(ProcessInterval msg) override;
  NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) override;
  NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) override;
  NetworkControlUpdate OnSentPacket(SentPacket msg) override;
  NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) override;
  NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) override;
  NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) override;
  NetworkControlUpdate OnTransportPacketsFeedback(const TransportPacketsFeedback& msg) override;
  NetworkControlUpdate OnAccFeedback(const AccFeedbackReport& msg) override;
  NetworkControlUpdate OnPeerRateReport(const PeerRateReport& msg) override;
  NetworkControlUpdate OnNytFeedback(Timestamp at_time, uint32_t user_id,
                                     const NytDownlinkFeedbackReport& report) override;
  void OnReservedNotification(bool flag) override;
  void SetPeerRateLimits(std::optional<int32_t> first_bps,
                         std::optional<int32_t> second_bps) override;
  NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t user_id,
                                              const RemoteVosFeedbackReport& report,
                                              Timestamp at_time) override;
  void SetEnd2EndBwe(bool enabled) override;

  int64_t final_target_bps() const { return final_target_bps_; }
  bool end2end_bwe() const { return cc_config_.end2end_bwe; }
  const PeerControllerMap& peers() const { return peers_; }
  const PeerBitrateController& pbc() const { return *pbc_; }
  const NetworkControlUpdate& main_update() const { return main_update_; }
  const UpdateAggregator& aggregator() const { return *aggregator_; }

 private:
  // Hands the event to the main controller (keeping an answer that carries
  // a target) and to every peer controller (keeping each answer).
  template <typename F>
  void ToAll(F&& event);
  NetworkControlUpdate FinalizeUpdate();
  int64_t NowMs() const;

  // Fixed after construction.
  const Clock* const clock_;
  const NetworkControllerConfig base_config_;
  const std::unique_ptr<NetworkControllerInterface> main_;
  const std::unique_ptr<UpdateAggregator> aggregator_;
  const std::unique_ptr<NetworkControllerFactoryInterface> peer_factory_;
  const std::unique_ptr<PeerBitrateController> pbc_;

  CcConfig cc_config_;
  NetworkControlUpdate main_update_;
  PeerControllerMap peers_;
  PeerBitrateRecords records_;  // kept between aggregations for its storage
  int64_t final_target_bps_ = 0;
};

class CcProxyControllerFactory final : public NetworkControllerFactoryInterface {
 public:
  static constexpr int64_t kMinProcessIntervalUs = 1000000;

  // `clock` (null: the engine's real-time clock) and `event_log` (may be
  // null) are borrowed and outlive every controller made; `main_factory`
  // is owned.
  CcProxyControllerFactory(const Clock* clock, RtcEventLog* event_log,
                           std::unique_ptr<NetworkControllerFactoryInterface> main_factory,
                           int32_t aggregator_type, const CcConfig& cc_config);
  ~CcProxyControllerFactory() override;

  // NetworkControllerFactoryInterface
  std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) override;
  // The main factory's interval, but never under one second.
  TimeDelta GetProcessInterval() const override;

 private:
  const Clock* const clock_;
  RtcEventLog* const event_log_;
  const std::unique_ptr<NetworkControllerFactoryInterface> main_factory_;
  const int32_t aggregator_type_;
  const CcConfig cc_config_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_CC_PROXY_CONTROLLER_H
