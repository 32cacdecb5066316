// The media engine's time interface: monotonic milliseconds and
// microseconds. Components take a Clock at construction so that tests can
// hand them a simulated one; the real-time clock reads the xpal tick.
// Stateless; any thread.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H

#include <cstdint>

namespace webrtc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t TimeInMilliseconds() const = 0;
  virtual int64_t TimeInMicroseconds() const = 0;

  // The process-wide real-time clock; never destroyed.
  static Clock* GetRealTimeClock();
};

// A clock that moves only when told to. Not thread-safe: one owner advances
// it between the calls of the code under test.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(int64_t initial_time_us) : time_us_(initial_time_us) {}
  int64_t TimeInMilliseconds() const override { return time_us_ / 1000; }
  int64_t TimeInMicroseconds() const override { return time_us_; }
  void AdvanceTimeMilliseconds(int64_t ms) { time_us_ += ms * 1000; }
  void AdvanceTimeMicroseconds(int64_t us) { time_us_ += us; }

 private:
  int64_t time_us_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_CLOCK_H
