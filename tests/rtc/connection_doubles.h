// Doubles for the connection tests: a call context that records every
// operation its connection or parameter directory reaches (and whether it
// ran on the main queue), the process-wide services as a recorder, and a
// service connection that hands out such a call.
#ifndef ZP_TESTS_RTC_CONNECTION_DOUBLES_H
#define ZP_TESTS_RTC_CONNECTION_DOUBLES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "commons/json_value.h"
#include "rtc/call/call_signals.h"
#include "rtc/connection/connection_process_services.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/service_seams.h"
#include "xpal/xpal.h"

namespace zorva::testing {

// Every recorded call as "name(args)"; `offMain` counts calls made off the
// main queue.
struct ConnectionCallLog {
  std::vector<std::string> calls;
  int offMain = 0;
  void add(std::string entry) {
    if (xpal_mpq_this() != xpal_mpq_main()) ++offMain;
    calls.push_back(std::move(entry));
  }
};

inline std::string connectionDoubleText(bool v) { return v ? "true" : "false"; }
inline std::string connectionDoubleText(int v) { return std::to_string(v); }
inline std::string connectionDoubleText(double v) { return std::to_string(v); }
inline std::string connectionDoubleText(const std::string& v) { return "'" + v + "'"; }
inline std::string connectionDoubleText(const commons::JsonValue& v) { return v.toString(); }

class RecordingCallContext : public rtc::IEngineCallContext, public rtc::ICallContextOperations {
 public:
  explicit RecordingCallContext(ConnectionCallLog& log) : log_(log) {}

  // IEngineCallContext
  rtc::CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return "call-double"; }
  std::string channelName() const override { return {}; }
  bool connected() const override { return false; }
  bool usesLocalApProxy() const override { return localApProxy; }
  int elapsedSinceJoin() const override { return 0; }
  rtc::uid_t getLocalUid() const override { return localUid; }
  std::string getLocalUserAccount() const override { return localAccount; }
  std::string getUserAccountByUid(rtc::uid_t uid) const override {
    auto it = accounts.find(uid);
    return it == accounts.end() ? std::string() : it->second;
  }
  rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(rtc::RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override { log_.add("loadConfigFile()"); }
  rtc::ICallContextOperations* operations() override { return this; }

  // ICallContextOperations
#define ZP_RECORD1(name, T) \
  void name(T v) override { log_.add(std::string(#name "(") + connectionDoubleText(v) + ")"); }
  ZP_RECORD1(enableLocalAudio, bool)
  ZP_RECORD1(onAudioHasPublishedStream, bool)
  ZP_RECORD1(pauseAudio, bool)
  ZP_RECORD1(onAudioMuteMe, bool)
  ZP_RECORD1(emitAudioOptions, const commons::JsonValue&)
  ZP_RECORD1(setAudioDuckingOptions, const commons::JsonValue&)
  ZP_RECORD1(setApmDump, bool)
  ZP_RECORD1(onAudioFrameDump, const commons::JsonValue&)
  ZP_RECORD1(enableAudioPredump, const commons::JsonValue&)
  ZP_RECORD1(startAudioPredump, bool)
  ZP_RECORD1(startNetEqPredump, bool)
  ZP_RECORD1(setUseMediaVolumeInHeadset, int)
  ZP_RECORD1(setUseMediaVolumeInAudience, int)
  ZP_RECORD1(setUseMediaVolumeInSolo, int)
  ZP_RECORD1(emitEnd2EndBwe, bool)
  ZP_RECORD1(setLastmileProbeConfig, const commons::JsonValue&)
  ZP_RECORD1(enableProxy, bool)
  ZP_RECORD1(emitMultipathSwitch, bool)
  ZP_RECORD1(emitMultipathCellularPreference, double)
  ZP_RECORD1(emitNytRxVideoFecConfig, const commons::JsonValue&)
  ZP_RECORD1(setMaxSubscribedPeers, int)
  ZP_RECORD1(setChannelProfile, int)
  ZP_RECORD1(setClientRole, int)
  ZP_RECORD1(uploadLog, const std::string&)
  ZP_RECORD1(userUploadLog, const std::string&)
  ZP_RECORD1(enableAutoLogUpload, bool)
  ZP_RECORD1(setAutoLogUploadRate, int)
  ZP_RECORD1(emitDebugEnable, bool)
  ZP_RECORD1(onDebugCommand, const commons::JsonValue&)
  ZP_RECORD1(setAudioScenario, int)
  ZP_RECORD1(setCallFlag, bool)
  ZP_RECORD1(setSubscribeAllAudio, bool)
  ZP_RECORD1(setSubscribeAllVideo, bool)
#undef ZP_RECORD1
  void setUdpPortRange(int a, int b) override {
    log_.add("setUdpPortRange(" + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  void setUdpPortList(const std::vector<uint16_t>& ports) override {
    std::string text;
    for (uint16_t p : ports) text += (text.empty() ? "" : ",") + std::to_string(p);
    log_.add("setUdpPortList(" + text + ")");
  }
  void setProxyServer(int type, const std::string& host, int port) override {
    log_.add("setProxyServer(" + std::to_string(type) + ",'" + host + "'," + std::to_string(port) +
             ")");
  }
  void setFallbackOption(int option, const std::string& text) override {
    log_.add("setFallbackOption(" + std::to_string(option) + ",'" + text + "')");
  }
  void setLocalApList(const std::vector<std::string>& list) override {
    std::string text;
    for (const auto& s : list) text += (text.empty() ? "'" : ",'") + s + "'";
    log_.add("setLocalApList(" + text + ")");
  }
  void emitAudioFec(int a, int b, bool rsfec) override {
    log_.add("emitAudioFec(" + std::to_string(a) + "," + std::to_string(b) + "," +
             connectionDoubleText(rsfec) + ")");
  }
  void setListenerTable(const rtc::ConnectionListenerTable& table) override {
    lastTable = table;
    log_.add(table.listeners[0] == nullptr ? "setListenerTable(empty)" : "setListenerTable(set)");
  }

  void setStringUidMode(bool on) override { log_.add("setStringUidMode(" + connectionDoubleText(on) + ")"); }
  int joinChannel(const rtc::JoinChannelRequest& c) override {
    joins.push_back(c);
    log_.add("joinChannel('" + c.channelName + "','" + c.userAccount + "')");
    return 0;
  }
  int leaveChannel() override {
    log_.add("leaveChannel()");
    return 0;
  }
  void renewToken(const std::string& token) override { log_.add("renewToken('" + token + "')"); }
  void emitBandwidthLimit(int lower, int upper) override {
    log_.add("emitBandwidthLimit(" + std::to_string(lower) + "," + std::to_string(upper) + ")");
  }
  void setLocalAccessPoint(const ap::ApServerConfig& config) override {
    std::string text;
    for (const auto& s : config.entryList) text += (text.empty() ? "" : ",") + s;
    log_.add("setLocalAccessPoint(" + text + ")");
  }
  bool subscribeAudio(const std::string& userId, bool subscribe) override {
    log_.add("subscribeAudio('" + userId + "'," + connectionDoubleText(subscribe) + ")");
    return userId != "refused";
  }
  void stopLastmileProbe() override { log_.add("stopLastmileProbe()"); }
  void emitCustomReport(const rtc::CustomReportRecord& m) override {
    log_.add("emitCustomReport(" + m.id + ")");
  }
  bool inCall() const override { return inCallState; }
  base::Signal<uint32_t&, uint32_t&, int&>* forwardTimeQuery() override { return &forwardTime; }
  base::Signal<rtc::CallCpuSample&>* cpuSampleQuery() override { return &cpuSample; }
  base::Signal<const rtc::DownlinkNetworkInfo&>* downlinkInfo() override { return &downlink; }

  bool localApProxy = false;
  bool inCallState = false;
  base::Signal<uint32_t&, uint32_t&, int&> forwardTime;
  base::Signal<rtc::CallCpuSample&> cpuSample;
  base::Signal<const rtc::DownlinkNetworkInfo&> downlink;

  rtc::ConnectionListenerTable lastTable;
  std::vector<rtc::JoinChannelRequest> joins;
  rtc::uid_t localUid = 0;
  std::string localAccount;
  std::map<rtc::uid_t, std::string> accounts;

 private:
  ConnectionCallLog& log_;
  rtc::CallContextSignals signals_;
};

class RecordingProcessServices : public rtc::IConnectionProcessServices {
 public:
  explicit RecordingProcessServices(ConnectionCallLog& log) : log_(log) {}
#define ZP_RECORD1(name, T) \
  void name(T v) override { log_.add(std::string(#name "(") + connectionDoubleText(v) + ")"); }
  ZP_RECORD1(setUseSuaV3Protocol, bool)
  ZP_RECORD1(setReportSocketSwitch, bool)
  ZP_RECORD1(setLocalIpForBinding, const std::string&)
  ZP_RECORD1(setLocalNetworkInterfaceForBinding, const std::string&)
  ZP_RECORD1(setIpMaskingEnabled, bool)
  ZP_RECORD1(setMultipathSwitch, bool)
  ZP_RECORD1(setIpstackPreference, int)
  ZP_RECORD1(setIgnoreCertificate, bool)
#undef ZP_RECORD1
  void applyApLinkType(int configured, int effective) override {
    log_.add("applyApLinkType(" + std::to_string(configured) + "," + std::to_string(effective) +
             ")");
  }
  void onJoinStart() override { log_.add("onJoinStart()"); }
  void setReportDebugServer(const std::string& host, int port) override {
    log_.add("setReportDebugServer('" + host + "'," + std::to_string(port) + ")");
  }
  void setLogFile(const std::string& path, uint32_t size) override {
    log_.add("setLogFile('" + path + "'," + std::to_string(size) + ")");
  }
  void setLogFilter(uint32_t filter) override {
    log_.add("setLogFilter(" + std::to_string(filter) + ")");
  }
  void setLogFileSize(uint32_t size) override {
    log_.add("setLogFileSize(" + std::to_string(size) + ")");
  }

 private:
  ConnectionCallLog& log_;
};

// A registered connection of the service whose call is `call` (may be null).
class CallOnlyServiceConnection : public service::IServiceConnection {
 public:
  explicit CallOnlyServiceConnection(uint32_t id, rtc::IEngineCallContext* call)
      : id_(id), call_(call) {}
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
  uint32_t getConnId() const override { return id_; }
  bool enableAudioRecordingOrPlayout() const override { return false; }
  rtc::IEngineCallContext* getCallContext() override { return call_; }

 private:
  uint32_t id_;
  rtc::IEngineCallContext* call_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CONNECTION_DOUBLES_H
