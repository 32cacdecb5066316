/*
 * Batches delayed-rate samples and decides from their histogram whether the path is held to one
 * rate. OnSample queues each finite rate; every 31st triggers Flush, which feeds the batch into
 * the histogram and, once enough batches were counted, recomputes the estimate. OnSample then
 * applies two timeouts: by default the shorter drops only the estimate, while the longer also
 * resets the histogram and the warm-up.
 */
#include "nyt/congestion/traffic_shaping_detector.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace zorva::nyt {

namespace {
constexpr int32_t kShapingForgetLimit = 32748;  // Q15
constexpr int64_t kShapingLowQuantile = 321126400;    // 0.299 in Q30
constexpr int64_t kShapingHighQuantile = 986316799;   // 0.9186 in Q30
}  // namespace

TrafficShapingDetector::TrafficShapingDetector() : histogram_(16, 0) { pending_samples_.reserve(kFlushSamples); }

// Buckets are 10 kbps wide below 200 kbps and 50 kbps wide from there; the 16 joins the two
// scales, so 199 gives 19 and 200 gives 20. Rates from 24200 kbps up share bucket 500.
int32_t TrafficShapingDetector::Bucket(int64_t kbps) {
  if (kbps < 0) kbps = 0;
  const int64_t b = kbps <= 199 ? kbps / 10 : kbps / 50 + 16;
  return static_cast<int32_t>(std::min<int64_t>(b, kMaxBucket));
}

Bandwidth TrafficShapingDetector::OnSample(Bandwidth delayed_rate, Bandwidth window_receive_rate, bool app_limited,
                                           int64_t now) {
  if (!enabled_) return Bandwidth::Infinite();
  max_bandwidth_ = std::max(max_bandwidth_, window_receive_rate);
  // The maximum only grows and outlives Reset. At 2240000 bit/s the count needed is 1030; with 30
  // added per flush, counting from zero, the 35th flush (1050) passes it.
  if (max_bandwidth_.ToBitsPerSecond() != 0) required_count_ = max_bandwidth_.ToBitsPerSecond() / 2240 + 30;
  if (!delayed_rate.IsInfinite()) {
    pending_samples_.push_back(static_cast<int32_t>(std::clamp<int64_t>(delayed_rate.ToKBitsPerSecond(), 0, INT32_MAX)));
    last_sample_time_ = now;
    if (pending_samples_.size() >= kFlushSamples) Flush();
  }
  if (estimate_.IsInfinite()) {
    // The estimate expires before the histogram does; without this check a
    // histogram whose estimate had expired would never be dropped.
    if (last_sample_time_ > 0 && now - last_sample_time_ > expire_time_to_reset_detector_) Reset();
    return estimate_;
  }
  int64_t t = last_sample_time_;
  // While the sender is app-limited, missing samples say nothing about the path, so the estimate
  // is kept alive.
  if (app_limited) {
    t = now;
    last_sample_time_ = now;
  }
  if (t <= 0) return estimate_;
  if (now - t > expire_time_to_reset_detector_) {
    Reset();
    if (last_sample_time_ == 0) return estimate_;
  }
  if (now - t > expire_time_to_reset_estimate_) estimate_ = Bandwidth::Infinite();
  return estimate_;
}

void TrafficShapingDetector::Flush() {
  for (auto it = pending_samples_.rbegin(); it != pending_samples_.rend(); ++it) AddToHistogram(*it);
  pending_samples_.clear();
  if (warmed_up_ || CheckCount()) ComputeEstimate();
}

bool TrafficShapingDetector::CheckCount() {
  sample_counter_ += 30;
  if (required_count_ != 0 && sample_counter_ > required_count_) {
    warmed_up_ = true;
    sample_counter_ = 0;
    return true;
  }
  return false;
}

void TrafficShapingDetector::AddToHistogram(int32_t kbps) {
  const size_t b = static_cast<size_t>(Bucket(kbps));
  if (histogram_.size() < b + 1) histogram_.resize(b + 1, 0);
  int64_t sum = 0;
  for (int32_t& h : histogram_) {
    h = static_cast<int32_t>((static_cast<int64_t>(h) * forget_factor_) >> 15);
    sum += h;
  }
  // The old mass was scaled to factor / 32768 and the new sample takes the rest. With the factor
  // at 0, as after Reset, the first sample gets the whole 2^30; the factor then climbs, so later
  // samples weigh less.
  histogram_[b] += static_cast<int32_t>((int64_t{1} << 30) - int64_t{forget_factor_} * (1 << 15));
  // Rounding in the forgetting step loses mass; take it back from (or give
  // it to) the low buckets so that the total stays 1.
  int64_t error = sum - int64_t{forget_factor_} * (1 << 15);
  if (error != 0) {
    const int shift = std::bit_width(histogram_.size()) - 1;
    for (int32_t& h : histogram_) {
      const int64_t step = std::min<int64_t>(h >> shift, std::llabs(error));
      if (error > 0) {
        h = static_cast<int32_t>(h - step);
        error -= step;
      } else {
        h = static_cast<int32_t>(h + step);
        error += step;
      }
      if (error == 0) break;
    }
  }
  forget_factor_ = ((kShapingForgetLimit - forget_factor_) >> 4) + forget_factor_;
}

void TrafficShapingDetector::ComputeEstimate() {
  int64_t cumulative = 0;
  int64_t low = -1;
  int64_t high = static_cast<int64_t>(histogram_.size()) - 1;
  for (size_t i = 0; i < histogram_.size(); ++i) {
    cumulative += histogram_[i];
    if (low < 0 && cumulative >= kShapingLowQuantile) low = static_cast<int64_t>(i);
    if (cumulative > kShapingHighQuantile) {
      high = static_cast<int64_t>(i);
      break;
    }
  }
  if (low < 0) low = high;
  estimate_ = Bandwidth::Infinite();
  if (high == 0) return;
  const float spread = static_cast<float>(high - low) / static_cast<float>(high);
  // The mass is concentrated when low and high lie close relative to high. Low 30 and high 40 give
  // a spread of 0.25 and 40 * 50 - 775 = 1225 kbps, the middle of bucket 40; below bucket 20 the
  // bucket's upper end is used.
  if (spread <= 0.3f || (high < 20 && spread < 0.5f)) {
    const int64_t rate = (spread <= 0.3f && high >= 20) ? high * 50 - 775 : high * 10 + 10;
    estimate_ = Bandwidth::FromBitsPerSecond(std::max<int64_t>(rate, 0) * 1000);
  }
}

void TrafficShapingDetector::Reset() {
  pending_samples_.clear();
  histogram_.assign(16, 0);
  warmed_up_ = false;
  forget_factor_ = 0;
  last_sample_time_ = 0;
  estimate_ = Bandwidth::Infinite();
}

}  // namespace zorva::nyt
