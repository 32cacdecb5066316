#include "webrtc/system_wrappers/clock.h"

#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {
namespace {

class RealTimeClock final : public Clock {
 public:
  int64_t TimeInMilliseconds() const override { return rtc::TimeMillis(); }
  int64_t TimeInMicroseconds() const override { return rtc::TimeMicros(); }
};

}  // namespace

Clock* Clock::GetRealTimeClock() {
  static RealTimeClock* const clock = new RealTimeClock();
  return clock;
}

}  // namespace webrtc
