// Strong value types for the send-side congestion control: time points,
// durations, data rates and data sizes, each one int64. The largest int64
// means plus infinity and (for durations) the smallest means minus infinity;
// arithmetic saturates onto those values instead of wrapping, and every
// conversion tests for infinity before it scales. Plain values; any thread.
#ifndef ZP_WEBRTC_API_TRANSPORT_UNITS_H
#define ZP_WEBRTC_API_TRANSPORT_UNITS_H

#include <compare>
#include <cstdint>
#include <limits>

namespace webrtc {

namespace units_internal {
inline constexpr int64_t kPlusInf = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInf = std::numeric_limits<int64_t>::min();

// value / 1000 rounded half away from zero, without the overflow that adding
// 500 first would risk near the int64 limits.
constexpr int64_t divRound1000(int64_t v) {
  int64_t q = v / 1000;
  const int64_t r = v % 1000;
  if (r >= 500) ++q;
  if (r <= -500) --q;
  return q;
}

// v x 1000, saturating onto the infinities.
constexpr int64_t mul1000(int64_t v) {
  if (v > kPlusInf / 1000) return kPlusInf;
  if (v < kMinusInf / 1000) return kMinusInf;
  return v * 1000;
}

// a + b where either may be infinite; opposite infinities give plus infinity
// so that the result is still a defined value. Finite sums saturate.
constexpr int64_t addSat(int64_t a, int64_t b) {
  if (a == kPlusInf || b == kPlusInf) return kPlusInf;
  if (a == kMinusInf || b == kMinusInf) return kMinusInf;
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return a > 0 ? kPlusInf : kMinusInf;
  return out;
}

constexpr int64_t negSat(int64_t v) {
  if (v == kPlusInf) return kMinusInf;
  if (v == kMinusInf) return kPlusInf;
  return -v;
}
}  // namespace units_internal

// A duration in microseconds; may be negative or infinite either way.
class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta Zero() { return TimeDelta(0); }
  static constexpr TimeDelta PlusInfinity() { return TimeDelta(units_internal::kPlusInf); }
  static constexpr TimeDelta MinusInfinity() { return TimeDelta(units_internal::kMinusInf); }
  static constexpr TimeDelta Micros(int64_t us) { return TimeDelta(us); }
  // Milliseconds beyond the representable range become the infinities.
  static constexpr TimeDelta Millis(int64_t ms) { return TimeDelta(units_internal::mul1000(ms)); }
  static constexpr TimeDelta Seconds(int64_t s) { return Millis(units_internal::mul1000(s)); }

  constexpr int64_t us() const { return us_; }
  // Rounded half away from zero; the infinities stay the int64 limits.
  constexpr int64_t ms() const {
    return IsFinite() ? units_internal::divRound1000(us_) : us_;
  }
  constexpr bool IsPlusInfinity() const { return us_ == units_internal::kPlusInf; }
  constexpr bool IsMinusInfinity() const { return us_ == units_internal::kMinusInf; }
  constexpr bool IsFinite() const { return !IsPlusInfinity() && !IsMinusInfinity(); }

  constexpr TimeDelta operator+(TimeDelta o) const {
    return TimeDelta(units_internal::addSat(us_, o.us_));
  }
  constexpr TimeDelta operator-(TimeDelta o) const {
    return TimeDelta(units_internal::addSat(us_, units_internal::negSat(o.us_)));
  }
  constexpr TimeDelta operator-() const { return TimeDelta(units_internal::negSat(us_)); }
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  explicit constexpr TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A point on the engine clock in microseconds; plus infinity means "not set"
// or "never".
class Timestamp {
 public:
  constexpr Timestamp() = default;
  static constexpr Timestamp PlusInfinity() { return Timestamp(units_internal::kPlusInf); }
  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  static constexpr Timestamp Millis(int64_t ms) { return Timestamp(units_internal::mul1000(ms)); }

  constexpr int64_t us() const { return us_; }
  // Rounded half away from zero; plus infinity stays the largest int64.
  constexpr int64_t ms() const {
    return IsFinite() ? units_internal::divRound1000(us_) : us_;
  }
  constexpr bool IsInfinite() const { return us_ == units_internal::kPlusInf; }
  constexpr bool IsFinite() const { return !IsInfinite(); }

  // An infinite point or step stays infinite; finite results saturate.
  constexpr Timestamp operator+(TimeDelta d) const {
    return Timestamp(units_internal::addSat(us_, d.us()));
  }
  constexpr Timestamp operator-(TimeDelta d) const {
    return Timestamp(units_internal::addSat(us_, units_internal::negSat(d.us())));
  }
  // Infinite minus finite is plus infinity, finite minus infinite minus
  // infinity, infinite minus infinite zero.
  constexpr TimeDelta operator-(Timestamp o) const {
    if (IsInfinite() && o.IsInfinite()) return TimeDelta::Zero();
    return TimeDelta::Micros(units_internal::addSat(us_, units_internal::negSat(o.us_)));
  }
  constexpr auto operator<=>(const Timestamp&) const = default;

 private:
  explicit constexpr Timestamp(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// An amount of data in bytes; plus infinity means "no limit".
class DataSize {
 public:
  constexpr DataSize() = default;
  static constexpr DataSize Zero() { return DataSize(0); }
  static constexpr DataSize Infinity() { return DataSize(units_internal::kPlusInf); }
  static constexpr DataSize Bytes(int64_t bytes) { return DataSize(bytes); }

  constexpr int64_t bytes() const { return bytes_; }
  constexpr bool IsInfinite() const { return bytes_ == units_internal::kPlusInf; }
  constexpr bool IsFinite() const { return !IsInfinite(); }

  constexpr DataSize operator+(DataSize o) const {
    return DataSize(units_internal::addSat(bytes_, o.bytes_));
  }
  constexpr DataSize operator-(DataSize o) const {
    return DataSize(units_internal::addSat(bytes_, units_internal::negSat(o.bytes_)));
  }
  constexpr auto operator<=>(const DataSize&) const = default;

 private:
  explicit constexpr DataSize(int64_t bytes) : bytes_(bytes) {}
  int64_t bytes_ = 0;
};

// A data rate in bits per second; plus infinity means "unlimited".
class DataRate {
 public:
  constexpr DataRate() = default;
  static constexpr DataRate Zero() { return DataRate(0); }
  static constexpr DataRate Infinity() { return DataRate(units_internal::kPlusInf); }
  static constexpr DataRate BitsPerSec(int64_t bps) { return DataRate(bps); }
  static constexpr DataRate KilobitsPerSec(int64_t kbps) {
    return DataRate(units_internal::mul1000(kbps));
  }

  constexpr int64_t bps() const { return bps_; }
  // Rounded half away from zero; infinity stays the largest int64.
  constexpr int64_t kbps() const {
    return IsFinite() ? units_internal::divRound1000(bps_) : bps_;
  }
  constexpr bool IsInfinite() const { return bps_ == units_internal::kPlusInf; }
  constexpr bool IsFinite() const { return !IsInfinite(); }
  constexpr auto operator<=>(const DataRate&) const = default;

 private:
  explicit constexpr DataRate(int64_t bps) : bps_(bps) {}
  int64_t bps_ = 0;
};

// Bytes sent at `rate` over `duration`: (bps x us + 4,000,000) / 8,000,000.
// Zero when either is zero; infinite when either is infinite (a negative
// infinite duration gives zero) or the product leaves the int64 range.
DataSize operator*(DataRate rate, TimeDelta duration);
inline DataSize operator*(TimeDelta duration, DataRate rate) { return rate * duration; }

// The rate that sends `size` per `window`: bytes x 8,000,000 / us. A window
// that is not a positive finite duration, or a negative size, gives zero
// (no rate is defined there); an infinite size or an overflow gives
// infinity.
DataRate operator/(DataSize size, TimeDelta window);

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_TRANSPORT_UNITS_H
