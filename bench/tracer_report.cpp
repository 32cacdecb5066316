// The API reporter's package path: 30 trace records with 100-character
// parameter texts go through addRecord; the 30th fills the group, whose
// package is posted to the main queue, built into one RtcInvocationGroup
// record, packed and compressed with zstd at level 5 (as the report service
// does). Beside it, the same group packed from structures filled directly
// with protobuf-c and compressed the same way. Both run 64 packages per
// iteration; items_per_second counts packages.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/proto/vosdk.pb-c.h"
#include "commons/report_envelope_pack.h"
#include "commons/report_event.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_reporter.h"
#include "tracer/tracer_host.h"
#include "xpal/xpal.h"

namespace {

using zorva::tracer::ApiInvocationRecord;
using zorva::tracer::ApiTraceRecord;

constexpr int kTracerReportRecords = 30;
constexpr int kTracerReportZstdLevel = 5;
constexpr int64_t kTracerReportLts = 1765000000123;

std::string tracerReportParam(int i) {
  std::string p = "{\"parameters\":{\"rtc.bench.key" + std::to_string(i) + "\":\"";
  p.resize(98, 'v');
  p += "\"}";
  return p;
}

// Compresses every record it is handed, as the report service would.
class TracerReportBenchHost : public zorva::tracer::ITracerHost {
 public:
  zorva::tracer::ITracerReporter* apiReporter() override { return nullptr; }
  zorva::tracer::ITracerReporter* featureReporter() override { return nullptr; }
  std::vector<zorva::tracer::FeatureUsageRecord> drainFeatureRecords() override { return {}; }
  std::optional<zorva::tracer::MetadataCategory> featureCategory(int32_t) override {
    return std::nullopt;
  }
  void reportMetadata(const zorva::rtc::IMetadata& record) override {
    const std::string packed = record.pack();
    compressed.resize(ZSTD_compressBound(packed.size()));
    const size_t n = ZSTD_compress(compressed.data(), compressed.size(), packed.data(),
                                   packed.size(), kTracerReportZstdLevel);
    if (ZSTD_isError(n) != 0) std::abort();
    compressed.resize(n);
    done.fetch_add(1, std::memory_order_release);
  }
  std::string compressed;
  std::atomic<uint64_t> done{0};
};

// Packages per benchmark iteration: the records of all of them are added in
// one main-queue task, as the logger's tasks hand them over, and their report
// tasks run after it on the same queue; one hand-over from the benchmark's
// thread is shared by them all.
constexpr int kTracerReportPackages = 64;

void tracerReportOnMain(const std::function<void()>& fn) {
  if (zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); }) != 0) {
    std::abort();
  }
}

std::vector<ApiTraceRecord> tracerReportRecords() {
  std::vector<ApiTraceRecord> records(kTracerReportRecords);
  for (int i = 0; i < kTracerReportRecords; ++i) {
    ApiTraceRecord& r = records[static_cast<size_t>(i)];
    r.lts = kTracerReportLts + i;
    r.sid = "bench-sid";
    r.payload = std::make_unique<ApiInvocationRecord>();
    r.payload->lts = r.lts;
    r.payload->classId = 1;
    r.payload->apiId = 269;  // setParametersByTds: high priority
    r.payload->seq = i;
    r.payload->param = tracerReportParam(i);
    r.payload->name = "RtcEngine::setParametersByTds";
  }
  return records;
}

void BM_ApiReporterPackage(benchmark::State& state) {
  if (xpal_main_get() <= 0) {
    state.SkipWithError("no main queue");
    return;
  }
  TracerReportBenchHost host;
  zorva::tracer::setTracerHost(&host);
  std::unique_ptr<zorva::tracer::ApiReporter> reporter;
  tracerReportOnMain([&] {
    reporter = std::make_unique<zorva::tracer::ApiReporter>();
    reporter->updateContext({"bench-sid", "bench-service", "4.2.0", 4242});
    // One package holds the whole group.
    reporter->setLimit(kTracerReportRecords * 200, 1);
  });
  const std::vector<ApiTraceRecord> records = tracerReportRecords();
  // The package path runs on the main queue's thread: its CPU time, apart
  // from the benchmark thread's waiting.
  clockid_t mainClock{};
  tracerReportOnMain([&] { pthread_getcpuclockid(pthread_self(), &mainClock); });
  auto mainCpuNs = [&] {
    timespec ts{};
    clock_gettime(mainClock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  const double startCpu = mainCpuNs();
  uint64_t expected = 0;
  for (auto _ : state) {
    tracerReportOnMain([&] {
      for (int p = 0; p < kTracerReportPackages; ++p) {
        for (const ApiTraceRecord& r : records) reporter->addRecord(r);
      }
    });
    expected += kTracerReportPackages;
    while (host.done.load(std::memory_order_acquire) < expected) {
    }
    benchmark::DoNotOptimize(host.compressed.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  state.counters["main_cpu_ns_per_package"] =
      expected > 0 ? (mainCpuNs() - startCpu) / static_cast<double>(expected) : 0;
  state.counters["bytes"] = static_cast<double>(host.compressed.size());
  tracerReportOnMain([&] { reporter.reset(); });
  zorva::tracer::setTracerHost(nullptr);
  xpal_main_put();
}
BENCHMARK(BM_ApiReporterPackage);

void BM_ProtobufcPackZstd(benchmark::State& state) {
  const std::vector<ApiTraceRecord> records = tracerReportRecords();
  std::string compressed;
  std::string packed;
  for (auto _ : state) {
    for (int p = 0; p < kTracerReportPackages; ++p) {
      Zorva__Pb__Vosdk__RtcInvocationGroup group = ZORVA__PB__VOSDK__RTC_INVOCATION_GROUP__INIT;
      // Stamped at packing, as the record's header is: the same bytes to
      // compress on both rows.
      group.lts = static_cast<int64_t>(zorva::commons::currentTimeMs());
      group.vid = 4242;
      group.serviceid = const_cast<char*>("bench-service");
      group.sid = const_cast<char*>("bench-sid");
      group.ver = const_cast<char*>("4.2.0");
      Zorva__Pb__Vosdk__RtcInvocation items[kTracerReportRecords];
      Zorva__Pb__Vosdk__RtcInvocation* pointers[kTracerReportRecords];
      for (int i = 0; i < kTracerReportRecords; ++i) {
        const ApiInvocationRecord& r = *records[static_cast<size_t>(i)].payload;
        zorva__pb__vosdk__rtc_invocation__init(&items[i]);
        items[i].lts = r.lts;
        items[i].classid = r.classId;
        items[i].apiid = r.apiId;
        items[i].seq = r.seq;
        items[i].param = const_cast<char*>(r.param.c_str());
        pointers[i] = &items[i];
      }
      group.n_riitems = kTracerReportRecords;
      group.riitems = pointers;
      std::string inner(zorva__pb__vosdk__rtc_invocation_group__get_packed_size(&group), '\0');
      zorva__pb__vosdk__rtc_invocation_group__pack(&group,
                                                   reinterpret_cast<uint8_t*>(inner.data()));
      zorva::commons::packEnvelope(10029, inner, packed);
      compressed.resize(ZSTD_compressBound(packed.size()));
      const size_t n = ZSTD_compress(compressed.data(), compressed.size(), packed.data(),
                                     packed.size(), kTracerReportZstdLevel);
      if (ZSTD_isError(n) != 0) std::abort();
      compressed.resize(n);
      benchmark::DoNotOptimize(compressed.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTracerReportPackages);
  state.counters["cpu_ns_per_package"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTracerReportPackages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(compressed.size());
}
BENCHMARK(BM_ProtobufcPackZstd);

}  // namespace

BENCHMARK_MAIN();
