// The presence interface's setState on the caller's thread (request id,
// checks, rate limiter, the wait for the main queue to run the body, which
// applies the state rules and hands the states to the presence manager)
// with 4 items, against a bare invokeOnMainQueue round trip in the same run.
//
// The client is not logged in: the states go to the caches (nothing is on
// the wire) and the answer to the notifier, which is how a setState is
// measured up to the point where the sync client would take it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "pyx_bench_client.h"
#include "zorva/pyx_presence.h"

namespace {

using namespace zorva::pyx;

// The presence interface of a benchmark client whose state limit is out of
// reach; null when the client could not be made.
IPyxPresence* presenceOf(const bench::BenchClient& bench) {
  return bench.client() ? bench.client()->getPresence() : nullptr;
}

void BM_SetStateCall(benchmark::State& state) {
  bench::BenchClient bench(kQpsModifyState);
  IPyxPresence* presence = presenceOf(bench);
  if (presence == nullptr) {
    state.SkipWithError("client not created");
    return;
  }
  const StateItem items[] = {{"mood", "available"},
                             {"device", "phone"},
                             {"status", "in a meeting until noon"},
                             {"lang", "en"}};
  uint64_t requestId = 0;
  for (auto _ : state) {
    presence->setState("room", kPyxChannelMessage, items, 4, requestId);
    benchmark::DoNotOptimize(requestId);
  }
}
BENCHMARK(BM_SetStateCall)->UseRealTime();

// The main-queue round trip alone, under the same conditions.
void BM_BareInvoke(benchmark::State& state) {
  bench::BenchClient bench(kQpsModifyState);
  int counter = 0;
  for (auto _ : state) {
    zorva::base::XpalAres ares;
    benchmark::DoNotOptimize(zorva::base::invokeOnMainQueue([&](xpal_ref_t) { return ++counter; },
                                                            "bench", nullptr, ares.id()));
  }
}
BENCHMARK(BM_BareInvoke)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
