// Shared helpers of the service tests: a recorder of engine notifications,
// a call context double that raises the call's signals, an engine
// environment double with real per-connection parameter stores, and capture
// of the service log lines.
#ifndef ZP_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H
#define ZP_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"
#include "base/network_monitor.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/diag_svr.h"
#include "fakes/scratch_dir.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "service/engine_event_handler.h"
#include "service/legacy_event_proxy.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::testing {

// Joins the arguments as "name(a,b,...)"; bytes print as numbers.
template <typename... Args>
std::string callText(const char* name, const Args&... args) {
  std::ostringstream out;
  out << name << "(";
  bool first = true;
  auto put = [&](const auto& v) {
    if (!first) out << ",";
    first = false;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, bool>) {
      out << static_cast<int>(v);
    } else {
      out << v;
    }
  };
  (put(args), ...);
  (void)put;
  out << ")";
  return out.str();
}

// Records every notification as one text line, all fields included.
class RecordingEngineHandler : public IEngineEventHandler {
 public:
  std::vector<std::string> calls;

  std::string last() const { return calls.empty() ? std::string() : calls.back(); }

  const char* eventHandlerTypeName() const override { return "event_handler"; }
  void onJoinChannelSuccess(const char* c, uid_t u, int e) override {
    add("onJoinChannelSuccess", c, u, e);
  }
  void onRejoinChannelSuccess(const char* c, uid_t u, int e) override {
    add("onRejoinChannelSuccess", c, u, e);
  }
  void onProxyConnected(const char* c, uid_t u, int t, const char* ip, int e) override {
    add("onProxyConnected", c, u, t, ip, e);
  }
  void onError(int code, const char* m) override { add("onError", code, m); }
  void onAudioQualityIndication(uid_t u, int q, uint16_t d, uint16_t l) override {
    add("onAudioQualityIndication", u, q, d, l);
  }
  void onLastmileProbeResult(const LastmileProbeResult& r) override {
    add("onLastmileProbeResult", r.state, r.uplink.lossRatePercent, r.uplink.jitterMs,
        r.uplink.bandwidthBps, r.downlink.lossRatePercent, r.downlink.jitterMs,
        r.downlink.bandwidthBps, r.rttMs);
  }
  void onAudioVolumeIndication(const AudioVolumeInfo* s, uint32_t n, int mix) override {
    std::ostringstream out;
    out << "onAudioVolumeIndication(" << n << "," << mix << (s == nullptr ? ",null" : "");
    for (uint32_t i = 0; s != nullptr && i < n; ++i) {
      out << ",[" << s[i].uid << ":" << s[i].volume << ":" << s[i].vad << ":" << s[i].voicePitch
          << "]";
    }
    out << ")";
    calls.push_back(out.str());
  }
  void onCallStatistics(const RtcStats& r) override {
    add("onCallStatistics", r.connectionId, r.duration, r.txBytes, r.rxBytes, r.txAudioBytes,
        r.txVideoBytes, r.rxAudioBytes, r.rxVideoBytes, r.txKBitRate, r.rxKBitRate,
        r.rxAudioKBitRate, r.txAudioKBitRate, r.rxVideoKBitRate, r.txVideoKBitRate, r.lastmileDelay,
        r.userCount, r.gatewayRtt, r.txPacketLossRate, r.rxPacketLossRate, r.connectTimeMs,
        r.cpuAppUsage, r.cpuTotalUsage, r.memoryAppUsageRatio, r.memoryTotalUsageRatio,
        r.memoryAppUsageInKbytes, r.firstAudioPacketDuration, r.firstVideoPacketDuration);
  }
  void onEngineEvent1105(const char* t, uint32_t a, uint32_t b) override {
    add("onEngineEvent1105", t, a, b);
  }
  void onEngineEvent14064(uintptr_t v) override { add("onEngineEvent14064", v); }
  void onEngineEvent13018(uint32_t v) override { add("onEngineEvent13018", v); }
  void onEngineEvent1107(const char* t, uint32_t a, uint32_t b) override {
    add("onEngineEvent1107", t, a, b);
  }
  void onQosUpdated(uid_t u, uint32_t up, uint32_t down) override {
    add("onQosUpdated", u, up, down);
  }
  void onLastmileQuality(int q) override { add("onLastmileQuality", q); }
  void onEngineEvent14005(uint8_t k, uint32_t a, uint32_t b, uint32_t c) override {
    add("onEngineEvent14005", k, a, b, c);
  }
  void onEngineEvent14007(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    add("onEngineEvent14007", a, b, c, d);
  }
  void onEngineEvent14013(uint8_t k, uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    add("onEngineEvent14013", k, a, b, c, d);
  }
  void onEngineEvent1118(uint8_t a, uint8_t b, uint8_t c) override {
    add("onEngineEvent1118", a, b, c);
  }
  void onEngineEvent14021(uint32_t a, uint8_t b, uint8_t c) override {
    add("onEngineEvent14021", a, b, c);
  }
  void onEngineEvent14002(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    add("onEngineEvent14002", a, b, c, d);
  }
  void onUserJoined(uid_t u, int e) override { add("onUserJoined", u, e); }
  void onUserOffline(uid_t u, int r) override { add("onUserOffline", u, r); }
  void onEngineEvent14030(const EngineEvent14030Info& i) override {
    calls.push_back("onEngineEvent14030(" + join(i.head) + "|" + join(i.signedValues) + "|" +
                    join(i.tail) + ")");
  }
  void onEngineEvent14041(const EngineEvent14041Info& i) override {
    calls.push_back("onEngineEvent14041(" + join(i.head) + "|" + std::to_string(i.notCarried) +
                    "|" + join(i.tail) + ")");
  }
  void onEngineEvent14003(uint8_t k, const EngineEvent14003Info& i) override {
    calls.push_back("onEngineEvent14003(" + std::to_string(k) + "|" + join(i.values) + "|" +
                    std::to_string(i.notCarried) + "," + std::to_string(i.after) + "," +
                    std::to_string(i.flag) + "," + std::to_string(i.last) + ")");
  }
  void onEngineEvent14004(const EngineEvent14004Info& i) override {
    calls.push_back("onEngineEvent14004(" + join(i.head) + "|" + join(i.notCarried) + "|" +
                    join(i.tail) + ")");
  }
  void onEngineEvent1005(int a, int b, int c) override { add("onEngineEvent1005", a, b, c); }
  void onEngineEvent14020(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    add("onEngineEvent14020", a, b, c, d);
  }
  void onEngineEvent14029(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    add("onEngineEvent14029", a, b, c, d);
  }
  void onEngineEvent1007(int a, int b, int c) override { add("onEngineEvent1007", a, b, c); }
  void onEngineEvent14043(uint32_t a, uint32_t b) override { add("onEngineEvent14043", a, b); }
  void onConnectionLost() override { add("onConnectionLost"); }
  void onDataStreamMessage(uid_t u, uint16_t s, const char* d, size_t n, uint64_t ts) override {
    add("onDataStreamMessage", u, s, std::string(d, n), n, ts);
  }
  void onDataStreamReport(uid_t u, uint16_t s, uint32_t a, uint32_t b, uint32_t c) override {
    add("onDataStreamReport", u, s, a, b, c);
  }
  void onRequestToken() override { add("onRequestToken"); }
  void onTokenPrivilegeWillExpire(const char* t) override { add("onTokenPrivilegeWillExpire", t); }
  void onEngineEvent14014(uint32_t v) override { add("onEngineEvent14014", v); }
  void onEngineEvent14042(uint8_t a, uint8_t b) override { add("onEngineEvent14042", a, b); }
  void onEngineEvent14040(uint32_t a, uint8_t b, uint8_t c, uint32_t d) override {
    add("onEngineEvent14040", a, b, c, d);
  }
  void onEngineEvent14016(uint32_t v) override { add("onEngineEvent14016", v); }
  void onContentInspectResult(int r) override { add("onContentInspectResult", r); }
  void onEngineEvent14062(uint32_t u, const char* t, uint32_t a, uint32_t b, uint32_t c) override {
    add("onEngineEvent14062", u, t, a, b, c);
  }
  void onClientRoleChanged(int o, int n, const ClientRoleOptions& opt) override {
    add("onClientRoleChanged", o, n, opt.audienceLatencyLevel);
  }
  void onClientRoleChangeFailed(int r, int c) override { add("onClientRoleChangeFailed", r, c); }
  void onEngineEvent14017(uint32_t a, uint32_t b, bool f) override {
    add("onEngineEvent14017", a, b, f);
  }
  void onEngineEvent14032(uint32_t v) override { add("onEngineEvent14032", v); }
  void onChannelMediaRelayStateChanged(int s, int c) override {
    add("onChannelMediaRelayStateChanged", s, c);
  }
  void onEngineEvent14022(bool f) override { add("onEngineEvent14022", f); }
  void onEngineEvent14023(uint32_t v, bool f) override { add("onEngineEvent14023", v, f); }
  void onEngineEvent14024A(uint32_t a, uint16_t b, uint16_t c, uint16_t d) override {
    add("onEngineEvent14024A", a, b, c, d);
  }
  void onEngineEvent14024B(uint32_t a, uint16_t b, uint16_t c, uint16_t d) override {
    add("onEngineEvent14024B", a, b, c, d);
  }
  void onConnectionStateChanged(CONNECTION_STATE_TYPE s, int r) override {
    add("onConnectionStateChanged", static_cast<int>(s), r);
  }
  void onEngineEvent14060(uint32_t a, uint32_t b, const char* t) override {
    add("onEngineEvent14060", a, b, t);
  }
  void onEngineEvent14061(const EngineEvent14061Info& f, const EngineEvent14061Info& s) override {
    add("onEngineEvent14061", f.first, f.second, f.third, s.first, s.second, s.third);
  }
  void onNetworkTypeChanged(int t) override { add("onNetworkTypeChanged", t); }
  void onEncryptionError(int t) override { add("onEncryptionError", t); }
  void onLocalUserRegistered(uid_t u, const char* a) override {
    add("onLocalUserRegistered", u, a);
  }
  void onEngineEvent14035(uint32_t v, const char* t) override { add("onEngineEvent14035", v, t); }
  void onEngineEvent14055(const char* t, bool f, uint32_t v) override {
    add("onEngineEvent14055", t, f, v);
  }
  void onEngineEvent14068(uint32_t v) override { add("onEngineEvent14068", v); }

 private:
  template <typename... Args>
  void add(const char* name, const Args&... args) {
    calls.push_back(callText(name, args...));
  }
  template <typename T, size_t N>
  static std::string join(const T (&values)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ",";
      out += std::to_string(values[i]);
    }
    return out;
  }
};

// A call context whose facts the test sets and whose signals it raises.
class FakeCallContext : public IEngineCallContext {
 public:
  class Stats : public ICallStats {
   public:
    void countError(int code) override { errors.push_back(code); }
    std::vector<int> errors;
  };

  CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return callIdText; }
  std::string channelName() const override { return channel; }
  bool connected() const override { return isConnected; }
  bool usesLocalApProxy() const override { return localApProxy; }
  int elapsedSinceJoin() const override { return elapsed; }
  uid_t getLocalUid() const override { return localUid; }
  std::string getLocalUserAccount() const override { return localAccount; }
  std::string getUserAccountByUid(uid_t uid) const override {
    if (uid == 0 || uid == localUid) return localAccount;
    auto it = accounts.find(uid);
    return it != accounts.end() ? it->second : std::to_string(uid);
  }
  ICallStats* getCallStats() override { return hasStats ? &stats : nullptr; }
  void notifyErrorObservers(int code, const std::string& description) override {
    errorObserverCalls.push_back(std::to_string(code) + ":" + description);
  }
  int fillCallStatistics(RtcStats& out) override {
    if (!hasStats) return -1;
    out = filledStats;
    return static_cast<int>(out.userCount);
  }
  void loadConfigFile(const std::string& directory) override { loadedFrom.push_back(directory); }

  CallContextSignals signals_;
  std::string callIdText = "call-1";
  std::string channel = "room";
  bool isConnected = true;
  bool localApProxy = false;
  int elapsed = 120;
  uid_t localUid = 42;
  std::string localAccount = "alice";
  std::map<uid_t, std::string> accounts;
  bool hasStats = true;
  Stats stats;
  RtcStats filledStats;
  std::vector<std::string> errorObserverCalls;
  std::vector<std::string> loadedFrom;
};

// Records the connections registered with diagnostics.
class FakeDiagSvr : public commons::NullDiagSvr {
 public:
  int addConnection(commons::IDiagConnection* connection) override {
    added.push_back(connection);
    return 0;
  }
  std::vector<commons::IDiagConnection*> added;
};

// The process as the engine context sees it. Installs itself while it lives.
// Parameter stores are real object-store objects, one per connection id the
// test asks for.
class FakeEngineEnvironment : public IEngineEnvironment {
 public:
  FakeEngineEnvironment() { setEngineEnvironment(this); }
  ~FakeEngineEnvironment() override {
    setEngineEnvironment(nullptr);
    for (const auto& [id, record] : stores_) {
      xpal_kobj_close(record->id);
      xpal_kobj_rm(0, storePath(id).c_str());
    }
  }

  // Makes the parameter store of a connection (idempotent); its handle.
  int64_t makeStore(uint32_t connectionId) {
    auto it = stores_.find(connectionId);
    if (it != stores_.end()) return it->second->id;
    const std::string path = storePath(connectionId);
    xpal_kobj_rm(0, path.c_str());
    auto record = std::make_shared<ParameterVfsId>();
    record->id = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_CREATE);
    stores_[connectionId] = record;
    return record->id;
  }

  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId) override {
    auto it = stores_.find(connectionId);
    return it != stores_.end() ? it->second : nullptr;
  }
  std::string workingDirectory() override { return directory; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return monitor; }
  void setReportType(int type) override { reportTypes.push_back(type); }
  int publicProxyType() override { return proxyType; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext&) override {
    auto call = std::make_unique<FakeCallContext>();
    if (prepareCall) prepareCall(*call);
    lastCall = call.get();
    ++callsCreated;
    return call;
  }
  std::string errorDescription(int code) override { return "text of " + std::to_string(code); }
  commons::IDiagSvr* diagService() override { return &diag; }

  std::string directory = "/work/dir";
  std::shared_ptr<base::NetworkMonitor> monitor;
  std::vector<int> reportTypes;
  int proxyType = 0;
  std::function<void(FakeCallContext&)> prepareCall;
  FakeCallContext* lastCall = nullptr;
  int callsCreated = 0;
  FakeDiagSvr diag;

 private:
  static std::string storePath(uint32_t connectionId) {
    return "/zp_service_test/conn/" + std::to_string(connectionId);
  }
  std::map<uint32_t, std::shared_ptr<ParameterVfsId>> stores_;
};

// A channel connection as the proxy sees it: records what the proxy does to
// it; its call context is whatever the test points it at.
class FakeConnection : public IEventProxyConnection, public commons::IDiagConnection {
 public:
  // IEventProxyConnection
  void setConnectionState(CONNECTION_STATE_TYPE s) override {
    state = s;
    stateLog.push_back(static_cast<int>(s));
  }
  void setLocalUserId(const char* userId) override { localUserId = userId ? userId : ""; }
  ConnectionInfoData getConnectionInfoInternal() override {
    ConnectionInfoData info;
    info.id = 7;
    info.channelId = "room";
    info.state = state;
    info.localUserId = localUserId;
    info.localUid = 42;
    return info;
  }
  void setTransportStats(const RtcStats& stats) override { transportStats.push_back(stats); }
  void setLastFailureTick(uint64_t tick) override { failureTicks.push_back(tick); }
  void didStreamMessageSync(uid_t uid, uint16_t streamId, const char* data, size_t length,
                            uint64_t) override {
    streamMessages.push_back(std::to_string(uid) + ":" + std::to_string(streamId) + ":" +
                             std::string(data, length));
  }
  void onAudioVolumeIndication(const AudioVolumeInfo*, uint32_t speakerNumber,
                               int totalVolume) override {
    volumeCalls.push_back(std::to_string(speakerNumber) + "/" + std::to_string(totalVolume));
  }
  IEngineCallContext* getCallContext() override {
    return callContextSource ? callContextSource() : nullptr;
  }
  commons::IDiagConnection* diagConnection() override { return this; }

  // commons::IDiagConnection
  commons::ConnectionInfo getConnectionInfo() const override { return {}; }
  commons::IDiagLocalUser* getLocalUser() override { return nullptr; }

  CONNECTION_STATE_TYPE state = kConnectionStateDisconnected;
  std::vector<int> stateLog;
  std::string localUserId;
  std::vector<RtcStats> transportStats;
  std::vector<uint64_t> failureTicks;
  std::vector<std::string> streamMessages;
  std::vector<std::string> volumeCalls;
  std::function<IEngineCallContext*()> callContextSource;
};

// The virtual clock and the main loop, for tests that post to the main
// queue.
class MainQueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void runMainQueue() { xpal_vclock_run_until_idle(); }
  // Runs `fn` on the main queue, where the engine's objects live, and waits.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void* robj) {
                if (!base::isFreeOnly(robj)) fn();
              }));
  }
};

// Starts the log service in a scratch directory and records the lines it
// writes, debug level included.
class ServiceLogCapture {
 public:
  ServiceLogCapture() {
    EXPECT_EQ(0, base::acquireLogServiceRef());
    base::configureLogService(dir_.file("zorvapyxsdk.log"), 0x200000, 0x0F | base::kLogDebug, false,
                              "", 0);
    base::setInternalLogWriter([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~ServiceLogCapture() {
    base::setInternalLogWriter(nullptr);
    drain();
    base::releaseLogServiceRef();
  }
  ServiceLogCapture(const ServiceLogCapture&) = delete;
  ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

  std::vector<std::string> lines() {
    drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  static void drain() {
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
  }

  zorva::testing::ScratchDir dir_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zorva::rtc::testing

#endif  // ZP_TESTS_SERVICE_SERVICE_TEST_SUPPORT_H
