// Internals shared by the files of the operating-system layer. Not for use
// outside src/xpal.
#ifndef ZP_XPAL_RUNTIME_H
#define ZP_XPAL_RUNTIME_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "xpal/xpal.h"
#include "xpal/xpal_closure.h"

namespace xpal_impl {

// A global on a cache line of its own. Written at every task run, or read at
// every post, a global that shares its line with one the other side touches
// makes each access a transfer of the line between cores (measured: the
// reference lock beside the main queue's id cost the main queue a fifth of
// its time per task).
template <typename T>
struct alignas(64) OwnCacheLine {
  T value;
};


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
// nowMs() for hot paths: the calling thread's last reading while the
// processor's time-stamp counter shows the millisecond cannot have changed
// since, so that most calls read the counter and not the clock. The same
// value as nowMs() would give.
uint64_t nowMsCached();

// True on a queue's thread (its own, or one lent to a call).
bool onQueueThread();
// Sends the datagrams the calling thread kept (xpal_sendto_batched). Called
// where a turn ends: after a task or a timer, after sockets were read, and
// before the thread sleeps or waits.
void flushBatchedDatagrams();
bool hasBatchedDatagrams();

// Wakes every queue so that it re-reads the clock.
void wakeAllQueues();
// Returns once every queue is idle: nothing queued, nothing running, no timer
// due at the current time.
void runUntilIdle();
// The earliest due time of an armed timer, if any.
bool earliestTimerDue(uint64_t* due_ms);
// The due time of one armed timer; false when it is not armed or gone.
bool timerDue(int64_t tid, uint64_t* due_ms);

// An epoll set in which a queue's thread waits itself, with an eventfd
// (registered as id 0) that wakes it for posted tasks. Shared by the queue
// and the sockets registered in it, and closed when the last one goes, so
// that a socket never names a descriptor that was closed or reused.
struct IoSet {
  int epfd = -1;
  int wakefd = -1;
  // Armed by a call the queue was lent to when it set a timer due before the
  // parked sleep's wake time: the sleeper then wakes when that timer is due,
  // with no wake-up now. -1 when the system gave none (the eventfd serves).
  int timerfd = -1;
  // Wakes taken without reading the counter; touched by the queue's thread.
  uint32_t wakes_unread = 0;
  IoSet() = default;
  IoSet(const IoSet&) = delete;
  IoSet& operator=(const IoSet&) = delete;
  ~IoSet();
};
// The set the queue waits in, or null when its thread does not wait in one
// (its sockets then go to the reactor thread).
std::shared_ptr<IoSet> queueIoSet(int qid);
// Readiness of the socket with registration id `id`, as the reactor reports
// it; called by a queue's thread for the sockets of its own set.
void socketReady(uint64_t id, uint32_t events);

// References.
// Takes a run hold on a live reference: fills the object and returns true.
// A dead or unknown reference gives false (the run is free-only).
bool refHold(xpal_ref_t ref, void** obj);
void refRelease(xpal_ref_t ref);
bool refAlive(xpal_ref_t ref);
// Whether the calling thread's newest hold on `ref` was taken without the
// lock and its reference still lives: false tells the caller to end that
// hold and take another.
bool refHeldAlive(xpal_ref_t ref);

// A run hold for the length of one run: the object a run sees is NULL without
// a reference, the object while the reference lives, and XPAL_REF_FREE_ONLY
// once it has died, so the run only frees what it carries.
class RunHold {
 public:
  explicit RunHold(xpal_ref_t ref) : ref_(ref) {
    if (ref_ > 0 && !(held_ = refHold(ref_, &obj_))) obj_ = XPAL_REF_FREE_ONLY;
  }
  ~RunHold() { release(); }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  void* object() const { return obj_; }
  // Ends the hold early, where what follows must see it ended.
  void release() {
    if (held_) refRelease(ref_);
    held_ = false;
  }

 private:
  xpal_ref_t ref_;
  void* obj_ = nullptr;
  bool held_ = false;
};

// A run hold carried across the tasks of a batch that run one after another
// under the same reference, so that such a row takes and ends one hold. Each
// task sees its reference as it is when the task starts: once it has died
// the hold ends and the task runs free-only. Between two tasks it holds what
// the run of the first held, and ends at once where that died.
class CarriedHold {
 public:
  CarriedHold() = default;
  ~CarriedHold() { drop(); }
  CarriedHold(const CarriedHold&) = delete;
  CarriedHold& operator=(const CarriedHold&) = delete;
  // The object a task under `ref` sees, as RunHold gives it.
  void* take(xpal_ref_t ref) {
    if (held_ && ref == ref_ && refHeldAlive(ref_)) return obj_;
    drop();
    ref_ = ref;
    obj_ = nullptr;
    if (ref_ > 0 && !(held_ = refHold(ref_, &obj_))) obj_ = XPAL_REF_FREE_ONLY;
    return obj_;
  }
  // Called after each task: a deletion that waits for the hold, or that the
  // task made itself, goes where it went when a hold lasted one run.
  void dropIfDead() {
    if (held_ && !refHeldAlive(ref_)) drop();
  }
  void drop() {
    if (held_) refRelease(ref_);
    held_ = false;
  }

 private:
  xpal_ref_t ref_ = 0;
  void* obj_ = nullptr;
  bool held_ = false;
};

// Posts an internal closure to a queue under a reference; the closure gets the
// queued time stamp and the reference object (NULL, the object, or
// XPAL_REF_FREE_ONLY).
int postInternal(int qid, xpal_ref_t ref, const char* name, XpalTaskClosure&& fn);

// A borrowed condition for waitPumping(): calls the callable it was made
// from, which must outlive it. Unlike std::function it never allocates.
class WaitCondition {
 public:
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, WaitCondition>>>
  WaitCondition(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))()); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

// Waits until `done()` holds. On a queue's thread the queue keeps running its
// tasks meanwhile, so that a wait on work queued to the caller's own queue
// cannot deadlock. Returns false when `deadline_ns` (0: none) passed first.
// `done` is evaluated under waitMutex().
bool waitPumping(WaitCondition done, uint64_t deadline_ns);
// Wakes every waitPumping() caller to re-evaluate its condition. Conditions
// are changed before the call; `changed_under_wait_mutex` says the change
// was made under waitMutex(), which saves taking it again.
// Costs next to nothing while no thread is inside waitPumping.
void notifyWaiters(bool changed_under_wait_mutex = false);
std::mutex& waitMutex();

// Sleeps while `word` holds `expected` (a futex of this process), until
// woken, `deadline_ns` (monotonic; 0: none) or a spurious return. False only
// when the deadline passed.
bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, uint64_t deadline_ns);
// Wakes every thread sleeping on `word`. The word's memory may be gone by
// then (a waiter that saw the change returns at once): the kernel only
// compares the address, and every sleeper re-checks its own word.
void futexWakeAll(std::atomic<uint32_t>& word);
// The monotonic clock waits use for their deadlines, in ns.
uint64_t monotonicNsForWait();

}  // namespace xpal_impl

#endif  // ZP_XPAL_RUNTIME_H
