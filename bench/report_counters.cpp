// Quality counters on their way out: a report of 55 counters packed by the
// counter collector beside the same Counter message and envelope filled and
// packed with protobuf-c directly; and one snapshot of a call with eight
// remote users (about 300 samples) turned into counters by the statistics
// reporter and filtered by the collector, with a sink that keeps nothing.
// The snapshots follow each other 2 s apart on the virtual clock, as the
// statistics collector makes them, so the rules see their usual traffic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/proto/counter.pb-c.h"
#include "commons/proto/message.pb-c.h"
#include "report/counters/counter_collector.h"
#include "report/counters/rtc_stats_reporter_orvid.h"
#include "report/report_service.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

using zorva::report::CounterSample;

std::vector<CounterSample> reportCounters55() {
  std::vector<CounterSample> list;
  for (int i = 0; i < 55; ++i) {
    CounterSample s;
    s.keyText = "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f";
    s.peer = 4242;
    s.counterId = 500 + i * 7;
    s.lts = 1765000000123 + i;
    s.value = i * 1013 - 20000;
    s.tagErrorCode = 6;
    s.streamId = static_cast<uint32_t>(i % 3);
    list.push_back(s);
  }
  return list;
}

void BM_CounterBuildReport(benchmark::State& state) {
  const std::vector<CounterSample> list = reportCounters55();
  for (auto _ : state) {
    std::string body = zorva::report::CounterCollector::buildReport(list);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 55);
}
BENCHMARK(BM_CounterBuildReport);

// The anchor: the same messages filled and packed with protobuf-c, into
// fresh bytes as the report service needs them.
void BM_ProtobufcPackCounter55(benchmark::State& state) {
  const std::vector<CounterSample> list = reportCounters55();
  Zorva__Pb__Counter__CounterItem items[55];
  Zorva__Pb__Counter__CounterItem* pointers[55];
  std::string inner;
  bool checked = false;
  for (auto _ : state) {
    for (size_t i = 0; i < 55; ++i) {
      items[i] = ZORVA__PB__COUNTER__COUNTER_ITEM__INIT;
      items[i].lts = list[i].lts;
      items[i].id = list[i].counterId;
      items[i].value = list[i].value;
      items[i].tagerrorcode = list[i].tagErrorCode;
      items[i].streamid = list[i].streamId;
      pointers[i] = &items[i];
    }
    Zorva__Pb__Counter__Counter counter = ZORVA__PB__COUNTER__COUNTER__INIT;
    counter.sid = const_cast<char*>(list[0].keyText.c_str());
    counter.peer = list[0].peer;
    counter.n_items = 55;
    counter.items = pointers;
    inner.resize(zorva__pb__counter__counter__get_packed_size(&counter));
    zorva__pb__counter__counter__pack(&counter, reinterpret_cast<uint8_t*>(inner.data()));
    Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
    envelope.id = 1;
    envelope.msg.len = inner.size();
    envelope.msg.data = reinterpret_cast<uint8_t*>(inner.data());
    std::string body(zorva__pb__message__message__get_packed_size(&envelope), '\0');
    zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(body.data()));
    benchmark::DoNotOptimize(body.data());
    if (!checked) {
      checked = true;
      if (body != zorva::report::CounterCollector::buildReport(list)) {
        state.SkipWithError("the two packings differ");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 55);
}
BENCHMARK(BM_ProtobufcPackCounter55);

class NullCounterSink final : public zorva::report::IReportSink {
 public:
  int32_t reportEvent(const zorva::rtc::IEvent*) override { return 0; }
  int32_t reportCounters(const std::vector<zorva::report::CounterItem>* counters) override {
    samples += counters->size();
    return 0;
  }
  int32_t reportEventWithPayload(const zorva::report::IPayloadEvent*) override { return 0; }
  size_t samples = 0;
};

zorva::report::RtcStatsSnapshot eightPeerSnapshot() {
  using namespace zorva::report;
  RtcStatsSnapshot s;
  CallStatsReading call;
  call.space_id = 0x77;
  call.call_id = "4f2c9a1e0b7d4c3a9e8f7a6b5c4d3e2f";
  call.uid = 1000;
  call.role_flags = RtcStatsReporterOrvid::kRoleCommunication;
  call.join_tick_ms = xpal_tick_now();
  for (uint32_t c = 0; c < 8; ++c) call.counters[7015 + c] = static_cast<int32_t>(c);
  for (uint32_t peer = 1; peer <= 8; ++peer) {
    for (uint32_t id : {300u, 156u, 60u, 61u, 62u, 83u, 84u, 93u, 94u, 501u}) {
      call.peer_counters[peer][id] = static_cast<int32_t>(peer * id);
    }
    RemoteAudioTrackReading r;
    r.uid = peer;
    r.space_id = call.space_id;
    r.audio_loss_rate = 3;
    r.quality = 4;
    r.received_bitrate = 32;
    r.frozen_rate = 1;
    s.remote_audio_tracks.push_back(r);
  }
  s.call_stats.push_back(call);
  AudioTransportInfo t;
  t.space_ids = {call.space_id};
  s.audio_transports.push_back(t);
  ConnectionStatsInfo conn;
  conn.space_id = call.space_id;
  s.connections.push_back(conn);
  return s;
}

size_t snapshotSamples(zorva::report::RtcStatsSnapshot snapshot) {
  NullCounterSink sink;
  zorva::report::RtcStatsReporterOrvid reporter(&sink);
  snapshot.triggered = true;  // everything through
  snapshot.offline_uid = 1;
  reporter.onStatsSnapshot(snapshot);
  return sink.samples;
}

void BM_SnapshotToCounters(benchmark::State& state) {
  xpal_vclock_enable(1000000, 1765000000000);
  xpal_main_get();
  zorva::commons::setGlobalParameters(R"({"rtc.report.counter_enable_optimization":false})", 50);
  {
    const zorva::report::RtcStatsSnapshot snapshot = eightPeerSnapshot();
    const size_t perSnapshot = snapshotSamples(snapshot);
    NullCounterSink sink;
    zorva::report::RtcStatsReporterOrvid reporter(&sink);
    for (auto _ : state) {
      reporter.onStatsSnapshot(snapshot);
      state.PauseTiming();
      xpal_vclock_advance(2000);
      state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perSnapshot));
    state.counters["samples"] = static_cast<double>(perSnapshot);
    state.counters["passed"] =
        static_cast<double>(sink.samples) / static_cast<double>(state.iterations());
  }
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();
}
BENCHMARK(BM_SnapshotToCounters);

}  // namespace

BENCHMARK_MAIN();
