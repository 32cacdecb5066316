// The media engine's clock beside the glibc calls it stands on, and one
// round-trip report through the call's statistics hub to its observer.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "alloc_counter.h"
#include "webrtc/call/call_stats.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

namespace {

void BM_ClockTimeInMilliseconds(benchmark::State& state) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  benchmark::DoNotOptimize(clock);  // a call through the interface, as the engine makes it
  for (auto _ : state) benchmark::DoNotOptimize(clock->TimeInMilliseconds());
}
BENCHMARK(BM_ClockTimeInMilliseconds);

void BM_ClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
  }
}
BENCHMARK(BM_ClockGettime);

void BM_ClockCurrentNtpTime(benchmark::State& state) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  benchmark::DoNotOptimize(clock);
  for (auto _ : state) benchmark::DoNotOptimize(clock->CurrentNtpTime());
}
BENCHMARK(BM_ClockCurrentNtpTime);

// The same NTP arithmetic straight over gettimeofday.
void BM_Gettimeofday(benchmark::State& state) {
  for (auto _ : state) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t seconds = static_cast<uint32_t>(tv.tv_sec + 2208988800);
    double f = static_cast<double>(tv.tv_usec) / 1e6;
    if (f >= 1.0) {
      f -= 1.0;
      ++seconds;
    } else if (f < -1.0) {
      f += 1.0;
      --seconds;
    }
    const auto fraction = static_cast<uint32_t>(f * 4294967296.0 + 0.5);
    benchmark::DoNotOptimize((static_cast<uint64_t>(seconds) << 32) | fraction);
  }
}
BENCHMARK(BM_Gettimeofday);

class EngineClockBenchObserver final : public webrtc::RttStatsObserver {
 public:
  void OnRttStatsUpdate(int64_t avg_rtt_ms, int64_t) override {
    benchmark::DoNotOptimize(avg_rtt_ms);
    updates.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> updates{0};
};

// One report from a reporting thread until the observer has it: the
// "OnRttUpdate" task, its wake-up and the step on the main queue.
void BM_CallStatsReport(benchmark::State& state) {
  if (xpal_main_get() <= 0) {
    state.SkipWithError("no main queue");
    return;
  }
  EngineClockBenchObserver observer;
  auto* stats = new webrtc::CallStats(webrtc::Clock::GetRealTimeClock());
  xpal_mpq_call(
      xpal_mpq_main(), 0, "AddRttObserver",
      [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
        reinterpret_cast<webrtc::CallStats*>(argv[0])->AddRttObserver(
            reinterpret_cast<EngineClockBenchObserver*>(argv[1]));
      },
      2, reinterpret_cast<uintptr_t>(stats), reinterpret_cast<uintptr_t>(&observer));
  // Warm the queue and the report list before counting.
  for (int i = 0; i < 100; ++i) {
    const uint64_t seen = observer.updates.load(std::memory_order_acquire);
    stats->OnRttUpdate(50 + i % 7);
    while (observer.updates.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  }
  const uint64_t allocations_before = benchAllocations();
  int64_t rtt = 40;
  for (auto _ : state) {
    const uint64_t seen = observer.updates.load(std::memory_order_acquire);
    stats->OnRttUpdate(rtt);
    rtt = rtt == 90 ? 40 : rtt + 1;
    while (observer.updates.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  }
  const uint64_t allocations = benchAllocations() - allocations_before;
  state.counters["allocs_per_report"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  xpal_mpq_call(
      xpal_mpq_main(), 0, "~CallStats",
      [](uint64_t, void*, uintptr_t, uintptr_t* argv) {
        delete reinterpret_cast<webrtc::CallStats*>(argv[0]);
      },
      1, reinterpret_cast<uintptr_t>(stats));
  xpal_main_put();
}
BENCHMARK(BM_CallStatsReport)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
