// The call-context operations that a connection's parameter directory and
// the connection object itself reach: the effects of the watched parameter
// keys and the few settings a connection hands its call when it starts.
// Every operation defaults to doing nothing, so a call context that does not
// yet carry one simply ignores the change.
//
// Threading: main queue only.
#ifndef ZP_SERVICE_CALL_CONTEXT_OPERATIONS_H
#define ZP_SERVICE_CALL_CONTEXT_OPERATIONS_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "zorva/rtc_network_observer.h"

namespace zorva::ap {
struct ApServerConfig;
}
namespace zorva::commons {
class JsonValue;
class ParameterAccessor;
}

namespace zorva::rtc {

// A custom report of the application (the call's own record).
struct CustomReportRecord;
// An uplink audio frame of the media transport.
struct SAudioFrame;
// The call parameters' encryption and probe settings.
struct EncryptionSettings;
struct LastmileProbeConfig;

// A peer message a connection sends through its call, fields in the order
// of the call's own record.
struct PeerMessageRecord {
  uint32_t uid = 0;
  uint32_t type = 0;
  std::string userAccount;
  std::string payload;
};

// The six receive listeners a connection hands its call (see the connection
// object); borrowed, they live as long as the connection.
struct ConnectionListenerTable {
  void* listeners[6] = {};
  bool operator==(const ConnectionListenerTable& other) const {
    for (int i = 0; i < 6; ++i) {
      if (listeners[i] != other.listeners[i]) return false;
    }
    return true;
  }
};

// The join command a connecting connection hands its call, fields in the
// order of the call's own command.
struct JoinChannelRequest {
  uint64_t joinStartTime = 0;  // ms of the engine clock
  std::string key;             // a secret: never logged
  std::string channelName;
  std::string info;
  std::string userAccount;
  uint32_t uid = 0;
  bool stringUidMode = false;
};

// A CPU sample the call asks its connection for.
struct CallCpuSample {
  uint32_t systemUsage = 0;
  uint32_t processUsage = 0;
};

class ICallContextOperations {
 public:
  virtual ~ICallContextOperations() = default;

  // ---- audio keys ----
  virtual void enableLocalAudio(bool) {}
  virtual void onAudioHasPublishedStream(bool) {}
  virtual void pauseAudio(bool) {}
  virtual void onAudioMuteMe(bool) {}
  // The audio options signal.
  virtual void emitAudioOptions(const commons::JsonValue&) {}
  virtual void setAudioDuckingOptions(const commons::JsonValue&) {}
  virtual void setApmDump(bool) {}
  virtual void onAudioFrameDump(const commons::JsonValue&) {}
  virtual void enableAudioPredump(const commons::JsonValue&) {}
  virtual void startAudioPredump(bool) {}
  virtual void startNetEqPredump(bool) {}
  virtual void setUseMediaVolumeInHeadset(int) {}
  virtual void setUseMediaVolumeInAudience(int) {}
  virtual void setUseMediaVolumeInSolo(int) {}

  // ---- network keys ----
  // The end-to-end bandwidth estimation signal.
  virtual void emitEnd2EndBwe(bool) {}
  virtual void setLastmileProbeConfig(const commons::JsonValue&) {}
  virtual void setUdpPortRange(int, int) {}
  virtual void setUdpPortList(const std::vector<uint16_t>&) {}
  virtual void enableProxy(bool) {}
  virtual void setProxyServer(int, const std::string&, int) {}
  virtual void setFallbackOption(int, const std::string&) {}
  virtual void setLocalApList(const std::vector<std::string>&) {}
  // The multipath edge-client switch signal.
  virtual void emitMultipathSwitch(bool) {}
  // The multipath cellular preference signal.
  virtual void emitMultipathCellularPreference(double) {}
  // The receive video FEC configuration signal.
  virtual void emitNytRxVideoFecConfig(const commons::JsonValue&) {}
  virtual void setMaxSubscribedPeers(int) {}

  // ---- log and general keys ----
  virtual void setChannelProfile(int) {}
  virtual void setClientRole(int) {}
  // The audio FEC signal; `rsfec` tells the two keys apart.
  virtual void emitAudioFec(int, int, bool /*rsfec*/) {}
  virtual void uploadLog(const std::string&) {}
  virtual void userUploadLog(const std::string&) {}
  virtual void enableAutoLogUpload(bool) {}
  virtual void setAutoLogUploadRate(int) {}
  // The debug enable signal.
  virtual void emitDebugEnable(bool) {}
  virtual void onDebugCommand(const commons::JsonValue&) {}
  // The pelo2 switch parameter signal; the connection re-applies its
  // congestion-control type on it.
  virtual void emitPelo2Switch(bool) {}

  // ---- what a starting connection hands its call ----
  virtual void setAudioScenario(int) {}
  virtual void setCallFlag(bool) {}
  virtual void setSubscribeAllAudio(bool) {}
  virtual void setSubscribeAllVideo(bool) {}
  // A copy of the connection's listeners; an empty table clears it.
  virtual void setListenerTable(const ConnectionListenerTable&) {}
  // The local access point's record, from the service environment.
  virtual void setLocalAccessPoint(const ap::ApServerConfig&) {}
  // Subscribes to (or unsubscribes from) one user's audio; false when the
  // call refuses.
  virtual bool subscribeAudio(const std::string& /*userId*/, bool /*subscribe*/) { return false; }
  // Replace the users whose audio is never (block list) or always (allow
  // list) received.
  virtual void setSubscribeAudioBlocklist(const std::vector<std::string>& /*userIds*/) {}
  virtual void setSubscribeAudioAllowlist(const std::vector<std::string>& /*userIds*/) {}
  // Stops a running last-mile probe, if any.
  virtual void stopLastmileProbe() {}
  // Hands a custom report to the call's custom-report listeners.
  virtual void emitCustomReport(const CustomReportRecord&) {}
  // True while the call is in the in-call state.
  virtual bool inCall() const { return false; }

  // ---- what the call asks of its connection (null: the call has none) ----
  // The main queue's forward time: (average ms, worst ms, result).
  virtual base::Signal<uint32_t&, uint32_t&, int&>* forwardTimeQuery() { return nullptr; }
  virtual base::Signal<CallCpuSample&>* cpuSampleQuery() { return nullptr; }
  // The call's downlink information.
  virtual base::Signal<const DownlinkNetworkInfo&>* downlinkInfo() { return nullptr; }
  // The pelo2 switch parameter's later changes (emitPelo2Switch).
  virtual base::Signal<bool>* pelo2Switch() { return nullptr; }

  // ---- joining and leaving ----
  // The service's string-uid mode before each join.
  virtual void setStringUidMode(bool) {}
  virtual int joinChannel(const JoinChannelRequest&) { return -4; }
  virtual int leaveChannel() { return -4; }
  // A new token for the running call (nothing without a call manager).
  virtual void renewToken(const std::string&) {}
  // The bandwidth-limit signal: the allocator's limits, in bps.
  virtual void emitBandwidthLimit(int /*lower*/, int /*upper*/) {}

  // ---- what a connection sends through its call ----
  // False while the call has no call manager; the four sends below then
  // go nowhere.
  virtual bool hasCallManager() const { return false; }
  // The call manager's audio frame send; the frame is shared, never copied.
  virtual void sendAudioFrame(const std::shared_ptr<SAudioFrame>&) {}
  // The call's first-audio-frame signal, once per join.
  virtual void emitFirstAudioFrameSent(uint32_t /*value*/) {}
  virtual void sendPeerMessage(const PeerMessageRecord&) {}
  virtual void sendControlBroadcastPacket(const std::string& /*payload*/) {}
  // The call manager's stream-message send: its result, -7 without one.
  virtual int sendStreamMessage(uint16_t /*streamId*/, int32_t /*seq*/, std::string& /*payload*/) {
    return -7;
  }
  // The call's client role (1 broadcaster, 2 audience).
  virtual int32_t callClientRole() const { return 2; }
  // The uid the call knows for a user account; 0 when none.
  virtual uint32_t getUidByUserAccount(const std::string& /*account*/) const { return 0; }
  // The call's counter listeners: (uid, (counter id, value) pairs).
  virtual void emitCounters(uint32_t /*uid*/,
                            const std::vector<std::pair<int32_t, int32_t>>& /*pairs*/) {}

  // ---- a connection's identity, switches and settings ----
  virtual void setChannelName(const std::string&) {}
  // The ids of the media-server join and of the channel lookup.
  virtual std::string serverCallId() const { return {}; }
  virtual std::string lookupCallId() const { return {}; }
  virtual void setPyxFlag(bool) {}
  // The call parameters' public interface, not counted for the caller;
  // null without call parameters.
  virtual commons::ParameterAccessor* publicParameters() { return nullptr; }
  // The call parameters' encryption setter: its result, -7 without them.
  virtual int setEncryption(bool /*enabled*/, const EncryptionSettings&) { return -7; }
  virtual bool encryptionEnabled() const { return false; }
  // The call's encryption-mode setter (a mode name): its result.
  virtual int setEncryptionMode(const std::string& /*name*/) { return -7; }
  // The call parameters' probe start; -7 without them.
  virtual int startLastmileProbe(const LastmileProbeConfig&) { return -7; }
  virtual void setCallUserData(void*) {}
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_CALL_CONTEXT_OPERATIONS_H
