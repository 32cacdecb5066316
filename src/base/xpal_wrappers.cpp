/*
 * Adapts C++ objects and std::function closures to xpal's C-style calls, whose callbacks are plain
 * functions with integer arguments. A closure travels in the task's own storage, as a heap copy
 * freed by the callback or by the poster when the post is refused, or as a borrowed address when
 * the call returns only after the run. Objects hand xpal their own address, so the reference or
 * timer has to end before their memory goes. A constructor that gets no valid id or lock aborts
 * the process.
 */
#include "base/xpal_wrappers.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "xpal/xpal_closure.h"

namespace zorva::base {

namespace {

// The process cannot go on without the layer's basic objects.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed (errno %d)\n", what, errno);
  std::abort();
}

// Runs the heap copy made by postToQueue. The closure is called on free-only runs too, so it has
// to test robj with isFreeOnly itself.
void runQueuedClosure(uint64_t ts, void* robj, uintptr_t argc, uintptr_t* argv) {
  auto* closure = reinterpret_cast<QueuedClosure*>(argv[0]);
  const int done_qid = xpal_mpq_run_func_done_qid(ts, robj, argc, argv);
  (*closure)(ts, robj);
  // A positive done queue means a second run still needs this copy, so it is kept; otherwise this
  // was its last use.
  if (done_qid <= 0 || isFreeOnly(robj)) delete closure;
}

}  // namespace

// ---- XpalRefObject ---------------------------------------------------------

XpalRefObject::XpalRefObject(int flag) {
  ref_ = xpal_ref_create(this, &XpalRefObject::onRefFree, flag);
  if (ref_ <= 0) fatal("xpal_ref_create");
}

// Leaves ref_ alone, so owners end the object through destroy(true), not with a plain delete.
XpalRefObject::~XpalRefObject() = default;

void XpalRefObject::onRefFree(void* obj) {
  // The virtual destructor adjusts to the most-derived object.
  delete static_cast<XpalRefObject*>(obj);
}

int XpalRefObject::destroy(bool del) {
  if (ref_ <= 0) return -1;
  const int rc = xpal_ref_destroy(ref_, del ? 1 : 0);
  if (rc < 0 && del) {
    delete this;
    return 0;
  }
  // rc is a local, so no member is read after a call that may have freed the object.
  return rc;
}

// ---- XpalAres ----------------------------------------------------------------

XpalAres::XpalAres() {
  id_ = xpal_ares_create(this);
  if (id_ <= 0) fatal("xpal_ares_create");
}

XpalAres::~XpalAres() {
  if (id_ > 0) xpal_ref_destroy(id_, 1);
}

int XpalAres::complete(int64_t result) { return xpal_ares_complete(id_, result); }

// ---- queue calls ---------------------------------------------------------------

int runOnQueue(int qid, xpal_ref_t ref, const char* name, QueuedClosure closure) {
  // An empty std::function would throw only later, when the queue runs it; refusing it here lets
  // the caller see the error.
  if (!closure) {
    errno = EINVAL;
    return -EINVAL;
  }
  // A std::function moves into the task's inline storage: no copy of it.
  return xpal_mpq_run_closure(qid, ref, name, std::move(closure));
}

int postToQueue(int qid, int done_qid, xpal_ref_t ref, const char* name, QueuedClosure closure) {
  auto* copy = new QueuedClosure(std::move(closure));
  const int rc = xpal_mpq_queue(qid, done_qid, ref, name, runQueuedClosure, 1,
                                reinterpret_cast<uintptr_t>(copy));
  // A refused post never reaches runQueuedClosure, so the copy is freed here.
  if (rc < 0) delete copy;
  return rc;
}

int callOnQueue(int qid, xpal_ref_t ref, const char* name, QueuedClosure closure, void* result) {
  // The call returns only after the run, so the closure is lent, not copied.
  auto trampoline = [](uint64_t ts, void* robj, uintptr_t, uintptr_t* argv) {
    (*reinterpret_cast<QueuedClosure*>(argv[0]))(ts, robj);
  };
  return xpal_mpq_call(qid, ref, name, trampoline, 2, reinterpret_cast<uintptr_t>(&closure),
                       reinterpret_cast<uintptr_t>(result));
}

int invokeOnMainQueue(std::function<int(xpal_ref_t)> fn, const char* name,
                      const XpalRefObject* owner, xpal_ref_t ares) {
  int64_t slot = 0;
  // Ties the result to the owner before anything is posted, so that the owner's death can end the
  // wait below.
  if (ares != 0 && owner) xpal_ref_set_scope(ares, owner->refId());
  const int main_q = xpal_mpq_main();
  const xpal_ref_t ref = owner ? owner->refId() : 0;
  // The task owns the function: the wait can end before it runs (the owner
  // died), and without a result nobody waits at all. Function and result id
  // fit the task's inline storage, so the call allocates nothing here.
  const int rc = xpal_mpq_run_closure(
      main_q, ref, name, [fn = std::move(fn), ares](uint64_t, void* robj) {
        if (isFreeOnly(robj)) return;
        const int result = fn(ares);
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  if (rc != 0 || ares <= 0) return 0;
  if (xpal_ares_wait(ares, -1, &slot) != 0) return 0;
  // A 0 returned by fn looks the same as a failed post or a wait that ended early, so callers
  // cannot tell these apart.
  return static_cast<int>(slot);
}

int runInAsyncBlock(const std::function<int()>& closure) {
  // The closure is lent by address. The const_cast only fits it into the void* argument; the
  // lambda casts it back to const.
  return xpal_async_block(
      [](void* arg) { return (*static_cast<const std::function<int()>*>(arg))(); },
      const_cast<std::function<int()>*>(&closure));
}

int asyncResume(int point, int qid, const char* name, std::function<void(int)> closure) {
  auto* copy = new std::function<void(int)>(std::move(closure));
  auto trampoline = [](int value, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<std::function<void(int)>*>(argv[0]);
    (*c)(value);
    // The copy serves one resume and ends after its run; a refused resume frees it below instead.
    delete c;
  };
  const int rc =
      xpal_async_resume(point, qid, name, trampoline, 1, reinterpret_cast<uintptr_t>(copy));
  if (rc < 0) delete copy;
  return rc;
}

int readRefObject(xpal_ref_t ref, const std::function<void(void*)>& fn) {
  auto trampoline = [](void* obj, uintptr_t, uintptr_t* argv) {
    (*reinterpret_cast<const std::function<void(void*)>*>(argv[0]))(obj);
  };
  return xpal_ref_read_args(ref, trampoline, 1, reinterpret_cast<uintptr_t>(&fn));
}

// ---- XpalTimer -------------------------------------------------------------

XpalTimer::XpalTimer(Callback cb, uint32_t interval_ms, int qid, bool start_now) {
  create(std::move(cb), interval_ms, 0, qid, start_now);
}

void XpalTimer::initOneShot(Callback cb, uint64_t expire_ms, int qid) {
  create(std::move(cb), -1, expire_ms, qid, false);
}

// Picks the timer kind: a nonzero expire_ms arms a one-shot, interval -1 makes an unarmed
// one-shot, and other intervals are periodic, armed only with start_now. The interval is 64 bits
// wide so that a uint32_t of 4294967295 stays distinct from -1.
void XpalTimer::create(Callback cb, int64_t interval, uint64_t expire_ms, int qid, bool start_now) {
  // Stored before the timer exists, because an armed timer may fire on its queue before this
  // method returns.
  cb_ = std::move(cb);
  if (qid <= 0) qid = xpal_mpq_this();
  if (qid <= 0) fatal("timer without a queue");
  const auto self = reinterpret_cast<uintptr_t>(this);
  if (expire_ms != 0) {
    id_ = xpal_mpq_set_oneshot_timer(qid, expire_ms, &XpalTimer::onTimer, nullptr, 1, self);
  } else if (interval == -1) {
    id_ = xpal_mpq_create_oneshot_timer(qid, &XpalTimer::onTimer, nullptr, 1, self);
  } else if (start_now) {
    id_ = xpal_mpq_set_timer(qid, static_cast<uint32_t>(interval), &XpalTimer::onTimer, nullptr, 1,
                             self);
  } else {
    id_ = xpal_mpq_create_timer(qid, static_cast<uint32_t>(interval), &XpalTimer::onTimer, nullptr,
                                1, self);
  }
  if (id_ <= 0) fatal("timer creation");
}

XpalTimer::~XpalTimer() {
  // The timer holds a raw pointer to this object, so a failed kill could let it call into freed
  // memory; aborting is preferred. An id of 0 means no timer was made.
  if (id_ > 0 && xpal_mpq_kill_timer(id_) < 0) fatal("xpal_mpq_kill_timer");
}

int XpalTimer::cancel() { return xpal_mpq_cancel_timer(id_); }

int XpalTimer::reschedule(uint32_t interval_ms) { return xpal_mpq_resched_timer(id_, interval_ms); }

void XpalTimer::onTimer(uint64_t now_ms, uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<XpalTimer*>(argv[0]);
  // Copy first: the callback may destroy the timer that holds it.
  Callback cb = self->cb_;
  if (cb) cb(now_ms);
}

// ---- XpalRwLock -------------------------------------------------------------

XpalRwLock::XpalRwLock() : lock_(xpal_rwlock_create()) {
  if (!lock_) fatal("xpal_rwlock_create");
}

XpalRwLock::~XpalRwLock() { xpal_rwlock_destroy(lock_); }

int XpalRwLock::readLock() { return xpal_rwlock_rdlock(lock_); }

int XpalRwLock::writeLock() { return xpal_rwlock_wrlock(lock_); }

// ---- XpalTask ------------------------------------------------------------------

XpalTask::XpalTask(int kind, int a, int qid, int b, int c) : XpalRefObject(NoRef{}) {
  ref_ = xpal_task_create(this, &XpalRefObject::onRefFree, kind, a, qid, b, c);
  if (ref_ <= 0) fatal("xpal_task_create");
}

int XpalTask::postTask(const char* name, std::function<void()> closure) {
  auto* copy = new std::function<void()>(std::move(closure));
  auto trampoline = [](int action, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<std::function<void()>*>(argv[1]);
    // Action 0 runs the closure and any other action frees it, so running must not delete the
    // copy. The closure is argv[1] because postTask passes a zero ahead of it.
    if (action == 0) {
      (*c)();
    } else {
      delete c;
    }
  };
  const int rc = xpal_task_exec_args(ref_, name, trampoline, 2, uintptr_t{0},
                                     reinterpret_cast<uintptr_t>(copy));
  if (rc < 0) delete copy;
  return rc;
}

// ---- utilities ----------------------------------------------------------------

void sleepForMs(int64_t ms) {
  if (ms <= 0) return;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Clamps instead of overflowing the multiplication. For example, 1500 ms gives 1500000000 ns,
  // split below into 1 s and 500000000 ns.
  const int64_t ns = ms > kMax / 1000000 ? kMax : ms * 1000000;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the retry
  // sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string intToString(int n) { return std::to_string(n); }

// The middle is four asterisks whatever the length, which hides how long the text was: "abc" gives
// "a****c" and "ab" gives "****".
std::string maskString(const std::string& text) {
  if (text.size() < 3) return "****";
  return std::string(1, text.front()) + "****" + text.back();
}

}  // namespace zorva::base
