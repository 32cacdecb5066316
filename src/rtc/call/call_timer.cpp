/*
 * Backs the call's periodic timer with a commons queue timer: the factory looks up the platform's
 * main queue and wraps a repeating timer on it, and destroying the wrapper destroys that timer
 * along with its callback.
 */
#include "rtc/call/call_timer.h"

#include <utility>

#include "commons/io/io_engine.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

class CallQueueTimer : public CallTimer {
 public:
  CallQueueTimer(int queue, std::function<void()> callback, uint32_t interval_ms)
      : timer_(queue, [callback = std::move(callback)](commons::QueueTimer&) { callback(); },
               interval_ms, true) {}

 private:
  commons::QueueTimer timer_;
};

}  // namespace

std::unique_ptr<CallTimer> makeMainQueueTimer(std::function<void()> callback,
                                              uint32_t interval_ms) {
  const int queue = xpal_mpq_main();
  // No timer is built for a handle of 0 or below, so callers must test the result.
  if (queue <= 0) return nullptr;
  return std::make_unique<CallQueueTimer>(queue, std::move(callback), interval_ms);
}

}  // namespace zorva::rtc
