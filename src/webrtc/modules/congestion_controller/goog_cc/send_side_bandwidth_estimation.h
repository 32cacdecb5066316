// The loss-based send rate: grows by 8 % a second while reported loss stays
// at 2 % or below, cuts by half the loss fraction above 70 %, holds in
// between; the delay-based estimate (when there is one) and then the
// receiver's estimate replace it, and the configured limits bound it.
// Rates in bps, times in engine ms. Not thread-safe; owned by the network
// controller.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_SEND_SIDE_BANDWIDTH_ESTIMATION_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_SEND_SIDE_BANDWIDTH_ESTIMATION_H

#include <cstdint>
#include <utility>
#include <vector>

namespace webrtc {

class Clock;
class RtcEventLog;

class SendSideBandwidthEstimation {
 public:
  static constexpr uint32_t kDefaultMinBitrateBps = 10000;
  static constexpr uint32_t kDefaultMaxBitrateBps = 1000000000;

  // `clock` gives the time of SetSendBitrate, which has none of its own;
  // null takes the engine's real-time clock. Both borrowed pointers may be
  // null otherwise and must outlive the estimator.
  explicit SendSideBandwidthEstimation(RtcEventLog* event_log = nullptr, const Clock* clock = nullptr);

  void CurrentEstimate(int* bitrate, uint8_t* loss, int64_t* rtt) const;
  void UpdateEstimate(int64_t now_ms);
  void UpdateReceiverEstimate(int64_t now_ms, uint32_t bandwidth);
  void UpdateDelayBasedEstimate(int64_t now_ms, uint32_t bitrate_bps);
  // `number_of_packets` packets expected, `packets_lost` of them lost.
  void UpdatePacketsLost(int packets_lost, int number_of_packets, int64_t now_ms);
  void UpdateRtt(int64_t rtt_ms, int64_t now_ms);

  void SetBitrates(int send_bitrate, int min_bitrate, int max_bitrate);
  void SetSendBitrate(int bitrate);
  void SetMinMaxBitrate(int min_bitrate, int max_bitrate);
  int GetMinBitrate() const { return static_cast<int>(min_bitrate_configured_); }

  uint32_t bwe_incoming_for_test() const { return bwe_incoming_; }
  uint8_t last_fraction_loss_for_test() const { return last_fraction_loss_; }
  uint8_t smoothed_fraction_loss_for_test() const { return smoothed_fraction_loss_; }

 private:
  void UpdateMinHistory(int64_t now_ms);
  void CapBitrateToThresholds(int64_t now_ms, uint32_t bitrate_bps);
  bool IsInStartPhase(int64_t now_ms) const;

  const Clock* const clock_;

  // Monotone windows of a second, a few entries long: vectors, whose
  // storage stays, rather than deques, which take a block from the heap as
  // they slide.
  std::vector<std::pair<int64_t, uint32_t>> min_bitrate_history_;
  std::vector<std::pair<int64_t, uint32_t>> remb_history_;
  int lost_packets_since_last_loss_update_ = 0;
  int expected_packets_since_last_loss_update_ = 0;
  uint32_t current_bitrate_bps_ = 0;
  uint32_t min_bitrate_configured_ = kDefaultMinBitrateBps;
  uint32_t max_bitrate_configured_ = kDefaultMaxBitrateBps;
  int64_t last_low_bitrate_log_ms_ = -1;
  bool has_decreased_since_last_fraction_loss_ = false;
  int64_t last_feedback_ms_ = -1;
  int64_t last_packet_report_ms_ = -1;
  uint8_t last_fraction_loss_ = 0;
  uint8_t smoothed_fraction_loss_ = 0;
  uint8_t last_logged_fraction_loss_ = 0;
  int64_t last_round_trip_time_ms_ = 0;
  uint32_t bwe_incoming_ = 0;
  uint32_t delay_based_bitrate_bps_ = 0;
  int64_t time_last_decrease_ms_ = 0;
  int64_t first_report_time_ms_ = -1;
  int64_t last_rtc_event_log_ms_ = -1;
  const float low_loss_threshold_ = 0.02f;
  const float high_loss_threshold_ = 0.7f;
  const uint32_t bitrate_threshold_bps_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_SEND_SIDE_BANDWIDTH_ESTIMATION_H
