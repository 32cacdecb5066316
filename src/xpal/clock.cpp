// The one clock source of the process, real or virtual.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace xpal_impl {
namespace {

std::atomic<bool> g_virtual{false};
// Virtual monotonic time in ns, and the wall clock's offset from it in ms.
std::atomic<uint64_t> g_vtick_ns{0};
std::atomic<int64_t> g_vwall_offset_ms{0};

uint64_t realMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

bool clockIsVirtual() { return g_virtual.load(std::memory_order_acquire); }

uint64_t nowNs() {
  if (clockIsVirtual()) return g_vtick_ns.load(std::memory_order_acquire);
  return realMonotonicNs();
}

uint64_t nowMs() { return nowNs() / 1000000ull; }

void setVirtualNowMs(uint64_t ms) {
  uint64_t ns = ms * 1000000ull;
  uint64_t cur = g_vtick_ns.load();
  // Never backwards: a monotonic clock must not jump back.
  while (ns > cur && !g_vtick_ns.compare_exchange_weak(cur, ns)) {
  }
}

}  // namespace xpal_impl

using namespace xpal_impl;

extern "C" {

uint64_t xpal_tick_ns(void) { return nowNs(); }
uint64_t xpal_tick_now(void) { return nowMs(); }

int64_t xpal_time_ms(void) {
  if (clockIsVirtual()) {
    return static_cast<int64_t>(nowMs()) + g_vwall_offset_ms.load(std::memory_order_acquire);
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int xpal_get_times(uint64_t* user_ms, uint64_t* system_ms) {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -errno;
  if (user_ms) {
    *user_ms = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000 + ru.ru_utime.tv_usec / 1000;
  }
  if (system_ms) {
    *system_ms = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000 + ru.ru_stime.tv_usec / 1000;
  }
  return 0;
}

int64_t xpal_thread_self_id(void) { return static_cast<int64_t>(syscall(SYS_gettid)); }

void xpal_vclock_enable(uint64_t start_tick_ms, int64_t start_wall_ms) {
  g_vtick_ns.store(start_tick_ms * 1000000ull);
  g_vwall_offset_ms.store(start_wall_ms - static_cast<int64_t>(start_tick_ms));
  g_virtual.store(true, std::memory_order_release);
  wakeAllQueues();
}

void xpal_vclock_disable(void) {
  g_virtual.store(false, std::memory_order_release);
  wakeAllQueues();
}

int xpal_vclock_enabled(void) { return clockIsVirtual() ? 1 : 0; }

void xpal_vclock_jump_wall(int64_t delta_ms) { g_vwall_offset_ms.fetch_add(delta_ms); }

void xpal_vclock_run_until_idle(void) { runUntilIdle(); }

void xpal_vclock_advance(uint64_t ms) {
  if (!clockIsVirtual()) return;
  const uint64_t target = nowMs() + ms;
  for (;;) {
    runUntilIdle();
    uint64_t next = 0;
    if (earliestTimerDue(&next) && next <= target) {
      setVirtualNowMs(next);
      wakeAllQueues();
      continue;
    }
    setVirtualNowMs(target);
    wakeAllQueues();
    runUntilIdle();
    // A task run at the target time may have armed a timer due right now.
    if (earliestTimerDue(&next) && next <= target) continue;
    return;
  }
}

}  // extern "C"
