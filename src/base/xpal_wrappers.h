// The thin layer through which all code lives on queues and references:
// reference-bound objects and their owner, asynchronous results, named
// closures posted to queues, the API marshaller, timers, a reader-writer lock
// with guards, serial tasks and three small utilities.
#ifndef ZP_BASE_XPAL_WRAPPERS_H
#define ZP_BASE_XPAL_WRAPPERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "xpal/xpal.h"

namespace zorva::base {

// True for the reference object of a free-only run: the task must only
// release what it carries.
inline bool isFreeOnly(const void* robj) { return robj == XPAL_REF_FREE_ONLY; }

// From a thread outside the queues, runs `fn` (which posts to the main
// queue) as a run of the idle main queue, with what it posts run here too
// before the queue is handed back (see xpal_mpq_lend_if_idle); `fn` is
// skipped when `ref`'s object is going. False when nothing was lent (a
// queue thread, or the main queue busy): the caller posts as usual.
template <typename Fn>
bool lendIdleMainQueue(xpal_ref_t ref, Fn&& fn) {
  if (xpal_mpq_this() != 0) return false;
  auto run = [](void* robj, void* arg) {
    if (isFreeOnly(robj)) return;
    (*static_cast<std::remove_reference_t<Fn>*>(arg))();
  };
  return xpal_mpq_lend_if_idle(xpal_mpq_main(), ref, run, &fn) == 1;
}

// Base of every object whose lifetime is bound to an xpal reference. Create on
// the heap with `new`; end it with destroy(false) (its queued tasks then run
// free-only) and destroy(true) (it is deleted), or through XpalRefPtr.
class XpalRefObject {
 public:
  explicit XpalRefObject(int flag = 1);
  virtual ~XpalRefObject();
  XpalRefObject(const XpalRefObject&) = delete;
  XpalRefObject& operator=(const XpalRefObject&) = delete;

  xpal_ref_t refId() const { return ref_; }

  // -1 without calling xpal when the reference is not valid; else the result
  // of xpal_ref_destroy. When xpal refuses a delete, the object is deleted
  // directly and 0 is returned. After destroy(true) `this` is gone.
  int destroy(bool del);

  // The destructor callback handed to xpal.
  static void onRefFree(void* obj);

 protected:
  // For subclasses whose reference is made by another xpal call (serial tasks).
  struct NoRef {};
  explicit XpalRefObject(NoRef) {}
  xpal_ref_t ref_ = 0;
};

// Deleter for standard owning pointers of reference-bound objects.
struct destroyRefObject {
  void operator()(XpalRefObject* obj) const {
    if (obj) obj->destroy(true);
  }
};

// Unique owner of one reference-bound object.
template <typename T = XpalRefObject>
class XpalRefPtr {
 public:
  XpalRefPtr() = default;
  explicit XpalRefPtr(T* p) : p_(p) {}
  ~XpalRefPtr() { reset(); }
  XpalRefPtr(const XpalRefPtr&) = delete;
  XpalRefPtr& operator=(const XpalRefPtr&) = delete;
  XpalRefPtr(XpalRefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  XpalRefPtr& operator=(XpalRefPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }

  // Kills the old object's reference (its queued tasks run free-only), stores
  // the new pointer, then deletes the old object. Nothing is called when the
  // holder is empty.
  int reset(T* p = nullptr) {
    if (!p_) {
      p_ = p;
      return 0;
    }
    T* old = p_;
    static_cast<XpalRefObject*>(old)->destroy(false);
    p_ = p;
    return static_cast<XpalRefObject*>(old)->destroy(true);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// An asynchronous result on which the calling thread waits. Lives on the
// waiting thread's stack.
class XpalAres {
 public:
  XpalAres();
  virtual ~XpalAres();
  XpalAres(const XpalAres&) = delete;
  XpalAres& operator=(const XpalAres&) = delete;

  xpal_ref_t id() const { return id_; }
  int complete(int64_t result);

 private:
  xpal_ref_t id_ = 0;
};

// A closure run on a queue: the queued time stamp and the run's reference
// object (see isFreeOnly).
using QueuedClosure = std::function<void(uint64_t queued_ts, void* robj)>;

// Posts without waiting. 0 when accepted; negative when refused (the closure
// is dropped).
int runOnQueue(int qid, xpal_ref_t ref, const char* name, QueuedClosure closure);
// As runOnQueue; with `done_qid` > 0 the closure runs a second time there.
int postToQueue(int qid, int done_qid, xpal_ref_t ref, const char* name, QueuedClosure closure);
// Runs the closure on the queue and returns after it ran (at once when called
// from that queue).
int callOnQueue(int qid, xpal_ref_t ref, const char* name, QueuedClosure closure,
                void* result = nullptr);

// The API marshaller: runs `fn(ares)` on the main queue under `owner`'s
// reference and, when `ares` > 0, waits for its int. Returns 0 when posting
// failed, without waiting when `ares` is not positive, and when the wait ended
// without a result (the owner died first; fn is then never run).
int invokeOnMainQueue(std::function<int(xpal_ref_t ares)> fn, const char* name,
                      const XpalRefObject* owner, xpal_ref_t ares);

// Resumes a suspended point by running the closure with xpal's int on `qid`.
int asyncResume(int point, int qid, const char* name, std::function<void(int)> closure);
// Runs `closure` through the layer's block call and returns its result.
int runInAsyncBlock(const std::function<int()>& closure);

// Runs fn with the referenced object under a read hold; negative (fn not run)
// when the reference is gone.
int readRefObject(xpal_ref_t ref, const std::function<void(void*)>& fn);

// A timer bound to a queue. Destroying it kills the timer; it never fires
// afterwards, and destroying it inside its own callback is safe.
class XpalTimer {
 public:
  using Callback = std::function<void(uint64_t now_ms)>;

  XpalTimer() = default;
  // Periodic: armed at once when `start_now`, else armed by reschedule().
  // `qid` not positive: the calling thread's queue.
  XpalTimer(Callback cb, uint32_t interval_ms, int qid, bool start_now);
  ~XpalTimer();
  XpalTimer(const XpalTimer&) = delete;
  XpalTimer& operator=(const XpalTimer&) = delete;

  // One-shot timer firing at `expire_ms` on the xpal_tick_now clock; 0 leaves
  // it unarmed until reschedule().
  void initOneShot(Callback cb, uint64_t expire_ms, int qid);

  int cancel();
  int reschedule(uint32_t interval_ms);
  int64_t id() const { return id_; }

 private:
  void create(Callback cb, int64_t interval, uint64_t expire_ms, int qid, bool start_now);
  static void onTimer(uint64_t now_ms, uintptr_t argc, uintptr_t* argv);

  int64_t id_ = 0;
  Callback cb_;
};

class XpalRwLock {
 public:
  XpalRwLock();
  ~XpalRwLock();
  XpalRwLock(const XpalRwLock&) = delete;
  XpalRwLock& operator=(const XpalRwLock&) = delete;
  int readLock();
  int writeLock();

 private:
  friend class XpalReadGuard;
  friend class XpalWriteGuard;
  xpal_rwlock_t* lock_ = nullptr;
};

class XpalReadGuard {
 public:
  explicit XpalReadGuard(XpalRwLock& lock) : lock_(&lock), held_(lock.readLock() == 0) {}
  ~XpalReadGuard() {
    if (held_) xpal_rwlock_rdunlock(lock_->lock_);
  }
  XpalReadGuard(const XpalReadGuard&) = delete;
  XpalReadGuard& operator=(const XpalReadGuard&) = delete;

 private:
  XpalRwLock* lock_;
  bool held_;
};

class XpalWriteGuard {
 public:
  explicit XpalWriteGuard(XpalRwLock& lock) : lock_(&lock), held_(lock.writeLock() == 0) {}
  ~XpalWriteGuard() {
    if (held_) xpal_rwlock_wrunlock(lock_->lock_);
  }
  XpalWriteGuard(const XpalWriteGuard&) = delete;
  XpalWriteGuard& operator=(const XpalWriteGuard&) = delete;

 private:
  XpalRwLock* lock_;
  bool held_;
};

// A serial execution context: posted closures run one after another, in
// posting order, on the task's queue. Destroying its reference drops the
// closures not yet run.
class XpalTask : public XpalRefObject {
 public:
  XpalTask(int kind, int a, int qid, int b, int c);
  int postTask(const char* name, std::function<void()> closure);
};

// Sleeps the calling thread; 0 or less returns at once. Not for waiting on
// timers or tasks: those run on the xpal clock.
void sleepForMs(int64_t ms);
std::string intToString(int n);
// Log form of a secret: "****" below 3 characters, else first char, "****",
// last char.
std::string maskString(const std::string& text);

}  // namespace zorva::base

#endif  // ZP_BASE_XPAL_WRAPPERS_H
