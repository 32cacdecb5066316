/*
 * Keeps an iterator on the percentile element together with its index, so that a change to the set
 * only moves the iterator a short way instead of walking from the start.
 */
#include "webrtc/system_wrappers/percentile_filter.h"

#include <iterator>

namespace webrtc {

PercentileFilter::PercentileFilter(float percentile) : percentile_(percentile), percentile_it_(set_.begin()) {}

void PercentileFilter::Insert(int64_t value) {
  set_.insert(value);
  if (set_.size() == 1) {
    percentile_it_ = set_.begin();
    percentile_index_ = 0;
  } else if (value < *percentile_it_) {
    // A smaller value lands before the iterator and shifts its index. An equal one is inserted
    // after its equals, so the index stays.
    ++percentile_index_;
  }
  UpdatePercentileIterator();
}

bool PercentileFilter::Erase(int64_t value) {
  auto it = set_.lower_bound(value);
  if (it == set_.end() || *it != value) return false;
  if (it == percentile_it_) {
    // The iterator must not dangle: step to the next element, which takes
    // over the erased one's index.
    percentile_it_ = set_.erase(it);
  } else {
    // lower_bound found the first of the equal elements, so an equal value that is not the
    // percentile element itself lies before it.
    if (value <= *percentile_it_) --percentile_index_;
    set_.erase(it);
  }
  UpdatePercentileIterator();
  return true;
}

void PercentileFilter::UpdatePercentileIterator() {
  // Iterator and index may be stale here; the insertion that makes the size 1 sets both again.
  if (set_.empty()) return;
  // Truncation picks the lower middle: for four elements, 0.5 * 3 = 1.5 gives index 1.
  const int64_t index = static_cast<int64_t>(percentile_ * static_cast<float>(set_.size() - 1));
  // The step may be negative, also from end() after the last element was erased.
  std::advance(percentile_it_, index - percentile_index_);
  percentile_index_ = index;
}

int64_t PercentileFilter::GetPercentileValue() const { return set_.empty() ? 0 : *percentile_it_; }

}  // namespace webrtc
