// One engine event's way to its report body: a Vocs event with three
// addresses through the process dispatcher, the event reporter's active rule
// (5 per 10 s; each event 2001 ms after the last, so every one passes) and
// the pack into the message and envelope. Beside it, raw protobuf-c packing
// the same message and envelope: the anchor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "report/report_event_pack.h"
#include "report/report_service.h"
#include "report/rtc_event_reporter_orvid.h"
#include "rtc/events/report_events.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "xpal/xpal.h"

namespace {

// The report service's share that matters here: the pack of each event.
class PackingSink final : public zorva::report::IReportSink {
 public:
  int32_t reportEvent(const zorva::rtc::IEvent* event) override {
    // The one `body` string serves each event, so the benchmark can look at the last packed report
    // after `report()` returns, and the string's storage can be reused.
    zorva::report::packEvent(*event, body);
    // Counted only when an event gets through the dispatcher and the rule, which lets the
    // benchmark tell refused events from packed ones.
    ++packed;
    return 0;
  }
  int32_t reportCounters(const std::vector<zorva::report::CounterItem>*) override { return 0; }
  int32_t reportEventWithPayload(const zorva::report::IPayloadEvent*) override { return 0; }
  std::string body;
  uint64_t packed = 0;
};

constexpr int64_t kStartLts = 1700000000000;
// Five steps make 10005 ms, just over the 10 s interval, so a sixth event falls outside the
// interval begun by the first. A step under 2000 ms would put six events within one interval and
// the rule's limit of 5 would come into play.
constexpr int64_t kStepMs = 2001;

// Both benchmarks take their field values from here. The protobuf-c one copies them by hand, so a
// field added here has to be copied there too for the two to pack the same message.
zorva::report::Vocs benchVocs() {
  zorva::report::Vocs e;
  e.id = zorva::report::Vocs::kId;
  e.sid = std::string(32, 'c');
  e.cname = "bench-channel";
  e.vid = 31;
  e.cid = 555;
  e.uid = 42;
  e.lts = kStartLts;
  e.elapse = 812;
  e.space_id = 7;
  e.responseTime = 35;
  e.ec = 0;
  e.sc = 200;
  e.success = true;
  e.firstSuccess = true;
  e.serverIp = "203.0.113.10";
  e.serverIpList = {"203.0.113.10", "203.0.113.11", "203.0.113.12"};
  e.localWanIp = "198.51.100.7";
  e.ispName = "isp";
  e.connectType = 1;
  e.longConnection = 1;
  e.advancedAreaName = "area";
  return e;
}

void BM_VocsRuleAndPack(benchmark::State& state) {
  if (zorva::commons::setGlobalParameters(
          R"({"rtc.report_config":{"data.report.event.vocs":{"id":5,"report_count":5,"report_interval":10}}})",
          50) != 0) {
    state.SkipWithError("configuration refused");
    return;
  }
  // Declared before the dispatcher and the reporter, so it is destroyed after them: the reporter
  // keeps a raw pointer to it.
  PackingSink sink;
  zorva::rtc::RtcEventReportDispatcher dispatcher;
  auto reporter = std::make_shared<zorva::report::RtcEventReporterOrvid>(&sink);
  dispatcher.addReporter(reporter);
  zorva::report::Vocs e = benchVocs();
  for (auto _ : state) {
    // Time moves through the event's own `lts`, so the loop needs no real waiting. The first event
    // carries kStartLts + 2001.
    e.lts += kStepMs;
    dispatcher.report(&e);
    benchmark::DoNotOptimize(sink.body.data());
  }
  // A refused event skips the pack and would make the figure look too good. The sink is local, so
  // its count starts at 0 each time the library calls this function, matching that call's
  // iterations.
  if (sink.packed != static_cast<uint64_t>(state.iterations())) state.SkipWithError("events refused");
  state.SetItemsProcessed(state.iterations());
  dispatcher.removeReporter(reporter.get());
}
BENCHMARK(BM_VocsRuleAndPack);

void BM_ProtobufcPackVocs(benchmark::State& state) {
  const zorva::report::Vocs e = benchVocs();
  std::vector<char*> list;
  // These pointers borrow from `e`, which outlives the loop. The cast only satisfies protobuf-c's
  // `char*` fields; packing reads the strings and doesn't write them.
  for (const std::string& s : e.serverIpList) list.push_back(const_cast<char*>(s.c_str()));
  std::string cname = e.cname;
  std::string sid = e.sid;
  std::string serverIp = e.serverIp;
  std::string wan = e.localWanIp;
  std::string isp = e.ispName;
  std::string area = e.advancedAreaName;
  // Kept across iterations and only ever grown, so a steady message size costs no allocation
  // inside the loop.
  std::vector<uint8_t> message(512);
  std::string body;
  int64_t lts = kStartLts;
  for (auto _ : state) {
    lts += kStepMs;
    Zorva__Pb__Vosdk__Vocs m = ZORVA__PB__VOSDK__VOCS__INIT;
    m.sid = sid.data();
    m.cname = cname.data();
    m.cid = e.cid;
    m.lts = lts;
    m.uid = static_cast<int64_t>(e.uid);
    m.success = e.success;
    m.elapse = e.elapse;
    m.sc = e.sc;
    m.serverip = serverIp.data();
    m.firstsuccess = e.firstSuccess;
    m.responsetime = e.responseTime;
    m.n_serveriplist = list.size();
    m.serveriplist = list.data();
    m.localwanip = wan.data();
    m.ispname = isp.data();
    m.connecttype = e.connectType;
    m.longconnection = e.longConnection;
    m.advancedareaname = area.data();
    // The size comes first because protobuf-c's pack writes without a bounds check.
    const size_t n = zorva__pb__vosdk__vocs__get_packed_size(&m);
    if (n > message.size()) message.resize(n);
    zorva__pb__vosdk__vocs__pack(&m, message.data());
    Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
    envelope.id = e.id;
    envelope.msg.data = message.data();
    // The packed length, not `message.size()`: the buffer is usually larger, and its unused tail
    // must stay out of the envelope.
    envelope.msg.len = n;
    body.resize(zorva__pb__message__message__get_packed_size(&envelope));
    zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(body.data()));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtobufcPackVocs);

}  // namespace

// Written out instead of BENCHMARK_MAIN() so that the main queue is held from before the first
// benchmark until after the last.
int main(int argc, char** argv) {
  xpal_main_get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xpal_main_put();
  return 0;
}
