// Doubles for the connection tests: a call context that records every
// operation its connection or parameter directory reaches (and whether it
// ran on the main queue), the process-wide services as a recorder, and a
// service connection that hands out such a call.
#ifndef ZP_TESTS_RTC_CONNECTION_DOUBLES_H
#define ZP_TESTS_RTC_CONNECTION_DOUBLES_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "commons/json_value.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/connection/connection_process_services.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/service_seams.h"
#include "xpal/xpal.h"

namespace zorva::testing {

// Every recorded call as "name(args)"; `offMain` counts calls made off the
// main queue.
// Entries come from the main queue and from the test's own thread (calls
// the connection answers on the caller's thread, parameter watchers firing
// after a write): `add` and `contains` hold the lock; reading `calls`
// directly is for a test that knows both sides are quiet.
struct ConnectionCallLog {
  std::vector<std::string> calls;
  // Counted, not failed on the spot: a test that cares about the queue compares this number
  // itself.
  int offMain = 0;
  // The queue check and the append share one lock, so the counter and the list stay in step when
  // the main queue and the test's thread record at the same time.
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (xpal_mpq_this() != xpal_mpq_main()) ++offMain;
    calls.push_back(std::move(entry));
  }
  // Matches a whole entry, arguments and quotes included: "joinChannel" alone does not find
  // "joinChannel('room','1')".
  bool contains(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(calls.begin(), calls.end(), entry) != calls.end();
  }
  // Makes the log impossible to copy, so the recorders hold a reference and the log has to outlive
  // them.
  std::mutex mutex;
};

// These overloads turn one recorded argument into text, chosen by its exact type. A uint32_t
// converts equally well to bool, int and double, which makes the call ambiguous, so such arguments
// go through std::to_string in the methods below.
inline std::string connectionDoubleText(bool v) { return v ? "true" : "false"; }
inline std::string connectionDoubleText(int v) { return std::to_string(v); }
// std::to_string writes six decimals, so an expected entry for 0.5 reads "0.500000".
inline std::string connectionDoubleText(double v) { return std::to_string(v); }
// Quotes keep an empty text visible as ''. Pass a std::string: a bare literal is a pointer, which
// prefers the bool overload and would be recorded as "true".
inline std::string connectionDoubleText(const std::string& v) { return "'" + v + "'"; }
inline std::string connectionDoubleText(const commons::JsonValue& v) { return v.toString(); }

// One object plays both the call and its operations, so whatever the connection does through
// either interface lands in the same log, in order. Methods that answer something read public
// fields which the test sets beforehand; arguments too large or too detailed for a log entry are
// kept in public lists. Setters only record: they do not change what the matching getters answer.
class RecordingCallContext : public rtc::IEngineCallContext, public rtc::ICallContextOperations {
 public:
  explicit RecordingCallContext(ConnectionCallLog& log) : log_(log) {}

  // IEngineCallContext
  rtc::CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return "call-double"; }
  std::string channelName() const override { return {}; }
  // Fixed, and separate from inCall(), which follows the test's inCallState.
  bool connected() const override { return false; }
  bool usesLocalApProxy() const override { return localApProxy; }
  int elapsedSinceJoin() const override { return 0; }
  rtc::uid_t getLocalUid() const override { return localUid; }
  std::string getLocalUserAccount() const override { return localAccount; }
  std::string getUserAccountByUid(rtc::uid_t uid) const override {
    // Uses find, so asking for an unknown uid gives an empty account and does not add one to the
    // map.
    auto it = accounts.find(uid);
    return it == accounts.end() ? std::string() : it->second;
  }
  rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(rtc::RtcStats&) override { return -1; }
  // The path is left out of the entry, so tests do not depend on where the file lies.
  void loadConfigFile(const std::string&) override { log_.add("loadConfigFile()"); }
  // Leads callers back to this same object, which is what brings operations and call queries
  // together in one log.
  rtc::ICallContextOperations* operations() override { return this; }

  // ICallContextOperations
#define ZP_RECORD1(name, T) \
  void name(T v) override { log_.add(std::string(#name "(") + connectionDoubleText(v) + ")"); }
  // Each line becomes an override that logs its name with the value as text:
  // enableLocalAudio(true) gives "enableLocalAudio(true)" and uploadLog with abc gives
  // "uploadLog('abc')". setClientRole(2) is recorded in the same way and leaves callClientRole()
  // answering the clientRole field.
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
  ZP_RECORD1(emitPelo2Switch, bool)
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
    // The comma goes in front of every port but the first: 4000 and 4001 give
    // "setUdpPortList(4000,4001)", and an empty list gives "setUdpPortList()".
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
    // The opening quote comes with the separator, so a and b give "setLocalApList('a','b')". Even
    // an empty item leaves its two quotes and is counted as an entry.
    for (const auto& s : list) text += (text.empty() ? "'" : ",'") + s + "'";
    log_.add("setLocalApList(" + text + ")");
  }
  void emitAudioFec(int a, int b, bool rsfec) override {
    log_.add("emitAudioFec(" + std::to_string(a) + "," + std::to_string(b) + "," +
             connectionDoubleText(rsfec) + ")");
  }
  void setListenerTable(const rtc::ConnectionListenerTable& table) override {
    // The whole table is kept for comparison, while the entry tells only whether the first slot is
    // filled: a null first slot is logged as empty whatever the others hold.
    lastTable = table;
    log_.add(table.listeners[0] == nullptr ? "setListenerTable(empty)" : "setListenerTable(set)");
  }

  void setStringUidMode(bool on) override { log_.add("setStringUidMode(" + connectionDoubleText(on) + ")"); }
  int joinChannel(const rtc::JoinChannelRequest& c) override {
    // The full request is kept here because the entry shows only the channel and the account; key,
    // uid and start time have to be read from joins. The answer 0 tells the connection that the
    // call took the join.
    joins.push_back(c);
    log_.add("joinChannel('" + c.channelName + "','" + c.userAccount + "')");
    return 0;
  }
  int leaveChannel() override {
    // Records and nothing more: no event follows, so a connection that waits for the call to
    // confirm the leave keeps its state until the test changes it.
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
    // The user id "refused" is the scripted way to make a subscription fail; the attempt is logged
    // before the answer, so it is visible either way.
    return userId != "refused";
  }
  void setSubscribeAudioBlocklist(const std::vector<std::string>& userIds) override {
    log_.add("setSubscribeAudioBlocklist(" + std::to_string(userIds.size()) + ")");
    // Shared with the allow list setter, so it holds whichever list came last; the log entry tells
    // which one that was and how long it is.
    lastAudioList = userIds;
  }
  void setSubscribeAudioAllowlist(const std::vector<std::string>& userIds) override {
    log_.add("setSubscribeAudioAllowlist(" + std::to_string(userIds.size()) + ")");
    lastAudioList = userIds;
  }
  void stopLastmileProbe() override { log_.add("stopLastmileProbe()"); }
  void emitCustomReport(const rtc::CustomReportRecord& m) override {
    log_.add("emitCustomReport(" + m.id + ")");
  }
  bool inCall() const override { return inCallState; }
  // The query signals are handed out as pointers to this object's own members, so a test reaches
  // the same signal through the field, and the pointers are valid only as long as the double
  // lives.
  base::Signal<uint32_t&, uint32_t&, int&>* forwardTimeQuery() override { return &forwardTime; }
  base::Signal<rtc::CallCpuSample&>* cpuSampleQuery() override { return &cpuSample; }
  base::Signal<const rtc::DownlinkNetworkInfo&>* downlinkInfo() override { return &downlink; }

  // ---- a connection's sends and settings ----
  struct StreamSend {
    uint16_t id;
    int32_t seq;
    std::string payload;
  };
  bool hasCallManager() const override { return callManager; }
  void sendAudioFrame(const std::shared_ptr<rtc::SAudioFrame>& frame) override {
    // Keeps a share of the frame, so a test can inspect the very object that was sent after the
    // sender has let go of it. The sequence is read from it right after, so the frame must not be
    // null.
    frames.push_back(frame);
    log_.add("sendAudioFrame(" + std::to_string(frame->sequence) + ")");
  }
  void emitFirstAudioFrameSent(uint32_t value) override {
    log_.add("emitFirstAudioFrameSent(" + std::to_string(value) + ")");
  }
  void sendPeerMessage(const rtc::PeerMessageRecord& message) override {
    // The entry names only the uid and the type; the rest of the message is found here.
    peerMessages.push_back(message);
    log_.add("sendPeerMessage(" + std::to_string(message.uid) + "," +
             std::to_string(message.type) + ")");
  }
  void sendControlBroadcastPacket(const std::string& payload) override {
    broadcasts.push_back(payload);
    log_.add("sendControlBroadcastPacket('" + payload + "')");
  }
  int sendStreamMessage(uint16_t id, int32_t seq, std::string& payload) override {
    // Stream messages are not written to the log, so look for them in streamSends. The payload
    // comes as a changeable reference but is only copied, and the send is kept even when
    // streamSendResult is set to a failure.
    streamSends.push_back({id, seq, payload});
    return streamSendResult;
  }
  int32_t callClientRole() const override { return clientRole; }
  uint32_t getUidByUserAccount(const std::string& account) const override {
    auto it = uids.find(account);
    // Zero stands for an account that the test did not list in uids.
    return it == uids.end() ? 0 : it->second;
  }
  void emitCounters(uint32_t uid, const std::vector<std::pair<int32_t, int32_t>>& pairs) override {
    std::string text = "emitCounters(" + std::to_string(uid);
    // Each pair adds ",id=value" behind the uid: uid 7 with the pairs 1, 10 and 2, 20 gives
    // "emitCounters(7,1=10,2=20)"; without pairs it is "emitCounters(7)".
    for (const auto& [id, value] : pairs) text += "," + std::to_string(id) + "=" + std::to_string(value);
    log_.add(text + ")");
  }
  // The new name is only logged; channelName() goes on answering an empty text.
  void setChannelName(const std::string& name) override { log_.add("setChannelName('" + name + "')"); }
  std::string serverCallId() const override { return "server-call"; }
  std::string lookupCallId() const override { return "lookup-call"; }
  void setPyxFlag(bool on) override { log_.add("setPyxFlag(" + connectionDoubleText(on) + ")"); }
  int setEncryption(bool enabled, const rtc::EncryptionSettings& config) override {
    // The key is kept apart and the entry shows only the switch and the mode, so a test about the
    // key has to read encryptionKeys. encryptionEnabled() does not follow this call; it answers
    // encryptionOn.
    encryptionKeys.push_back(config.encryptionKey);
    log_.add("setEncryption(" + connectionDoubleText(enabled) + "," +
             std::to_string(config.encryptionMode) + ")");
    return encryptionResult;
  }
  bool encryptionEnabled() const override { return encryptionOn; }
  int setEncryptionMode(const std::string& name) override {
    log_.add("setEncryptionMode('" + name + "')");
    // Accepts any mode name; encryptionResult applies to setEncryption alone.
    return 0;
  }
  int startLastmileProbe(const rtc::LastmileProbeConfig& config) override {
    log_.add("startLastmileProbe(" + std::to_string(config.expectedUplinkBitrate) + ")");
    return probeResult;
  }
  // The pointer is dropped, so a test can see that data was set but not which.
  void setCallUserData(void*) override { log_.add("setCallUserData()"); }

  // From here on come the answers a test can script and the arguments it can read back. The
  // defaults describe a call that has its manager and accepts what it is asked, so a test sets
  // only what it wants to differ.
  bool callManager = true;
  int32_t clientRole = 1;
  int streamSendResult = 0;
  int encryptionResult = 0;
  bool encryptionOn = false;
  int probeResult = 0;
  // The opposite direction of accounts, but filled on its own: a test that needs both lookups to
  // agree must set both maps.
  std::map<std::string, uint32_t> uids;
  std::vector<std::shared_ptr<rtc::SAudioFrame>> frames;
  std::vector<rtc::PeerMessageRecord> peerMessages;
  std::vector<std::string> broadcasts;
  std::vector<StreamSend> streamSends;
  std::vector<std::string> encryptionKeys;

  bool localApProxy = false;
  // Decides what inCall() answers; joinChannel does not turn it on, so a test that wants a running
  // call sets it by hand.
  bool inCallState = false;
  // The last block or allow list the call was given.
  std::vector<std::string> lastAudioList;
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

// Records the process-wide services in the same text form as the call double. Given the same log,
// the two show how process-wide steps and call operations follow each other.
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
  // Records the payload's bytes and arguments; writes `reportId` and answers
  // `reportResult`.
  int sendReportMessage(const void* data, size_t length, int first, int second, int64_t* id,
                        int last) override {
    // Built from pointer and length, so a payload with zero bytes inside is recorded whole. The
    // three numbers come in the order first, second, last; the id pointer itself is not logged.
    log_.add("sendReportMessage('" + std::string(static_cast<const char*>(data), length) + "'," +
             std::to_string(first) + "," + std::to_string(second) + "," + std::to_string(last) +
             ")");
    // A caller may pass null when it does not want the id. Otherwise it is written even when
    // reportResult is a failure, so a test can check which of the two the caller trusts.
    if (id != nullptr) *id = reportId;
    return reportResult;
  }
  int reportResult = 0;
  int64_t reportId = 0;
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
  // Borrows the call: it is neither copied nor deleted here, so it has to outlive this connection.
  explicit CallOnlyServiceConnection(uint32_t id, rtc::IEngineCallContext* call)
      : id_(id), call_(call) {}
  // Reference counting is switched off: AddRef does nothing and Release answers true without
  // deleting. The test owns the object and must keep it alive for as long as the service may still
  // look it up.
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
