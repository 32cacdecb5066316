// The slope of the smoothed one-way delay over a window of group deltas,
// compared with an adaptive threshold: the overuse detector. It also
// watches the smoothed delay for a lasting drop below its recent baseline.
#ifndef ZP_NYT_CONGESTION_WEBRTC_TRENDLINE_ESTIMATOR_H
#define ZP_NYT_CONGESTION_WEBRTC_TRENDLINE_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

class TrendlineEstimator {
 public:
  // window_size: points in the regression (at least 1).
  TrendlineEstimator(size_t window_size, float smoothing_coefficient, float threshold_gain);
  virtual ~TrendlineEstimator() = default;
  TrendlineEstimator(const TrendlineEstimator&) = delete;
  TrendlineEstimator& operator=(const TrendlineEstimator&) = delete;

  // One group delta: arrival time of the group (ms), its arrival and send
  // deltas (ms).
  virtual void Update(int64_t arrival_ms, float recv_delta_ms, float send_delta_ms);
  virtual BandwidthUsage State() const { return hypothesis_; }
  // True while the smoothed delay has stayed more than 5 ms below the
  // baseline for more than 25 updates in a row.
  virtual bool DelayDropDetected() const { return below_baseline_count_ > 25; }

  float threshold() const { return threshold_; }
  float smoothed_delay() const { return smoothed_delay_; }
  float modified_trend() const { return modified_trend_; }
  float baseline() const { return baseline_; }
  int32_t below_baseline_count() const { return below_baseline_count_; }

 private:
  struct Point {
    float x = 0;
    float y = 0;
  };

  void Detect(float trend, float send_delta_ms, int64_t now_ms);
  void UpdateThreshold(float modified_trend, int64_t now_ms);
  void WatchDelayDrop(int64_t arrival_ms);

  // Fixed after construction.
  size_t window_size_;
  float smoothing_coefficient_;
  float threshold_gain_;
  float k_up_ = 0.0087f;
  float k_down_ = 0.039f;
  float overusing_time_threshold_ = 10;

  int32_t deltas_ = 0;
  int64_t first_arrival_ms_ = -1;
  float accumulated_delay_ = 0;
  float smoothed_delay_ = 0;
  // The regression window as a ring of window_size_ points, oldest at
  // history_head_.
  std::vector<Point> history_;
  size_t history_head_ = 0;
  size_t history_size_ = 0;
  float threshold_ = 12.5f;
  int64_t last_threshold_update_ms_ = -1;
  float previous_trend_ = 0;
  float time_over_using_ = -1;
  int32_t overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::Normal;
  float modified_trend_ = 0;

  int64_t window_end_ms_ = 0;  // 0: no minimum-watch window
  float window_minimum_ = 0;
  GccRing<float, 3> recent_minima_;
  float baseline_ = 0;
  int32_t below_baseline_count_ = 0;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_TRENDLINE_ESTIMATOR_H
