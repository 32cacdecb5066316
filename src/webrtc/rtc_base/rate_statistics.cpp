#include "webrtc/rtc_base/rate_statistics.h"

#include <cmath>
#include <cstdint>

namespace webrtc {

namespace {

// a - b + c, saturated at the ends of the range, so that absurd times give
// defined answers that keep their sign.
int64_t rateSatSum(int64_t a, int64_t b, int64_t c) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) d = b < 0 ? INT64_MAX : INT64_MIN;
  int64_t r;
  if (__builtin_add_overflow(d, c, &r)) r = c < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace

RateStatistics::RateStatistics(int64_t max_window_ms, float scale)
    : scale_(scale), max_window_ms_(max_window_ms > 0 ? max_window_ms : 1) {
  buckets_ = std::make_unique<Bucket[]>(static_cast<size_t>(max_window_ms_));
  oldest_time_ = -max_window_ms_;
  current_window_ms_ = max_window_ms_;
}

void RateStatistics::EraseOld(int64_t now_ms) {
  if (oldest_time_ == -max_window_ms_) return;
  const int64_t new_oldest_time = rateSatSum(now_ms, current_window_ms_, 1);
  if (new_oldest_time <= oldest_time_) return;
  while (num_samples_ > 0 && oldest_time_ < new_oldest_time) {
    Bucket& oldest = buckets_[oldest_index_];
    accumulated_count_ -= oldest.sum;
    num_samples_ -= oldest.samples;
    oldest = Bucket{0, 0};
    if (++oldest_index_ >= static_cast<uint64_t>(max_window_ms_)) oldest_index_ = 0;
    ++oldest_time_;
  }
  oldest_time_ = new_oldest_time;
}

void RateStatistics::Update(uint64_t count, int64_t now_ms) {
  if (now_ms < oldest_time_) return;
  EraseOld(now_ms);
  if (oldest_time_ == -max_window_ms_) oldest_time_ = now_ms;
  // Kept within the window by EraseOld, so the sum stays below twice the
  // bucket count.
  uint32_t index = static_cast<uint32_t>(rateSatSum(now_ms, oldest_time_, 0)) + oldest_index_;
  if (index >= static_cast<uint64_t>(max_window_ms_)) {
    index = static_cast<uint32_t>(index % static_cast<uint64_t>(max_window_ms_));
  }
  buckets_[index].sum += count;
  buckets_[index].samples += 1;
  accumulated_count_ += count;
  num_samples_ += 1;
  has_data_ = true;
}

std::optional<uint32_t> RateStatistics::Rate(int64_t now_ms) {
  EraseOld(now_ms);
  const int64_t active_window = rateSatSum(now_ms, oldest_time_, 1);
  if (num_samples_ == 0 || active_window <= 1 ||
      (num_samples_ <= 1 && active_window < current_window_ms_) || !has_data_) {
    return std::nullopt;
  }
  const float scale = scale_ / static_cast<float>(active_window);
  const float rate = static_cast<float>(accumulated_count_) * scale + 0.5f;
  // Through 64 bits, as the hardware conversion does; values it cannot
  // represent give its out-of-range pattern, whose low half is 0.
  int64_t wide = INT64_MIN;
  if (std::isfinite(rate) && rate > -9.2233720e18f && rate < 9.2233720e18f) {
    wide = static_cast<int64_t>(rate);
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(wide));
}

bool RateStatistics::SetWindowSize(int64_t window_ms, int64_t now_ms) {
  if (window_ms <= 0 || window_ms > max_window_ms_) return false;
  current_window_ms_ = window_ms;
  EraseOld(now_ms);
  return true;
}

}  // namespace webrtc
