// A waited call of the local user from an application thread: setUserRole
// with a result reference, posted to the main queue, its body run there and
// the caller woken with the result. Beside it a libuv async round trip to a
// loop thread, the usual way of handing a call to another thread and
// waiting for its answer.
//
// Run: bench_local_user
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/xpal_wrappers.h"
#include "rtc/local_user/local_user_impl.h"
#include "xpal/xpal.h"

#include "uv_loop_thread.h"

namespace {

void onMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

void BM_LocalUserWaitedCall(benchmark::State& state) {
  xpal_main_get();
  std::shared_ptr<zorva::rtc::LocalUserImpl> user;
  // A connection makes its local user on the main queue.
  onMain([&] { user = std::make_shared<zorva::rtc::LocalUserImpl>(zorva::rtc::LocalUserCreationConfig{}); });
  int64_t failures = 0;
  for (auto _ : state) {
    zorva::base::XpalAres ares;
    int64_t result = -1;
    if (user->setUserRole(2, ares.id()) != 0 || xpal_ares_wait(ares.id(), -1, &result) != 0 || result != 0) {
      ++failures;
    }
    benchmark::DoNotOptimize(result);
  }
  if (failures != 0) state.SkipWithError("a waited call failed");
  onMain([&] { user.reset(); });
  xpal_main_put();
}
BENCHMARK(BM_LocalUserWaitedCall)->UseRealTime();

#ifdef ZP_HAVE_LIBUV
void BM_UvAsyncRoundTrip(benchmark::State& state) { zorva::bench::uvAsyncRoundTrip(state); }
BENCHMARK(BM_UvAsyncRoundTrip)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
