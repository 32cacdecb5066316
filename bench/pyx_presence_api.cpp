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
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "xpal/xpal.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_event_handler.h"
#include "zorva/pyx_presence.h"

namespace {

using namespace zorva::pyx;

class PresenceNullBinding final : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return "bench"; }
  std::string predefinedDomain(int) override { return ""; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const zorva::ap::LocalApConfig&) override {}
};

class PresenceQuietHandler final : public IPyxEventHandler {};

// A client for one benchmark: the main loop held, the binding stood in, the
// state limit out of reach. Destroyed in reverse.
class PresenceBenchClient {
 public:
  PresenceBenchClient() {
    xpal_main_get();
    seams_.makeServiceBinding = [] { return std::make_unique<PresenceNullBinding>(); };
    setPyxClientSeamsForTest(&seams_);
    PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "1001";
    config.eventHandler = &handler_;
    int code = 0;
    client_ = createZorvaPyxClient(&config, &code);
    if (client_ == nullptr) return;
    PyxQpsLimiter::instance()->setLimit(kQpsModifyState, 2000000000, 1000);
  }
  ~PresenceBenchClient() {
    if (client_) client_->release();
    setPyxClientSeamsForTest(nullptr);
    xpal_main_put();
  }
  IPyxPresence* presence() const { return client_ ? client_->getPresence() : nullptr; }

 private:
  PyxClientSeams seams_;
  PresenceQuietHandler handler_;
  IPyxClient* client_ = nullptr;
};

void BM_SetStateCall(benchmark::State& state) {
  PresenceBenchClient bench;
  IPyxPresence* presence = bench.presence();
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
  PresenceBenchClient bench;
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
