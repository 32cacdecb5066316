// Control of the process clock, for tests: a virtual clock that moves only
// when told to, firing due timers in time order and draining every queue.
#ifndef ZP_XPAL_XPAL_CLOCK_H
#define ZP_XPAL_XPAL_CLOCK_H

#include <stdint.h>

#include "xpal/xpal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Switches every clock of the process (xpal_tick_now, xpal_tick_ns,
// xpal_time_ms and every timer) to virtual time starting at the given values.
void xpal_vclock_enable(uint64_t start_tick_ms, int64_t start_wall_ms);
// Back to the real clocks.
void xpal_vclock_disable(void);
int xpal_vclock_enabled(void);
// Moves virtual time forward by `ms`. Every timer due on the way fires at its
// own due time, in due order; after each step every queue runs until it is
// idle. Returns when all queues are idle at the target time.
void xpal_vclock_advance(uint64_t ms);
// Runs every queue until idle without moving time.
void xpal_vclock_run_until_idle(void);
// Moves only the wall clock (xpal_time_ms), forwards or backwards.
void xpal_vclock_jump_wall(int64_t delta_ms);

// Makes the next xpal_main_get fail with -err and errno set to err, taking no
// hold; later calls behave normally again. err <= 0 disarms.
void xpal_main_fail_next_get_for_test(int err);

// 1 when a thread outside any queue sleeps waiting for the asynchronous
// result, else 0: tests wait for it before they end the wait.
int xpal_ares_asleep_for_test(xpal_ref_t ares);

// Leaves queue `qid` out of the idle check of xpal_vclock_advance and
// xpal_vclock_run_until_idle from now on, for a test that holds it blocked in
// a system call (a disk that does not answer); 0, or -ENOENT.
int xpal_vclock_ignore_queue_for_test(int qid);

// Tasks queued on `qid` and not yet started; negative when the queue is gone.
int xpal_mpq_pending_count(int qid);

#ifdef __cplusplus
}
#endif

#endif // ZP_XPAL_XPAL_CLOCK_H
