// One marshalled public call of the service (argument check, API logger,
// main-queue hop, result) beside a bare invokeOnMainQueue, in the same run.
#include <benchmark/benchmark.h>

#include "base/xpal_wrappers.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"

namespace {

using zorva::base::XpalAres;

void BM_BareInvokeOnMainQueue(benchmark::State& state) {
  xpal_main_get();
  auto* owner = new zorva::base::XpalRefObject();
  for (auto _ : state) {
    XpalAres ares;
    benchmark::DoNotOptimize(
        zorva::base::invokeOnMainQueue([](xpal_ref_t) { return 7; }, "bench", owner, ares.id()));
  }
  owner->destroy(true);
  xpal_main_put();
}
BENCHMARK(BM_BareInvokeOnMainQueue);

void BM_ServicePublicCall(benchmark::State& state) {
  auto* s = static_cast<zorva::service::ZorvaService*>(createZorvaService());
  zorva::service::AudioSessionConfiguration out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->getAudioSessionConfiguration(&out));
  }
  s->release();
}
BENCHMARK(BM_ServicePublicCall);

}  // namespace

BENCHMARK_MAIN();
