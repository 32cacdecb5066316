// The messaging client's publish on the caller's thread (request id, checks,
// rate limiter, the outgoing record and the wait for the main queue to take
// it) against a bare invokeOnMainQueue round trip in the same run, and the
// rate limiter's tryAcquire from 1 to 8 threads.
//
// The client runs with a stand-in service binding and a message sender that
// accepts and drops every message, so what is measured ends where the
// message would enter the message manager.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "pyx_bench_client.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/qps_limiter.h"
#include "xpal/xpal.h"
#include "zorva/pyx_client.h"

namespace {

using namespace zorva::pyx;

class DroppingSender final : public IPyxMessageSender {
 public:
  int sendMessage(const PyxOutgoingMessage& message) override {
    benchmark::DoNotOptimize(message.binary.data());
    return 0;
  }
};

// A client whose messages go to a sender that drops them.
PyxClientSeams droppingSeams() {
  PyxClientSeams seams;
  seams.makeMessageSender = [](PyxContext&) { return std::make_unique<DroppingSender>(); };
  return seams;
}

void BM_PublishToQueuedRequest(benchmark::State& state) {
  bench::BenchClient bench(kQpsPublish, droppingSeams());
  if (bench.client() == nullptr) {
    state.SkipWithError("client not created");
    return;
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  PyxPublishOptions options;
  options.channelType = kPyxChannelMessage;
  options.messageType = kPyxMessageBinary;
  uint64_t requestId = 0;
  for (auto _ : state) {
    bench.client()->publish("room", payload.data(), payload.size(), &options, &requestId);
    benchmark::DoNotOptimize(requestId);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PublishToQueuedRequest)->Arg(16)->Arg(1024)->Arg(32 * 1024 - 64)->UseRealTime();

// The main-queue round trip alone, under the same conditions (a client on
// the main queue), so the difference is the facade's own work.
void BM_BareInvokeOnMainQueue(benchmark::State& state) {
  bench::BenchClient bench(kQpsPublish, droppingSeams());
  int counter = 0;
  for (auto _ : state) {
    zorva::base::XpalAres ares;
    benchmark::DoNotOptimize(zorva::base::invokeOnMainQueue([&](xpal_ref_t) { return ++counter; },
                                                            "bench", nullptr, ares.id()));
  }
}
BENCHMARK(BM_BareInvokeOnMainQueue)->UseRealTime();

// Every thread takes from the one "pyx.qps.publish" window, as concurrent
// publishers do; the limit is out of reach so every call is a grant.
void BM_QpsTryAcquire(benchmark::State& state) {
  static std::shared_ptr<PyxQpsLimiter> limiter;
  if (state.thread_index() == 0) {
    limiter = std::make_shared<PyxQpsLimiter>();
    limiter->setLimit(kQpsPublish, 2000000000, 1000000);
  }
  // Google Benchmark starts the timed loop of every thread together, after
  // thread 0's setup above.
  for (auto _ : state) benchmark::DoNotOptimize(limiter->tryAcquire(kQpsPublish));
  // Calls per second of all threads together.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_QpsTryAcquire)->ThreadRange(1, 8)->UseRealTime();

// A refusal: the window is full, so the call only looks and says no.
void BM_QpsTryAcquireRefused(benchmark::State& state) {
  static std::shared_ptr<PyxQpsLimiter> limiter;
  if (state.thread_index() == 0) {
    limiter = std::make_shared<PyxQpsLimiter>();
    limiter->setLimit(kQpsPublish, 1, 1000000);
    limiter->tryAcquire(kQpsPublish);
  }
  for (auto _ : state) benchmark::DoNotOptimize(limiter->tryAcquire(kQpsPublish));
  // Calls per second of all threads together.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) limiter.reset();
}
BENCHMARK(BM_QpsTryAcquireRefused)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
