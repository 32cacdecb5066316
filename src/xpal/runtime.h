// Internals shared by the files of the operating-system layer. Not for use
// outside src/xpal.
#ifndef ZP_XPAL_RUNTIME_H
#define ZP_XPAL_RUNTIME_H

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>

#include "xpal/xpal.h"

namespace xpal_impl {

constexpr int kMaxArgs = 8;

// The arguments of a posted function, kept inline so that a post allocates
// nothing of its own.
struct Args {
  uintptr_t argc = 0;
  uintptr_t argv[kMaxArgs] = {};
};

// Reads `argc` uintptr_t values from `ap`; false when there are too many.
bool readArgs(Args& out, uintptr_t argc, va_list ap);

// Gives the calling thread an alternate signal stack for its lifetime, so
// that a fault from a stack overflow on it can still be recorded. Does
// nothing when the thread has one already; the stack it made goes with it.
class ThreadAltStack {
 public:
  ThreadAltStack();
  ~ThreadAltStack();
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

bool clockIsVirtual();
uint64_t nowNs();
uint64_t nowMs();

// Wakes every queue so that it re-reads the clock.
void wakeAllQueues();
// Returns once every queue is idle: nothing queued, nothing running, no timer
// due at the current time.
void runUntilIdle();
// The earliest due time of an armed timer, if any.
bool earliestTimerDue(uint64_t* due_ms);

// References.
// Takes a run hold on a live reference: fills the object and returns true.
// A dead or unknown reference gives false (the run is free-only).
bool refHold(xpal_ref_t ref, void** obj);
void refRelease(xpal_ref_t ref);
bool refAlive(xpal_ref_t ref);

// Posts an internal closure to a queue under a reference; the closure gets the
// queued time stamp and the reference object (NULL, the object, or
// XPAL_REF_FREE_ONLY).
int postInternal(int qid, xpal_ref_t ref, const char* name,
                 std::function<void(uint64_t, void*)> fn);

// Waits until `done()` holds. On a queue's thread the queue keeps running its
// tasks meanwhile, so that a wait on work queued to the caller's own queue
// cannot deadlock. Returns false when `deadline_ns` (0: none) passed first.
// `done` is evaluated under waitMutex().
bool waitPumping(const std::function<bool()>& done, uint64_t deadline_ns);
// Wakes every waitPumping() caller to re-evaluate its condition. Conditions
// are changed under waitMutex() before the call.
void notifyWaiters();
std::mutex& waitMutex();

}  // namespace xpal_impl

#endif  // ZP_XPAL_RUNTIME_H
