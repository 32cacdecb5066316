// Doubles for the call statistics: a process environment whose traffic, CPU,
// network and report figures the test sets; a path finder that records its
// requests; a peer registry, call manager and network tactics; and a call
// (the call-context double plus the statistics' view of the call). A fixture
// base puts the process on the virtual clock.
#ifndef ZP_TESTS_RTC_STATS_DOUBLES_H
#define ZP_TESTS_RTC_STATS_DOUBLES_H

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "call_harness.h"
#include "fake_call_context.h"
#include "rtc/call/call_signals.h"
#include "rtc/stats/call_stats_host.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "rtc/stats/stats_environment.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {

// The real collector, also noting which call statistics and packet timing
// collectors are registered (for fixtures without a main queue, where the
// collector cannot run its timer): a test reads a registered source itself.
class StatsRegistrationRecorder : public report::RtcStatsCollector {
 public:
  void addCallStatistics(report::ICallStatsSource* source) override {
    // The pointer is noted without ownership and duplicates are kept, then the real collector gets
    // the same call. A test that reads a source through this list needs that source to be still
    // alive.
    calls.push_back(source);
    report::RtcStatsCollector::addCallStatistics(source);
  }
  void removeCallStatistics(report::ICallStatsSource* source) override {
    // Erases all equal pointers: a source added twice and removed once is gone from the list.
    std::erase(calls, source);
    report::RtcStatsCollector::removeCallStatistics(source);
  }
  void addPacketTimingCollector(report::IPacketTimingStatsSource* source) override {
    timings.push_back(source);
    report::RtcStatsCollector::addPacketTimingCollector(source);
  }
  void removePacketTimingCollector(report::IPacketTimingStatsSource* source) override {
    std::erase(timings, source);
    report::RtcStatsCollector::removePacketTimingCollector(source);
  }
  // Unlike the registrations above, this and the next override do not forward to the real
  // collector. The request is recorded and no collection runs, so a test checks which uid or call
  // was asked for, in order.
  void collectNowForOfflineUser(uint32_t uid) override { offlineUids.push_back(uid); }
  void collectNowForLeftCall(uint64_t call) override { leftCalls.push_back(call); }

  std::vector<report::ICallStatsSource*> calls;
  std::vector<report::IPacketTimingStatsSource*> timings;
  std::vector<uint32_t> offlineUids;
  std::vector<uint64_t> leftCalls;
};

// One path-finder request: (address, interval, trace, protocol, continuous,
// probes per step, ignored word, maximum steps).
using PathRequest = std::tuple<std::string, uint32_t, int, int, int, int, int, int>;

// Belongs to the environment rather than to a finder, so requests and counts survive a finder's
// destruction and add up over successive finders. The two callbacks are kept for a test to fire by
// hand, standing in for ping and route results.
struct PathFinderLog {
  int created = 0;
  int clears = 0;
  std::vector<PathRequest> requests;
  rtc::PathFinder::PingFn onPing;
  rtc::PathFinder::RouteFn onRoute;
};

class RecordingPathFinder : public rtc::PathFinder {
 public:
  // Holds a reference to the log, which must outlive the finder. Constructing one is what raises
  // the created count.
  explicit RecordingPathFinder(PathFinderLog& log) : log_(log) { ++log_.created; }
  int add(const std::string& address, uint32_t interval, int trace, int protocol, int continuous,
          int probes, int ignored, int steps) override {
    log_.requests.emplace_back(address, interval, trace, protocol, continuous, probes, ignored,
                               steps);
    // Returns 0 for whatever is requested, so distinct requests cannot be told apart by this
    // result; tests look at the logged tuples instead.
    return 0;
  }
  void clear() override { ++log_.clears; }

 private:
  PathFinderLog& log_;
};

// Reads the CPU shares the test set in its environment.
class FieldCpuReader : public rtc::CpuReader {
 public:
  // Binds to the caller's variables instead of copying them. If a test sets the total to 30 and
  // later to 45, the next sample of an existing reader gives 45. The variables must outlive the
  // reader, so temporaries must not be passed.
  FieldCpuReader(const uint32_t& total, const uint32_t& app) : total_(total), app_(app) {}
  void sample(uint32_t& total, uint32_t& application) override {
    total = total_;
    application = app_;
  }

 private:
  const uint32_t& total_;
  const uint32_t& app_;
};

// Public fields are the controls: the getters read them at call time, so a test can change a
// figure between two collections. Nothing is locked. The environment must outlive the CPU readers
// and path finders it creates, because they refer to its members.
class FakeStatsEnvironment : public rtc::StatsEnvironment {
 public:
  rtc::IoCounters io;
  uint32_t reportBytes = 0;
  int32_t reportCache = 0;
  std::vector<std::array<int32_t, 3>> pendingErrors;
  uint32_t totalCpu = 0;
  uint32_t appCpu = 0;
  bool timesAvailable = true;
  uint64_t userUs = 0;
  uint64_t systemUs = 0;
  int configured = 8;
  int online = 8;
  uint8_t battery = 255;
  uint64_t residentBytes = 0;
  std::optional<int32_t> route;
  base::NetworkInfo net;
  int refreshes = 0;
  int32_t proxy = 0;
  std::optional<int32_t> ntp;
  bool offersPathFinder = true;
  PathFinderLog paths;
  ManualTimers timers;
  report::RtcStatsCollector* collector = nullptr;

  rtc::IoCounters ioCounters() override { return io; }
  uint32_t reportTxBytes() override { return reportBytes; }
  int32_t reportCacheCount() override { return reportCache; }
  std::array<int32_t, 3> takePendingErrors() override {
    // Errors leave the queue oldest first, one triple a call. With {1, 2, 3} and {4, 5, 6}
    // pending, the third call finds the queue empty and returns three times -1.
    if (pendingErrors.empty()) return {-1, -1, -1};
    auto e = pendingErrors.front();
    pendingErrors.erase(pendingErrors.begin());
    return e;
  }
  std::unique_ptr<rtc::CpuReader> createCpuReader() override {
    return std::make_unique<FieldCpuReader>(totalCpu, appCpu);
  }
  bool processTimesUs(uint64_t& user, uint64_t& system) override {
    user = userUs;
    system = systemUs;
    // Both outputs are written even when timesAvailable is false, so callers have to go by the
    // result and not by the values.
    return timesAvailable;
  }
  int configuredProcessorCount() override { return configured; }
  int onlineProcessorCount() override { return online; }
  uint8_t batteryLevel() override { return battery; }
  uint64_t residentMemoryBytes() override { return residentBytes; }
  std::optional<int32_t> audioRoute() override { return route; }
  base::NetworkInfo networkInfo(bool refresh) override {
    // The same net is returned either way; the counter tells a test how often a fresh reading was
    // asked for.
    if (refresh) ++refreshes;
    return net;
  }
  int32_t networkType() override { return net.networkType; }
  int32_t proxyType() override { return proxy; }
  std::optional<int32_t> ntpRtt() override { return ntp; }
  std::unique_ptr<rtc::PathFinder> createPathFinder(rtc::PathFinder::PingFn onPing,
                                                    rtc::PathFinder::RouteFn onRoute) override {
    // Leaves the log untouched when no finder is offered: created stays as it was and callbacks
    // from an earlier finder remain.
    if (!offersPathFinder) return nullptr;
    // The callbacks go to the log and not to the finder, so the finder itself reports nothing.
    // Creating a second finder replaces those of the first.
    paths.onPing = std::move(onPing);
    paths.onRoute = std::move(onRoute);
    return std::make_unique<RecordingPathFinder>(paths);
  }
  std::unique_ptr<rtc::CallTimer> createTimer(std::function<void()> callback,
                                              uint32_t ms) override {
    return timers.make(std::move(callback), ms);
  }
  report::RtcStatsCollector* statsCollector() override { return collector; }

  // The timers still alive.
  std::vector<std::shared_ptr<ManualTimers::Entry>> liveTimers() const {
    std::vector<std::shared_ptr<ManualTimers::Entry>> out;
    // Entries also holds timers that are no longer alive, so its size alone would overcount. The
    // shared pointers returned keep the chosen entries valid for the caller.
    for (const auto& e : timers.entries) {
      if (e->alive) out.push_back(e);
    }
    return out;
  }
};

// An empty optional makes the matching getter of the registry fail, so a peer can be online while
// its flags or info are still unknown.
struct PeerRecord {
  bool online = true;
  std::optional<uint32_t> streamFlags;
  std::optional<rtc::PeerRegistryView::PeerInfo> info;
};

class PeerManagerDouble : public rtc::PeerRegistryView {
 public:
  std::map<uint32_t, PeerRecord> peers;
  std::vector<std::string> accounts;
  std::map<std::string, std::pair<int32_t, int32_t>> durations;
  std::map<uint32_t, int32_t> audioKbps;
  std::map<uint32_t, int32_t> secondKbps;

  bool isPeerOnline(uint32_t uid) override {
    auto it = peers.find(uid);
    // A uid without a record counts as offline, the same as a record with online set to false.
    return it != peers.end() && it->second.online;
  }
  uint32_t getOnlinePeerCount() override {
    uint32_t n = 0;
    for (const auto& [uid, p] : peers) n += p.online ? 1 : 0;
    return n;
  }
  // Accounts is set separately from peers; adding a peer record does not make its account appear
  // here.
  void getPeerAccounts(std::vector<std::string>& out) override { out = accounts; }
  bool getPeerInfo(uint32_t uid, PeerInfo& info) override {
    auto it = peers.find(uid);
    // On failure the caller's info is left as it was, both for an unknown uid and for a record
    // without info.
    if (it == peers.end() || !it->second.info) return false;
    info = *it->second.info;
    return true;
  }
  bool getPeerStreamFlags(uint32_t uid, uint32_t& flags) override {
    auto it = peers.find(uid);
    if (it == peers.end() || !it->second.streamFlags) return false;
    flags = *it->second.streamFlags;
    return true;
  }
  void takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                           std::map<uint32_t, int32_t>& second) override {
    // Replaces the caller's maps with copies and keeps the originals, so repeated calls report the
    // same rates until the test changes them.
    audio = audioKbps;
    second = secondKbps;
  }
  int32_t getFirstAccountDuration(const std::string& account) override {
    // An account without an entry reads as 0. The lookup also inserts a zero pair for it, so the
    // map's size can grow through queries.
    return durations[account].first;
  }
  int32_t getSecondAccountDuration(const std::string& account) override {
    return durations[account].second;
  }
};

class NetworkTacticsDouble : public rtc::NetworkTacticsView {
 public:
  uint32_t uplink = 0;
  uint32_t downlink = 0;
  bool poor = false;
  int updates = 0;
  // Just counts the call; the figures getQos returns stay what the test set, whether or not an
  // update came first.
  void updateQos() override { ++updates; }
  void getQos(uint32_t& up, uint32_t& down) override {
    up = uplink;
    down = downlink;
  }
  bool isNetworkPoor() override { return poor; }
};

struct RouteReport {
  std::string destination;
  std::string local;
  int protocol = 0;
  size_t hops = 0;
};

class StatsCallManagerDouble : public rtc::StatsCallManager {
 public:
  bool earlyWindow = false;
  // Held in the order packets, data, percent, source. While it is empty, getAudioFecFigures
  // returns false and leaves its outputs alone.
  std::optional<std::array<int32_t, 4>> fec;
  NetworkTacticsDouble* tactics = nullptr;
  std::vector<int32_t> gatewayRtts;
  std::vector<RouteReport> routes;

  bool isEarlyReportWindowOpen() override { return earlyWindow; }
  bool getAudioFecFigures(int32_t& packets, int32_t& data, int32_t& percent,
                          int32_t& source) override {
    if (!fec) return false;
    packets = (*fec)[0];
    data = (*fec)[1];
    percent = (*fec)[2];
    source = (*fec)[3];
    return true;
  }
  rtc::NetworkTacticsView* networkTactics() override { return tactics; }
  void onGatewayRtt(int32_t rtt) override { gatewayRtts.push_back(rtt); }
  void reportTraceRoute(const std::string& destination, const std::string& local, int protocol,
                        const std::vector<rtc::RouteHop>& hops) override {
    // Keeps the number of hops and drops their contents, so route tests can check the length but
    // not the individual hops.
    routes.push_back({destination, local, protocol, hops.size()});
  }
};

// The call-context double seen by the statistics.
class StatsCallDouble : public FakeCallContext, public rtc::CallStatsHost {
 public:
  explicit StatsCallDouble(const FakeCallContextOptions& options = {})
      : FakeCallContext(options) {}

  rtc::CallSignals bank;
  rtc::CallStatsSignals stats;
  base::Signal<int> joinSuccess;
  // This pointer and the manager below are not owned and stay null until a test sets them, which
  // lets the statistics run against a call without either.
  PeerManagerDouble* peers = nullptr;
  StatsCallManagerDouble* manager = nullptr;
  bool serverConnected = false;
  uint16_t serverRtt = 0;
  std::vector<std::pair<uint16_t, uint16_t>> lossFields;
  int32_t role = 2;
  int32_t profile = 0;
  bool interactive = false;
  rtc::CallInfoSnapshot info;
  std::vector<rtc::RtcStats> delivered;
  std::function<void(const rtc::RtcStats&)> onDelivered;

  rtc::CallSignals& callSignals() override { return bank; }
  rtc::CallStatsSignals& statsSignals() override { return stats; }
  base::Signal<int>& joinSuccessSignal() override { return joinSuccess; }
  // The qualified name is essential here and in the similar forwards below: an unqualified call
  // would resolve to this override and recurse without end.
  int64_t parameterStore() const override { return FakeCallContext::parameterStore(); }
  rtc::PeerRegistryView* peerManager() override { return peers; }
  rtc::StatsCallManager* statsCallManager() override { return manager; }
  rtc::SubscriptionManager* getSubscriptionManager() override {
    return FakeCallContext::getSubscriptionManager();
  }
  bool mediaServerConnected() const override { return serverConnected; }
  uint16_t mediaServerRtt() const override { return serverRtt; }
  void setLossFields(uint16_t a, uint16_t b) override { lossFields.emplace_back(a, b); }
  int32_t clientRole() const override { return role; }
  int32_t channelProfile() const override { return profile; }
  bool interactiveAudience() const override { return interactive; }
  bool isAudioUplinkDisabled() const override { return FakeCallContext::isAudioUplinkDisabled(); }
  uint32_t getUidByUserAccount(const std::string& account) const override {
    return FakeCallContext::getUidByUserAccount(account);
  }
  rtc::CallInfoSnapshot callInfoSnapshot() const override { return info; }
  void deliverCallStatistics(const rtc::RtcStats& s) override {
    // Stored before the callback runs, so onDelivered can already find the new entry at the back
    // of delivered. An unset callback is skipped.
    delivered.push_back(s);
    if (onDelivered) onDelivered(s);
  }

  // Writes a parameter text (JSON) into the call's store.
  void setParam(const std::string& key, const std::string& json) {
    // A failed ASSERT returns from this helper alone and the calling test goes on, unless it
    // checks HasFatalFailure itself.
    ASSERT_GE(xpal_value_set_string(store(), key.c_str(), 0, json.c_str()), 0) << key;
  }
};

// The virtual clock for one test; the statistics interval back at 2000.
class StatsClockFixture : public ::testing::Test {
 protected:
  // Tick handed to the virtual clock at the start, available to derived tests for computing
  // expected times: after advance(2000) the tick is 1002000.
  static constexpr uint64_t kStartTick = 1000000;
  // A derived fixture that overrides SetUp or TearDown has to call this one too, or its test runs
  // on the real clock or leaves the virtual one enabled.
  void SetUp() override {
    xpal_vclock_enable(kStartTick, 1700000000000);
    rtc::setStatisticsIntervalMs(2000);
  }
  void TearDown() override {
    // The interval is set through a free function and outlasts the fixture object, so a test that
    // changed it must not pass its value on to the next.
    rtc::setStatisticsIntervalMs(2000);
    xpal_vclock_disable();
  }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_STATS_DOUBLES_H
