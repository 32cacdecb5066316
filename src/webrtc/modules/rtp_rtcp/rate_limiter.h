// Bounds a bitrate (the retransmissions of a stream) over a sliding window:
// a request is refused while the measured rate plus its share of the window
// would exceed the maximum rate.
//
// Thread-safe: every operation takes the limiter's lock.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RATE_LIMITER_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RATE_LIMITER_H

#include <cstddef>
#include <cstdint>

#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/rate_statistics.h"

namespace webrtc {

class Clock;

class RateLimiter {
 public:
  // `clock` must outlive the limiter. The window starts at `max_window_ms`.
  RateLimiter(const Clock* clock, int64_t max_window_ms);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts `bytes` and answers true, or answers false and counts nothing.
  // The first request is always taken: no rate exists before it.
  bool TryConsume(size_t bytes);
  // Bits per second; 4294967295 (the start) is unlimited.
  void SetMaxRate(uint32_t max_rate_bps);
  // The window TryConsume divides by, and the statistic's window; false
  // when the statistic refuses it (above the maximum window), the statistic
  // keeping its own.
  bool SetWindowSize(int64_t window_size_ms);

 private:
  const Clock* const clock_;
  rtc::CriticalSection lock_;
  RateStatistics current_rate_;          // guarded by lock_
  int64_t window_size_ms_;               // guarded by lock_
  uint32_t max_rate_bps_ = 0xFFFFFFFFu;  // guarded by lock_
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RATE_LIMITER_H
