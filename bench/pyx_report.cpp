// The messaging reports' hot paths beside established libraries doing the
// same work:
//  - a link event emitted on the context's signal, through the event
//    reporter (record, serialiser, envelope) to a report service that drops
//    the body, beside raw protobuf-c packing the same Link and envelope;
//  - one message's send, round trip, peer acknowledgement and result in the
//    message counter, beside GSL's histogram over the same nineteen uneven
//    latency ranges plus the same counts (when the bench setup installed it).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/xpal_wrappers.h"
#include "commons/proto/message.pb-c.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_reporter.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/pyx_signals.h"
#include "pyx/link/link_environment.h"
#include "report/pyx/pyx_message_counter.h"
#include "xpal/xpal.h"
#include "zorva/pyx_config.h"

#ifdef ZP_HAVE_GSL
#include <gsl/gsl_histogram.h>
#endif

namespace {

constexpr char kBenchAppId[] = "0123456789abcdef0123456789abcdef";

// A report service that takes every body and drops it.
class DroppingBinding final : public zorva::pyx::IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const zorva::pyx::PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return {}; }
  std::string predefinedDomain(int) override { return {}; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const zorva::ap::LocalApConfig&) override {}
  bool hasReportService() override { return true; }
  int32_t sendReportPayload(std::string body, int32_t, int32_t, uint32_t, uint32_t) override {
    bytes += body.size();
    return 0;
  }
  uint32_t reportVendorId() override { return 3; }
  size_t bytes = 0;
};

const zorva::pyx::PyxLinkEvent& benchLinkEvent() {
  static const zorva::pyx::PyxLinkEvent e{0, 200, "203.0.113.7:8000", "203.0.113.7:8000", 35, 1};
  return e;
}

void runOnMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

void BM_PyxReportLink(benchmark::State& state) {
  if (xpal_main_get() <= 0) {
    state.SkipWithError("no main queue");
    return;
  }
  DroppingBinding binding;
  std::unique_ptr<zorva::pyx::PyxContext> context;
  runOnMain([&] {
    zorva::pyx::PyxConfig c;
    c.appId = kBenchAppId;
    c.userId = "bench-user";
    context = std::make_unique<zorva::pyx::PyxContext>(binding, c);
  });
  // Emitted on the main queue, as the link environments do.
  runOnMain([&] {
    zorva::pyx::PyxContextSignals& signals = context->signals();
    for (auto _ : state) signals.linkEvent.emit(benchLinkEvent());
  });
  state.counters["body_bytes"] =
      benchmark::Counter(static_cast<double>(binding.bytes), benchmark::Counter::kAvgIterations);
  runOnMain([&] { context.reset(); });
  xpal_main_put();
}
BENCHMARK(BM_PyxReportLink);

void BM_ProtobufcPackLink(benchmark::State& state) {
  const zorva::pyx::PyxLinkEvent& e = benchLinkEvent();
  const std::string sid = "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f";
  const std::string user = "bench-user";
  size_t bytes = 0;
  for (auto _ : state) {
    Zorva__Pb__Pyxsdk__Link link = ZORVA__PB__PYXSDK__LINK__INIT;
    link.sid = const_cast<char*>(sid.c_str());
    link.userid = const_cast<char*>(user.c_str());
    link.lts = 1765000000123;
    link.elapse = 87;
    link.ec = e.code;
    link.sc = e.serverCode;
    link.destserverip = const_cast<char*>(e.destination.c_str());
    link.ackedserverip = const_cast<char*>(e.source.c_str());
    link.responsetime = static_cast<int32_t>(e.elapsedMs);
    link.linkenv = e.envIndex;
    link.version = 9;
    link.subversion = 3;
    std::string inner(zorva__pb__pyxsdk__link__get_packed_size(&link), '\0');
    zorva__pb__pyxsdk__link__pack(&link, reinterpret_cast<uint8_t*>(inner.data()));
    Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
    envelope.id = 166;
    envelope.msg.data = reinterpret_cast<uint8_t*>(inner.data());
    envelope.msg.len = inner.size();
    std::string body(zorva__pb__message__message__get_packed_size(&envelope), '\0');
    zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(body.data()));
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProtobufcPackLink);

// Round trips spread over the latency ranges, the same for both rows.
std::array<uint64_t, 64> benchRoundTrips() {
  std::array<uint64_t, 64> r{};
  uint64_t x = 88172645463325252ull;
  for (uint64_t& v : r) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = x % 16000;
  }
  return r;
}

void BM_MessageCounterAck(benchmark::State& state) {
  zorva::report::pyx::PyxMessageCounter counter;
  const auto rtts = benchRoundTrips();
  size_t i = 0;
  for (auto _ : state) {
    zorva::report::pyx::PyxCountedMessage m{0, 0, 1000, 1000 + rtts[i++ & 63], 0};
    counter.onMessageSent(m);
    counter.recordRtt(m);
    counter.onPeerAck(m);
    counter.recordResult(m.type, m.flag, zorva::report::pyx::kPyxResultSuccess);
  }
  benchmark::DoNotOptimize(counter.category(5)->sentCount);
}
BENCHMARK(BM_MessageCounterAck);

#ifdef ZP_HAVE_GSL
void BM_GslHistogramAck(benchmark::State& state) {
  // The nineteen bins over the halved round trip: [0,10), [10,25), ...,
  // [7000, inf).
  const double ranges[20] = {0,   10,  25,  50,   75,   100,  150,  200,  250,  300,
                             400, 500, 600, 800, 1000, 2000, 3000, 5000, 7000, 1e300};
  gsl_histogram* h = gsl_histogram_alloc(19);
  gsl_histogram_set_ranges(h, ranges, 20);
  // The same counts beside the histogram: sent, whole-second round trips,
  // results.
  int64_t sent = 0;
  std::array<int64_t, 6> seconds{};
  std::array<int32_t, 8> results{};
  const auto rtts = benchRoundTrips();
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t rtt = rtts[i++ & 63];
    ++sent;
    ++seconds[std::min<uint64_t>(rtt / 1000, 5)];
    gsl_histogram_increment(h, static_cast<double>(rtt / 2));
    ++results[0];
  }
  benchmark::DoNotOptimize(sent);
  benchmark::DoNotOptimize(seconds.data());
  benchmark::DoNotOptimize(results.data());
  gsl_histogram_free(h);
}
BENCHMARK(BM_GslHistogramAck);
#endif

}  // namespace

BENCHMARK_MAIN();
