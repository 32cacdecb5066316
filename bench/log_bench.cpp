// The log call against spdlog's own asynchronous logger writing the same
// lines to a file, in the same run:
// - caller cost of a line the filter drops, and of a line that is written
//   (measured in batches of 1000, the queues drained outside the timing);
// - sustained lines per second from 4 threads, ours with encryption on,
//   spdlog's in plain text.
// Written lines also report the heap allocations per line: on the calling
// thread (the caller's cost) and on every thread (the writers' work too).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/log/log.h"
#include "base/log/log_service.h"

namespace {

using namespace zorva::base;

constexpr char kPattern[] = "[%D %H:%M:%S:%e][%t][%L]:%v";
constexpr size_t kMaxFile = 20u << 20;
constexpr int kBatch = 1000;
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 50000;
const std::string kPayload(120, 'p');

std::string benchDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / "zp-log-bench";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// Our service, started once, encrypted.
void ensureService() {
  static const bool started = [] {
    acquireLogServiceRef();
    configureLogService(benchDir() + "/zorvapyxsdk.log", kMaxFile, 0x000F, true, "", 0);
    return true;
  }();
  (void)started;
}

void drainService() {
  withLogService([](LogService& s) { s.drainForTest(); });
}

struct SpdlogSetup {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

SpdlogSetup makeSpdlog(const char* file, spdlog::async_overflow_policy policy) {
  SpdlogSetup s;
  s.pool = std::make_shared<spdlog::details::thread_pool>(32768, 1);
  auto sink =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(benchDir() + "/" + file, kMaxFile, 4);
  s.logger = std::make_shared<spdlog::async_logger>("bench", sink, s.pool, policy);
  s.logger->set_pattern(kPattern);
  s.logger->set_level(spdlog::level::info);
  return s;
}

// The default policy: a full queue blocks the caller.
SpdlogSetup& spdlogSetup() {
  static SpdlogSetup setup = makeSpdlog("spdlog.log", spdlog::async_overflow_policy::block);
  return setup;
}

// A full queue drops the oldest line, as ours drops the newest.
SpdlogSetup& spdlogOverrunSetup() {
  static SpdlogSetup setup =
      makeSpdlog("spdlog-overrun.log", spdlog::async_overflow_policy::overrun_oldest);
  return setup;
}

void drainSpdlog(SpdlogSetup& s = spdlogSetup()) {
  while (s.pool->queue_size() != 0) std::this_thread::yield();
}

// Allocations per line over a timed loop, leaving out the caller's own
// waits for the writers (they post a task, which is no line's cost).
class AllocsPerLine {
 public:
  AllocsPerLine() : all_(benchAllocations()), caller_(benchThreadAllocations()) {}
  template <typename Fn>
  void leaveOut(Fn fn) {
    const uint64_t before = benchThreadAllocations();
    fn();
    left_out_ += benchThreadAllocations() - before;
  }
  void report(benchmark::State& state) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["caller_allocs_per_line"] =
        static_cast<double>(benchThreadAllocations() - caller_ - left_out_) / n;
    state.counters["allocs_per_line"] =
        static_cast<double>(benchAllocations() - all_ - left_out_) / n;
  }

 private:
  uint64_t all_;
  uint64_t caller_;
  uint64_t left_out_ = 0;
};

void BM_FilteredLine_Zorva(benchmark::State& state) {
  ensureService();
  int i = 0;
  for (auto _ : state) log(kLogDebug, "[bench] filtered %d %s", ++i, "value");
}
BENCHMARK(BM_FilteredLine_Zorva);

void BM_FilteredLine_Spdlog(benchmark::State& state) {
  auto& s = spdlogSetup();
  int i = 0;
  for (auto _ : state) s.logger->debug("[bench] filtered {} {}", ++i, "value");
}
BENCHMARK(BM_FilteredLine_Spdlog);

void BM_WrittenLine_Zorva(benchmark::State& state) {
  ensureService();
  int i = 0;
  AllocsPerLine allocs;
  for (auto _ : state) {
    log(kLogInfo, "[bench] written %d %s", ++i, kPayload.c_str());
    if (i % kBatch == 0) {
      state.PauseTiming();
      allocs.leaveOut(drainService);
      state.ResumeTiming();
    }
  }
  allocs.leaveOut(drainService);
  allocs.report(state);
}
BENCHMARK(BM_WrittenLine_Zorva);

void BM_WrittenLine_Spdlog(benchmark::State& state) {
  auto& s = spdlogSetup();
  int i = 0;
  AllocsPerLine allocs;
  for (auto _ : state) {
    s.logger->info("[bench] written {} {}", ++i, kPayload);
    if (i % kBatch == 0) {
      state.PauseTiming();
      allocs.leaveOut([] { drainSpdlog(); });
      state.ResumeTiming();
    }
  }
  allocs.leaveOut([] { drainSpdlog(); });
  allocs.report(state);
}
BENCHMARK(BM_WrittenLine_Spdlog);

// Besides the lines kept, each row gives what decides them: how long the
// four threads take to log their lines (the burst) and how long the writer
// then needs for what waits (the drain after it).
template <typename LogOne, typename Drain>
void sustained(benchmark::State& state, LogOne log_one, Drain drain, uint64_t* dropped) {
  using Clock = std::chrono::steady_clock;
  double burst_s = 0, drain_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) log_one(t, i);
      });
    }
    for (auto& th : threads) th.join();
    const auto t1 = Clock::now();
    drain();
    burst_s += std::chrono::duration<double>(t1 - t0).count();
    drain_s += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  const auto iterations = static_cast<double>(state.iterations());
  const uint64_t requested = static_cast<uint64_t>(state.iterations()) * kThreads * kLinesPerThread;
  const uint64_t lost = dropped ? *dropped : 0;
  state.SetItemsProcessed(static_cast<int64_t>(requested - lost));
  state.counters["dropped"] = static_cast<double>(lost);
  state.counters["kept_pct"] = 100.0 * static_cast<double>(requested - lost) /
                               static_cast<double>(requested);
  state.counters["burst_ms"] = 1000.0 * burst_s / iterations;
  state.counters["drain_ms"] = 1000.0 * drain_s / iterations;
}

void BM_Sustained4Threads_ZorvaEncrypted(benchmark::State& state) {
  ensureService();
  const uint64_t before = logDroppedCount();
  uint64_t dropped = 0;
  sustained(
      state,
      [](int t, int i) { log(kLogInfo, "[bench] thread %d line %d %s", t, i, kPayload.c_str()); },
      [&] {
        drainService();
        flushLogWriters();
        drainService();
        dropped = logDroppedCount() - before;
      },
      &dropped);
}
BENCHMARK(BM_Sustained4Threads_ZorvaEncrypted)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sustained4Threads_SpdlogPlain(benchmark::State& state) {
  auto& s = spdlogSetup();
  sustained(
      state, [&s](int t, int i) { s.logger->info("[bench] thread {} line {} {}", t, i, kPayload); },
      [&s] {
        drainSpdlog();
        s.logger->flush();
        drainSpdlog();
      },
      nullptr);
}
BENCHMARK(BM_Sustained4Threads_SpdlogPlain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sustained4Threads_SpdlogPlainOverrun(benchmark::State& state) {
  auto& s = spdlogOverrunSetup();
  const uint64_t before = s.pool->overrun_counter();
  uint64_t dropped = 0;
  sustained(
      state, [&s](int t, int i) { s.logger->info("[bench] thread {} line {} {}", t, i, kPayload); },
      [&] {
        drainSpdlog(s);
        s.logger->flush();
        drainSpdlog(s);
        dropped = s.pool->overrun_counter() - before;
      },
      &dropped);
}
BENCHMARK(BM_Sustained4Threads_SpdlogPlainOverrun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
