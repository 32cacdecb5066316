// The engine event path from the source of an event to its receivers, with
// heap allocations counted per event:
// - a small event (a network type change) from the network monitor's signal
//   through the forwarder, the dispatcher and the connection's proxy to 1 or
//   4 connection observers;
// - a 16-speaker volume indication and a 1 KiB data-stream message from the
//   forwarder through the dispatcher to 1 or 4 registered handlers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/network_monitor.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "service/engine_event_forwarder.h"
#include "service/event_handler_internal.h"
#include "service/legacy_event_proxy.h"
#include "service/rtc_context.h"
#include "xpal/xpal.h"

#include "alloc_counter.h"

namespace {

using namespace zorva::rtc;

// A call that looks joined and connected. Its answers are constants; the signals are its only
// state, and they are returned by reference, so they are valid only as long as this context.
class BenchCallContext : public IEngineCallContext {
 public:
  CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return "call"; }
  std::string channelName() const override { return "room"; }
  bool connected() const override { return true; }
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override { return 0; }
  uid_t getLocalUid() const override { return 1; }
  std::string getLocalUserAccount() const override { return "1"; }
  std::string getUserAccountByUid(uid_t uid) const override { return std::to_string(uid); }
  ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  // Returns -1 and leaves the caller's statistics as they were.
  int fillCallStatistics(RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override {}

 private:
  CallContextSignals signals_;
};

// Path installs this by raw pointer, so it has to live until the environment is set back to null.
class BenchEnvironment : public IEngineEnvironment {
 public:
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t) override {
    // Makes a new object on each call, whatever the argument; a call inside a measured loop would
    // therefore show up in the allocation count.
    return std::make_shared<ParameterVfsId>(ParameterVfsId{1});
  }
  std::string workingDirectory() override { return "."; }
  std::shared_ptr<zorva::base::NetworkMonitor> networkMonitor() override { return monitor; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext&) override {
    return std::make_unique<BenchCallContext>();
  }
  std::string errorDescription(int) override { return {}; }
  zorva::commons::IDiagSvr* diagService() override { return nullptr; }

  // Null until Path fills it in, which happens before the environment is installed.
  // networkMonitor() shares ownership of it.
  std::shared_ptr<zorva::base::NetworkMonitor> monitor;
};

// Lets the event proxy be built without a real connection: what the proxy reports is discarded,
// and the lookups give empty data or null.
class NullConnection : public IEventProxyConnection {
 public:
  void setConnectionState(CONNECTION_STATE_TYPE) override {}
  void setLocalUserId(const char*) override {}
  ConnectionInfoData getConnectionInfoInternal() override { return {}; }
  void setTransportStats(const RtcStats&) override {}
  void setLastFailureTick(uint64_t) override {}
  void didStreamMessageSync(uid_t, uint16_t, const char*, size_t, uint64_t) override {}
  void onAudioVolumeIndication(const AudioVolumeInfo*, uint32_t, int) override {}
  IEngineCallContext* getCallContext() override { return nullptr; }
  zorva::commons::IDiagConnection* diagConnection() override { return nullptr; }
};

// The cheapest receiver that still uses its argument, so the time measured is mostly that of the
// path.
class CountingObserver : public IRtcConnectionObserver {
 public:
  void onNetworkTypeChanged(int type) override { sum += type; }
  int64_t sum = 0;
};

class CountingHandler : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "event_handler"; }
  void onAudioVolumeIndication(const AudioVolumeInfo* s, uint32_t n, int) override {
    // The last entry is read to touch the far end of the array. With n = 0 the index n - 1 would
    // wrap around, so an empty report adds 0.
    sum += n + (n ? s[n - 1].volume : 0);
  }
  void onDataStreamMessage(uid_t, uint16_t, const char* data, size_t length, uint64_t) override {
    // Needs at least one byte, as it reads the last one. The benchmark's 1024 bytes of 'd' (100 in
    // ASCII) add 1024 + 100 = 1124 per event.
    sum += length + static_cast<uint8_t>(data[length - 1]);
  }
  uint64_t sum = 0;
};

// The event path of one connection.
struct Path {
  // The order matters: the main queue is taken first, the monitor exists before the environment
  // that hands it out is installed, and the environment is in place before the context is created
  // and initialized.
  explicit Path(int receivers) {
    xpal_main_get();
    env.monitor = zorva::base::NetworkMonitor::create();
    setEngineEnvironment(&env);
    context = std::make_unique<RtcContext>(EventHandlerConfiguration{&proxy, false}, 1);
    context->initialize();
    // Each turn adds one connection observer behind the proxy and one handler at the context, so 4
    // receivers means 4 of each. Both are registered as raw pointers, while the vectors keep
    // ownership.
    for (int i = 0; i < receivers; ++i) {
      observers.push_back(std::make_unique<CountingObserver>());
      proxy.observers()->add(observers.back().get());
      handlers.push_back(std::make_unique<CountingHandler>());
      context->getEngineEventHandler()->eventHandlerInternal()->registerEventHandler(
          handlers.back().get(), false);
    }
  }
  ~Path() {
    // The context goes first, by hand: members are destroyed in reverse order, so the handlers and
    // observers would otherwise be freed while the context still existed. The environment is
    // uninstalled next, then the monitor is released, and the main queue is given back last.
    context.reset();
    setEngineEnvironment(nullptr);
    env.monitor.reset();
    xpal_main_put();
  }

  BenchEnvironment env;
  NullConnection connection;
  // Declared after the connection it points to, so it is built later and destroyed earlier.
  LegacyEventProxy proxy{&connection};
  std::unique_ptr<RtcContext> context;
  std::vector<std::unique_ptr<CountingObserver>> observers;
  std::vector<std::unique_ptr<CountingHandler>> handlers;
};

// Call this straight after the loop, since it reads the allocation counter again and anything
// allocated in between would be charged to the events. The division is done here, so the counter
// needs no flags: 2000 allocations over 1000 iterations show as 2.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}

void BM_SmallEventFromSignal(benchmark::State& state) {
  Path path(static_cast<int>(state.range(0)));
  // A reference into the monitor, which path keeps alive for the whole benchmark. Emitting here
  // starts at the source, so the forwarder is part of the measured path.
  auto& signal = path.env.monitor->networkTypeChanged;
  // Sent before the counter is read, so that allocations made only on first use stay out of the
  // result.
  signal.emit(false, 1, 2);  // warm up
  const uint64_t before = benchAllocations();
  int type = 0;
  // The type runs 1 to 7, then 0, and round again, so no two successive events carry the same one;
  // the warm-up's 2 also differs from the first 1.
  for (auto _ : state) signal.emit(false, 1, ++type & 7);
  reportAllocations(state, before);
  // Using the sum keeps the receivers' additions from being optimized away. Index 0 exists because
  // the smallest argument is 1.
  benchmark::DoNotOptimize(path.observers[0]->sum);
}
BENCHMARK(BM_SmallEventFromSignal)->Arg(1)->Arg(4);

void BM_VolumeEvent16Speakers(benchmark::State& state) {
  Path path(static_cast<int>(state.range(0)));
  AudioVolumeInfo speakers[16];
  // Gives each speaker its own values; the last entry, i = 15, becomes {1015, 150, 1, 115.0}.
  for (uint32_t i = 0; i < 16; ++i) speakers[i] = {1000 + i, i * 10, i & 1, 100.0 + i};
  EngineEventHandler* forwarder = path.context->getEngineEventHandler();
  forwarder->forwardAudioVolumeIndication(speakers, 16, 200);  // warm up
  const uint64_t before = benchAllocations();
  // The same array is passed each time, so the loop itself allocates nothing and the count belongs
  // to the path.
  for (auto _ : state) forwarder->forwardAudioVolumeIndication(speakers, 16, 200);
  reportAllocations(state, before);
  benchmark::DoNotOptimize(path.handlers[0]->sum);
}
BENCHMARK(BM_VolumeEvent16Speakers)->Arg(1)->Arg(4);

void BM_DataStreamMessage1KiB(benchmark::State& state) {
  Path path(static_cast<int>(state.range(0)));
  // Built before the counter is read, so the string's own heap block is not counted.
  const std::string data(1024, 'd');
  EngineEventHandler* forwarder = path.context->getEngineEventHandler();
  forwarder->forwardDataStreamMessage(7, 3, data.data(), data.size(), 1);  // warm up
  const uint64_t before = benchAllocations();
  for (auto _ : state) forwarder->forwardDataStreamMessage(7, 3, data.data(), data.size(), 1);
  reportAllocations(state, before);
  benchmark::DoNotOptimize(path.handlers[0]->sum);
}
BENCHMARK(BM_DataStreamMessage1KiB)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
