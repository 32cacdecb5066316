// The queue layer against a plain mutex + condition-variable handoff to one
// worker thread, measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "alloc_counter.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace {

using zorva::base::invokeOnMainQueue;
using zorva::base::runOnQueue;
using zorva::base::XpalAres;

// Heap allocations per operation over the timed loop, on every thread.
class AllocsPerOp {
 public:
  AllocsPerOp() : before_(benchAllocations()) {}
  void report(benchmark::State& state, int64_t ops) const {
    state.counters["allocs_per_op"] =
        static_cast<double>(benchAllocations() - before_) / static_cast<double>(ops);
  }

 private:
  uint64_t before_;
};

// The baseline: one worker thread taking closures from a locked deque.
class PlainWorker {
 public:
  PlainWorker() : thread_([this] { loop(); }) {}
  ~PlainWorker() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return !tasks_.empty(); });
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

void BM_InvokeOnMainQueueRoundTrip(benchmark::State& state) {
  xpal_main_get();
  int counter = 0;
  const AllocsPerOp allocs;
  for (auto _ : state) {
    XpalAres ares;
    benchmark::DoNotOptimize(invokeOnMainQueue([&](xpal_ref_t) { return ++counter; }, "bench",
                                               nullptr, ares.id()));
  }
  allocs.report(state, state.iterations());
  xpal_main_put();
}
BENCHMARK(BM_InvokeOnMainQueueRoundTrip)->UseRealTime();

void BM_PlainHandoffRoundTrip(benchmark::State& state) {
  PlainWorker worker;
  std::mutex mu;
  std::condition_variable cv;
  int counter = 0;
  const AllocsPerOp allocs;
  for (auto _ : state) {
    bool done = false;
    int result = 0;
    worker.post([&] {
      int r = ++counter;
      {
        std::lock_guard<std::mutex> lk(mu);
        result = r;
        done = true;
      }
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
    benchmark::DoNotOptimize(result);
  }
  allocs.report(state, state.iterations());
}
BENCHMARK(BM_PlainHandoffRoundTrip)->UseRealTime();

void BM_CallOnQueueRoundTrip(benchmark::State& state) {
  xpal_main_get();
  int counter = 0;
  const AllocsPerOp allocs;
  for (auto _ : state) {
    zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { ++counter; });
  }
  allocs.report(state, state.iterations());
  benchmark::DoNotOptimize(counter);
  xpal_main_put();
}
BENCHMARK(BM_CallOnQueueRoundTrip)->UseRealTime();

constexpr int kBatch = 1000;

void BM_RunOnQueueThroughput(benchmark::State& state) {
  xpal_main_get();
  const int q = xpal_mpq_main();
  std::atomic<int> ran{0};
  const AllocsPerOp allocs;
  for (auto _ : state) {
    ran = 0;
    for (int i = 0; i < kBatch; ++i) {
      runOnQueue(q, 0, "bench", [&](uint64_t, void*) { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    while (ran.load() < kBatch) std::this_thread::yield();
  }
  allocs.report(state, state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  xpal_main_put();
}
BENCHMARK(BM_RunOnQueueThroughput)->UseRealTime();

void BM_PlainHandoffThroughput(benchmark::State& state) {
  PlainWorker worker;
  std::atomic<int> ran{0};
  const AllocsPerOp allocs;
  for (auto _ : state) {
    ran = 0;
    for (int i = 0; i < kBatch; ++i) {
      worker.post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    while (ran.load() < kBatch) std::this_thread::yield();
  }
  allocs.report(state, state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainHandoffThroughput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
