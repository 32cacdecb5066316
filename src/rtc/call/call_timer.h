// A timer owned by a call object; destroying it stops it. The factories that
// make them belong to the owners (a queue timer in the call, a virtual or
// manual one in tests).
#ifndef ZP_RTC_CALL_CALL_TIMER_H
#define ZP_RTC_CALL_CALL_TIMER_H

#include <cstdint>
#include <functional>
#include <memory>

namespace zorva::rtc {

class CallTimer {
 public:
  virtual ~CallTimer() = default;
};

// A periodic timer on the main queue calling `callback` every `interval_ms`;
// null while the main loop is not running.
std::unique_ptr<CallTimer> makeMainQueueTimer(std::function<void()> callback,
                                              uint32_t interval_ms);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_TIMER_H
