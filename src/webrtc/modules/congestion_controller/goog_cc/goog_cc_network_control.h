// The delay- and loss-based network controller: joins the delay-based
// estimate, the loss-based estimate, the probe controller, the acknowledged
// throughput and the ALR detector into target rates, pacer settings and
// probe clusters. The factory's controllers take only transport-wide
// feedback (no REMB, RTCP loss reports or RTCP round-trip times) and want a
// process interval every 25 ms. Not thread-safe: its owner calls it from
// one queue.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_NETWORK_CONTROL_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_NETWORK_CONTROL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/seq_ring.h"
#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "webrtc/modules/congestion_controller/goog_cc/delay_based_bwe.h"
#include "webrtc/modules/congestion_controller/goog_cc/probe_controller.h"
#include "webrtc/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"
#include "webrtc/modules/pacing/alr_detector.h"

namespace webrtc {

class Clock;
class RtcEventLog;

class GoogCcNetworkController final : public NetworkControllerInterface {
 public:
  static constexpr size_t kMaxFeedbackRttWindow = 32;

  // `event_log` and `clock` may be null (the clock then is the engine's
  // real-time one); both are borrowed and must outlive the controller. The
  // clock only times the loss-based estimate's rate resets, which carry no
  // time of their own.
  GoogCcNetworkController(RtcEventLog* event_log, NetworkControllerConfig config, bool feedback_only,
                          const Clock* clock = nullptr);
  ~GoogCcNetworkController() override;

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
  NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback report) override;
  NetworkControlUpdate OnAccFeedback(const AccFeedbackReport& msg) override;
  NetworkControlUpdate OnPeerRateReport(const PeerRateReport& msg) override;
  NetworkControlUpdate OnNytFeedback(Timestamp at_time, uint32_t user_id,
                                     const NytDownlinkFeedbackReport& report) override;
  void OnReservedNotification(bool flag) override;
  void SetPeerRateLimits(std::optional<int32_t> first_bps, std::optional<int32_t> second_bps) override;
  NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t user_id, const RemoteVosFeedbackReport& report,
                                              Timestamp at_time) override;
  void SetEnd2EndBwe(bool enabled) override;

  const zorva::base::SeqRing<int64_t>& feedback_max_rtts_for_test() const { return feedback_max_rtts_; }
  std::optional<int64_t> min_feedback_max_rtt_ms_for_test() const { return min_feedback_max_rtt_ms_; }

 private:
  std::vector<ProbeClusterConfig> UpdateBitrateConstraints(const TargetRateConstraints& constraints,
                                                           std::optional<DataRate> starting_rate);
  void MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time);
  PacerConfig GetPacingRates(Timestamp at_time) const;
  std::optional<DataSize> MaybeUpdateCongestionWindow() const { return std::nullopt; }

  RtcEventLog* const event_log_;  // not owned, may be null
  const Clock* const clock_;      // not owned
  const bool packet_feedback_only_;

  std::unique_ptr<ProbeController> probe_controller_;
  std::unique_ptr<SendSideBandwidthEstimation> bandwidth_estimation_;
  std::unique_ptr<AlrDetector> alr_detector_;
  std::unique_ptr<DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<AcknowledgedBitrateEstimator> acknowledged_bitrate_estimator_;

  std::optional<NetworkControllerConfig> initial_config_;

  Timestamp next_loss_update_ = Timestamp::Micros(0);
  int lost_packets_since_last_loss_update_ = 0;
  int expected_packets_since_last_loss_update_ = 0;

  zorva::base::SeqRing<int64_t> feedback_max_rtts_;  // a ring: sliding allocates nothing
  std::vector<PacketFeedback> received_feedback_;  // scratch of one report
  std::optional<int64_t> min_feedback_max_rtt_ms_;

  DataRate last_bandwidth_;
  int32_t last_estimated_bitrate_bps_ = 0;
  uint8_t last_estimated_fraction_loss_ = 0;
  int64_t last_estimated_rtt_ms_ = 0;

  double pacing_factor_;
  DataRate min_pacing_rate_;
  DataRate max_padding_rate_;
  DataRate max_total_allocated_bitrate_ = DataRate::Zero();

  bool previously_in_alr_ = false;
};

class GoogCcNetworkControllerFactory final : public NetworkControllerFactoryInterface {
 public:
  // Both may be null; borrowed, they must outlive every controller made.
  explicit GoogCcNetworkControllerFactory(RtcEventLog* event_log, const Clock* clock = nullptr);

  // NetworkControllerFactoryInterface
  std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) override;
  TimeDelta GetProcessInterval() const override;

 private:
  RtcEventLog* const event_log_;
  const Clock* const clock_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_GOOG_CC_NETWORK_CONTROL_H
