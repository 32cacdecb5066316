// Watches the one-way delay variation of acknowledged packet groups for a
// rising trend (a queue building on the way) and classifies the path as
// normal, underusing, overusing or congested. Times in ms.
#ifndef ZP_NYT_NETWORK_TRENDLINE_ESTIMATOR_H
#define ZP_NYT_NETWORK_TRENDLINE_ESTIMATOR_H

#include <cstdint>
#include <deque>
#include <utility>

namespace zorva::nyt {

class TrendlineEstimator {
 public:
  enum Hypothesis : int32_t { kNormal = 0, kUnderusing = 1, kOverusing = 2, kCongested = 3 };

  // One completed group: the peer's receive time and the deltas to the
  // group before it.
  void Update(int64_t arrival_time, float arrival_delta, float send_delta);
  // Non-positive values are ignored; each keeps the other consistent.
  void SetOverusingThreshold(float x);
  void SetCongestionThreshold(float x);

  int32_t hypothesis() const { return hypothesis_; }
  float overusing_threshold() const { return overusing_threshold_; }
  float congestion_threshold() const { return congestion_threshold_; }
  float previous_trend() const { return previous_trend_; }

 private:
  void Detect(float trend, float send_delta, int64_t now);
  void UpdateThreshold(float modified_trend, int64_t now);

  uint64_t window_size_ = 20;
  float smoothing_ = 0.9f;
  float threshold_gain_ = 4.0f;
  int32_t num_deltas_ = 0;
  int64_t first_arrival_time_ = -1;
  float accumulated_delay_ = 0;
  float smoothed_delay_ = 0;
  std::deque<std::pair<float, float>> history_;
  float k_up_ = 0.0087f;
  float k_down_ = 0.039f;
  float overusing_time_threshold_ = 10.0f;
  float overusing_threshold_ = 12.5f;
  float congestion_threshold_ = 25.0f;
  int64_t last_threshold_update_ = -1;
  float previous_trend_ = 0;
  float time_overusing_ = -1.0f;
  int32_t overuse_counter_ = 0;
  int32_t hypothesis_ = kNormal;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_TRENDLINE_ESTIMATOR_H
