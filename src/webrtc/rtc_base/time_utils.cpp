#include "webrtc/rtc_base/time_utils.h"

#include "xpal/xpal.h"

namespace rtc {

// The tick counts nanoseconds from an arbitrary origin; it stays far below
// 2^63, so the signed view is exact.
int64_t TimeMillis() { return static_cast<int64_t>(xpal_tick_ns()) / kNumNanosecsPerMillisec; }

int64_t TimeMicros() { return static_cast<int64_t>(xpal_tick_ns()) / kNumNanosecsPerMicrosec; }

}  // namespace rtc
