// The timer holder of the access-point stack: components get periodic timers
// from a factory and own what it returns; releasing the holder stops the
// timer, and it never fires afterwards. Releasing it inside its own callback
// is safe.
#ifndef ZP_AP_AP_TIMER_H
#define ZP_AP_AP_TIMER_H

#include <cstdint>
#include <functional>
#include <memory>

namespace zorva::ap {

// An armed periodic timer; destroying it stops it.
class ApTimer {
 public:
  virtual ~ApTimer() = default;
};

using ApTimerCallback = std::function<void()>;
// Makes a periodic timer, armed at once, that calls `callback` every
// `periodMs` milliseconds on the factory's queue.
using ApTimerFactory =
    std::function<std::unique_ptr<ApTimer>(ApTimerCallback callback, uint32_t periodMs)>;

// Timers on the xpal queue `qid`; a `qid` not positive means the main queue
// as it is when each timer is made.
ApTimerFactory makeQueueTimerFactory(int qid = 0);

}  // namespace zorva::ap

#endif  // ZP_AP_AP_TIMER_H
