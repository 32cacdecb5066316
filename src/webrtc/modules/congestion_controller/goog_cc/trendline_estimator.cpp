/*
 * Turns the delay deltas of packet groups into a verdict of normal, overusing or underusing.
 * Update adds each receive-minus-send difference to a running sum, smooths it and, once the window
 * is full, refits the slope that Detect scales and compares. Detect then lets UpdateThreshold move
 * the threshold, so a verdict rests on the threshold the previous call left. Everything carries
 * over between calls, so groups have to come in arrival order.
 */
#include "webrtc/modules/congestion_controller/goog_cc/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace webrtc {

namespace {
constexpr int kDeltaCounterMax = 1000;
constexpr int kMinNumDeltas = 60;
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr int64_t kMaxTimeDeltaMs = 100;

// Least-squares slope of the points; none when every x is the same.
bool linearFitSlope(const zorva::base::SeqRing<std::pair<double, double>>& points, double* slope) {
  double sum_x = 0;
  double sum_y = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    sum_x += points[i].first;
    sum_y += points[i].second;
  }
  const double x_avg = sum_x / static_cast<double>(points.size());
  const double y_avg = sum_y / static_cast<double>(points.size());
  double numerator = 0;
  double denominator = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& [x, y] = points[i];
    numerator += (x - x_avg) * (y - y_avg);
    denominator += (x - x_avg) * (x - x_avg);
  }
  if (denominator == 0) return false;
  *slope = numerator / denominator;
  return true;
}
}  // namespace

TrendlineEstimator::TrendlineEstimator(size_t window_size, double smoothing_coef, double threshold_gain)
    : window_size_(window_size), smoothing_coef_(smoothing_coef), threshold_gain_(threshold_gain) {}

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t arrival_time_ms) {
  const double delta_ms = recv_delta_ms - send_delta_ms;
  num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += delta_ms;
  // The coefficient weighs the old value: at 0.9, a sum that jumps from 0 to 10 moves the smoothed
  // delay only to 1.
  smoothed_delay_ = smoothing_coef_ * smoothed_delay_ + (1 - smoothing_coef_) * accumulated_delay_;

  delay_hist_.push_back({static_cast<double>(arrival_time_ms - first_arrival_time_ms_), smoothed_delay_});
  if (delay_hist_.size() > window_size_) delay_hist_.pop_front();
  if (delay_hist_.size() == window_size_) {
    double slope = 0;
    if (linearFitSlope(delay_hist_, &slope)) trendline_ = slope;
  }
  Detect(trendline_ * threshold_gain_, send_delta_ms, arrival_time_ms);
}

void TrendlineEstimator::Detect(double trend, double ts_delta, int64_t now_ms) {
  if (num_of_deltas_ < 2) {
    hypothesis_ = kBwNormal;
    return;
  }
  // Few deltas damp the trend: a trend of 0.5 counts as 5 after 10 deltas and as 30 from the 60th
  // on.
  const double modified_trend = std::min(num_of_deltas_, kMinNumDeltas) * trend;
  if (modified_trend > threshold_) {
    if (time_over_using_ == -1) {
      // Assume the overuse started half a send delta ago.
      time_over_using_ = ts_delta / 2;
    } else {
      time_over_using_ += ts_delta;
    }
    overuse_counter_++;
    // With send deltas of 8 ms the first group gives 4 and the second 12, which passes the 10 ms
    // limit and reports unless the trend is falling. Until then hypothesis_ keeps its earlier
    // value.
    if (time_over_using_ > overusing_time_threshold_ && overuse_counter_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = kBwOverusing;
    }
  } else if (modified_trend < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = kBwUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = kBwNormal;
  }
  prev_trend_ = trend;
  UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (last_update_ms_ == -1) last_update_ms_ = now_ms;
  if (std::fabs(modified_trend) > threshold_ + kMaxAdaptOffsetMs) {
    // A latency spike is no reason to move the threshold.
    last_update_ms_ = now_ms;
    return;
  }
  const double k = std::fabs(modified_trend) < threshold_ ? k_down_ : k_up_;
  const int64_t time_delta_ms = std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  // A modified trend of 20 against 12.5 over 100 ms adds 0.0087 * 7.5 * 100, giving about 19. A
  // trend of 0 over 100 ms would subtract 48.75, which the clamp stops at 6.
  threshold_ += k * (std::fabs(modified_trend) - threshold_) * static_cast<double>(time_delta_ms);
  threshold_ = std::clamp(threshold_, 6.0, 600.0);
  last_update_ms_ = now_ms;
}

}  // namespace webrtc
