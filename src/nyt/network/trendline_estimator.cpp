/*
 * Sums how much later each group arrives than its send spacing implies, smooths the sum and fits a
 * line over the last 20 points. Update passes the slope to Detect, which classifies it against the
 * current threshold and only then lets UpdateThreshold adapt that threshold. Until the window is
 * full the previous slope, at first 0, is used.
 */
#include "nyt/network/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace zorva::nyt {

void TrendlineEstimator::Update(int64_t arrival_time, float arrival_delta, float send_delta) {
  num_deltas_ = std::min(num_deltas_ + 1, 1000);
  if (first_arrival_time_ == -1) first_arrival_time_ = arrival_time;
  accumulated_delay_ += arrival_delta - send_delta;
  smoothed_delay_ = smoothing_ * smoothed_delay_ + (1 - smoothing_) * accumulated_delay_;
  history_.emplace_back(static_cast<float>(arrival_time - first_arrival_time_), smoothed_delay_);
  if (history_.size() > window_size_) history_.pop_front();

  float trend = previous_trend_;
  if (history_.size() >= 2 && history_.size() == window_size_) {
    double sum_x = 0, sum_y = 0;
    for (const auto& p : history_) {
      sum_x += p.first;
      sum_y += p.second;
    }
    const double n = static_cast<double>(history_.size());
    const double mean_x = sum_x / n, mean_y = sum_y / n;
    double numerator = 0, denominator = 0;
    for (const auto& p : history_) {
      numerator += (p.first - mean_x) * (p.second - mean_y);
      denominator += (p.first - mean_x) * (p.first - mean_x);
    }
    // Points all at one arrival time give no slope: the trend stays.
    if (denominator != 0) trend = static_cast<float>(numerator / denominator);
  }
  Detect(trend, send_delta, arrival_time);
}

void TrendlineEstimator::Detect(float trend, float send_delta, int64_t now) {
  if (num_deltas_ <= 1) {
    hypothesis_ = kNormal;
    return;
  }
  // The slope weighs more as evidence grows, up to 60 groups: 20 groups with slope 0.2 give 16,
  // above the initial threshold of 12.5.
  const float modified = static_cast<float>(std::min(num_deltas_, 60)) * trend * threshold_gain_;
  if (modified > overusing_threshold_) {
    time_overusing_ = time_overusing_ == -1.0f ? send_delta / 2 : time_overusing_ + send_delta;
    const bool was_counting = overuse_counter_ > 0;
    ++overuse_counter_;
    // Overuse needs a second group in a row above the threshold, over 10 ms in total and a slope
    // that is not falling. Until then the earlier hypothesis stays.
    if (time_overusing_ > overusing_time_threshold_ && was_counting && trend >= previous_trend_) {
      time_overusing_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = kOverusing;
    }
    if (modified > congestion_threshold_) hypothesis_ = kCongested;
  } else {
    time_overusing_ = -1.0f;
    overuse_counter_ = 0;
    hypothesis_ = modified < -overusing_threshold_ ? kUnderusing : kNormal;
  }
  previous_trend_ = trend;
  UpdateThreshold(modified, now);
}

void TrendlineEstimator::UpdateThreshold(float modified_trend, int64_t now) {
  const float m = std::fabs(modified_trend);
  const float t = overusing_threshold_;
  // A spike far above the threshold must not drag it up; the clock still moves on.
  if (m > t + 15) {
    last_threshold_update_ = now;
    return;
  }
  const float k = t > m ? k_down_ : k_up_;
  int64_t dt = last_threshold_update_ == -1 ? 0 : now - last_threshold_update_;
  dt = std::min<int64_t>(dt, 100);
  // From 12.5, a trend of 20 after 50 ms gives about 15.8, while a trend of 2 would fall below
  // zero and is held at 6.
  overusing_threshold_ =
      std::min(congestion_threshold_, std::max(6.0f, t + k * (m - t) * static_cast<float>(dt)));
  last_threshold_update_ = now;
}

void TrendlineEstimator::SetOverusingThreshold(float x) {
  if (!(x > 0)) return;
  overusing_threshold_ = x;
  // The mutual calls end after one step, as 1.1 * x is no longer below x.
  if (x > congestion_threshold_) SetCongestionThreshold(1.1f * x);
}

void TrendlineEstimator::SetCongestionThreshold(float x) {
  if (!(x > 0)) return;
  congestion_threshold_ = x;
  if (x < overusing_threshold_) SetOverusingThreshold(0.9f * x);
}

}  // namespace zorva::nyt
