// Our operating-system layer: task queues, references, asynchronous results,
// timers, locks, serial tasks, the object store and the one clock of the
// process. Everything above it reaches threads and time only through here.
//
// Conventions of every call:
// - ids (queues, references, timers, object handles) are valid when > 0;
// - results are 0 (or a positive value where stated) on success and a negative
//   errno value on failure; errno is set to the same positive value;
// - "argc, ..." is a count followed by that many uintptr_t arguments, which are
//   handed to the callback as an array.
#ifndef ZP_XPAL_XPAL_H
#define ZP_XPAL_XPAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t xpal_ref_t;

// The reference object a task receives when its reference died before the run:
// the task is called only so that it can release what it carries.
#define XPAL_REF_FREE_ONLY ((void*)1)

// ---- main loop and queues -------------------------------------------------

// Holds the main loop, starting the main queue ("xpal_main") on the first
// hold. Returns the new hold count (> 0) or a negative error.
int xpal_main_get(void);
// Releases one hold; the last release stops the main queue after its pending
// tasks. Returns the remaining hold count, or -EINVAL when nothing is held.
int xpal_main_put(void);
// The main queue's id, 0 when the main loop is not running.
int xpal_mpq_main(void);
// The queue whose thread calls, 0 when the caller is no queue's thread.
int xpal_mpq_this(void);

typedef void (*xpal_mpq_init_fn)(void* arg);

// Creates a queue: one thread running its tasks one at a time in posting
// order. `capacity` bounds the pending tasks (0: unbounded); a post beyond it
// is refused with -EAGAIN. `init` runs first on the new thread, `fini` last.
int xpal_mpq_create(int priority, int capacity, const char* name, xpal_mpq_init_fn init,
                    xpal_mpq_init_fn fini, void* arg);
int xpal_mpq_create_flags(int flags, int priority, int capacity, const char* name,
                          xpal_mpq_init_fn init, xpal_mpq_init_fn fini, void* arg);
// Stops accepting tasks; pending tasks still run, then the thread ends.
int xpal_mpq_destroy(int qid);
// As xpal_mpq_destroy, then waits until the thread has ended (returns at once
// when called from the queue itself).
int xpal_mpq_destroy_wait(int qid);
// Per-queue argument, set by the queue's own init callback.
int xpal_mpq_set_q_arg(void* arg);
void* xpal_mpq_q_arg(void);
// Average and worst delay in ms between posting and running of the queue's
// recent tasks.
int xpal_mpq_fwtime(int qid, uint32_t* avg_ms, uint32_t* worst_ms);

// A queued function: the time stamp (ms, xpal_tick_now) at which it was
// queued, the reference object (the registered object, NULL for reference 0,
// XPAL_REF_FREE_ONLY when the reference died) and the arguments.
typedef void (*xpal_mpq_fn)(uint64_t queued_ts, void* robj, uintptr_t argc, uintptr_t* argv);

// Posts `fn` to `qid` under reference `ref` (0: none). When `done_qid` > 0 the
// same function runs a second time on that queue after the first run.
// 0: accepted; negative: refused, the caller still owns the arguments.
int xpal_mpq_run(int qid, int done_qid, xpal_ref_t ref, const char* name, xpal_mpq_fn fn,
                 uintptr_t argc, ...);
int xpal_mpq_queue(int qid, int done_qid, xpal_ref_t ref, const char* name, xpal_mpq_fn fn,
                   uintptr_t argc, ...);
// Runs `fn` on `qid` and returns after the run; runs it at once when called
// from `qid` itself.
int xpal_mpq_call(int qid, xpal_ref_t ref, const char* name, xpal_mpq_fn fn, uintptr_t argc, ...);
// Runs `fn(robj, arg)` on the calling thread as a run of `qid`, in place of
// posting it and waiting, when that queue waits in a set of its own (the
// main queue) with nothing to run: the queue's thread stays parked until the
// call returns, and xpal_mpq_this() names `qid` meanwhile. `robj` is the
// object of reference `ref` (held for the call), NULL for reference 0, or
// XPAL_REF_FREE_ONLY when it died. 1: it ran; 0: the queue is busy, has
// tasks waiting or sleeps elsewhere, or the caller is a queue's thread (post
// instead); negative: no such queue. `fn` must not wait for the queue's
// sockets: they are not read until it returns.
typedef void (*xpal_inline_fn)(void* robj, void* arg);
int xpal_mpq_run_inline_if_idle(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg);
// As xpal_mpq_run_inline_if_idle, and what `fn` posts to `qid` (and what
// those tasks post there in turn) also runs on the calling thread after `fn`
// returns, in posting order, before the queue is handed back: no wake-up of
// the queue's thread and back. A task another thread posted meanwhile, and
// every task after it, is left to the queue's thread, as is what is still
// posted after a few rounds. Those tasks must not wait either.
int xpal_mpq_lend_if_idle(int qid, xpal_ref_t ref, xpal_inline_fn fn, void* arg);
// Called from inside a run with that run's arguments: the queue of its second
// run, or 0 when there is none (also on the second run itself).
int xpal_mpq_run_func_done_qid(uint64_t queued_ts, void* robj, uintptr_t argc, uintptr_t* argv);

// Resumes a suspended point: runs `fn(value, argc, argv)` on `qid`. The point
// value is handed to the function as its int.
typedef void (*xpal_resume_fn)(int value, uintptr_t argc, uintptr_t* argv);
int xpal_async_resume(int point, int qid, const char* name, xpal_resume_fn fn, uintptr_t argc, ...);

// Runs `fn(argv[0])` as one block on the calling thread and returns its
// result; -EINVAL (errno set) without a function.
typedef int (*xpal_block_fn)(void* arg);
int xpal_async_block(xpal_block_fn fn, void* arg);

// ---- timers -----------------------------------------------------------------

// A timer function: the firing time stamp (ms, xpal_tick_now) and the
// arguments. The destructor, when given, runs once when the timer is killed.
typedef void (*xpal_timer_fn)(uint64_t now_ms, uintptr_t argc, uintptr_t* argv);
typedef void (*xpal_timer_dtor)(uintptr_t argc, uintptr_t* argv);

// Periodic timer, created unarmed / armed. Returns the timer id or negative.
int64_t xpal_mpq_create_timer(int qid, uint32_t interval_ms, xpal_timer_fn fn, xpal_timer_dtor dtor,
                              uintptr_t argc, ...);
int64_t xpal_mpq_set_timer(int qid, uint32_t interval_ms, xpal_timer_fn fn, xpal_timer_dtor dtor,
                           uintptr_t argc, ...);
// One-shot timer, created unarmed / armed for an absolute xpal_tick_now time.
int64_t xpal_mpq_create_oneshot_timer(int qid, xpal_timer_fn fn, xpal_timer_dtor dtor,
                                      uintptr_t argc, ...);
int64_t xpal_mpq_set_oneshot_timer(int qid, uint64_t expire_ms, xpal_timer_fn fn,
                                   xpal_timer_dtor dtor, uintptr_t argc, ...);
// Disarms; the timer can be armed again.
int xpal_mpq_cancel_timer(int64_t tid);
// Arms a periodic timer with a new interval counted from now (a one-shot
// timer: armed to fire `interval_ms` from now).
int xpal_mpq_resched_timer(int64_t tid, uint32_t interval_ms);
// Arms a one-shot timer for an absolute xpal_tick_now time.
int xpal_mpq_resched_oneshot_timer(int64_t tid, uint64_t expire_ms);
// Ends the timer; it never fires again. Safe inside its own callback; from
// another thread it waits for a callback that is running to return.
int xpal_mpq_kill_timer(int64_t tid);

// ---- references and asynchronous results ---------------------------------

typedef void (*xpal_ref_dtor)(void* obj);

// Registers `obj` under a new reference. `dtor` is called with `obj` when the
// reference is destroyed with delete set. While another thread runs a task of
// the object or reads it, that destroy waits for it to end; a destroy from
// inside such a run leaves the deletion to the run's end.
xpal_ref_t xpal_ref_create(void* obj, xpal_ref_dtor dtor, int flags);
// Kills the reference: tasks queued under it run free-only from now on and
// read holds fail. With `del` set it also forgets the reference and calls its
// destructor. -ENOENT when the reference is unknown or already deleted.
int xpal_ref_destroy(xpal_ref_t ref, int del);
// Runs fn(obj, argc, argv) while holding the live reference for reading.
typedef void (*xpal_ref_read_fn)(void* obj, uintptr_t argc, uintptr_t* argv);
int xpal_ref_read_args(xpal_ref_t ref, xpal_ref_read_fn fn, uintptr_t argc, ...);
// Binds an asynchronous result to an owner's reference: a wait on the result
// ends when that reference dies.
int xpal_ref_set_scope(xpal_ref_t ares, xpal_ref_t scope);

// An asynchronous result is a reference too; destroy it with xpal_ref_destroy.
xpal_ref_t xpal_ares_create(void* obj);
// Waits up to `timeout_ms` (-1: no limit) for the result. 0 with the value in
// `*out` when completed; -ECANCELED when the result or its scope died;
// -ETIMEDOUT on the limit.
int xpal_ares_wait(xpal_ref_t ares, int64_t timeout_ms, int64_t* out);
// Hands the value to the waiter; only the first completion counts.
int xpal_ares_complete(xpal_ref_t ares, int64_t value);

// ---- reader-writer locks ----------------------------------------------------

typedef struct xpal_rwlock xpal_rwlock_t;
xpal_rwlock_t* xpal_rwlock_create(void);
void xpal_rwlock_destroy(xpal_rwlock_t* lock);
int xpal_rwlock_rdlock(xpal_rwlock_t* lock);
int xpal_rwlock_rdunlock(xpal_rwlock_t* lock);
int xpal_rwlock_wrlock(xpal_rwlock_t* lock);
int xpal_rwlock_wrunlock(xpal_rwlock_t* lock);

// ---- serial tasks -------------------------------------------------------------

// A serial task is a reference whose operations run one after another, in
// posting order, on `qid` (the main queue when not positive). The remaining
// arguments are accepted for the callers' sake and not interpreted.
xpal_ref_t xpal_task_create(void* obj, xpal_ref_dtor dtor, int kind, int a, int qid, int b, int c);
// An operation receives action 0 to run it and then action 1 to release its
// arguments; an operation dropped before it ran (its task died, or it was
// removed) receives only action 1.
typedef void (*xpal_task_fn)(int action, uintptr_t argc, uintptr_t* argv);
int xpal_task_exec_args(xpal_ref_t task, const char* name, xpal_task_fn fn, uintptr_t argc, ...);
// Operations posted but not started.
int xpal_task_waiting_ops_count(xpal_ref_t task);
// Drops the oldest waiting operation, releasing it. -ENOENT when none waits.
int xpal_task_remove_waiting_ops_head(xpal_ref_t task);

// ---- object store ------------------------------------------------------------

enum {
  XPAL_VALUE_INT = 1,
  XPAL_VALUE_POINTER = 8,
  XPAL_VALUE_STRING = 9,
};

// Open flags: XPAL_KOBJ_OPEN opens an existing object, XPAL_KOBJ_CREATE makes
// it (with its parents) when missing.
enum { XPAL_KOBJ_OPEN = 16, XPAL_KOBJ_CREATE = 32 };

typedef struct xpal_value {
  int type;
  const char* str;  // XPAL_VALUE_STRING: NUL-terminated text
  size_t len;       // its length
  void* ptr;        // XPAL_VALUE_POINTER
  int64_t num;      // XPAL_VALUE_INT
} xpal_value_t;

// Creates the object at `path` (absolute, or relative to `parent`) with its
// parents. 0, or -EEXIST when it exists.
int xpal_kobj_mkdir(int64_t parent, const char* path);
// Opens an object; returns a handle > 0, negative when missing (-ENOENT).
int64_t xpal_kobj_open(int64_t parent, const char* path, int flags);
int xpal_kobj_close(int64_t handle);
// Removes the object, its children and their values; watchers are told the
// values are gone.
int xpal_kobj_rm(int64_t parent, const char* path);
// The object's path into `buf`. Returns the length or negative.
int xpal_kobj_path(int64_t handle, char* buf, size_t size);
// Type of the value under `key`; -ENOENT when absent.
int xpal_kobj_type(int64_t handle, const char* key);

// Writes a string value. A write whose priority is lower than that of the
// stored value is ignored. Returns 1 when the stored value changed, 0 when it
// did not, negative on failure.
int xpal_value_set_string(int64_t handle, const char* key, int priority, const char* text);
int xpal_value_set_int(int64_t handle, const char* key, int priority, int64_t value);
int xpal_value_set_pointer(int64_t handle, const char* key, void* value);
// Reads a value of `type`. XPAL_VALUE_STRING: `*out` receives a copy made with
// xpal_malloc (free it with xpal_free); XPAL_VALUE_INT: an int64_t. -ENOENT
// when absent, -EINVAL when of another type.
int xpal_value_get(int64_t handle, const char* key, int type, void* out);
int xpal_value_get_pointer(int64_t handle, const char* key, void** out);
int xpal_value_rm(int64_t handle, const char* key);

// Called on the registered queue under the registered reference after the
// value changed; `value` is NULL when the value (or its object) is gone.
typedef void (*xpal_kobj_notify_fn)(uint64_t ts, void* robj, const char* path, const char* name,
                                    const xpal_value_t* value, uintptr_t argc, uintptr_t* argv);
typedef void (*xpal_release_fn)(uintptr_t argc, uintptr_t* argv);
// Registers a change notification for `key` (NULL or "": every key). With
// `touch` set, writes that leave the value unchanged are notified too.
// Returns a handle, 0 on failure; `release` runs when the registration ends.
uint64_t xpal_kobj_notify_register_args(int64_t handle, const char* key, int touch, int qid,
                                        xpal_ref_t ref, const char* name, xpal_kobj_notify_fn fn,
                                        xpal_release_fn release, uintptr_t argc, ...);
int xpal_kobj_notify_unregister(int64_t handle, uint64_t notify);

// A value check attached to a key: a write whose check returns non-zero is
// refused with -EINVAL.
typedef int (*xpal_value_verify_fn)(const xpal_value_t* value, uintptr_t argc, uintptr_t* argv);
uint64_t xpal_value_verify_register_args(int64_t handle, const char* key, xpal_value_verify_fn fn,
                                         xpal_release_fn release, uintptr_t argc, ...);

// ---- memory -------------------------------------------------------------------

void* xpal_malloc(size_t size);
void xpal_free(void* p);
char* xpal_strdup(const char* s);

// ---- time -----------------------------------------------------------------

// Monotonic milliseconds / nanoseconds, and wall-clock milliseconds since the
// Unix epoch. Under the virtual clock all three follow it.
uint64_t xpal_tick_now(void);
uint64_t xpal_tick_ns(void);
int64_t xpal_time_ms(void);
// Wall-clock microseconds since the Unix epoch; under the virtual clock the
// virtual tick plus the wall offset, so that it moves with xpal_time_ms.
int64_t xpal_time_us(void);
// The calling process's user and system CPU time in ms.
int xpal_get_times(uint64_t* user_ms, uint64_t* system_ms);
// The kernel thread id of the caller.
int64_t xpal_thread_self_id(void);

#ifdef __cplusplus
}
#endif

#endif  // ZP_XPAL_XPAL_H
