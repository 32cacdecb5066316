// The call layer's share of one report: a connectionStateChanged emit on
// the call's signal bank, through the call events' handler (common fill,
// event record) and the process-wide dispatcher to a reporter that counts.
// Beside it, protobuf-c packing a message with the same fields, which is
// what delivery then does with each event.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/call_events.pb-c.h"
#include "rtc/call/call_context.h"
#include "rtc/events/call_events.h"
#include "rtc/events/call_events_environment.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "tracer/tracer_records.h"
#include "xpal/xpal.h"

namespace {

class BenchCountingReporter : public zorva::rtc::IEventReporter {
 public:
  void Report(const zorva::rtc::IEvent* e) override { count += e->eventId() != 0 ? 1 : 0; }
  uint64_t count = 0;
};

// Everything neutral except the dispatcher.
class BenchEnvironment : public zorva::rtc::CallEventsEnvironment {
 public:
  explicit BenchEnvironment(zorva::rtc::RtcEventReportDispatcher& d) : d_(d) {}
  void report(const zorva::rtc::IEvent& event) override { d_.report(&event); }
  std::string appId() override { return "app"; }
  std::string deviceId() override { return {}; }
  std::string serviceId() override { return {}; }
  int32_t areaCode() override { return 0; }
  int32_t appType() override { return 0; }
  std::string advancedAreaName() override { return {}; }
  bool domainCheckEnabled() override { return false; }
  uint32_t apLinkType() override { return 0; }
  std::string customizedTag() override { return {}; }
  int32_t cachedVid() override { return 0; }
  std::string installId() override { return {}; }
  bool claimMarketplaceReport() override { return false; }
  zorva::rtc::CallNetworkFacts network() override { return {}; }
  std::set<std::string> interfaceNames() override { return {}; }
  int32_t vpnStatus() override { return 0; }
  int32_t proxyType() override { return 0; }
  std::string proxyAddress() override { return {}; }
  bool simulator() override { return false; }
  std::string cpuName() override { return {}; }
  std::string sdkVersion() override { return {}; }
  int32_t sdkBuild() override { return 0; }
  std::string newUuid() override { return {}; }
  zorva::rtc::ExtensionInventory extensions() override { return {}; }
  zorva::rtc::IRtcReportService* reportService() override { return nullptr; }
  void updateReporterContext(const zorva::tracer::MetadataContext&) override {}
  void reapplyMetadataPolicy() override {}
  InterfacesSignal* interfacesSignal() override { return nullptr; }
  ProxySignal* proxySignal() override { return nullptr; }

 private:
  zorva::rtc::RtcEventReportDispatcher& d_;
};

class BenchNoTimer : public zorva::rtc::CallTimer {};

void BM_CallEventReport(benchmark::State& state) {
  const std::string path = "/bench/rtc/call_events";
  const int64_t store = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  {
    zorva::rtc::CallContextServices s;
    s.connectionId = 901;
    s.parameterStore = store;
    s.createTimer = [](std::function<void()>, uint32_t) {
      return std::make_unique<BenchNoTimer>();
    };
    s.appId = [] { return std::string("appid0123456789"); };
    zorva::rtc::CallContext context(std::move(s));
    zorva::rtc::protocol::CmdJoinChannel command;
    command.joinStartTick = xpal_tick_now();
    command.token = "token";
    command.channelName = "bench-channel";
    command.userAccount = "42";
    if (context.joinChannel(command) != 0) state.SkipWithError("join failed");
    zorva::rtc::RtcEventReportDispatcher dispatcher;
    auto counter = std::make_shared<BenchCountingReporter>();
    dispatcher.addReporter(counter);
    BenchEnvironment env(dispatcher);
    zorva::rtc::CallEventsHooks hooks;
    hooks.environment = &env;
    zorva::rtc::CallEvents events(context, hooks);
    zorva::rtc::ConnectionStateChangeData data;
    data.previousState = 2;
    data.state = 3;
    data.reason = 1;
    data.sinceLastMs = 812;
    for (auto _ : state) context.callSignals().connectionStateChanged(data);
    if (counter->count != static_cast<uint64_t>(state.iterations())) {
      state.SkipWithError("events lost");
    }
    state.SetItemsProcessed(state.iterations());
  }
  xpal_kobj_close(store);
  xpal_kobj_rm(0, path.c_str());
}
BENCHMARK(BM_CallEventReport);

void BM_ProtobufCPackEvent(benchmark::State& state) {
  // A call id and channel of the lengths the call layer fills.
  std::string sid(32, 'c');
  std::string cname = "bench-channel";
  std::string ip;
  std::vector<uint8_t> buffer(256);
  // The event's time is already in the record when delivery packs it.
  const int64_t lts = static_cast<int64_t>(xpal_time_ms());
  for (auto _ : state) {
    Zpbench__ConnectionStateChange m = ZPBENCH__CONNECTION_STATE_CHANGE__INIT;
    m.id = 131;
    m.sid = sid.data();
    m.cname = cname.data();
    m.ip = ip.data();
    m.vid = 31;
    m.cid = 555;
    m.uid = 42;
    m.lts = lts;
    m.elapse = 812;
    m.oldstate = 2;
    m.newstate = 3;
    m.reason = 1;
    m.timeconsumed = 812;
    const size_t n = zpbench__connection_state_change__get_packed_size(&m);
    if (n > buffer.size()) buffer.resize(n);
    benchmark::DoNotOptimize(zpbench__connection_state_change__pack(&m, buffer.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtobufCPackEvent);

}  // namespace

BENCHMARK_MAIN();
