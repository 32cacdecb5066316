// One statistics update with its report step (real /proc reads, 50 remote
// users with per-user counters) beside the same system and process CPU
// figures read through libproc2; and taking a call's counter set (200
// counters, 50 users) beside copying the same maps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/system_info.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/params/call_params.h"
#include "rtc/stats/call_statistics.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_LIBPROC2
#include <libproc2/pids.h>
#include <libproc2/stat.h>
#endif

namespace {

constexpr uint32_t kCallStatsBenchUsers = 50;

// The process's own CPU and memory figures; everything else fixed.
class CallStatsBenchEnv : public zorva::rtc::StatsEnvironment {
 public:
  zorva::rtc::IoCounters ioCounters() override {
    io_.txBytes += 1200;
    io_.rxBytes += 3400;
    io_.txPackets += 10;
    io_.rxPackets += 20;
    return io_;
  }
  uint32_t reportTxBytes() override { return 0; }
  int32_t reportCacheCount() override { return 0; }
  std::array<int32_t, 3> takePendingErrors() override { return {-1, -1, -1}; }
  std::unique_ptr<zorva::rtc::CpuReader> createCpuReader() override {
    return zorva::rtc::createProcCpuReader();
  }
  bool processTimesUs(uint64_t& user, uint64_t& system) override {
    return zorva::rtc::readProcessTimesUs(user, system);
  }
  int configuredProcessorCount() override { return zorva::commons::getConfiguredProcessorCount(); }
  int onlineProcessorCount() override { return zorva::commons::getOnlineProcessorCount(); }
  uint8_t batteryLevel() override { return 255; }
  uint64_t residentMemoryBytes() override { return zorva::commons::getResidentMemoryBytes(); }
  std::optional<int32_t> audioRoute() override { return std::nullopt; }
  zorva::base::NetworkInfo networkInfo(bool) override { return net_; }
  int32_t networkType() override { return 2; }
  int32_t proxyType() override { return 0; }
  std::optional<int32_t> ntpRtt() override { return 20; }
  std::unique_ptr<zorva::rtc::PathFinder> createPathFinder(zorva::rtc::PathFinder::PingFn,
                                                    zorva::rtc::PathFinder::RouteFn) override {
    return nullptr;
  }
  std::unique_ptr<zorva::rtc::CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return nullptr;
  }
  zorva::report::RtcStatsCollector* statsCollector() override { return nullptr; }

 private:
  zorva::rtc::IoCounters io_;
  zorva::base::NetworkInfo net_;
};

class CallStatsBenchPeers : public zorva::rtc::PeerRegistryView {
 public:
  bool isPeerOnline(uint32_t) override { return true; }
  uint32_t getOnlinePeerCount() override { return kCallStatsBenchUsers; }
  void getPeerAccounts(std::vector<std::string>& out) override { out = accounts; }
  bool getPeerInfo(uint32_t, PeerInfo& info) override {
    info = PeerInfo{1, 1};
    return true;
  }
  bool getPeerStreamFlags(uint32_t, uint32_t& flags) override {
    flags = 7;
    return true;
  }
  void takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                           std::map<uint32_t, int32_t>& second) override {
    for (uint32_t u = 1; u <= kCallStatsBenchUsers; ++u) {
      audio[u] = 40;
      second[u] = 0;
    }
  }
  int32_t getFirstAccountDuration(const std::string&) override { return 1000; }
  int32_t getSecondAccountDuration(const std::string&) override { return 500; }
  std::vector<std::string> accounts;
};

class CallStatsBenchManager : public zorva::rtc::StatsCallManager {
 public:
  bool isEarlyReportWindowOpen() override { return true; }  // a report step every update
  bool getAudioFecFigures(int32_t& p, int32_t& d, int32_t& r, int32_t& s) override {
    p = 4;
    d = 3;
    r = 25;
    s = 1;
    return true;
  }
  zorva::rtc::NetworkTacticsView* networkTactics() override { return nullptr; }
  void onGatewayRtt(int32_t) override {}
  void reportTraceRoute(const std::string&, const std::string&, int,
                        const std::vector<zorva::rtc::RouteHop>&) override {}
};

class CallStatsBenchCall : public zorva::rtc::CallStatsHost {
 public:
  CallStatsBenchCall() {
    store_ = xpal_kobj_open(0, "/bench/rtc/stats", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    zorva::rtc::writeAudioParameterDefaults(store_);
    zorva::rtc::writeVideoParameterDefaults(store_);
    zorva::rtc::writeNetworkParameterDefaults(store_);
    zorva::rtc::writeGeneralParameterDefaults(store_);
    for (uint32_t u = 1; u <= kCallStatsBenchUsers; ++u) {
      peers.accounts.push_back("user" + std::to_string(u));
    }
  }
  ~CallStatsBenchCall() override {
    xpal_kobj_close(store_);
    xpal_kobj_rm(0, "/bench/rtc/stats");
  }
  zorva::rtc::CallSignals& callSignals() override { return bank_; }
  zorva::rtc::CallStatsSignals& statsSignals() override { return signals_; }
  zorva::base::Signal<int>& joinSuccessSignal() override { return join_; }
  int64_t parameterStore() const override { return store_; }
  zorva::rtc::PeerRegistryView* peerManager() override { return &peers; }
  zorva::rtc::StatsCallManager* statsCallManager() override { return &manager_; }
  zorva::rtc::SubscriptionManager* getSubscriptionManager() override { return nullptr; }
  bool mediaServerConnected() const override { return true; }
  uint16_t mediaServerRtt() const override { return 60; }
  void setLossFields(uint16_t, uint16_t) override {}
  int32_t clientRole() const override { return 1; }
  int32_t channelProfile() const override { return 1; }
  bool interactiveAudience() const override { return false; }
  bool isAudioUplinkDisabled() const override { return false; }
  uint32_t getUidByUserAccount(const std::string& account) const override {
    return static_cast<uint32_t>(std::stoul(account.substr(4)));
  }
  zorva::rtc::CallInfoSnapshot callInfoSnapshot() const override {
    zorva::rtc::CallInfoSnapshot s;
    s.callId = "bench-call-id-0123456789";
    return s;
  }
  void deliverCallStatistics(const zorva::rtc::RtcStats& s) override {
    benchmark::DoNotOptimize(s.txKBitRate);
  }

  CallStatsBenchPeers peers;

 private:
  int64_t store_ = 0;
  zorva::rtc::CallSignals bank_;
  zorva::rtc::CallStatsSignals signals_;
  zorva::base::Signal<int> join_;
  CallStatsBenchManager manager_;
};

// Per-user counters for every user, as the call's signals fill them.
void fillCallStatsBenchUsers(CallStatsBenchCall& call, uint32_t perUser) {
  zorva::rtc::UserTransportFigures t;
  for (uint32_t u = 1; u <= kCallStatsBenchUsers; ++u) {
    call.statsSignals().userValue(u, 5);
    if (perUser > 1) call.statsSignals().userTransportFigures(u, 0, t);
  }
}

void BM_CallStatisticsUpdate(benchmark::State& state) {
  CallStatsBenchEnv env;
  CallStatsBenchCall call;
  zorva::rtc::CallStatistics stats(call, env);
  fillCallStatsBenchUsers(call, 6);
  stats.update(false);
  for (auto _ : state) {
    stats.update(false);
  }
}
BENCHMARK(BM_CallStatisticsUpdate);

#ifdef ZP_HAVE_LIBPROC2
void BM_Libproc2Read(benchmark::State& state) {
  stat_info* sys = nullptr;
  pids_info* pids = nullptr;
  enum stat_item sysItems[] = {STAT_TIC_USER,    STAT_TIC_NICE,   STAT_TIC_SYSTEM,
                               STAT_TIC_IDLE,    STAT_TIC_IOWAIT, STAT_TIC_IRQ,
                               STAT_TIC_SOFTIRQ, STAT_TIC_STOLEN};
  enum pids_item pidItems[] = {PIDS_TICS_ALL, PIDS_TICS_ALL_C};
  if (procps_stat_new(&sys) < 0 || procps_pids_new(&pids, pidItems, 2) < 0) {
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
    unsigned long long process = 0;
    if (p != nullptr && p->counts->total > 0) {
      process = p->stacks[0]->head[0].result.ull_int + p->stacks[0]->head[1].result.ull_int;
    }
    benchmark::DoNotOptimize(busy);
    benchmark::DoNotOptimize(process);
  }
  procps_pids_unref(&pids);
  procps_stat_unref(&sys);
}
BENCHMARK(BM_Libproc2Read);
#endif

void BM_TakeCounters(benchmark::State& state) {
  CallStatsBenchEnv env;
  CallStatsBenchCall call;
  zorva::rtc::CallStatistics stats(call, env);
  for (uint32_t id = 1; id <= 200; ++id) stats.counters().set(id, static_cast<int32_t>(id));
  fillCallStatsBenchUsers(call, 6);
  for (auto _ : state) {
    zorva::rtc::CallCounters copy = stats.takeCounters();
    benchmark::DoNotOptimize(copy.counters.size());
  }
}
BENCHMARK(BM_TakeCounters);

void BM_UnorderedMapCopy(benchmark::State& state) {
  std::unordered_map<uint32_t, int32_t> counters;
  for (uint32_t id = 1; id <= 200; ++id) counters[id] = static_cast<int32_t>(id);
  std::map<uint32_t, std::unordered_map<uint32_t, int32_t>> users;
  std::unordered_map<uint32_t, std::array<uint8_t, 2>> flags;
  for (uint32_t u = 1; u <= kCallStatsBenchUsers; ++u) {
    for (uint32_t id : {571u, 733u, 734u, 735u, 857u, 858u}) users[u][id] = 5;
    flags[u] = {0, 0};
  }
  for (auto _ : state) {
    auto c = counters;
    auto u = users;
    auto f = flags;
    benchmark::DoNotOptimize(c.size() + u.size() + f.size());
  }
}
BENCHMARK(BM_UnorderedMapCopy);

}  // namespace

BENCHMARK_MAIN();
