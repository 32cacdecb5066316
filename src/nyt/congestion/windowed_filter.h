// A windowed maximum over (sample, time) pairs, time in any monotonic unit
// (µs or round counts): the best, second-best and third-best estimates of
// the last `window` units, promoted as the best one ages out.
#ifndef ZP_NYT_CONGESTION_WINDOWED_FILTER_H
#define ZP_NYT_CONGESTION_WINDOWED_FILTER_H

#include <cstdint>

namespace zorva::nyt {

template <typename T>
class WindowedMaxFilter {
 public:
  struct Estimate {
    T sample;
    int64_t time;
  };

  WindowedMaxFilter(int64_t window, T empty_value)
      : window_(window), empty_(empty_value), e0_{empty_value, 0}, e1_{empty_value, 0}, e2_{empty_value, 0} {}

  void Update(T sample, int64_t time) {
    if (e0_.sample == empty_ || sample >= e0_.sample || time - e2_.time > window_) {
      Reset(sample, time);
      return;
    }
    if (sample >= e1_.sample) {
      e1_ = e2_ = Estimate{sample, time};
    } else if (sample >= e2_.sample) {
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

// A windowed minimum of int64 samples over time (µs), kept as best, second
// and third estimates like the maximum filter above. A best of 0 counts as
// unset: the next sample replaces all three.
class TimeWindowedMinFilter {
 public:
  struct Estimate {
    int64_t sample;
    int64_t time;
  };

  TimeWindowedMinFilter(int64_t window, int64_t initial)
      : window_(window), e0_{initial, 0}, e1_{initial, 0}, e2_{initial, 0} {}

  void Update(int64_t sample, int64_t now) {
    if (e0_.sample == 0 || sample <= e0_.sample || now - e2_.time > window_) {
      e0_ = e1_ = e2_ = Estimate{sample, now};
      return;
    }
    if (sample <= e1_.sample) {
      e1_ = e2_ = Estimate{sample, now};
    } else if (sample <= e2_.sample) {
      e2_ = Estimate{sample, now};
    }
    if (now - e0_.time > window_) {
      e0_ = e1_;
      e1_ = e2_;
      e2_ = Estimate{sample, now};
      if (now - e0_.time > window_) {
        e0_ = e1_;
        e1_ = e2_;
      }
    } else if (e0_.sample == e1_.sample && now - e1_.time > window_ / 4) {
      e1_ = e2_ = Estimate{sample, now};
    } else if (e1_.sample == e2_.sample && now - e2_.time > window_ / 2) {
      e2_ = Estimate{sample, now};
    }
  }
  void set_window(int64_t window) { window_ = window; }
  int64_t GetBest() const { return e0_.sample; }
  int64_t GetSecondBest() const { return e1_.sample; }
  int64_t GetThirdBest() const { return e2_.sample; }

 private:
  int64_t window_;
  Estimate e0_;
  Estimate e1_;
  Estimate e2_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_WINDOWED_FILTER_H
