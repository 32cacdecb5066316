// One statistics collection cycle over 64 registered sources of every read
// kind (the snapshot built and handed to a sink that keeps nothing, the
// process figures read from /proc as in the engine) beside reading the same
// process figures through libproc2: virtual and resident size, the process's
// CPU times and the system's CPU ticks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "fakes/stats_sources.h"
#include "report/stats/rtc_stats_collector.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#ifdef ZP_HAVE_LIBPROC2
#include <libproc2/pids.h>
#include <libproc2/stat.h>
#endif

namespace {

class StatsCollectNullSink : public zorva::report::IStatsSnapshotSink {
 public:
  void onStatsSnapshot(const zorva::report::RtcStatsSnapshot& s) override {
    benchmark::DoNotOptimize(s.data_version);
  }
};

// Six sources of each of the eleven read kinds except the last, which gets
// four: 64 in all, with readings that move between cycles.
struct StatsCollectSources {
  std::vector<std::unique_ptr<zorva::fakes::FakeAudioSendStreamStats>> sends;
  std::vector<std::unique_ptr<zorva::fakes::FakeAudioReceiveStreamStats>> receives;
  std::vector<std::unique_ptr<zorva::fakes::FakeLocalAudioTrackStats>> locals;
  std::vector<std::unique_ptr<zorva::fakes::FakeRemoteAudioTrackStats>> remotes;
  std::vector<std::unique_ptr<zorva::fakes::FakeAudioNetworkTransportStats>> transports;
  std::vector<std::unique_ptr<zorva::fakes::FakeConnectionStats>> connections;
  std::vector<std::unique_ptr<zorva::fakes::FakeMediaCallStats>> calls;
  std::vector<std::unique_ptr<zorva::fakes::FakeAudioStateStats>> states;
  std::vector<std::unique_ptr<zorva::fakes::FakeCallStats>> callStats;
  std::vector<std::unique_ptr<zorva::fakes::FakePacketTimingStats>> timings;
  std::vector<std::unique_ptr<zorva::fakes::FakeAudioDeviceModuleStats>> modules;

  template <class T, class Add>
  static void make(std::vector<std::unique_ptr<T>>& into, int n, Add add) {
    for (int i = 0; i < n; ++i) {
      into.push_back(std::make_unique<T>());
      add(into.back().get());
    }
  }

  void registerWith(zorva::report::RtcStatsCollector& c) {
    make(sends, 6, [&](auto* s) { c.addAudioSendStream(s); });
    make(receives, 6, [&](auto* s) { c.addAudioReceiveStream(s); });
    make(locals, 6, [&](auto* s) { c.addLocalAudioTrack(s); });
    make(remotes, 6, [&](auto* s) { c.addRemoteAudioTrack(s); });
    make(transports, 6, [&](auto* s) { c.addAudioNetworkTransport(s); });
    make(connections, 6, [&](auto* s) { c.addConnection(s); });
    make(calls, 6, [&](auto* s) { c.addCall(s); });
    make(states, 6, [&](auto* s) { c.addAudioState(s); });
    make(callStats, 6, [&](auto* s) {
      s->edit([](zorva::report::CallStatsReading& r) {
        for (uint32_t id = 1; id <= 40; ++id) r.counters[id] = static_cast<int32_t>(id);
      });
      c.addCallStatistics(s);
    });
    make(timings, 6, [&](auto* s) { c.addPacketTimingCollector(s); });
    make(modules, 4, [&](auto* s) { c.addAudioDeviceModule(s); });
  }

  void advance(int64_t step) {
    for (auto& s : sends) s->edit([&](auto& r) { r.bytes_sent += 1000 * step; });
    for (auto& s : receives) s->edit([&](auto& r) { r.bytes_rcvd += 1000 * step; });
    for (auto& s : connections) s->edit([&](auto& r) { r.txBytes += 2000; });
  }
};

void BM_CollectCycle(benchmark::State& state) {
  // On the virtual clock the collector's own timer never fires: every
  // cycle is the one the loop asks for.
  xpal_vclock_enable(1000, 1700000000000);
  xpal_main_get();
  {
    zorva::report::RtcStatsCollector collector;
    StatsCollectNullSink sink;
    StatsCollectSources sources;
    sources.registerWith(collector);
    collector.start();
    collector.addSnapshotSink(&sink);
    int64_t step = 0;
    for (auto _ : state) {
      sources.advance(++step);
      collector.collectNowForOfflineUser(7);
    }
    collector.stop();
  }
  xpal_vclock_run_until_idle();
  xpal_main_put();
  xpal_vclock_disable();
}
BENCHMARK(BM_CollectCycle);

#ifdef ZP_HAVE_LIBPROC2
void BM_Libproc2Read(benchmark::State& state) {
  stat_info* sys = nullptr;
  pids_info* pids = nullptr;
  enum stat_item sysItems[] = {STAT_TIC_USER,    STAT_TIC_NICE,   STAT_TIC_SYSTEM,
                               STAT_TIC_IDLE,    STAT_TIC_IOWAIT, STAT_TIC_IRQ,
                               STAT_TIC_SOFTIRQ, STAT_TIC_STOLEN};
  enum pids_item pidItems[] = {PIDS_VM_SIZE, PIDS_VM_RSS, PIDS_TICS_USER, PIDS_TICS_SYSTEM};
  if (procps_stat_new(&sys) < 0 || procps_pids_new(&pids, pidItems, 4) < 0) {
    state.SkipWithError("libproc2 could not be set up");
    return;
  }
  unsigned self = static_cast<unsigned>(::getpid());
  for (auto _ : state) {
    stat_stack* s = procps_stat_select(sys, sysItems, 8);
    pids_fetch* p = procps_pids_select(pids, &self, 1, PIDS_SELECT_PID);
    unsigned long long busy = 0;
    if (s != nullptr) {
      for (int i = 0; i < 8; ++i) busy += s->head[i].result.ull_int;
    }
    unsigned long long figures = 0;
    if (p != nullptr && p->counts->total > 0) {
      figures = p->stacks[0]->head[0].result.ul_int + p->stacks[0]->head[1].result.ul_int +
                p->stacks[0]->head[2].result.ull_int + p->stacks[0]->head[3].result.ull_int;
    }
    benchmark::DoNotOptimize(busy);
    benchmark::DoNotOptimize(figures);
  }
  procps_pids_unref(&pids);
  procps_stat_unref(&sys);
}
BENCHMARK(BM_Libproc2Read);
#endif

}  // namespace

BENCHMARK_MAIN();
