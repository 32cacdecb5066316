// Telling a connection's observers of an event: four observers through the
// observer set under its read lock, beside a libsigc++ 3 signal with four
// slots. Neither allocates per notification.
//
// Run: bench_rtc_connection_events
#include <benchmark/benchmark.h>

#include <memory>

#include "base/safe_observer_set.h"
#include "zorva/rtc_connection_observer.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

namespace {

struct CountingConnectionObserver : zorva::rtc::IRtcConnectionObserver {
  void onLastmileQuality(int quality) override { total += quality; }
  int64_t total = 0;
};

void BM_ObserverNotify(benchmark::State& state) {
  auto set = std::make_shared<zorva::rtc::SafeObserverSet<zorva::rtc::IRtcConnectionObserver>>();
  CountingConnectionObserver observers[4];
  for (auto& o : observers) set->add(&o);
  int quality = 0;
  for (auto _ : state) {
    // As the event proxy does: through a local hold on the set.
    std::shared_ptr<zorva::rtc::SafeObserverSet<zorva::rtc::IRtcConnectionObserver>> hold = set;
    ++quality;
    hold->notify([quality](zorva::rtc::IRtcConnectionObserver* o) { o->onLastmileQuality(quality); });
  }
  benchmark::DoNotOptimize(observers[3].total);
}
BENCHMARK(BM_ObserverNotify);

#ifdef ZP_HAVE_SIGCXX3
void BM_SigcEmit4(benchmark::State& state) {
  sigc::signal<void(int)> signal;
  CountingConnectionObserver observers[4];
  for (auto& o : observers) {
    signal.connect(sigc::mem_fun(o, &CountingConnectionObserver::onLastmileQuality));
  }
  int quality = 0;
  for (auto _ : state) signal.emit(++quality);
  benchmark::DoNotOptimize(observers[3].total);
}
BENCHMARK(BM_SigcEmit4);
#endif

}  // namespace

BENCHMARK_MAIN();
