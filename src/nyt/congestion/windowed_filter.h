// A windowed best over (sample, time) pairs, time in any monotonic unit
// (µs or round counts): the best, second-best and third-best estimates of
// the last `window` units, promoted as the best one ages out. "Best" is the
// largest for WindowedMaxFilter and the smallest for TimeWindowedMinFilter.
// A best equal to the empty value counts as unset: the next sample
// replaces all three.
#ifndef ZP_NYT_CONGESTION_WINDOWED_FILTER_H
#define ZP_NYT_CONGESTION_WINDOWED_FILTER_H

#include <cstdint>

namespace zorva::nyt {

struct WindowedFilterAtLeast {
  template <typename T>
  bool operator()(const T& a, const T& b) const { return a >= b; }
};
struct WindowedFilterAtMost {
  template <typename T>
  bool operator()(const T& a, const T& b) const { return a <= b; }
};

template <typename T, typename AsGood>
class WindowedFilter {
 public:
  struct Estimate {
    T sample;
    int64_t time;
  };

  WindowedFilter(int64_t window, T empty_value)
      : window_(window), empty_(empty_value), e0_{empty_value, 0}, e1_{empty_value, 0}, e2_{empty_value, 0} {}

  void Update(T sample, int64_t time) {
    const AsGood as_good;
    if (e0_.sample == empty_ || as_good(sample, e0_.sample) || time - e2_.time > window_) {
      Reset(sample, time);
      return;
    }
    if (as_good(sample, e1_.sample)) {
      e1_ = e2_ = Estimate{sample, time};
    } else if (as_good(sample, e2_.sample)) {
      e2_ = Estimate{sample, time};
    }
    if (time - e0_.time > window_) {
      e0_ = e1_;
      e1_ = e2_;
      e2_ = Estimate{sample, time};
      if (time - e0_.time > window_) {
        e0_ = e1_;
        e1_ = e2_;
      }
    } else if (e1_.sample == e0_.sample && time - e1_.time > window_ / 4) {
      e1_ = e2_ = Estimate{sample, time};
    } else if (e2_.sample == e1_.sample && time - e2_.time > window_ / 2) {
      e2_ = Estimate{sample, time};
    }
  }
  void Reset(T sample, int64_t time) { e0_ = e1_ = e2_ = Estimate{sample, time}; }
  void set_window(int64_t window) { window_ = window; }

  T GetBest() const { return e0_.sample; }
  T GetSecondBest() const { return e1_.sample; }
  T GetThirdBest() const { return e2_.sample; }

 private:
  int64_t window_;
  T empty_;
  Estimate e0_;
  Estimate e1_;
  Estimate e2_;
};

template <typename T>
using WindowedMaxFilter = WindowedFilter<T, WindowedFilterAtLeast>;

// Over time in µs. Copa starts it empty at 0; LEDBAT at INT64_MAX.
using TimeWindowedMinFilter = WindowedFilter<int64_t, WindowedFilterAtMost>;

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_WINDOWED_FILTER_H
