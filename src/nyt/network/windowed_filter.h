// The three-estimate windowed minimum or maximum filter (Kathleen Nichols'
// algorithm): the best, second and third best samples of a time window. The
// second estimate is refreshed after a quarter window and the third after
// half a window without a better sample; a sample at least as good as the
// best, or a third estimate older than the window, resets all three.
#ifndef ZP_NYT_NETWORK_WINDOWED_FILTER_H
#define ZP_NYT_NETWORK_WINDOWED_FILTER_H

#include <cstdint>

namespace zorva::nyt {

struct MaxFilterOrder {
  static bool AtLeastAsGood(int64_t a, int64_t b) { return a >= b; }
};
struct MinFilterOrder {
  static bool AtLeastAsGood(int64_t a, int64_t b) { return a <= b; }
};

template <typename Order>
class Int64WindowedFilter {
 public:
  // `window` in the unit of the times given to Update; `zero` is the value
  // that marks the filter empty.
  Int64WindowedFilter(int64_t window, int64_t zero) : window_(window), zero_(zero) { Reset(zero, 0); }

  void Update(int64_t sample, int64_t time) {
    if (best_.value == zero_ || Order::AtLeastAsGood(sample, best_.value) || time - third_.time > window_) {
      Reset(sample, time);
      return;
    }
    if (Order::AtLeastAsGood(sample, second_.value)) {
      second_ = third_ = {sample, time};
    } else if (Order::AtLeastAsGood(sample, third_.value)) {
      third_ = {sample, time};
    }
    if (time - best_.time > window_) {
      best_ = second_;
      second_ = third_;
      third_ = {sample, time};
      if (time - best_.time > window_) {
        best_ = second_;
        second_ = third_;
      }
      return;
    }
    if (best_.value == second_.value && time - best_.time > window_ / 4) {
      second_ = third_ = {sample, time};
      return;
    }
    if (second_.value == third_.value && time - second_.time > window_ / 2) third_ = {sample, time};
  }

  void Reset(int64_t sample, int64_t time) { best_ = second_ = third_ = {sample, time}; }
  int64_t GetBest() const { return best_.value; }
  int64_t GetSecondBest() const { return second_.value; }
  int64_t GetThirdBest() const { return third_.value; }

 private:
  struct Sample {
    int64_t value;
    int64_t time;
  };
  int64_t window_;
  int64_t zero_;
  Sample best_{};
  Sample second_{};
  Sample third_{};
};

using Int64WindowedMaxFilter = Int64WindowedFilter<MaxFilterOrder>;
using Int64WindowedMinFilter = Int64WindowedFilter<MinFilterOrder>;

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_WINDOWED_FILTER_H
