// The throughput of acknowledged packets: a Bayesian-smoothed rate over
// windows of arrival time (500 ms for the first sample, 150 ms after), and
// the wrapper that feeds it the received packets of each feedback vector.
// Not thread-safe; owned by the network controller.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class BitrateEstimator {
 public:
  BitrateEstimator() = default;
  virtual ~BitrateEstimator() = default;
  // `bytes` acknowledged as arriving at `now_ms` (receive time base).
  virtual void Update(int64_t now_ms, int bytes);
  virtual std::optional<uint32_t> bitrate_bps() const;
  // Widens the uncertainty so that the next samples move the estimate fast.
  virtual void ExpectFastRateChange();

 private:
  float UpdateWindow(int64_t now_ms, int bytes, int rate_window_ms);

  int sum_ = 0;
  const int64_t initial_window_ms_ = 500;
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  float bitrate_estimate_ = -1.0f;  // kbps; -1 = none
  float bitrate_estimate_var_ = 50.0f;
};

class AcknowledgedBitrateEstimator {
 public:
  AcknowledgedBitrateEstimator();
  // Takes ownership; for tests that watch the calls.
  explicit AcknowledgedBitrateEstimator(std::unique_ptr<BitrateEstimator> bitrate_estimator);

  void IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector);
  std::optional<uint32_t> bitrate_bps() const { return bitrate_estimator_->bitrate_bps(); }
  void SetAlrEndedTimeMs(int64_t alr_ended_time_ms) { alr_ended_time_ms_ = alr_ended_time_ms; }

 private:
  std::optional<int64_t> alr_ended_time_ms_;
  std::unique_ptr<BitrateEstimator> bitrate_estimator_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H
