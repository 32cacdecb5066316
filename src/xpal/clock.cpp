// The one clock source of the process, real or virtual.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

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

namespace {

// A lower bound of the time-stamp counter's ticks per ms, 0 while unknown or
// when the counter cannot stand in for the clock. Measured once, over at
// least kCalibrationNs, from two clock readings that enclose two counter
// readings: the counter's span then never exceeds the true rate's share.
constexpr uint64_t kCalibrationNs = 20000000;
std::atomic<uint64_t> g_tsc_per_ms{0};
std::atomic<uint64_t> g_cal_ns{0};
std::atomic<uint64_t> g_cal_tsc{0};
std::atomic<bool> g_cal_claimed{false};
std::atomic<bool> g_tsc_usable{false};
std::once_flag g_tsc_check;

// The counter stands in for the clock only where the kernel's own clock is
// the counter (so it is invariant and in step across cores).
void checkTsc() {
  char name[32] = {};
  if (FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                           "r")) {
    if (std::fgets(name, sizeof(name), f) == nullptr) name[0] = 0;
    std::fclose(f);
  }
  g_tsc_usable.store(std::strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || name[3] == 0));
}

struct MsCache {
  uint64_t ms = 0;
  uint64_t tsc_from = 0;   // counter read just before the clock reading
  uint64_t tsc_until = 0;  // counter value by which the ms may have changed
};
thread_local MsCache t_ms_cache;

}  // namespace

uint64_t nowMsCached() {
  if (clockIsVirtual()) return nowMs();
  MsCache& c = t_ms_cache;
  const uint64_t tsc = __rdtsc();
  if (tsc >= c.tsc_from && tsc < c.tsc_until) return c.ms;
  const uint64_t ns = realMonotonicNs();
  c.ms = ns / 1000000ull;
  c.tsc_from = tsc;
  c.tsc_until = 0;
  uint64_t per_ms = g_tsc_per_ms.load(std::memory_order_relaxed);
  if (per_ms == 0) {
    std::call_once(g_tsc_check, checkTsc);
    if (!g_tsc_usable.load(std::memory_order_relaxed)) return c.ms;
    const uint64_t cal_ns = g_cal_ns.load(std::memory_order_acquire);
    if (cal_ns == 0) {
      // Opening reading, by one thread: the counter is read after the clock.
      if (!g_cal_claimed.exchange(true)) {
        const uint64_t open_ns = realMonotonicNs();
        g_cal_tsc.store(__rdtsc(), std::memory_order_relaxed);
        g_cal_ns.store(open_ns, std::memory_order_release);
      }
      return c.ms;
    }
    if (ns < cal_ns + kCalibrationNs) return c.ms;
    // Closing reading: the counter was read before this clock reading. A
    // hundredth off covers the clock's own slewing.
    const uint64_t cal_tsc = g_cal_tsc.load(std::memory_order_relaxed);
    if (tsc <= cal_tsc) return c.ms;
    const uint64_t ticks = tsc - cal_tsc;
    per_ms = ticks / ((ns - cal_ns + 999999) / 1000000) * 99 / 100;
    if (per_ms == 0) return c.ms;
    g_tsc_per_ms.store(per_ms, std::memory_order_relaxed);
  }
  const uint64_t left_ns = 1000000ull - ns % 1000000ull;
  c.tsc_until = tsc + left_ns * per_ms / 1000000ull;
  return c.ms;
}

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
// The millisecond tick is read several times per packet by the transports:
// the counter-checked cache gives the same value as a clock reading without
// one (xpal_tick_ns still reads the clock).
uint64_t xpal_tick_now(void) { return nowMsCached(); }

int64_t xpal_time_ms(void) {
  if (clockIsVirtual()) {
    return static_cast<int64_t>(nowMs()) + g_vwall_offset_ms.load(std::memory_order_acquire);
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t xpal_time_us(void) {
  if (clockIsVirtual()) {
    return static_cast<int64_t>(nowNs() / 1000ull) +
           g_vwall_offset_ms.load(std::memory_order_acquire) * 1000;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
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
