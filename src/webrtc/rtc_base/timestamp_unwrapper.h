// Extends 32-bit RTP-style timestamps to 64 bits by counting forward
// wrap-arounds. Owned by one stream; no lock.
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

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_TIMESTAMP_UNWRAPPER_H
