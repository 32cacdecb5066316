// The network controllers of the media edge server's path: the vos
// controller turns acc feedback, sent packets, rate limits and stream
// settings into calls on an edge-server congestion controller and answers
// each with its target and a pacer setting; the remote-estimate controller
// follows the rate a peer reports. Both are driven from one queue through
// the congestion-control proxy; neither owns a timer. Times arrive in µs and
// rates in bit/s; the congestion controller works in ms and kbit/s.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_NETWORK_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_NETWORK_CONTROLLER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"
#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"

namespace webrtc {

class Clock;

// The congestion controller the settings ask for: cc_version 1 gives
// "ZorvaCC2.0", any other value "ZorvaCC"; the vos flag is always on.
std::unique_ptr<VosCongestionController> MakeVosCongestionController(const CcConfig& cc_config);

// Engine µs to the controllers' ms, rounded half up.
int64_t VosMsFromUs(int64_t us);

class VosNetworkController final : public NetworkControllerInterface {
 public:
  static constexpr int64_t kMinRateBps = 10000;
  static constexpr double kDefaultPacingFactor = 2.5;

  // The limits of `config` take effect at the first process interval.
  VosNetworkController(const CcConfig& cc_config, NetworkControllerConfig config);
  ~VosNetworkController() override;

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

  // The statistics of the last update, and the owned parts, for tests.
  const VosCcStats& last_stats() const { return last_stats_; }
  // The congestion controller's last notification (kind, kbit/s), kept
  // until the proxy's parameter record carries it.
  std::optional<std::pair<int32_t, int32_t>> last_notification() const {
    return last_notification_;
  }
  const VosCongestionController& CongestionControllerForTest() const { return *cc_; }
  const AccParser& ParserForTest() const { return parser_; }

 private:
  void ApplyConstraints(const TargetRateConstraints& constraints, bool has_start,
                        std::optional<DataRate> start);
  NetworkControlUpdate EmitUpdate(const AccFeedbackInfo& feedback, Timestamp at_time);
  PacerConfig BuildPacerConfig(Timestamp at_time) const;

  std::unique_ptr<VosCongestionController> cc_;
  AccParser parser_;
  std::optional<NetworkControllerConfig> stored_config_;
  int64_t target_bps_;
  double pacing_factor_;
  int64_t min_pacing_bps_;
  int64_t max_padding_bps_;
  int32_t last_frame_id_ = -1;
  VosCcStats last_stats_;
  std::optional<std::pair<int32_t, int32_t>> last_notification_;
};

class VosNetworkControllerFactory final : public NetworkControllerFactoryInterface {
 public:
  explicit VosNetworkControllerFactory(const CcConfig& cc_config) : cc_config_(cc_config) {}
  std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) override;
  TimeDelta GetProcessInterval() const override { return TimeDelta::Micros(1000000); }

 private:
  const CcConfig cc_config_;
};

class RemoteEstimateNetworkController final : public NetworkControllerInterface {
 public:
  static constexpr int64_t kMaxBps = 100000000;
  static constexpr int64_t kMinBps = 10000;

  // `clock` stamps the answers (null: the engine's real-time clock); it is
  // borrowed and must outlive the controller.
  explicit RemoteEstimateNetworkController(const Clock* clock = nullptr);
  ~RemoteEstimateNetworkController() override;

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

  float loss() const { return loss_; }
  int64_t estimate_bps() const { return estimate_bps_; }
  int32_t rtt_ms() const { return rtt_ms_; }

 private:
  NetworkControlUpdate Produce(int64_t rate_bps);

  const Clock* const clock_;
  int64_t max_bps_ = kMaxBps;
  int64_t min_bps_ = kMinBps;
  int64_t estimate_bps_ = 200000;
  float loss_ = 0;
  int32_t rtt_ms_ = 100;
  int32_t report_value_a_ = 0;
  int32_t report_value_b_ = 0;
  int64_t last_loss_update_ms_ = 0;
};

class RemoteEstimateNetworkControllerFactory final : public NetworkControllerFactoryInterface {
 public:
  explicit RemoteEstimateNetworkControllerFactory(const Clock* clock = nullptr) : clock_(clock) {}
  std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) override;
  TimeDelta GetProcessInterval() const override { return TimeDelta::Micros(500000); }

 private:
  const Clock* const clock_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_NETWORK_CONTROLLER_H
