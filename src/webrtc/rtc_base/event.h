// A signalling event. The engine only ever sets events (a buffer signals that
// it stored a message); waiting is offered to tests only.
#ifndef ZP_WEBRTC_RTC_BASE_EVENT_H
#define ZP_WEBRTC_RTC_BASE_EVENT_H

#include <pthread.h>

namespace rtc {

class Event {
 public:
  // A failed set-up step of the mutex or the monotonic condition variable is
  // a fatal check.
  Event(bool manual_reset, bool initially_signaled);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Marks the event signalled and wakes every waiter. Any thread.
  void Set();

  // Blocks until the event is signalled; an auto-reset event is cleared
  // again on the way out.
  void WaitForTest();

 private:
  pthread_mutex_t event_mutex_;
  pthread_cond_t event_cond_;
  const bool is_manual_reset_;
  bool event_status_;  // guarded by event_mutex_
};

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_EVENT_H
