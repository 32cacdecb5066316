// The delay-based estimate: groups the packets of each sorted feedback
// vector by send time, feeds the group deltas to the trendline detector and
// steers the AIMD rate control with its hypothesis and the acknowledged
// throughput; probe results set the rate while the link is not overused.
// Not thread-safe; owned by the network controller.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_DELAY_BASED_BWE_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_DELAY_BASED_BWE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/modules/congestion_controller/goog_cc/aimd_rate_control.h"
#include "webrtc/modules/congestion_controller/goog_cc/inter_arrival.h"
#include "webrtc/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"
#include "webrtc/modules/congestion_controller/goog_cc/trendline_estimator.h"

namespace webrtc {

class RtcEventLog;

class DelayBasedBwe {
 public:
  struct Result {
    bool updated = false;
    bool probe = false;
    uint32_t target_bitrate_bps = 0;
    bool recovered_from_overuse = false;
  };

  static constexpr int64_t kStreamTimeOutMs = 2000;
  static constexpr int kMaxConsecutiveDelayedFeedbacks = 5;

  // `event_log` may be null; its events are not built while it discards
  // them.
  explicit DelayBasedBwe(RtcEventLog* event_log = nullptr);

  // `packet_feedback_vector` is sorted by packetFeedbackLess; `at_time_ms`
  // is the engine time the feedback was taken at.
  Result IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector,
                                      std::optional<uint32_t> acked_bitrate_bps, int64_t at_time_ms);
  void OnRttUpdate(int64_t avg_rtt_ms) { rate_control_.SetRtt(avg_rtt_ms); }
  bool LatestEstimate(uint32_t* bitrate_bps) const;
  void SetStartBitrate(int start_bitrate_bps);
  void SetMinBitrate(int min_bitrate_bps) { rate_control_.SetMinBitrate(min_bitrate_bps); }
  int64_t GetExpectedBwePeriodMs() const { return rate_control_.GetExpectedBandwidthPeriodMs(); }

  BandwidthUsage detector_state_for_test() const { return delay_detector_->State(); }
  const AimdRateControl& rate_control_for_test() const { return rate_control_; }

 private:
  void IncomingPacketFeedback(const PacketFeedback& packet_feedback, int64_t at_time_ms);
  Result OnLongFeedbackDelay(int64_t arrival_time_ms);
  Result MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, bool recovered_from_overuse,
                             int64_t at_time_ms);
  bool UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps, uint32_t* target_bitrate_bps);

  std::unique_ptr<InterArrival> inter_arrival_;
  std::unique_ptr<DelayIncreaseDetectorInterface> delay_detector_;
  int64_t last_seen_packet_ms_ = -1;
  AimdRateControl rate_control_;
  ProbeBitrateEstimator probe_bitrate_estimator_;
  const size_t trendline_window_size_ = 20;
  const double trendline_smoothing_coeff_ = 0.9;
  const double trendline_threshold_gain_ = 4.0;
  int consecutive_delayed_feedbacks_ = 0;
  uint32_t prev_bitrate_ = 0;
  BandwidthUsage prev_state_ = kBwNormal;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_DELAY_BASED_BWE_H
