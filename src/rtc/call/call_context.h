// The call context of one channel connection: checks and begins a call,
// resolves the uid of a string user account, makes the call id, writes the
// CALL BEGIN and CALL END lines, and owns the signal bank, the parameter
// object, the per-call registries and, during a call, the call manager.
//
// Calls follow one another on one call context: joinChannel moves it from
// IDLE to IN_CALL only once every check passed; leaveChannel (or destruction
// during a call) moves it back.
//
// Threading: the engine's main queue only; no lock of its own. Answers of the
// user-account registration may arrive after the context has gone: they are
// guarded by a liveness token and the destructor cancels them.
#ifndef ZP_RTC_CALL_CALL_CONTEXT_H
#define ZP_RTC_CALL_CALL_CONTEXT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "ap/ap_records.h"
#include "rtc/call/call_context_view.h"
#include "rtc/call/call_network_settings.h"
#include "rtc/call/call_operation_seams.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/join_command.h"
#include "rtc/call/user_account_manager.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"

namespace zorva::audio {
class AudioOptionsManager;
}  // namespace zorva::audio

namespace zorva::rtc {

namespace data_channel {
class DataStreamManager;
}  // namespace data_channel

class AudioUplinkState;
class CallContext;
class IEngineEventHandler;
class CapabilitySetManager;
class LocalMediaState;
class PeerLossSink;
class MtuController;
class RtcContext;
class SubscriptionManager;
struct CallInfoSnapshot;
struct LocalUserAudioSinks;
struct PeerAudioSinks;

enum class CallState : int32_t { IDLE = 0, IN_CALL = 1 };

// ---- seams to the components a join uses ------------------------------------

// The connection's engine event forwarder, as the call context uses it.
class CallEngineEvents {
 public:
  virtual ~CallEngineEvents() = default;
  virtual void onError(int code) = 0;
  virtual void forwardLocalUserRegistered(uint32_t uid, const std::string& account) = 0;
  virtual void forwardAudioUplinkStopped(bool stopped) = 0;
  virtual void bindCallSignals(CallSignals& signals) = 0;
  virtual void unbindCallSignals(CallSignals& signals) = 0;
  // The call manager's events; each does nothing without a forwarder.
  virtual void onConnectionStateChanged(int /*state*/, int /*reason*/) {}
  virtual void onConnectionLost() {}
  // The application's user-info event of a resolved remote account.
  virtual void onUserAccountUpdated(uint32_t /*uid*/, const std::string& /*account*/) {}
  virtual void deliverCallStatistics(const RtcStats& /*stats*/) {}
  // The application's role-change event, with the audience latency level as
  // its only option.
  virtual void forwardClientRoleChanged(int /*oldRole*/, int /*newRole*/,
                                        int /*audienceLatencyLevel*/) {}
  // The application's handler behind the forwarder; null when there is none.
  virtual IEngineEventHandler* engineEventHandler() { return nullptr; }
};

// The call manager of one call (created at each join, deleted at its end).
class ICallManager {
 public:
  virtual ~ICallManager() = default;
  virtual int joinChannel(const protocol::CmdJoinChannel& command) = 0;
  virtual int leaveChannel() = 0;
  virtual void failConnection(int reason) = 0;
  // 1 disconnected .. 5 failed.
  virtual int connectionState() const = 0;
  virtual ICallStats* getCallStats() = 0;
  // True while one of the manager's own callbacks is on the stack: deleting
  // it then waits until the stack has unwound.
  virtual bool isBusy() const { return false; }
  // Asks the edge-server controller for a new edge-server list: 0, or -7
  // without a controller.
  virtual int heavyReconnect(int /*reason*/) { return -7; }
  // Passes a role change of a running call to the controller; always 0.
  virtual int changeClientRole() { return 0; }
  // Run after the call context stored a new local access point.
  virtual void applyLocalAccessPoint(bool /*hasAddresses*/, bool /*resultFlag*/) {}
  // The statistics figure the audio tracks read; 0 without statistics.
  virtual int callStatsFigure() { return 0; }
  // The connection handed the call a new listener table (or cleared it).
  virtual void onListenerTableChanged() {}
  // The connection's pyx flag, kept for the call.
  virtual void setPyxFlag(bool /*flag*/) {}
};

// The media and data-stream payload encryption of the call.
class IPacketEncryption {
 public:
  virtual ~IPacketEncryption() = default;
  virtual void activate(bool active) = 0;
  virtual bool isActive() const = 0;
};

// A pre-allocation of the edge servers made before a join.
struct PreAllocatedItem {
  std::string callId;
  std::string token;  // a secret: never logged
  std::string channelName;
  std::string userId;
  bool useStringUid = false;  // the uid below was resolved by the pre-allocation
  uint32_t uid = 0;
  // (name, value text, flags)
  std::vector<std::tuple<std::string, std::string, int32_t>> parameters;
  // The lookup answer the pre-allocation stored; the lookup client emits it
  // in place of asking the access points.
  signal::VocsEventData event;
  bool valid = false;
};

class IPreAllocator {
 public:
  virtual ~IPreAllocator() = default;
  // Fills `item` and sets its valid flag when a finished pre-allocation
  // matches.
  virtual void getPreAllocateItem(PreAllocatedItem& item, const std::string& channelName,
                                  const std::string& userAccount, bool useStringUid) = 0;
  virtual void preAllocate(const std::string& token, const std::string& channelName,
                           const std::string& userId, bool useStringUid) = 0;
};

class IUserAccountService {
 public:
  using OutcomeFunction = std::function<void(const AccessPointResult& result)>;
  using ResultFunction = std::function<void(uint32_t uid, const std::string& account,
                                            const std::string& text, uint32_t code)>;
  virtual ~IUserAccountService() = default;
  // True with the uid and registration text when the account is known.
  virtual bool getCachedUid(const std::string& token, const std::string& account, uint32_t& uid,
                            std::string& text) = 0;
  // Starts a registration; 0 when under way or answered, else a negative code.
  virtual int requestUid(const std::string& serviceCallId, const std::string& token,
                         const std::string& account, uint32_t connectionId,
                         OutcomeFunction onOutcome, ResultFunction onResult) = 0;
  // Drops every pending callback of the connection.
  virtual void cancelRequests(uint32_t connectionId) = 0;
};

// Everything the call context takes from outside. Borrowed pointers must
// outlive the call context; a null one means the component is absent.
struct CallContextServices {
  uint32_t connectionId = 0;
  int64_t parameterStore = 0;
  RtcContext* rtcContext = nullptr;
  CallEngineEvents* events = nullptr;
  IPreAllocator* preAllocator = nullptr;
  // Null: a string account cannot be resolved (-7).
  IUserAccountService* userAccounts = nullptr;
  std::function<std::unique_ptr<ICallManager>(CallContext&)> createCallManager;
  std::function<std::unique_ptr<IPacketEncryption>(CallContext&)> createPacketEncryption;
  // Periodic main-queue timer; default makeMainQueueTimer.
  std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)> createTimer;
  // The service environment's application id and call id.
  std::function<std::string()> appId;
  std::function<std::string()> serviceCallId;
  // A fresh random id; default generateUuid.
  std::function<std::string()> newUuid;
  // Caches a call id for (channel, account); may be empty.
  std::function<void(const std::string& key, const std::string& value)> setCachedValue;

  // ---- what the call's operations reach; null or empty: absent ----
  // The engine's audio options: the call writes its own layer (50) and reads
  // the merged scenario.
  audio::AudioOptionsManager* audioOptionsCenter = nullptr;
  // Default defaultCallNetworkSettings().
  CallNetworkSettings* networkSettings = nullptr;
  // Starts a last-mile probe; empty: no probe can start.
  std::function<std::unique_ptr<LastmileTest>(CallContext&, const LastmileProbeSettings&)>
      createLastmileTest;
  // The call events' access-point report.
  CallApEventSink* apEvents = nullptr;
  // The codec table: bitrate in bps of a payload type, 0 for one it does not
  // know. Empty: knows none.
  std::function<uint32_t(int32_t payloadType)> codecBitrate;
  // Applies one remote-configuration document (JSON text, its number) to the
  // connection. Default the engine context's setParametersByTds.
  std::function<int(const std::string& text, int32_t number)> applyRemoteParameters;
  // Whether the connection registered a packet observer.
  std::function<bool()> hasPacketObserver;
  // The service environment's predefined access points for proxy entries;
  // default servicePredefinedProxyHosts.
  std::function<ProxyPredefinedHosts()> predefinedProxyHosts;
  // The current network type; default the service environment's monitor.
  std::function<int32_t()> networkType;
};

// The latest call id and channel name of the process.
struct LastCallRecord {
  std::string callId;
  std::string channelName;
};
LastCallRecord lastCallRecord();

// The uid of a decimal account: a strict decimal u32 without sign, blanks or
// exponent, else 0.
uint32_t parseDecimalUid(const std::string& account);

class CallContext : public base::SignalReceiver,
                    public IEngineCallContext,
                    public ICallContextOperations,
                    public CallContextView,
                    public CallParameterHost,
                    public UserAccountCallView {
 public:
  static constexpr uint32_t kRefreshIntervalMs = 2000;

  explicit CallContext(CallContextServices services);
  // Leaves a call in progress first (see shutdown).
  ~CallContext() override;

  // Leaves a call in progress, cancels pending registrations and stops using
  // the borrowed services. Idempotent; a subclass that owns the services
  // calls it from its own destructor.
  void shutdown();

  // Begins a call. 0 or the call manager's result; -101 empty token, -102
  // empty channel name, -17 not idle, -7 no user-account client for a string
  // account, the registration's code when it could not start. May write the
  // command's uid.
  int joinChannel(protocol::CmdJoinChannel& command);
  // Ends the call: the call manager's result, or -18 outside a call.
  int leaveChannel();
  void beginCall(CallState state, const protocol::CmdJoinChannel* command);
  void endCall(int reason);
  void resetCallInfo();
  int registerUserAccount(const std::string& token, const std::string& account);
  void applyGlobalOverrides();
  std::unique_ptr<CallTimer> createTimer(std::function<void()> callback, uint32_t intervalMs);

  // Accessors
  CallSignals& callSignals() { return signals_; }
  RtcContext* getRtcContext() const { return services_.rtcContext; }
  int getConnectionId() const { return static_cast<int>(services_.connectionId); }
  const char* getLogTag() const { return logTag_.c_str(); }
  uint32_t getUidByUserAccount(const std::string& account) const override;
  const std::string& getAccountRegistrationText() const { return registrationText_; }
  const std::shared_ptr<UserAccountManager>& getUserAccountManager() const {
    return userAccountManager_;
  }
  CapabilitySetManager* getCapabilities() const { return capabilityManager_.get(); }
  Call_Parameter& getCallParameters() { return *callParameter_; }
  ICallManager* getCallManager() const { return callManager_.get(); }
  // Told each call's data stream manager once its call manager is up, and
  // null before that manager is retired or goes; when set, the current one
  // at once. Main queue.
  using StreamManagerListener = std::function<void(data_channel::DataStreamManager*)>;
  void setStreamManagerListener(StreamManagerListener listener);
  // The call manager's side of that hand-over: the ending of a manager that
  // is no longer the one handed out (a retired one) tells nobody.
  void onStreamManagerStarted(data_channel::DataStreamManager* manager);
  void onStreamManagerEnding(data_channel::DataStreamManager* manager);
  int getConnectionState() const;
  IPacketEncryption* packetEncryption() const { return packetEncryption_.get(); }
  CallState callState() const { return callState_; }
  bool uidPending() const { return uidPending_; }
  const protocol::CmdJoinChannel* pendingJoin() const { return pendingJoin_.get(); }
  const std::string& callIdText() const { return callId_; }
  const std::string& channelNameText() const { return channelName_; }
  // The join command's optional info text.
  const std::string& infoText() const { return info_; }
  const PreAllocatedItem& preAllocatedItem() const { return preAllocatedItem_; }
  bool suaSwitch() const { return suaSwitch_; }
  uint32_t accountResolveMs() const { return accountResolveMs_; }
  bool hasJoinCommand() const { return hasJoinCommand_; }
  LocalMediaState* audioStateTracker() const { return audioStateTracker_.get(); }

  // Call state the call manager and the connection write.
  void setJoined(bool joined) { joined_ = joined; }
  bool joined() const { return joined_; }
  // 1 lost, 2 linked, 3 failed.
  int32_t linkStatus() const { return linkStatus_; }
  void setLinkStatus(int32_t status) { linkStatus_ = status; }
  void setJoinSuccessTick(uint64_t tick) { joinSuccessTick_ = tick; }
  uint64_t joinSuccessTick() const { return joinSuccessTick_; }
  int16_t linkValue() const { return linkValue_; }
  void setLinkValue(int16_t value) { linkValue_ = value; }
  uint32_t cid() const { return cid_; }
  void setCid(uint32_t cid) { cid_ = cid; }
  // A refreshed token of the call (a secret: never logged).
  void setToken(const std::string& token) { token_ = token; }
  const std::string& tokenText() const { return token_; }
  void registerLocalUser(uint32_t uid, const std::string& account);
  // The account's vendor id, copied from the edge lookup's answer; 0 before.
  uint32_t vendorId() const { return vendorId_; }
  void setVendorId(uint32_t vid) { vendorId_ = vid; }
  // The command's join start tick; 0 outside a call.
  uint64_t joinStartTick() const { return joinStartTick_; }
  int32_t defaultRemoteVideoStreamType() const { return defaultRemoteVideoStreamType_; }
  // The network monitor's current type (the services' source when given).
  int32_t getCurrentNetworkType() const;
  // The session ids of an earlier run that did not end (or join) properly.
  void setPreviousSessions(const std::string& lastSid, const std::string& failedSid) {
    previousLastSid_ = lastSid;
    previousFailedSid_ = failedSid;
  }
  const std::string& previousLastSid() const { return previousLastSid_; }
  const std::string& previousFailedSid() const { return previousFailedSid_; }
  // The interactive-audience flag: set while an audience member may
  // broadcast (its latency level is 4).
  bool audienceBroadcastPermission() const { return audienceBroadcast_; }
  void setAudienceBroadcastPermission(bool on) { audienceBroadcast_ = on; }
  // Tells the call's role listeners the local user's role and audience
  // latency level.
  void notifyRoleListeners(int role, int level) { signals_.roleListeners(role, level); }
  bool userAccountMode() const { return userAccountMode_; }
  CallEngineEvents* engineEvents() const { return services_.events; }
  // The connection's data-stream observer: (info, sender, stream id, bytes,
  // length) -> 1 when it consumed the message. Empty: none. The texts of
  // `info` are valid during the call only.
  using DataStreamObserver = std::function<int(const ConnectionInfo& info, uint32_t uid,
                                               uint16_t streamId, const char* data, size_t length)>;
  void setDataStreamObserver(DataStreamObserver observer) {
    dataStreamObserver_ = std::move(observer);
  }
  const DataStreamObserver& dataStreamObserver() const { return dataStreamObserver_; }
  void setClientRoleValue(int32_t role) { clientRole_ = role; }
  // Takes a role the edge server granted as if it had been set before the
  // call began: no request goes out, the change is announced.
  void adoptClientRole(int role);
  void setAudioScenarioValue(int32_t scenario) { audioScenario_ = scenario; }
  int32_t audioScenario() const { return audioScenario_; }
  bool becameBroadcaster() const { return becameBroadcaster_; }
  void setAudioPayloadType(int32_t type) { audioPayloadType_ = type; }
  // The connection's media-control sink; borrowed, null clears it.
  void setMediaControlSink(MediaControlSink* sink) { mediaControlSink_ = sink; }
  // Null when none is set.
  MediaControlSink* getMediaControlSink() const { return mediaControlSink_; }
  // The connection's receiver of peer messages; borrowed, null clears it.
  // Cleared when the call ends.
  void setPeerMessageSink(PeerMessageSink* sink) { peerMessageSink_ = sink; }
  PeerMessageSink* peerMessageSink() const { return peerMessageSink_; }
  // Where the network tactics tell the worst peer downlink loss (the
  // uplink's protection); borrowed, null clears it. Kept across calls: the
  // connection's local user owns it.
  void setPeerLossSink(PeerLossSink* sink) { peerLossSink_ = sink; }
  PeerLossSink* peerLossSink() const { return peerLossSink_; }
  const std::optional<int32_t>& mediaVolumeInHeadset() const { return mediaVolume_[0]; }
  const std::optional<int32_t>& mediaVolumeInAudience() const { return mediaVolume_[1]; }
  const std::optional<int32_t>& mediaVolumeInSolo() const { return mediaVolume_[2]; }
  LastmileTest* lastmileTest() const { return lastmileTest_.get(); }
  bool tdsParametersApplied() const { return tdsParametersApplied_; }
  bool abTestApplied() const { return abTestApplied_; }
  const ap::ApServerConfig& apServerConfig() const { return apServerConfig_; }
  // The lookup client rebuilds the local access point's address lists here.
  ap::ApServerConfig& mutableApServerConfig() { return apServerConfig_; }
  // -1 before the first edge-server lookup of the call ends.
  int32_t edgeLookupDone() const { return edgeLookupDone_; }
  void setEdgeLookupDone(int32_t value) { edgeLookupDone_ = value; }
  // The text the lookup answer gave for the edge logins to carry.
  const std::string& edgeLoginText() const { return edgeLoginText_; }
  void setEdgeLoginText(const std::string& text) { edgeLoginText_ = text; }
  bool hasLocalPortRecord() const { return portRange_ != nullptr; }
  std::string serviceAppId() const { return services_.appId ? services_.appId() : std::string(); }
  // The token the edge servers know the call by: the join's token, or the
  // application id when the call was joined without one.
  std::string tokenOrAppId() const { return token_.empty() ? serviceAppId() : token_; }
  // The server time (ms) the access point reported with the last edge-server
  // list and the local tick (ms) when that answer arrived; the packet
  // encryption stamps packets from them.
  void setLookupServerTime(uint64_t serverMs, uint64_t tick) {
    lookupServerTimeMs_ = serverMs;
    lookupAnswerTick_ = tick;
  }
  uint64_t lookupServerTimeMs() const { return lookupServerTimeMs_; }
  uint64_t lookupAnswerTick() const { return lookupAnswerTick_; }

  // ---- operations (call_context_operations.cpp) ----
  // The scenario through the audio options centre: 0, -7 without a centre,
  // without a previous scenario or (for a heavy reconnection) a controller.
  int applyAudioScenario(int32_t type);
  // False when unchanged; otherwise the account manager's reset result.
  bool changeUserAccountMode(bool on);
  int setUserInfoHidden(bool hidden);
  int setNytCryptoForVosLink(bool on);
  bool isEncryptionEnabled() const;
  // Milliseconds, or -1 when instant audio is off.
  int getInstantAudioPeriod() const;
  bool isVosZeroRttEnabled() const;
  // The kbps figure the lookup reports, minus one.
  uint32_t reportBitrate() const;
  // Hands the record to the call events' access-point report, under the
  // call id or, outside a call, the service's call id.
  void reportApEvent(const ap::ApResponse& record);
  CallInfoSnapshot callInfoSnapshot() const;
  int getCallStatsFigure() const;
  // -7 without a sink; the sink's non-zero result; else 0.
  int forwardMediaControl(const MediaControlRecord& record);
  void applyTdsParameters(const TdsParameterList& parameters, bool force);
  void reportTdsParameters(const TdsParameterList& parameters, bool applied);
  void onTdsAbTest(const TdsParameterList& parameters, bool channel, int connectionId);
  // The media relay's access points.
  ApListConfig readApConfig() const;
  // Reads "zorvasdk.json" of the directory: true when it was applied.
  bool applyConfigFile(const std::string& directory);

  // ICallContextOperations
  void enableLocalAudio(bool enable) override;
  void onAudioHasPublishedStream(bool published) override { onPublishedAudioChanged(published); }
  void onPublishedAudioChanged(bool published);
  void pauseAudio(bool pause) override;
  void onAudioMuteMe(bool mute) override;
  void emitAudioOptions(const commons::JsonValue& options) override;
  void emitAudioFec(int n, int k, bool rsfec) override;
  void setAudioDuckingOptions(const commons::JsonValue& document) override;
  void setApmDump(bool on) override;
  void onAudioFrameDump(const commons::JsonValue& document) override;
  void enableAudioPredump(const commons::JsonValue& document) override;
  void startAudioPredump(bool enable) override;
  void startNetEqPredump(bool enable) override;
  void setUseMediaVolumeInHeadset(int value) override;
  void setUseMediaVolumeInAudience(int value) override;
  void setUseMediaVolumeInSolo(int value) override;
  void emitEnd2EndBwe(bool on) override { signals_.end2endBweChanged(on); }
  void setLastmileProbeConfig(const commons::JsonValue& document) override;
  void setUdpPortRange(int min, int max) override;
  void setUdpPortList(const std::vector<uint16_t>& ports) override;
  void enableProxy(bool on) override;
  void setProxyServer(int type, const std::string& host, int port) override;
  void setFallbackOption(int option, const std::string& text) override;
  void setLocalApList(const std::vector<std::string>& addresses) override;
  void setMaxSubscribedPeers(int n) override;
  void setChannelProfile(int profile) override;
  void setClientRole(int role) override;
  void uploadLog(const std::string& request) override;
  void userUploadLog(const std::string& request) override;
  void enableAutoLogUpload(bool on) override;
  void setAutoLogUploadRate(int seconds) override;
  void emitDebugEnable(bool on) override { signals_.debugEnabled(on); }
  void onDebugCommand(const commons::JsonValue& document) override;
  void setAudioScenario(int scenario) override { applyAudioScenario(scenario); }
  void setStringUidMode(bool on) override { changeUserAccountMode(on); }
  void setLocalAccessPoint(const ap::ApServerConfig& config) override;
  void stopLastmileProbe() override { lastmileTest_.reset(); }
  // Written through the call parameters' "rtc.lastmile_probe_test" document,
  // whose watcher starts the probe: their result, -7 without them.
  int startLastmileProbe(const LastmileProbeConfig& config) override {
    return callParameter_ != nullptr ? callParameter_->startLastmileProbeTest(config) : -7;
  }
  bool inCall() const override { return callState_ == CallState::IN_CALL; }
  // Kept for the call manager, which is told of every change.
  void setListenerTable(const ConnectionListenerTable& table) override;
  const ConnectionListenerTable& listenerTable() const { return listenerTable_; }
  // The sink views of the local user's peer book in the listener table;
  // null without a peer book or when it offers none.
  const PeerAudioSinks* getPeerManagerSink() const;
  // The local user's audio streams in the listener table; null without.
  const LocalUserAudioSinks* getLocalUserAudioSinks() const;
  // The call's packet-size limit: configuration, encryption and the path
  // MTU the edge client probed; every change goes out as `mtuChanged`.
  MtuController& mtuController() { return *mtuController_; }
  void setProbedMtu(int32_t mtu);

  // ---- what a connection hands its call (call_context_connection.cpp) ----
  // The connection's join command: checked and begun as joinChannel above.
  int joinChannel(const JoinChannelRequest& request) override;
  // Stored for the running call and handed to the call manager, which
  // passes it to the edge servers; an empty token changes nothing.
  void renewToken(const std::string& token) override;
  void emitCustomReport(const CustomReportRecord& record) override;
  bool hasCallManager() const override { return callManager_ != nullptr; }
  void sendAudioFrame(const std::shared_ptr<SAudioFrame>& frame) override;
  void emitFirstAudioFrameSent(uint32_t value) override { firstAudioFrameSent_(value); }
  void sendPeerMessage(const PeerMessageRecord& message) override;
  void sendControlBroadcastPacket(const std::string& payload) override;
  // -7 outside a call or without a call manager that carries data streams.
  int sendStreamMessage(uint16_t streamId, int32_t seq, std::string& payload) override;
  int32_t callClientRole() const override { return clientRole_; }
  void emitCounters(uint32_t uid, const std::vector<std::pair<int32_t, int32_t>>& pairs) override;
  void emitBandwidthLimit(int lower, int upper) override { bandwidthLimit_(lower, upper); }
  bool encryptionEnabled() const override { return isEncryptionEnabled(); }
  // The call parameters' public interface and their encryption setter.
  commons::ParameterAccessor* publicParameters() override { return callParameter_; }
  int setEncryption(bool enabled, const EncryptionSettings& config) override {
    return callParameter_->setEncryption(enabled, config);
  }
  base::Signal<uint32_t&, uint32_t&, int&>* forwardTimeQuery() override {
    return &forwardTimeQuery_;
  }
  base::Signal<CallCpuSample&>* cpuSampleQuery() override { return &cpuSampleQuery_; }
  base::Signal<const DownlinkNetworkInfo&>* downlinkInfo() override { return &downlinkInfo_; }
  void emitPelo2Switch(bool on) override { pelo2Switch_(on); }
  base::Signal<bool>* pelo2Switch() override { return &pelo2Switch_; }
  // Taken from the connection's configuration at its initialisation and
  // kept unchanged.
  void setCallFlag(bool flag) override { callFlag_ = flag; }
  bool callFlag() const { return callFlag_; }
  // The subscription manager's call-wide audio and video choices.
  void setSubscribeAllAudio(bool subscribe) override;
  void setSubscribeAllVideo(bool subscribe) override;
  // One remote user's audio through the subscription manager: false when it
  // refuses (a new deviating user past the subscription limit).
  bool subscribeAudio(const std::string& userId, bool subscribe) override;
  void setSubscribeAudioBlocklist(const std::vector<std::string>& userIds) override;
  void setSubscribeAudioAllowlist(const std::vector<std::string>& userIds) override;
  // The connection names the call's channel.
  void setChannelName(const std::string& name) override { channelName_ = name; }
  // The ids the media-server join and the channel lookup gave the call;
  // empty until set.
  std::string serverCallId() const override { return serverCallId_; }
  std::string lookupCallId() const override { return lookupCallId_; }
  void setServerCallId(const std::string& id) { serverCallId_ = id; }
  void setLookupCallId(const std::string& id) { lookupCallId_ = id; }
  // Passed to the call manager while there is one.
  void setPyxFlag(bool flag) override;
  // An opaque pointer of the connection's owner; never dereferenced here.
  void setCallUserData(void* data) override { callUserData_ = data; }
  void* callUserData() const { return callUserData_; }

  // ---- what the call's parts hear from and ask of the connection ----
  // The main queue's forward time (ms) as the connection measures it: its
  // result, -1 when no connection answers.
  int queryForwardTime(uint32_t& averageMs, uint32_t& worstMs);
  // Zeros when no connection answers.
  CallCpuSample sampleCpu();
  base::Signal<uint32_t>& firstAudioFrameSignal() { return firstAudioFrameSent_; }
  // (lower, upper) in bps.
  base::Signal<int, int>& bandwidthLimitSignal() { return bandwidthLimit_; }
  base::Signal<uint32_t, const std::vector<std::pair<int32_t, int32_t>>&>& counterSignal() {
    return counters_;
  }

  // CallParameterHost
  uint32_t parameterConnectionId() const override { return services_.connectionId; }
  int32_t channelProfile() const override { return channelProfile_; }
  int setEncryptionMode(const std::string& name) override;
  int setDataStreamEncryption(bool enabled) override;
  int setEncryptionMasterKey(const std::string& key) override;

  // IEngineCallContext
  CallContextSignals& signals() override { return engineSignals_; }
  std::string callId() const override { return callId_; }
  std::string channelName() const override { return channelName_; }
  bool connected() const override;
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override;
  uid_t getLocalUid() const override;
  std::string getLocalUserAccount() const override;
  std::string getUserAccountByUid(uid_t uid) const override;
  ICallStats* getCallStats() override;
  void notifyErrorObservers(int code, const std::string& description) override;
  // The call manager's statistics fill `stats`; -1 without them.
  int fillCallStatistics(RtcStats& stats) override;
  void loadConfigFile(const std::string& directory) override { applyConfigFile(directory); }
  ICallContextOperations* operations() override { return this; }

  // CallContextView
  CallMediaSignals& mediaSignals() override { return mediaSignals_; }
  int64_t parameterStore() const override { return services_.parameterStore; }
  bool isAudioUplinkDisabled() const override;
  SubscriptionManager* getSubscriptionManager() override { return subscriptionManager_.get(); }
  void notifyStreamTypeListeners(uint32_t uid, int32_t streamType, int32_t level) override;

  // UserAccountCallView
  int32_t clientRole() const override { return clientRole_; }
  bool stringUidMode() const override { return userAccountMode_; }
  base::Signal<uint32_t, const std::string&>& userInfoSignal() override { return userInfo_; }
  base::Signal<int>& joinSuccessSignal() override { return joinSuccess_; }

 private:
  void bridgeMediaSignals();
  void bridgeEngineSignals();
  // The downlink information of the edge clients, as the connection's record.
  void bridgeConnectionSignals();
  // The call statistics' pickup requests of a new call manager, answered by
  // asking the connection: the forward time fills words 3 and 4 of the input
  // record, the CPU sample words 1 and 2 of the output record.
  void answerPickupRequests(ICallManager* manager);
  void uplinkChanged(uint8_t oldCode, uint8_t newCode);
  void onUserAccountRegistered(uint32_t uid, const std::string& account, const std::string& text,
                               uint32_t code);
  void setCallId(const std::string& id);
  std::string generateCallId(const std::string& previous);
  void reportError(int code);
  void forwardLocalUserRegistered(uint32_t uid, const std::string& account);
  void writeBool(const char* key, bool value);
  // Deletes the call manager now, or on the next main-queue turn when one of
  // its callbacks is on the stack.
  void retireCallManager();
  // The "onAudioStatusChanged" line the audio switches log first.
  void logAudioStatus() const;
  void setMediaVolumeOption(int index, int value);
  void emitDebugCommand(const DebugCommand& command);
  CallNetworkSettings& networkSettings() const;
  ProxyPredefinedHosts predefinedProxyHosts() const;
  void applyProxyFromStore();
  void applyFallback(int32_t option, const std::string& text);
  void applyLocalPortPolicy(std::shared_ptr<commons::PortAllocator> policy);

  CallContextServices services_;
  CallSignals signals_;
  CallMediaSignals mediaSignals_;
  CallContextSignals engineSignals_;
  base::Signal<uint32_t, const std::string&> userInfo_;
  // Follows the bank's configProfileReport for the user-account manager.
  base::Signal<int> joinSuccess_;
  std::unique_ptr<CallTimer> refreshTimer_;
  // Before the call managers: they report their ending while they go.
  StreamManagerListener streamManagerListener_;
  data_channel::DataStreamManager* handedStreamManager_ = nullptr;
  std::unique_ptr<ICallManager> callManager_;
  std::unique_ptr<CapabilitySetManager> capabilityManager_;
  std::unique_ptr<LocalMediaState> audioStateTracker_;
  // Read by answers that may outlive the context; false once it has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string channelName_;
  std::string info_;
  std::string token_;  // a secret: never logged
  std::string callId_;
  std::string logTag_;
  std::string registrationText_;
  uint32_t cid_ = 0;
  uint32_t vendorId_ = 0;
  uint64_t joinStartTick_ = 0;
  int16_t linkValue_ = 0;
  bool joined_ = false;
  int32_t edgeLookupDone_ = -1;
  std::string edgeLoginText_;
  int32_t linkStatus_ = 2;
  CallState callState_ = CallState::IDLE;
  bool hasJoinCommand_ = true;
  int32_t channelProfile_ = 0;
  int32_t clientRole_ = 2;
  int32_t audioScenario_ = 0;
  int32_t defaultRemoteVideoStreamType_ = 0;
  bool tdsParametersReported_ = false;
  bool tdsParametersApplied_ = false;
  bool abTestApplied_ = false;
  bool becameBroadcaster_ = false;
  int32_t audioPayloadType_ = -1;
  // Headset, audience, solo.
  std::optional<int32_t> mediaVolume_[3];
  std::unique_ptr<LastmileTest> lastmileTest_;
  MediaControlSink* mediaControlSink_ = nullptr;
  PeerMessageSink* peerMessageSink_ = nullptr;
  PeerLossSink* peerLossSink_ = nullptr;
  ap::ApServerConfig apServerConfig_;
  // Set at most once per call context.
  std::shared_ptr<commons::PortAllocator> portRange_;
  int32_t uplinkSignalArg_ = 4;
  bool uidPending_ = false;
  std::unique_ptr<protocol::CmdJoinChannel> pendingJoin_;
  bool userAccountMode_ = false;
  bool suaSwitch_ = true;
  uint64_t joinCallTick_ = 0;
  uint32_t accountResolveMs_ = 0;
  // The parameter object holds its own reference count; this context holds
  // one reference for its whole life (released in the destructor).
  Call_Parameter* callParameter_ = nullptr;
  std::shared_ptr<UserAccountManager> userAccountManager_;
  std::unique_ptr<AudioUplinkState> audioUplinkState_;
  std::unique_ptr<IPacketEncryption> packetEncryption_;
  uint64_t lookupServerTimeMs_ = 0;
  uint64_t lookupAnswerTick_ = 0;
  std::unique_ptr<SubscriptionManager> subscriptionManager_;
  PreAllocatedItem preAllocatedItem_;
  uint64_t joinSuccessTick_ = 0;
  std::string previousLastSid_;
  std::string previousFailedSid_;
  bool audienceBroadcast_ = false;
  DataStreamObserver dataStreamObserver_;
  ConnectionListenerTable listenerTable_;
  std::unique_ptr<MtuController> mtuController_;
  // Call managers whose deletion waits for their callback to return.
  std::vector<std::unique_ptr<ICallManager>> retiredCallManagers_;
  // The signals the connection listens to.
  base::Signal<uint32_t&, uint32_t&, int&> forwardTimeQuery_;
  base::Signal<CallCpuSample&> cpuSampleQuery_;
  base::Signal<const DownlinkNetworkInfo&> downlinkInfo_;
  base::Signal<bool> pelo2Switch_;
  base::Signal<uint32_t> firstAudioFrameSent_;
  base::Signal<int, int> bandwidthLimit_;
  base::Signal<uint32_t, const std::vector<std::pair<int32_t, int32_t>>&> counters_;
  bool callFlag_ = false;
  std::string serverCallId_;
  std::string lookupCallId_;
  void* callUserData_ = nullptr;
  int32_t mtu_ = -1;
  bool shutDown_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_CONTEXT_H
