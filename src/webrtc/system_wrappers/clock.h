// The media engine's time interface: monotonic milliseconds and
// microseconds, the wall clock in NTP format, and an optional second NTP
// source that the media engine manager installs. Components take a Clock at
// construction so that tests can hand them a simulated one; the real-time
// clock reads the xpal clock, so a test on the virtual clock drives it too.
// Any thread.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H

#include <atomic>
#include <cstdint>

namespace webrtc {

// A wall-clock reading: seconds since 1970 and 0 <= microseconds < 1000000.
struct ClockTimeVal {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
inline constexpr int64_t kNtpJan1970 = 2208988800;
// NTP fractions per second.
inline constexpr double kMagicNtpFractionalUnit = 4294967296.0;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t TimeInMilliseconds() const = 0;
  virtual int64_t TimeInMicroseconds() const = 0;
  // The wall clock in NTP format: seconds since 1900 (truncated to 32 bits)
  // in the high word, 2^-32 fractions in the low word.
  virtual uint64_t CurrentNtpTime() const;
  // The same instant in milliseconds since 1900, fraction rounded.
  virtual int64_t CurrentNtpInMilliseconds() const;
  // Installs (or with null removes) the second NTP source. Not owned: the
  // source outlives every reader. Set once at engine start-up.
  virtual void SetNtpSource(Clock* source) = 0;
  // The source's CurrentNtpTime, or 0 while no source is installed.
  virtual uint64_t CurrentSourceNtpTime() const = 0;
  virtual ClockTimeVal CurrentTimeVal() const = 0;

  // The process-wide real-time clock; never destroyed.
  static Clock* GetRealTimeClock();

  // NTP forms of a wall-clock reading, as CurrentNtpTime and
  // CurrentNtpInMilliseconds compute them.
  static uint64_t NtpTimeOf(ClockTimeVal tv);
  static int64_t NtpMillisecondsOf(ClockTimeVal tv);
};

// A clock that moves only when told to. Its wall clock is its own time read
// as microseconds since 1970. Not thread-safe apart from the NTP source: one
// owner advances it between the calls of the code under test.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(int64_t initial_time_us) : time_us_(initial_time_us) {}
  int64_t TimeInMilliseconds() const override { return time_us_ / 1000; }
  int64_t TimeInMicroseconds() const override { return time_us_; }
  void SetNtpSource(Clock* source) override { ntp_source_.store(source); }
  uint64_t CurrentSourceNtpTime() const override;
  ClockTimeVal CurrentTimeVal() const override;
  void AdvanceTimeMilliseconds(int64_t ms) { time_us_ += ms * 1000; }
  void AdvanceTimeMicroseconds(int64_t us) { time_us_ += us; }

 private:
  int64_t time_us_;
  std::atomic<Clock*> ntp_source_{nullptr};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H
