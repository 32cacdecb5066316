// A byte budget refilled at a target rate, holding at most one 500 ms window
// of bytes. The remaining bytes may go negative (a debt) down to minus one
// window. The pacer keeps one for media and one for padding; the ALR
// detector keeps one that may build up unused budget. Not thread-safe: the
// owner's lock guards it.
#ifndef ZP_WEBRTC_MODULES_PACING_INTERVAL_BUDGET_H
#define ZP_WEBRTC_MODULES_PACING_INTERVAL_BUDGET_H

#include <cstdint>

namespace webrtc {

class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_target_rate_kbps, bool can_build_up_underuse = false);

  // A negative rate counts as 0. The remaining bytes are clamped into the
  // new window.
  void set_target_rate_kbps(int32_t target_rate_kbps);
  // Refills for `delta_ms` of elapsed time (a negative step counts as 0).
  // Without build-up, unused budget never exceeds one refill.
  void IncreaseBudget(int64_t delta_ms);
  // Charges `bytes`; the debt stops at minus one window.
  void UseBudget(int32_t bytes);

  // The remaining bytes, 0 while in debt.
  int64_t bytes_remaining() const;
  // Remaining bytes as a percentage of the window (negative in debt); 0
  // when the window is empty.
  int32_t budget_level_percent() const;
  int32_t target_rate_kbps() const { return target_rate_kbps_; }

 private:
  static constexpr int64_t kWindowMs = 500;

  int32_t target_rate_kbps_ = 0;
  int64_t max_bytes_in_budget_ = 0;
  int64_t bytes_remaining_ = 0;
  const bool can_build_up_underuse_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_INTERVAL_BUDGET_H
