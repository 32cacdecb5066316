// The delay-based estimate: inter-arrival grouping feeds the trendline
// detector, whose verdict drives the AIMD rate control.
#ifndef ZP_NYT_CONGESTION_WEBRTC_DELAY_BASED_BWE_H
#define ZP_NYT_CONGESTION_WEBRTC_DELAY_BASED_BWE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "nyt/congestion/webrtc/aimd_rate_control.h"
#include "nyt/congestion/webrtc/gcc_types.h"
#include "nyt/congestion/webrtc/inter_arrival.h"
#include "nyt/congestion/webrtc/trendline_estimator.h"

namespace zorva::nyt::webrtc {

class DelayBasedBwe {
 public:
  struct Result {
    bool updated = false;
    uint32_t target_bitrate_bps = 0;
  };

  // More than this (ms of the estimator clock) between packets rebuilds
  // the grouping and the detector.
  static constexpr int64_t kStreamTimeOutMs = 2000;
  // This many reports in a row without any send time halve the estimate.
  static constexpr int32_t kMaxConsecutiveFailedLookups = 5;

  DelayBasedBwe();

  // packets: one report's received packets in arrival order. acked_bitrate:
  // the acknowledged bitrate, when known. now_ms: the estimator clock.
  Result IncomingPacketFeedbackVector(std::span<const PacketFeedback> packets,
                                      std::optional<uint32_t> acked_bitrate_bps, int64_t now_ms);
  void SetRtt(int64_t rtt_ms) { rate_control_.SetRtt(rtt_ms); }
  void SetLossRatio(float loss_ratio) { rate_control_.SetLossRatio(loss_ratio); }
  void SetMinBitrate(int32_t bps) { rate_control_.SetMinBitrate(bps); }
  void SetMaxBitrate(int32_t bps) { rate_control_.SetMaxBitrate(bps); }
  void SetStartBitrate(int32_t bps);
  int64_t GetExpectedBwePeriodMs() const { return rate_control_.GetExpectedBandwidthPeriodMs(); }
  bool DelayDropDetected() const { return trendline_->DelayDropDetected(); }

  const AimdRateControl& rate_control() const { return rate_control_; }
  const TrendlineEstimator& trendline() const { return *trendline_; }
  int32_t consecutive_delayed_feedbacks() const { return consecutive_delayed_feedbacks_; }

 private:
  void IncomingPacketFeedback(const PacketFeedback& packet, int64_t now_ms);
  Result MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, int64_t now_ms);
  Result OnLongFeedbackDelay(int64_t arrival_time_ms);

  // Fixed after construction: the detector's shape whenever it is rebuilt.
  size_t trendline_window_size_ = 20;
  float trendline_smoothing_coeff_ = 0.9f;
  float trendline_threshold_gain_ = 4.0f;

  std::unique_ptr<InterArrival> inter_arrival_;
  std::unique_ptr<TrendlineEstimator> trendline_;
  int64_t last_seen_packet_ms_ = -1;
  AimdRateControl rate_control_;
  int32_t consecutive_delayed_feedbacks_ = 0;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_DELAY_BASED_BWE_H
