#include "rtc/call/audio_uplink_state.h"

#include <utility>

#include "xpal/xpal.h"

namespace zorva::rtc {

AudioUplinkState::AudioUplinkState(bool enabled, bool second_flag, ChangeFunction on_change)
    : enabled_(enabled), second_flag_(second_flag), on_change_(std::move(on_change)) {
  report(0);
}

uint8_t AudioUplinkState::code() const {
  if (state_ != 1) return 0;
  return static_cast<uint8_t>((enabled_ ? 1 : 0) + (second_flag_ ? 6 : 0));
}

void AudioUplinkState::report(uint8_t old_code) {
  const uint8_t new_code = code();
  if (old_code != new_code && on_change_) on_change_(old_code, new_code);
}

bool AudioUplinkState::setEnabled(bool enabled) {
  if (enabled == enabled_) return false;
  const uint8_t old_code = code();
  enabled_ = enabled;
  report(old_code);
  return true;
}

bool AudioUplinkState::setState(int32_t state) {
  if (state == state_) return false;
  const uint8_t old_code = code();
  state_ = state;
  report(old_code);
  return true;
}

int32_t elapsedSinceJoin(uint32_t join_tick_ms, uint32_t now_ms) {
  const auto elapsed = static_cast<int32_t>(now_ms - join_tick_ms);
  return elapsed < 0 ? 0 : elapsed;
}

int32_t elapsedSinceJoin(uint32_t join_tick_ms) {
  return elapsedSinceJoin(join_tick_ms, static_cast<uint32_t>(xpal_tick_now()));
}

}  // namespace zorva::rtc
