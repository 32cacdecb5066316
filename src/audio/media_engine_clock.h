// The media engine's own NTP source: the monotonic clock's milliseconds in
// NTP form, without the 1900 offset, so that times the engine stamps with
// it never jump with the wall clock. Installed once on the real-time clock.
#ifndef ZP_AUDIO_MEDIA_ENGINE_CLOCK_H
#define ZP_AUDIO_MEDIA_ENGINE_CLOCK_H

#include <cstdint>

#include "webrtc/system_wrappers/clock.h"

namespace zorva::audio {

class MediaEngineClock final : public webrtc::Clock {
 public:
  // The process's instance, installed as the real-time clock's NTP source
  // on the first call; later calls return the same one.
  static MediaEngineClock* installed();

  int64_t TimeInMilliseconds() const override;
  int64_t TimeInMicroseconds() const override;
  // Monotonic milliseconds: seconds in the high word, 2^-32 fractions in
  // the low word.
  uint64_t CurrentNtpTime() const override;
  int64_t CurrentNtpInMilliseconds() const override { return TimeInMilliseconds(); }
  // Its own time is the source; nothing to install.
  void SetNtpSource(webrtc::Clock*) override {}
  uint64_t CurrentSourceNtpTime() const override { return CurrentNtpTime(); }
  webrtc::ClockTimeVal CurrentTimeVal() const override;

  // The NTP form of `ms` monotonic milliseconds.
  static uint64_t NtpOfMilliseconds(int64_t ms);
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_MEDIA_ENGINE_CLOCK_H
