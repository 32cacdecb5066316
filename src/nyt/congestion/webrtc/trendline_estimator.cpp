/*
 * Detects a growing or draining queue from the slope of the smoothed delay over arrival time.
 * Update accumulates the delay change of a sample, fits a line through a full window of points and
 * passes the slope to Detect, which sets the hypothesis and then adapts its own threshold.
 * WatchDelayDrop comes last, as it reads that hypothesis to learn a delay baseline and counts
 * samples clearly below it.
 */
#include "nyt/congestion/webrtc/trendline_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorva::nyt::webrtc {

namespace {
constexpr int32_t kTrendlineDeltaCounterMax = 1000;
constexpr int32_t kTrendlineMinNumDeltas = 60;
constexpr float kTrendlineMaxAdaptOffset = 15;
constexpr float kTrendlineHeavyOveruse = 25;
constexpr int64_t kTrendlineMaxTimeDeltaMs = 100;
constexpr int64_t kTrendlineDropWindowMs = 2000;
constexpr float kTrendlineDropMargin = 5;
}  // namespace

TrendlineEstimator::TrendlineEstimator(size_t window_size, float smoothing_coefficient, float threshold_gain)
    : window_size_(std::max<size_t>(1, window_size)),
      smoothing_coefficient_(smoothing_coefficient),
      threshold_gain_(threshold_gain),
      history_(window_size_) {}

void TrendlineEstimator::Update(int64_t arrival_ms, float recv_delta_ms, float send_delta_ms) {
  deltas_ = std::min(deltas_ + 1, kTrendlineDeltaCounterMax);
  // Received 12 ms apart but sent 10 ms apart adds 2 ms of delay.
  const float delta_ms = recv_delta_ms - send_delta_ms;
  if (first_arrival_ms_ == -1) first_arrival_ms_ = arrival_ms;

  accumulated_delay_ += delta_ms;
  smoothed_delay_ = smoothing_coefficient_ * smoothed_delay_ + (1 - smoothing_coefficient_) * accumulated_delay_;

  // Times relative to the first arrival stay small, so the float keeps its precision.
  const Point p{static_cast<float>(TimeDiff(arrival_ms, first_arrival_ms_)), smoothed_delay_};
  if (history_size_ == window_size_) {
    // When full, the oldest point sits at the head, so it is overwritten and the head moves on.
    history_[history_head_] = p;
    history_head_ = (history_head_ + 1) % window_size_;
  } else {
    history_[(history_head_ + history_size_) % window_size_] = p;
    ++history_size_;
  }

  // The last slope stands until the window is full, and also when all arrivals share one time.
  float trend = previous_trend_;
  if (history_size_ >= 2 && history_size_ == window_size_) {
    float sum_x = 0;
    float sum_y = 0;
    for (size_t i = 0; i < history_size_; ++i) {
      const Point& q = history_[(history_head_ + i) % window_size_];
      sum_x += q.x;
      sum_y += q.y;
    }
    const float n = static_cast<float>(history_size_);
    const float x_avg = sum_x / n;
    const float y_avg = sum_y / n;
    float numerator = 0;
    float denominator = 0;
    for (size_t i = 0; i < history_size_; ++i) {
      const Point& q = history_[(history_head_ + i) % window_size_];
      numerator += (q.x - x_avg) * (q.y - y_avg);
      denominator += (q.x - x_avg) * (q.x - x_avg);
    }
    // Least-squares slope: the delay gained per ms of arrival time, positive while the queue
    // grows.
    if (denominator != 0) trend = numerator / denominator;
  }
  Detect(trend, send_delta_ms, arrival_ms);
  WatchDelayDrop(arrival_ms);
}

void TrendlineEstimator::Detect(float trend, float send_delta_ms, int64_t now_ms) {
  if (deltas_ < 2) {
    hypothesis_ = BandwidthUsage::Normal;
    return;
  }
  // The slope gains weight with the number of deltas, up to 60: a slope of 0.05 with a gain of 4
  // gives 0.4 after 2 deltas and 12 after 60.
  const float modified = static_cast<float>(std::min(deltas_, kTrendlineMinNumDeltas)) * trend * threshold_gain_;
  modified_trend_ = modified;
  if (modified > threshold_) {
    if (time_over_using_ == -1) {
      // The crossing lies somewhere within the first interval, so only half of it is counted.
      time_over_using_ = send_delta_ms / 2;
    } else {
      time_over_using_ += send_delta_ms;
    }
    const int32_t old_counter = overuse_counter_++;
    // Overuse needs enough time above the threshold, a second sample in a row and a slope that is
    // not falling. Until then the earlier hypothesis stays.
    if (time_over_using_ > overusing_time_threshold_ && old_counter > 0 && trend >= previous_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::Overusing;
    }
    // Heavy overuse needs no such persistence; one sample above both this limit and the threshold
    // is enough.
    if (modified > kTrendlineHeavyOveruse) hypothesis_ = BandwidthUsage::HeavyOverusing;
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::Underusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::Normal;
  }
  // Stored after the comparison above, which needs the slope of the sample before. The threshold
  // also adapts last, so this decision used the old one.
  previous_trend_ = trend;
  UpdateThreshold(modified, now_ms);
}

void TrendlineEstimator::UpdateThreshold(float modified_trend, int64_t now_ms) {
  if (last_threshold_update_ms_ == -1) last_threshold_update_ms_ = now_ms;
  const float magnitude = std::fabs(modified_trend);
  // A spike does not pull the threshold up: at 12.5, a magnitude of 28 exceeds 27.5 and is
  // skipped. The time still advances, so the next step does not cover the skipped span.
  if (magnitude > threshold_ + kTrendlineMaxAdaptOffset) {
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const float k = magnitude < threshold_ ? k_down_ : k_up_;
  // After a long pause the step counts as 100 ms at most.
  const int64_t time_delta_ms = std::min(TimeDiff(now_ms, last_threshold_update_ms_), kTrendlineMaxTimeDeltaMs);
  const float next = threshold_ + k * (magnitude - threshold_) * static_cast<float>(time_delta_ms);
  // A trend that overflowed to NaN must not carry into the threshold.
  if (!std::isnan(next)) threshold_ = std::clamp(next, 6.f, 600.f);
  last_threshold_update_ms_ = now_ms;
}

void TrendlineEstimator::WatchDelayDrop(int64_t arrival_ms) {
  // A further underuse sample restarts the window and its minimum, so the window closes only 2 s
  // after the last one. Overuse cancels it.
  if (hypothesis_ == BandwidthUsage::Underusing) {
    window_end_ms_ = TimeAdd(arrival_ms, kTrendlineDropWindowMs);
    window_minimum_ = std::numeric_limits<float>::infinity();
  } else if (hypothesis_ == BandwidthUsage::Overusing) {
    window_end_ms_ = 0;
  }
  if (window_end_ms_ != 0) {
    if (arrival_ms < window_end_ms_) {
      window_minimum_ = std::min(window_minimum_, smoothed_delay_);
    } else {
      window_end_ms_ = 0;
      // The sample that closes the window is not part of its minimum. The baseline is the lowest
      // of the minima still kept.
      recent_minima_.push_back(window_minimum_);
      baseline_ = recent_minima_[0];
      for (size_t i = 1; i < recent_minima_.size(); ++i) baseline_ = std::min(baseline_, recent_minima_[i]);
    }
  }
  // With a baseline of 20, only samples below 15 count, and one that is not below starts the count
  // over.
  if (baseline_ - kTrendlineDropMargin > smoothed_delay_) {
    ++below_baseline_count_;
  } else {
    below_baseline_count_ = 0;
  }
}

}  // namespace zorva::nyt::webrtc
