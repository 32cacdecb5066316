#include "webrtc/modules/rtp_rtcp/rate_limiter.h"

#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

RateLimiter::RateLimiter(const Clock* clock, int64_t max_window_ms)
    : clock_(clock), current_rate_(max_window_ms, 8000.0f), window_size_ms_(max_window_ms) {}

bool RateLimiter::TryConsume(size_t bytes) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope scope(&lock_);
  const std::optional<uint32_t> current = current_rate_.Rate(now_ms);
  if (current) {
    // A window set to 0 or less counts as 1 ms rather than dividing by it.
    const int64_t window_ms = window_size_ms_ > 0 ? window_size_ms_ : 1;
    const int64_t share = static_cast<int64_t>(bytes) * 8000 / window_ms;
    if (static_cast<int64_t>(*current) + share > static_cast<int64_t>(max_rate_bps_)) return false;
  }
  current_rate_.Update(bytes, now_ms);
  return true;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  rtc::CritScope scope(&lock_);
  max_rate_bps_ = max_rate_bps;
}

bool RateLimiter::SetWindowSize(int64_t window_size_ms) {
  rtc::CritScope scope(&lock_);
  window_size_ms_ = window_size_ms;
  return current_rate_.SetWindowSize(window_size_ms, clock_->TimeInMilliseconds());
}

}  // namespace webrtc
