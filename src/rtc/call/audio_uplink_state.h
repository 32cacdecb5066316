// Whether the local audio uplink is active, as a small code the call context
// follows, and the call's join clock.
//
// Code: 0 unless the role state is 1 (broadcaster); then 1 for enabled, 6
// for the fixed second flag, 7 for both, 0 for neither.
//
// Threading: the call context's queue.
#ifndef ZP_RTC_CALL_AUDIO_UPLINK_STATE_H
#define ZP_RTC_CALL_AUDIO_UPLINK_STATE_H

#include <cstdint>
#include <functional>

namespace zorva::rtc {

class AudioUplinkState {
 public:
  using ChangeFunction = std::function<void(uint8_t old_code, uint8_t new_code)>;

  // State 2 (audience). Reports a change from 0 at once when the first code
  // is not 0.
  AudioUplinkState(bool enabled, bool second_flag, ChangeFunction on_change);

  // False when the value is unchanged; otherwise stores it, reports a code
  // change if there is one, and returns true.
  bool setEnabled(bool enabled);
  bool setState(int32_t state);
  // Enabled and state 1; the second flag does not count.
  bool isActive() const { return enabled_ && state_ == 1; }
  uint8_t code() const;

 private:
  void report(uint8_t old_code);

  bool enabled_;
  const bool second_flag_;
  int32_t state_ = 2;
  ChangeFunction on_change_;
};

// Milliseconds from `join_tick_ms` to `now_ms` (both u32 ticks) in signed
// 32-bit arithmetic; 0 when that is negative.
int32_t elapsedSinceJoin(uint32_t join_tick_ms, uint32_t now_ms);
// The same against the current xpal tick.
int32_t elapsedSinceJoin(uint32_t join_tick_ms);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_AUDIO_UPLINK_STATE_H
