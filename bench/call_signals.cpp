// One emit of a connection-state-shaped signal of the call's bank to 0, 1 and
// 5 receivers, beside the same emit through libsigc++ 3.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "rtc/call/call_signals.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

namespace {

struct CallSignalsBenchSink : zorva::base::SignalReceiver {
  int64_t sum = 0;
};

void BM_CallSignalEmit(benchmark::State& state) {
  zorva::rtc::CallSignals bank;
  std::vector<std::unique_ptr<CallSignalsBenchSink>> sinks;
  for (int i = 0; i < state.range(0); ++i) {
    sinks.push_back(std::make_unique<CallSignalsBenchSink>());
    CallSignalsBenchSink* s = sinks.back().get();
    bank.connectionStateChanged.connect(
        s, [s](const zorva::rtc::ConnectionStateChangeData& d) { s->sum += d.state; });
  }
  zorva::rtc::ConnectionStateChangeData data;
  data.state = 3;
  for (auto _ : state) {
    bank.connectionStateChanged(data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CallSignalEmit)->Arg(0)->Arg(1)->Arg(5);

#ifdef ZP_HAVE_SIGCXX3
struct SigcBenchSink : sigc::trackable {
  int64_t sum = 0;
  void on(const zorva::rtc::ConnectionStateChangeData& d) { sum += d.state; }
};

void BM_SigcEmit(benchmark::State& state) {
  sigc::signal<void(const zorva::rtc::ConnectionStateChangeData&)> signal;
  std::vector<std::unique_ptr<SigcBenchSink>> sinks;
  for (int i = 0; i < state.range(0); ++i) {
    sinks.push_back(std::make_unique<SigcBenchSink>());
    signal.connect(sigc::mem_fun(*sinks.back(), &SigcBenchSink::on));
  }
  zorva::rtc::ConnectionStateChangeData data;
  data.state = 3;
  for (auto _ : state) {
    signal.emit(data);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SigcEmit)->Arg(0)->Arg(1)->Arg(5);
#endif

}  // namespace

BENCHMARK_MAIN();
