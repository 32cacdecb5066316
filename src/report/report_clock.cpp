/*
 * Runs a repeating callback on an xpal timer and reads the xpal tick and wall clocks.
 */
#include "report/report_clock.h"

#include <utility>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::report {

ReportTimer::ReportTimer() = default;
ReportTimer::~ReportTimer() = default;

void ReportTimer::start(std::function<void()> callback, uint32_t intervalMs) {
  callback_ = std::move(callback);
  // The timer is built once. A later start only swaps the stored callback and reschedules, because
  // the tick looks up callback_ when it fires.
  if (!timer_) {
    timer_ = std::make_unique<base::XpalTimer>(
        [this](uint64_t) {
          // Copy first: the callback may stop or destroy this timer.
          std::function<void()> cb = callback_;
          // Checking running_ keeps a tick that still arrives after stop() from reaching the
          // callback.
          if (running_ && cb) cb();
        },
        intervalMs, 0, false);
  }
  running_ = true;
  timer_->reschedule(intervalMs);
}

void ReportTimer::stop() {
  running_ = false;
  if (timer_) timer_->cancel();
}

std::unique_ptr<ReportTimer> ReportClock::createTimer() { return std::make_unique<ReportTimer>(); }

uint64_t ReportClock::nowMs() const { return xpal_tick_now(); }

uint64_t ReportClock::wallSeconds() const { return static_cast<uint64_t>(xpal_time_ms()) / 1000; }

}  // namespace zorva::report
