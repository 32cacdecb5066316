// The loss-based estimate, capped by the delay-based one, a receiver
// estimate and the configured limits. Times are µs with the infinities of
// gcc_types.h; rates int64 bit/s.
//
// The loss that drives a decrease is the excess of the latest loss
// fraction over the mean of the recent fractions, so a steady loss rate
// alone does not lower the rate.
#ifndef ZP_NYT_CONGESTION_WEBRTC_SEND_SIDE_BANDWIDTH_ESTIMATION_H
#define ZP_NYT_CONGESTION_WEBRTC_SEND_SIDE_BANDWIDTH_ESTIMATION_H

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

class SendSideBandwidthEstimation {
 public:
  struct Estimate {
    int32_t bitrate_bps = 0;
    uint8_t fraction_loss = 0;  // x 256
    int64_t rtt_ms = 0;
  };

  static constexpr int64_t kDefaultMinBitrateBps = 10000;
  static constexpr int64_t kDefaultMaxBitrateBps = 1000000000;
  static constexpr size_t kLossHistorySize = 16;

  SendSideBandwidthEstimation() = default;

  void SetBitrates(std::optional<int64_t> send_bitrate, int64_t min_bitrate, int64_t max_bitrate, int64_t at_time);
  void SetSendBitrate(int64_t bitrate, int64_t at_time);
  void SetMinMaxBitrate(int64_t min_bitrate, int64_t max_bitrate);
  // lost of number_of_packets since the last report.
  void UpdatePacketsLost(int32_t packets_lost, int32_t number_of_packets, int64_t at_time);
  void UpdateRtt(int64_t rtt) {
    if (rtt > 0) last_round_trip_time_ = rtt;
  }
  void UpdateReceiverEstimate(int64_t at_time, int64_t bandwidth);
  void UpdateDelayBasedEstimate(int64_t at_time, int64_t bitrate);
  void UpdateEstimate(int64_t at_time);
  void RestartStartPhase() { first_report_time_ = kMinusInfinity; }
  Estimate CurrentEstimate() const;
  int32_t GetMinBitrate() const { return SaturateInt32(min_bitrate_configured_); }

  int64_t current_bitrate() const { return current_bitrate_; }
  int64_t max_bitrate_configured() const { return max_bitrate_configured_; }
  uint8_t last_fraction_loss() const { return last_fraction_loss_; }
  float loss_mean() const { return loss_mean_; }
  size_t loss_history_size() const { return loss_history_.size(); }
  bool InStartPhase(int64_t at_time) const;
  int64_t last_low_bitrate_log() const { return last_low_bitrate_log_; }

 private:
  void CapBitrateToThresholds(int64_t at_time, int64_t bitrate);
  void UpdateMinHistory(int64_t at_time);

  // (time, rate), rates increasing from front to back, the last second.
  std::deque<std::pair<int64_t, int64_t>> min_bitrate_history_;
  int64_t lost_packets_since_last_loss_update_ = 0;
  int64_t expected_packets_since_last_loss_update_ = 0;
  int64_t current_bitrate_ = 0;
  int64_t min_bitrate_configured_ = kDefaultMinBitrateBps;
  int64_t max_bitrate_configured_ = kDefaultMaxBitrateBps;
  int64_t last_low_bitrate_log_ = kMinusInfinity;
  bool has_decreased_since_last_fraction_loss_ = false;
  int64_t last_loss_packet_report_ = kMinusInfinity;
  uint8_t last_fraction_loss_ = 0;
  int64_t last_round_trip_time_ = 0;
  float loss_mean_ = 0;
  GccRing<float, kLossHistorySize> loss_history_;
  int64_t bwe_incoming_ = 0;
  int64_t delay_based_bitrate_ = 0;
  int64_t time_last_decrease_ = kMinusInfinity;
  int64_t first_report_time_ = kMinusInfinity;
  float low_loss_threshold_ = 0.05f;
  float high_loss_threshold_ = 0.15f;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_SEND_SIDE_BANDWIDTH_ESTIMATION_H
