/*
 * Implements a latched signal from a mutex, a condition variable and a flag. Set raises the flag
 * under the mutex and wakes the waiters, and a waiter sleeps until it sees the flag raised, so a
 * Set that comes before the wait is not lost.
 */
#include "webrtc/rtc_base/event.h"

#include <time.h>

#include "webrtc/rtc_base/checks.h"

namespace rtc {

namespace {

// The report names the step that failed by the place the engine has always
// given for it.
constexpr const char* kEventFile = "rtc_base/event";

void eventCheckStep(bool ok, int line, const char* condition) {
  if (!ok) [[unlikely]] {
    FatalLog(kEventFile, line, condition, "");
  }
}

}  // namespace

Event::Event(bool manual_reset, bool initially_signaled)
    : is_manual_reset_(manual_reset), event_status_(initially_signaled) {
  eventCheckStep(pthread_mutex_init(&event_mutex_, nullptr) == 0, 74,
                 "pthread_mutex_init(&event_mutex_, nullptr) == 0");
  pthread_condattr_t cond_attr;
  eventCheckStep(pthread_condattr_init(&cond_attr) == 0, 76,
                 "pthread_condattr_init(&cond_attr) == 0");
  eventCheckStep(pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC) == 0, 78,
                 "pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC) == 0");
  eventCheckStep(pthread_cond_init(&event_cond_, &cond_attr) == 0, 80,
                 "pthread_cond_init(&event_cond_, &cond_attr) == 0");
  pthread_condattr_destroy(&cond_attr);
}

Event::~Event() {
  pthread_mutex_destroy(&event_mutex_);
  pthread_cond_destroy(&event_cond_);
}

void Event::Set() {
  pthread_mutex_lock(&event_mutex_);
  event_status_ = true;
  // Broadcast wakes all waiters, but with auto-reset the first to retake the mutex clears the
  // flag, and the others find it false and sleep again.
  pthread_cond_broadcast(&event_cond_);
  pthread_mutex_unlock(&event_mutex_);
}

void Event::WaitForTest() {
  pthread_mutex_lock(&event_mutex_);
  while (!event_status_) pthread_cond_wait(&event_cond_, &event_mutex_);
  // Still under the mutex, so a single waiter consumes an auto-reset signal.
  if (!is_manual_reset_) event_status_ = false;
  pthread_mutex_unlock(&event_mutex_);
}

}  // namespace rtc
