/*
 * Keeps the window twice: sorted in the percentile filter for the median, and in arrival order in
 * a deque that tells which value leaves next.
 */
#include "webrtc/system_wrappers/moving_median_filter.h"

#include "webrtc/rtc_base/checks.h"

namespace webrtc {

MovingMedianFilter::MovingMedianFilter(size_t window_size) : percentile_filter_(0.5f), window_size_(window_size) {
  RTC_CHECK(window_size > 0);
}

void MovingMedianFilter::Insert(int64_t value) {
  percentile_filter_.Insert(value);
  samples_.push_back(value);
  ++samples_stored_;
  // With a window of 3 holding 5, 1, 9, inserting 4 erases 5, the oldest, and the median of 1, 4,
  // 9 is 4.
  if (samples_stored_ > window_size_) {
    percentile_filter_.Erase(samples_.front());
    samples_.pop_front();
    --samples_stored_;
  }
}

}  // namespace webrtc
