// The engine's monotonic clocks. They read the xpal tick, so a test that
// switches the process to the virtual clock controls them. Lock-free; any
// thread.
#ifndef ZP_WEBRTC_RTC_BASE_TIME_UTILS_H
#define ZP_WEBRTC_RTC_BASE_TIME_UTILS_H

#include <cstdint>

namespace rtc {

inline constexpr int64_t kNumNanosecsPerMillisec = 1000000;
inline constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// Milliseconds and microseconds of the xpal tick, truncated.
int64_t TimeMillis();
int64_t TimeMicros();

inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_TIME_UTILS_H
