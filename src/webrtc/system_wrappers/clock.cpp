#include "webrtc/system_wrappers/clock.h"

#include "webrtc/rtc_base/time_utils.h"
#include "xpal/xpal.h"

namespace webrtc {
namespace {

// Splits microseconds since 1970 with floor division, so that a reading
// before 1970 still has 0 <= microseconds < 1000000.
ClockTimeVal timeValOfMicros(int64_t us) {
  ClockTimeVal tv{us / 1000000, us % 1000000};
  if (tv.microseconds < 0) {
    tv.microseconds += 1000000;
    tv.seconds -= 1;
  }
  return tv;
}

// NTP seconds (32 bits, wrapping as the wire field does) and the fraction
// of a second of a reading.
void ntpParts(ClockTimeVal tv, uint32_t* seconds, double* fraction) {
  *seconds = static_cast<uint32_t>(tv.seconds + kNtpJan1970);
  double f = static_cast<double>(tv.microseconds) / 1e6;
  if (f >= 1.0) {
    f -= 1.0;
    ++*seconds;
  } else if (f < -1.0) {
    f += 1.0;
    --*seconds;
  }
  *fraction = f;
}

uint64_t sourceNtpTime(const std::atomic<Clock*>& source) {
  const Clock* s = source.load(std::memory_order_acquire);
  return s ? s->CurrentNtpTime() : 0;
}

class RealTimeClock final : public Clock {
 public:
  int64_t TimeInMilliseconds() const override { return rtc::TimeMillis(); }
  int64_t TimeInMicroseconds() const override { return rtc::TimeMicros(); }
  void SetNtpSource(Clock* source) override {
    ntp_source_.store(source, std::memory_order_release);
  }
  uint64_t CurrentSourceNtpTime() const override { return sourceNtpTime(ntp_source_); }
  // The xpal wall clock, so that the virtual clock and its wall jumps reach
  // the NTP time; on the real clock it is the system's.
  ClockTimeVal CurrentTimeVal() const override { return timeValOfMicros(xpal_time_us()); }

 private:
  // Set once at start-up, read from every thread.
  std::atomic<Clock*> ntp_source_{nullptr};
};

}  // namespace

uint64_t Clock::NtpTimeOf(ClockTimeVal tv) {
  uint32_t seconds = 0;
  double f = 0;
  ntpParts(tv, &seconds, &f);
  const auto fraction = static_cast<uint32_t>(f * kMagicNtpFractionalUnit + 0.5);
  return (static_cast<uint64_t>(seconds) << 32) | fraction;
}

int64_t Clock::NtpMillisecondsOf(ClockTimeVal tv) {
  uint32_t seconds = 0;
  double f = 0;
  ntpParts(tv, &seconds, &f);
  return static_cast<int64_t>(seconds) * 1000 + static_cast<int64_t>(f * 1000.0 + 0.5);
}

uint64_t Clock::CurrentNtpTime() const { return NtpTimeOf(CurrentTimeVal()); }

int64_t Clock::CurrentNtpInMilliseconds() const { return NtpMillisecondsOf(CurrentTimeVal()); }

Clock* Clock::GetRealTimeClock() {
  static RealTimeClock* const clock = new RealTimeClock();
  return clock;
}

uint64_t SimulatedClock::CurrentSourceNtpTime() const { return sourceNtpTime(ntp_source_); }

ClockTimeVal SimulatedClock::CurrentTimeVal() const { return timeValOfMicros(time_us_); }

}  // namespace webrtc
