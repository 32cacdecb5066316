// One engine event through the report service: an AudioDiagState event
// checked against the support list, packed into its message and envelope,
// hashed, cached and handed to a link group that only counts (and whose
// server acknowledges at once, so the cache stays small as on a good link).
// Beside it, the same message and envelope packed from protobuf-c's
// generated structures: the anchor. Then the payload hash the items carry
// beside XXH64 (when the bench setup installed its header) at the two sizes
// that matter: a small event and the largest item.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/city_hash.h"
#include "base/xpal_wrappers.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/vosdk.pb-c.h"
#include "report/generic_report_service.h"
#include "report/report_clock.h"
#include "report/report_envelope.h"
#include "report/report_link_group.h"
#include "report/report_log_sink.h"
#include "report/report_service.h"
#include "rtc/events/report_events.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#if __has_include(<xxhash.h>)
// Inlined as an application would use it: no library to link.
#define XXH_INLINE_ALL
#include <xxhash.h>
#define ZP_BENCH_HAVE_XXHASH 1
#endif

namespace {

using zorva::report::IReportLinkGroup;
using zorva::report::ReportPacketHeader;

[[noreturn]] void reportServiceBenchDie(const char* what) {
  std::fprintf(stderr, "bench_report_service: %s\n", what);
  std::abort();
}

// A link group that is always connected: it counts what it is handed and
// acknowledges the last packet when asked.
class CountingLinks final : public IReportLinkGroup {
 public:
  void setCallbacks(ConnectedCallback, AckCallback onAck) override { onAck_ = std::move(onAck); }
  int send(int32_t, const ReportPacketHeader& header, std::string_view payload) override {
    ++packets;
    bytes += payload.size();
    last_ = header;
    return 0;
  }
  void deactivate() override {}
  bool isActive() const override { return true; }
  bool hasLinks() const override { return true; }
  uint32_t txBytes() const override { return static_cast<uint32_t>(bytes); }
  uint32_t rxBytes() const override { return 0; }
  void ackLast() {
    if (onAck_) onAck_(last_);
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;

 private:
  AckCallback onAck_;
  ReportPacketHeader last_;
};

class QuietLog final : public zorva::report::ReportLogSink {
 public:
  void write(int, const std::string&) override {}
};

class NoCounters final : public zorva::report::ICounterReportBuilder {
 public:
  std::string buildReport(std::span<const zorva::report::CounterItem>) override { return {}; }
};

constexpr char kDiagSid[] = "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f";
constexpr char kDiagCname[] = "bench-channel";
constexpr char kDiagIp[] = "198.51.100.23";
constexpr char kDiagText[] = "echo found on the near end";

zorva::report::AudioDiagState benchDiagEvent() {
  zorva::report::AudioDiagState e;
  e.id = zorva::report::AudioDiagState::kId;
  e.sid = kDiagSid;
  e.cname = kDiagCname;
  e.ip = kDiagIp;
  e.vid = 31;
  e.cid = 4242;
  e.uid = 1001;
  e.lts = 1765000000123;
  e.elapse = 87;
  e.diagType = 3;
  e.state = 1;
  e.category = 2;
  e.reason = 5;
  e.description = kDiagText;
  e.interval = 2000;
  return e;
}

void BM_ReportEvent(benchmark::State& state) {
  // Timers on the virtual clock: nothing fires while the loop runs. The
  // service lives on the main queue, as in the library, so the loop runs
  // there as one task (wall time: the benchmark thread only waits).
  xpal_vclock_enable(1000000, 1765000000000);
  if (xpal_main_get() <= 0) reportServiceBenchDie("main queue");
  const int queued = zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) {
    zorva::report::ReportClock clock;
    QuietLog log;
    NoCounters counters;
    auto owned = std::make_unique<CountingLinks>();
    CountingLinks* links = owned.get();
    zorva::report::GenericReportService generic(std::move(owned), clock, nullptr, log);
    zorva::report::ReportService service(generic, clock, log, counters);
    const zorva::report::AudioDiagState event = benchDiagEvent();
    for (auto _ : state) {
      if (service.reportEvent(&event) != 0) reportServiceBenchDie("event refused");
      links->ackLast();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["bytes"] = static_cast<double>(links->bytes) /
                              static_cast<double>(std::max<uint64_t>(links->packets, 1));
    state.counters["cached"] = static_cast<double>(generic.cachedItemCount());
  });
  if (queued != 0) reportServiceBenchDie("bench task");
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();
}
BENCHMARK(BM_ReportEvent)->UseRealTime();

// The anchor: the message and its envelope from the generated structures,
// with the header fields the event carries, into a reused buffer.
void BM_ProtobufcDirectPack(benchmark::State& state) {
  std::vector<uint8_t> inner(256);
  std::vector<uint8_t> outer(512);
  size_t bytes = 0;
  for (auto _ : state) {
    Zorva__Pb__Vosdk__AudioDiagState m = ZORVA__PB__VOSDK__AUDIO_DIAG_STATE__INIT;
    m.sid = const_cast<char*>(kDiagSid);
    m.cname = const_cast<char*>(kDiagCname);
    m.ip = const_cast<char*>(kDiagIp);
    m.cid = 4242;
    m.uid = 1001;
    m.lts = 1765000000123;
    m.elapse = 87;
    m.diagtype = 3;
    m.state = 1;
    m.category = 2;
    m.reason = 5;
    m.description = const_cast<char*>(kDiagText);
    m.interval = 2000;
    const size_t n = zorva__pb__vosdk__audio_diag_state__get_packed_size(&m);
    if (n > inner.size()) inner.resize(n);
    zorva__pb__vosdk__audio_diag_state__pack(&m, inner.data());
    Zorva__Pb__Message__Message env = ZORVA__PB__MESSAGE__MESSAGE__INIT;
    env.id = zorva::report::AudioDiagState::kId;
    env.msg.data = inner.data();
    env.msg.len = n;
    const size_t total = zorva__pb__message__message__get_packed_size(&env);
    if (total > outer.size()) outer.resize(total);
    zorva__pb__message__message__pack(&env, outer.data());
    bytes = total;
    benchmark::DoNotOptimize(outer.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProtobufcDirectPack)->UseRealTime();

std::string hashInput(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// The seed report items use.
constexpr uint64_t kItemHashSeed = 17;

void BM_CityHash64WithSeed(benchmark::State& state) {
  const std::string data = hashInput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zorva::base::CityHash64WithSeed(data.data(), data.size(), kItemHashSeed));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CityHash64WithSeed)->Arg(100)->Arg(1348);

#ifdef ZP_BENCH_HAVE_XXHASH
void BM_Xxh64(benchmark::State& state) {
  const std::string data = hashInput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(XXH64(data.data(), data.size(), kItemHashSeed));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Xxh64)->Arg(100)->Arg(1348);
#endif

}  // namespace

BENCHMARK_MAIN();
