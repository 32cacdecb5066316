/*
 * Turns tick counts into milliseconds and rejects tick lengths that would break the conversion.
 */
#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

#include <limits>

#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

TickTimer::TickTimer(int ms_per_tick) : ms_per_tick_(ms_per_tick) {
  // ElapsedMs divides by this value as an unsigned number, so it must be positive.
  RTC_CHECK_GT(ms_per_tick, 0);
}

uint64_t TickTimer::Stopwatch::ElapsedMs() const {
  const uint64_t elapsed_ticks = ElapsedTicks();
  const uint64_t ms_per_tick = static_cast<uint64_t>(ticktimer_.ms_per_tick());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return elapsed_ticks < kMax / ms_per_tick ? elapsed_ticks * ms_per_tick : kMax;
}

}  // namespace webrtc::neteq_shared
