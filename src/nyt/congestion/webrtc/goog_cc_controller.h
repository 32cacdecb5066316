// The delay- and loss-based network controller behind the sender types
// 4-6. Message driven: every handler takes one message and answers with a
// ControlUpdate. Times and durations are int64 µs (kPlusInfinity /
// kMinusInfinity for ±infinity, saturating arithmetic), rates int64 bit/s,
// sizes int64 bytes. Not thread-safe: one owner drives it.
#ifndef ZP_NYT_CONGESTION_WEBRTC_GOOG_CC_CONTROLLER_H
#define ZP_NYT_CONGESTION_WEBRTC_GOOG_CC_CONTROLLER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nyt/congestion/webrtc/acknowledged_bitrate_estimator.h"
#include "nyt/congestion/webrtc/delay_based_bwe.h"
#include "nyt/congestion/webrtc/gcc_types.h"
#include "nyt/congestion/webrtc/send_side_bandwidth_estimation.h"

namespace zorva::nyt::webrtc {

struct TargetRateConstraints {
  int64_t at_time = kPlusInfinity;
  std::optional<int64_t> min_data_rate;
  std::optional<int64_t> max_data_rate;
  std::optional<int64_t> starting_rate;
};

struct StreamsConfig {
  int64_t at_time = kPlusInfinity;
  bool requests_alr_probing = false;
  std::optional<double> pacing_factor;
  std::optional<int64_t> min_pacing_rate;
  std::optional<int64_t> max_padding_rate;
  std::optional<int64_t> max_total_allocated_bitrate;
};

struct ControllerConfig {
  TargetRateConstraints constraints;
  StreamsConfig stream_based_config;
};

struct SentPacket {
  int64_t send_time = kPlusInfinity;
  int64_t size = 0;  // bytes
};

struct PacketResult {
  std::optional<SentPacket> sent_packet;
  int64_t receive_time = kPlusInfinity;  // +infinity: not received
};

struct TransportPacketsFeedback {
  int64_t feedback_time = kPlusInfinity;
  std::vector<PacketResult> packet_feedbacks;
  // Acknowledged without a receive time, and so listed as not received.
  int32_t acked_without_receive_time = 0;
};

struct PacerConfig {
  int64_t at_time = kPlusInfinity;
  int64_t data_window = 0;  // bytes per time_window: the pacing rate
  int64_t time_window = 0;  // µs
  int64_t pad_window = 0;   // bytes per time_window: the padding rate
};

struct NetworkEstimate {
  int64_t at_time = kPlusInfinity;
  int64_t bandwidth = 0;
  int64_t round_trip_time = 0;
  int64_t bwe_period = 0;
  float loss_rate_ratio = 0;
};

struct TargetTransferRate {
  int64_t at_time = kPlusInfinity;
  NetworkEstimate network_estimate;
  int64_t target_rate = 0;
};

struct ControlUpdate {
  std::optional<int64_t> congestion_window;  // bytes
  std::optional<PacerConfig> pacer_config;
  std::optional<TargetTransferRate> target_rate;
};

class GoogCcController {
 public:
  static constexpr int64_t kMinBitrateBps = 10000;
  static constexpr size_t kMaxPropagationRtts = 32;

  // packet_feedback_only: loss and RTT come from feedback reports only.
  GoogCcController(const ControllerConfig& config, bool packet_feedback_only);
  virtual ~GoogCcController() = default;
  GoogCcController(const GoogCcController&) = delete;
  GoogCcController& operator=(const GoogCcController&) = delete;

  virtual ControlUpdate OnNetworkAvailability(int64_t at_time, bool network_available);
  virtual ControlUpdate OnNetworkRouteChange(int64_t at_time, const TargetRateConstraints& constraints);
  virtual ControlUpdate OnProcessInterval(int64_t at_time);
  virtual ControlUpdate OnRemoteBitrateReport(int64_t receive_time, int64_t bandwidth);
  virtual ControlUpdate OnRoundTripTimeUpdate(int64_t receive_time, int64_t round_trip_time, bool smoothed);
  virtual ControlUpdate OnSentPacket(const SentPacket& packet);
  virtual ControlUpdate OnStreamsConfig(const StreamsConfig& config);
  virtual ControlUpdate OnTargetRateConstraints(const TargetRateConstraints& constraints);
  virtual ControlUpdate OnTransportLossReport(int64_t receive_time, int32_t packets_lost, int32_t packets_received);
  virtual ControlUpdate OnTransportPacketsFeedback(const TransportPacketsFeedback& report);

  // Read-only views for the owner's diagnostics and for tests.
  const SendSideBandwidthEstimation& bandwidth_estimation() const { return *bandwidth_estimation_; }
  const DelayBasedBwe& delay_based_bwe() const { return *delay_based_bwe_; }
  const AcknowledgedBitrateEstimator& acknowledged_bitrate_estimator() const { return *acknowledged_bitrate_; }
  int64_t last_bandwidth() const { return last_bandwidth_; }
  int64_t next_loss_update() const { return next_loss_update_; }
  int64_t lost_packets_since_last_loss_update() const { return lost_packets_since_last_loss_update_; }
  int64_t expected_packets_since_last_loss_update() const { return expected_packets_since_last_loss_update_; }
  std::optional<int64_t> current_data_window() const { return current_data_window_; }
  bool has_initial_config() const { return initial_config_.has_value(); }
  double pacing_factor() const { return pacing_factor_; }
  int64_t min_pacing_rate() const { return min_pacing_rate_; }
  int64_t max_padding_rate() const { return max_padding_rate_; }
  PacerConfig GetPacingRates(int64_t at_time) const;

 private:
  void ResetConstraints(const TargetRateConstraints& constraints, std::optional<int64_t> starting_rate);
  void MaybeTriggerOnNetworkChanged(ControlUpdate* update, int64_t at_time);

  // Fixed after construction.
  bool packet_feedback_only_;
  bool in_cwnd_experiment_ = true;
  int64_t accepted_queue_ms_ = 150;

  std::unique_ptr<SendSideBandwidthEstimation> bandwidth_estimation_;
  std::unique_ptr<DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<AcknowledgedBitrateEstimator> acknowledged_bitrate_;
  std::optional<ControllerConfig> initial_config_;
  int64_t next_loss_update_ = kMinusInfinity;
  // Wider than the counts handed on, so that a clock that never passes
  // next_loss_update_ cannot overflow them.
  int64_t lost_packets_since_last_loss_update_ = 0;
  int64_t expected_packets_since_last_loss_update_ = 0;
  GccRing<int64_t, kMaxPropagationRtts> propagation_rtts_;  // ms
  int64_t last_bandwidth_;
  int32_t last_estimated_bitrate_ = 0;
  uint8_t last_estimated_fraction_loss_ = 0;
  int64_t last_estimated_rtt_ms_ = 0;
  double pacing_factor_;
  int64_t min_pacing_rate_;
  int64_t max_padding_rate_;
  std::optional<int64_t> current_data_window_;
  // Per-report scratch, kept to reuse its storage.
  std::vector<PacketFeedback> feedback_scratch_;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_GOOG_CC_CONTROLLER_H
