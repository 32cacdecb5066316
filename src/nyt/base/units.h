// The two units the transport passes around: time spans in microseconds and
// rates in bits per second, both signed 64-bit. The largest value means
// never / infinite.
#ifndef ZP_NYT_BASE_UNITS_H
#define ZP_NYT_BASE_UNITS_H

#include <cstdint>
#include <limits>
#include <string>

namespace zorva::nyt {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }
  static constexpr TimeDelta Zero() { return TimeDelta(0); }
  static constexpr TimeDelta Infinite() { return TimeDelta(std::numeric_limits<int64_t>::max()); }

  constexpr int64_t ToMicroseconds() const { return us_; }
  // Truncated toward zero.
  constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
  constexpr bool IsInfinite() const { return us_ == std::numeric_limits<int64_t>::max(); }

  // llround(x * microseconds).
  TimeDelta operator*(double x) const;
  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr auto operator<=>(const TimeDelta&) const = default;

  // Whole milliseconds (truncated) in decimal.
  std::string ToString() const;

 private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

class Bandwidth {
 public:
  constexpr Bandwidth() = default;
  static constexpr Bandwidth FromBitsPerSecond(int64_t bps) { return Bandwidth(bps); }
  static constexpr Bandwidth FromKBitsPerSecond(int64_t kbps) { return Bandwidth(kbps * 1000); }
  static constexpr Bandwidth Zero() { return Bandwidth(0); }
  static constexpr Bandwidth Infinite() { return Bandwidth(std::numeric_limits<int64_t>::max()); }

  constexpr int64_t ToBitsPerSecond() const { return bps_; }
  // Truncated toward zero.
  constexpr int64_t ToKBitsPerSecond() const { return bps_ / 1000; }
  constexpr bool IsInfinite() const { return bps_ == std::numeric_limits<int64_t>::max(); }

  // llround(x * bits per second), negative results clamped to 0.
  Bandwidth operator*(double x) const;
  constexpr auto operator<=>(const Bandwidth&) const = default;

  // Kilobits per second followed by " kbps".
  std::string ToString() const;

 private:
  constexpr explicit Bandwidth(int64_t bps) : bps_(bps) {}
  int64_t bps_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_UNITS_H
