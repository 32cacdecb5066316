#include "webrtc/modules/pacing/interval_budget.h"

#include <algorithm>

namespace webrtc {

IntervalBudget::IntervalBudget(int32_t initial_target_rate_kbps, bool can_build_up_underuse)
    : can_build_up_underuse_(can_build_up_underuse) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int32_t target_rate_kbps) {
  // A negative window would invert the clamp below.
  target_rate_kbps_ = std::max<int32_t>(target_rate_kbps, 0);
  max_bytes_in_budget_ = kWindowMs * target_rate_kbps_ / 8;
  bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_in_budget_, max_bytes_in_budget_);
}

void IntervalBudget::IncreaseBudget(int64_t delta_ms) {
  // Two windows of refill already bring the deepest debt to a full budget,
  // so longer steps (hours, a stalled clock catching up) change nothing more
  // and must not overflow the product.
  const int64_t step_ms = std::clamp<int64_t>(delta_ms, 0, 2 * kWindowMs + 1);
  const int64_t bytes = target_rate_kbps_ * step_ms / 8;
  if (bytes_remaining_ < 0 || can_build_up_underuse_) {
    bytes_remaining_ = std::min(bytes_remaining_ + bytes, max_bytes_in_budget_);
  } else {
    bytes_remaining_ = std::min(bytes, max_bytes_in_budget_);
  }
}

void IntervalBudget::UseBudget(int32_t bytes) {
  bytes_remaining_ = std::max(bytes_remaining_ - bytes, -max_bytes_in_budget_);
}

int64_t IntervalBudget::bytes_remaining() const { return std::max<int64_t>(bytes_remaining_, 0); }

int32_t IntervalBudget::budget_level_percent() const {
  if (max_bytes_in_budget_ == 0) return 0;
  return static_cast<int32_t>(bytes_remaining_ * 100 / max_bytes_in_budget_);
}

}  // namespace webrtc
