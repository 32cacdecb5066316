// The delay-change detector of the delay-based estimate: accumulates how
// much later each packet group arrived than it was sent relative to the
// previous one, smooths that delay curve, fits a line over the last
// `window_size` points and compares the gained slope with an adaptive
// threshold. Not thread-safe; owned by DelayBasedBwe.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_TRENDLINE_ESTIMATOR_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_TRENDLINE_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/seq_ring.h"
#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class DelayIncreaseDetectorInterface {
 public:
  virtual ~DelayIncreaseDetectorInterface() = default;
  // Deltas between this packet group and the previous one, in ms.
  virtual void Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_time_ms) = 0;
  virtual BandwidthUsage State() const = 0;
};

class TrendlineEstimator final : public DelayIncreaseDetectorInterface {
 public:
  TrendlineEstimator(size_t window_size, double smoothing_coef, double threshold_gain);

  void Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_time_ms) override;
  BandwidthUsage State() const override { return hypothesis_; }

  double trendline_slope_for_test() const { return trendline_; }
  double threshold_for_test() const { return threshold_; }

 private:
  void Detect(double trend, double ts_delta, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);

  // Fixed after construction.
  const size_t window_size_;
  const double smoothing_coef_;
  const double threshold_gain_;

  int num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  // (ms since the first arrival, smoothed delay); a ring, so that the
  // window's sliding allocates nothing once it is full.
  zorva::base::SeqRing<std::pair<double, double>> delay_hist_;
  double trendline_ = 0;

  const double k_up_ = 0.0087;
  const double k_down_ = 0.039;
  const double overusing_time_threshold_ = 10;
  double threshold_ = 12.5;
  int64_t last_update_ms_ = -1;
  double prev_trend_ = 0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = kBwNormal;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_TRENDLINE_ESTIMATOR_H
