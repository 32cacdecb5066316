// The acknowledged bitrate: bytes of received packets per window of
// arrival time, smoothed by a Bayesian estimate whose confidence follows
// how far each sample lies from it.
#ifndef ZP_NYT_CONGESTION_WEBRTC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H
#define ZP_NYT_CONGESTION_WEBRTC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H

#include <cstdint>
#include <optional>
#include <span>

#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

class BitrateEstimator {
 public:
  static constexpr int64_t kInitialWindowMs = 500;
  static constexpr int64_t kRateWindowMs = 250;

  // bytes arrived at now_ms (arrival clock).
  void Update(int64_t now_ms, uint64_t bytes);
  // bit/s; absent until the first window closed.
  std::optional<int32_t> bitrate() const;

  float estimate_kbps() const { return bitrate_estimate_; }
  float estimate_variance() const { return bitrate_estimate_var_; }

 private:
  // kbps of the window that closed with this packet; -1 when none did.
  float UpdateWindow(int64_t now_ms, uint64_t bytes, int64_t rate_window_ms);

  // Bytes of the open window. Wider than the 32 bits one window needs, so
  // that hostile sizes cannot overflow it.
  int64_t sum_ = 0;
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  float bitrate_estimate_ = -1;  // kbps, -1 = none
  float bitrate_estimate_var_ = 50;
};

class AcknowledgedBitrateEstimator {
 public:
  // Every record with a send time counts its payload at its arrival time.
  void IncomingPacketFeedbackVector(std::span<const PacketFeedback> packets);
  std::optional<int32_t> bitrate() const { return estimator_.bitrate(); }

  const BitrateEstimator& estimator() const { return estimator_; }

 private:
  BitrateEstimator estimator_;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H
