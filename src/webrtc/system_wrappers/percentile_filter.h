// The value at a fixed percentile of a multiset of int64 values, kept
// current on every insertion and removal in O(log n). No lock: its owner
// serialises the calls.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_PERCENTILE_FILTER_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_PERCENTILE_FILTER_H

#include <cstdint>
#include <set>

namespace webrtc {

class PercentileFilter {
 public:
  // `percentile` in [0, 1]; 0.5 is the median (the lower one of an even
  // count).
  explicit PercentileFilter(float percentile);

  void Insert(int64_t value);
  // Removes one element equal to `value`; false when there is none.
  bool Erase(int64_t value);
  // 0 when empty.
  int64_t GetPercentileValue() const;

 private:
  void UpdatePercentileIterator();

  const float percentile_;
  std::multiset<int64_t> set_;
  // The element at the percentile and its position in the ordered set.
  std::multiset<int64_t>::iterator percentile_it_;
  int64_t percentile_index_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_PERCENTILE_FILTER_H
