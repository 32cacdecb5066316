// One metering pass over 4 joined connections and 3 active modules: the
// collector asks the modules, updates the totals, builds each connection's
// report (dimension texts through the message wrapper), serialises it and
// frames it as a MeteringPacket. Beside it, the same four reports filled
// directly into the generated protobuf-c structures, packed and framed the
// same way. The first run of each checks that both give the same bytes
// (the report's time stamps aside, which both take from the same clock).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/packer.h"
#include "commons/proto/metering_report.pb-c.h"
#include "report/metering_collector.h"
#include "report/metering_packet.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr int kMeteringBenchConnections = 4;
constexpr int32_t kMeteringBenchFunctions[3] = {1, 2, 3};

class MeteringBenchModule : public zorva::rtc::IMeteringModule {
 public:
  void onActivateMeteringModule(int32_t, bool& activated,
                                zorva::rtc::MeteringUsage& usage) override {
    activated = true;
    usage.level = 1;
  }
  void getMeteringMode(int32_t, int32_t& mode) override { mode = 1; }
};

// What the connections were sent, framed.
struct MeteringBenchSink {
  ::commons::packer pk;
  size_t bytes = 0;
  std::vector<std::string> frames;  // kept by the check run only
  bool keep = false;
};

std::string meteringBenchSid(int i) { return "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2" + std::to_string(i); }

zorva::rtc::MeteringConnectionItem meteringBenchItem(int i, MeteringBenchSink& sink) {
  zorva::rtc::MeteringConnectionItem item;
  item.connectionId = i + 1;
  item.vid = 880001;
  item.cid = 1234567;
  item.uid = 4242 + static_cast<uint32_t>(i);
  item.userAccount = "bench-user-" + std::to_string(i);
  item.sid = meteringBenchSid(i);
  item.send = [&sink](const ::commons::packet& p) {
    sink.pk.reset();
    p.pack(sink.pk);
    sink.bytes += sink.pk.length();
    if (sink.keep) sink.frames.emplace_back(sink.pk.message(), sink.pk.message() + sink.pk.length());
  };
  item.connectionState = [] { return 3; };
  item.isMuted = [] { return false; };
  return item;
}

zorva::report::MeteringEnvironment meteringBenchEnvironment() {
  zorva::report::MeteringEnvironment env;
  env.serviceId = [] { return std::string("bench-service"); };
  env.installId = [] { return std::string("6c1f0e2a-9b7d-4c3a-9e8f-7a6b5c4d3e2f"); };
  env.sdkVersion = [] { return std::string("2.2.2"); };
  return env;
}

// The direct fill: the same four reports, with `totalTs` as the collector
// has it after `passes` passes.
void meteringBenchDirect(MeteringBenchSink& sink, const std::vector<std::string>& accounts,
                         const std::vector<std::string>& sids, int64_t totalTs, std::string& payload) {
  static const std::string kService = "bench-service";
  static const std::string kInstall = "6c1f0e2a-9b7d-4c3a-9e8f-7a6b5c4d3e2f";
  static const std::string kVersion = "2.2.2";
  for (int i = 0; i < kMeteringBenchConnections; ++i) {
    Zorva__Pb__MeteringReport__MeteringReport report =
        ZORVA__PB__METERING_REPORT__METERING_REPORT__INIT;
    Zorva__Pb__MeteringReport__MeteringDimension dim =
        ZORVA__PB__METERING_REPORT__METERING_DIMENSION__INIT;
    Zorva__Pb__MeteringReport__MeteringItem items[3];
    dim.vid = 880001;
    dim.cid = 1234567;
    dim.uid = 4242 + i;
    dim.stringuid = const_cast<char*>(accounts[static_cast<size_t>(i)].c_str());
    dim.sid = const_cast<char*>(sids[static_cast<size_t>(i)].c_str());
    dim.serviceid = const_cast<char*>(kService.c_str());
    dim.installid = const_cast<char*>(kInstall.c_str());
    dim.sdkversion = const_cast<char*>(kVersion.c_str());
    dim.collectinterval = 10;
    for (auto& it : items) {
      zorva__pb__metering_report__metering_item__init(&it);
      it.value = 2;
      it.level = 1;
      it.totalts = totalTs;
    }
    report.ainsv2 = &items[0];
    report.spatialaudiov3 = &items[1];
    report.aiaecv1 = &items[2];
    report.dimension = &dim;
    report.lts = xpal_time_ms();
    payload.resize(protobuf_c_message_get_packed_size(&report.base));
    protobuf_c_message_pack(&report.base, reinterpret_cast<uint8_t*>(payload.data()));
    zorva::report::MeteringPacket packet;
    packet.ts = static_cast<uint64_t>(xpal_time_ms());
    packet.payload.swap(payload);
    sink.pk.reset();
    packet.pack(sink.pk);
    sink.bytes += sink.pk.length();
    if (sink.keep) sink.frames.emplace_back(sink.pk.message(), sink.pk.message() + sink.pk.length());
    payload.swap(packet.payload);
  }
}

void BM_MeteringCollect(benchmark::State& state) {
  // A still clock, so that both fills stamp the same times.
  xpal_vclock_enable(1000, 1700000000000);
  MeteringBenchSink sink;
  zorva::report::MeteringCollector collector(meteringBenchEnvironment());
  for (int i = 0; i < kMeteringBenchConnections; ++i) {
    collector.setConnectionItem(i + 1, meteringBenchItem(i, sink));
  }
  MeteringBenchModule modules[3];
  for (int i = 0; i < 3; ++i) collector.registerModule(kMeteringBenchFunctions[i], &modules[i]);
  // The first pass reports every total as 0; the check compares the second.
  collector.collect();
  sink.keep = true;
  collector.collect();
  sink.keep = false;
  {
    MeteringBenchSink direct;
    direct.keep = true;
    std::vector<std::string> accounts, sids;
    for (int i = 0; i < kMeteringBenchConnections; ++i) {
      accounts.push_back("bench-user-" + std::to_string(i));
      sids.push_back(meteringBenchSid(i));
    }
    std::string payload;
    meteringBenchDirect(direct, accounts, sids, 10, payload);
    if (direct.frames != sink.frames) {
      xpal_vclock_disable();
      state.SkipWithError("the collector's frames differ from the direct fill's");
      return;
    }
  }
  for (auto _ : state) {
    collector.collect();
  }
  xpal_vclock_disable();
  state.SetItemsProcessed(state.iterations() * kMeteringBenchConnections);
  state.counters["bytes/pass"] = static_cast<double>(sink.bytes) /
                                 static_cast<double>(state.iterations() + 2);
}
BENCHMARK(BM_MeteringCollect);

void BM_ProtobufcMeteringPack(benchmark::State& state) {
  MeteringBenchSink sink;
  std::vector<std::string> accounts, sids;
  for (int i = 0; i < kMeteringBenchConnections; ++i) {
    accounts.push_back("bench-user-" + std::to_string(i));
    sids.push_back(meteringBenchSid(i));
  }
  std::string payload;
  int64_t total = 0;
  for (auto _ : state) {
    meteringBenchDirect(sink, accounts, sids, total, payload);
    total += 10;
  }
  state.SetItemsProcessed(state.iterations() * kMeteringBenchConnections);
}
BENCHMARK(BM_ProtobufcMeteringPack);

}  // namespace

BENCHMARK_MAIN();
