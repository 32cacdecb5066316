#include "audio/media_engine_clock.h"

#include "webrtc/rtc_base/time_utils.h"

namespace zorva::audio {

MediaEngineClock* MediaEngineClock::installed() {
  static MediaEngineClock* const clock = [] {
    // Never destroyed: the real-time clock keeps pointing at it.
    auto* c = new MediaEngineClock();
    webrtc::Clock::GetRealTimeClock()->SetNtpSource(c);
    return c;
  }();
  return clock;
}

int64_t MediaEngineClock::TimeInMilliseconds() const { return ::rtc::TimeMillis(); }

int64_t MediaEngineClock::TimeInMicroseconds() const { return ::rtc::TimeMicros(); }

uint64_t MediaEngineClock::NtpOfMilliseconds(int64_t ms) {
  if (ms < 0) ms = 0;
  const uint64_t seconds = static_cast<uint64_t>(ms / 1000);
  const uint64_t fraction = (static_cast<uint64_t>(ms % 1000) << 32) / 1000;
  return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

uint64_t MediaEngineClock::CurrentNtpTime() const { return NtpOfMilliseconds(TimeInMilliseconds()); }

webrtc::ClockTimeVal MediaEngineClock::CurrentTimeVal() const {
  return webrtc::Clock::GetRealTimeClock()->CurrentTimeVal();
}

}  // namespace zorva::audio
