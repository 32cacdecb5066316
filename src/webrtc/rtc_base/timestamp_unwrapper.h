// Extends 32-bit RTP-style timestamps and 16-bit sequence numbers to 64-bit
// counts. Each unwrapper is owned by one stream; no lock.
#ifndef ZP_WEBRTC_RTC_BASE_TIMESTAMP_UNWRAPPER_H
#define ZP_WEBRTC_RTC_BASE_TIMESTAMP_UNWRAPPER_H

#include <cstdint>

namespace webrtc {

class U32TimestampUnwrapper {
 public:
  // The first value is returned unchanged. A value below the last one counts
  // a wrap only when it sits in the lowest 1/16 of the range and the last one
  // in the highest; a value far above the last one is a late value from
  // before the previous wrap and leaves the state as it is.
  int64_t Unwrap(uint32_t ts);

 private:
  uint32_t last_value_ = 0;
  int64_t wrap_count_ = -1;  // -1: nothing seen yet
};

// Extends 16-bit sequence numbers to a continuing count: each value is placed
// at the nearest distance (under 16-bit wrap-around) from the last one, and
// the count never falls below 0.
class SequenceNumberUnwrapper {
 public:
  // The first value is returned unchanged.
  int64_t Unwrap(uint16_t value);
  // The last value returned; -1 before the first.
  int64_t last_value() const { return seen_ ? last_value_ : -1; }

 private:
  bool seen_ = false;
  int64_t last_value_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_TIMESTAMP_UNWRAPPER_H
