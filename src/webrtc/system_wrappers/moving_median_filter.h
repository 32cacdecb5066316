// The median of the last N inserted int64 values. No lock: its owner
// serialises the calls.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_MOVING_MEDIAN_FILTER_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_MOVING_MEDIAN_FILTER_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "webrtc/system_wrappers/percentile_filter.h"

namespace webrtc {

class MovingMedianFilter {
 public:
  // A window of 0 is a programming error and stops the process.
  explicit MovingMedianFilter(size_t window_size);

  void Insert(int64_t value);
  // The median (the lower one of an even count) of the window; 0 when empty.
  int64_t GetFilteredValue() const { return percentile_filter_.GetPercentileValue(); }
  size_t GetNumberOfSamplesStored() const { return samples_stored_; }

 private:
  PercentileFilter percentile_filter_;
  std::deque<int64_t> samples_;  // in insertion order
  size_t samples_stored_ = 0;
  const size_t window_size_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_MOVING_MEDIAN_FILTER_H
