// The engine's channel connection (log tag "[CON]"): one object per
// connection to one channel. It owns the connection's engine context (and
// through it the call context), its local user, its event proxy and its task
// references; it holds its parameter directory. The service makes it,
// initialises it, registers it under its id and hands it out counted; its
// last release deletes it on the main queue.
//
// Threading: public operations from any thread, marshalled onto the main
// queue in one of four ways (see the helpers below); state changes happen on
// the main queue except `state`, `role` and `localUid`, which are atomic.
#ifndef ZP_RTC_CONNECTION_RTC_CONNECTION_IMPL_H
#define ZP_RTC_CONNECTION_RTC_CONNECTION_IMPL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/nodes/audio_network_sink.h"
#include "base/safe_observer_set.h"
#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/diag_svr.h"
#include "report/stats/stats_sources.h"
#include "rtc/call/call_operation_seams.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/call_signals.h"
#include "rtc/connection/connection_listeners.h"
#include "rtc/connection/layered_option.h"
#include "rtc/connection/remote_ssrc_map.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/call_context_operations.h"
#include "service/engine_environment.h"
#include "service/legacy_event_proxy.h"
#include "service/service_seams.h"
#include "zorva/rtc_connection.h"

namespace zorva::ap {
struct ApServerConfig;
struct ZorvaServiceConfigEx;
}

namespace zorva::base {
struct NetworkInfo;
}

namespace zorva::rtc {

class RtcContext;
class IMediaRelayService;
struct MediaRelayHost;

// The connection's network observers, shared with the tasks that notify
// them.
using NetworkObserverHolder = SafeObserverSet<INetworkObserver>;

// An owned copy of a downlink record: every entry and its text. A count of
// 0 or less, or a null array, gives no entries.
class DownlinkInfoCopy {
 public:
  explicit DownlinkInfoCopy(const DownlinkNetworkInfo& info);
  DownlinkInfoCopy(const DownlinkInfoCopy&) = delete;
  DownlinkInfoCopy& operator=(const DownlinkInfoCopy&) = delete;
  // Points into this copy.
  const DownlinkNetworkInfo& record() const { return record_; }

 private:
  std::vector<std::string> ids_;
  std::vector<PeerDownlinkInfo> peers_;
  DownlinkNetworkInfo record_;
};

class RtcConnectionImpl : public IRtcConnectionEx,
                          public service::IServiceConnection,
                          public IEventProxyConnection,
                          public IConnectionNetworkListener,
                          public IReceivedPacketListener,
                          public IConnectionListenerBase,
                          public IAudioFrameFilter,
                          public IRemoteStreamStateListener,
                          public IRemoteVideoListener,
                          public IBitrateAllocationListener,
                          public report::IConnectionStatsSource,
                          public base::SignalReceiver,
                          public audio::IAudioNetworkConnection,
                          public PeerMessageSink {
 public:
  // State 1, local uid -1, congestion-control type 3; the own reference, the
  // event proxy, the network observer holder and the parameter directory
  // (made when the manager has none for `connId`) exist from here on.
  RtcConnectionImpl(int connId, int role);
  ~RtcConnectionImpl() override;
  RtcConnectionImpl(const RtcConnectionImpl&) = delete;
  RtcConnectionImpl& operator=(const RtcConnectionImpl&) = delete;

  // False when the parameter directory could not be made: such a
  // connection cannot work and is not handed out.
  bool hasParameterDirectory() const { return vfsId_ != nullptr; }

  // ---- IRtcConnection ----
  int connect(const char* token, const char* channelId, const char* userId,
              xpal_ref_t ref) override;
  int connect(const TConnectSettings& settings, xpal_ref_t ref) override;
  int disconnect(xpal_ref_t ref) override;
  int renewToken(const char* token, xpal_ref_t ref) override;
  // Waits on the main queue; id -1 and state 1 when that fails.
  ConnectionInfo getConnectionInfo() override;
  // The same record on any thread without waiting for the main queue (the
  // network thread offers each packet with it): the uid only once known.
  ConnectionInfo packetObserverInfo();
  // Waits on the main queue; null when the task cannot run.
  ILocalUser* getLocalUser() override;
  int registerObserver(IRtcConnectionObserver* observer,
                       void (*deleter)(IRtcConnectionObserver*), xpal_ref_t ref) override;
  int unregisterObserver(IRtcConnectionObserver* observer) override;
  int registerNetworkObserver(INetworkObserver* observer, void (*deleter)(INetworkObserver*),
                              xpal_ref_t ref) override;
  int unregisterNetworkObserver(INetworkObserver* observer) override;
  uint32_t getConnId() override { return static_cast<uint32_t>(connId_); }

  // ---- IRtcConnectionEx ----
  int initialize(const ap::ZorvaServiceConfiguration& serviceConfig,
                 const RtcConnectionConfiguration& config) override;
  int initialize(const ap::ZorvaServiceConfiguration* serviceConfig,
                 const RtcConnectionConfiguration* config) override;
  int initializeEx(const ap::ZorvaServiceConfiguration& serviceConfig,
                   const RtcConnectionConfigurationEx& config) override;
  int getUserRole() override { return role_.load(); }
  bool isConnected() override { return state_.load() == kConnectionStateConnected; }
  int getCcType() override { return ccType_; }
  void setEventHandlerFlag(bool stop) override;
  // Layer 90 from the global "rtc.paced_sender_enabled" when present, else
  // layer 50 from the connection parameter; the effective value, false
  // without one.
  bool isPacedSenderEnabled() override;

  // ---- service::IServiceConnection ----
  uint32_t getConnId() const override { return static_cast<uint32_t>(connId_); }
  bool enableAudioRecordingOrPlayout() const override {
    return config_.enableAudioRecordingOrPlayout;
  }
  IRtcConnection* rtcConnection() override { return this; }

  // ---- IEventProxyConnection (and the service's call lookup) ----
  // Logged; when connected, the limits go to the call again and the
  // first-connected tick is taken.
  void setConnectionState(CONNECTION_STATE_TYPE state) override;
  void setLocalUserId(const char* userId) override { localUserId_ = userId ? userId : ""; }
  ConnectionInfoData getConnectionInfoInternal() override;
  void setTransportStats(const RtcStats& counters) override { updateTransportStats(counters); }
  void setLastFailureTick(uint64_t tick) override { failureTick_ = tick; }
  // Any thread. Copies the message and queues its delivery through the
  // local user on the main queue; null data, length 0 or no context: nothing.
  void didStreamMessageSync(uid_t uid, uint16_t streamId, const char* data, size_t length,
                            uint64_t timestamp) override;
  // Main queue. Each speaker with the user id of the local user's peer book,
  // to the local user's observers; nothing without a local user.
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t count,
                               int totalVolume) override;
  IEngineCallContext* getCallContext() override;
  commons::IDiagConnection* diagConnection() override { return &diag_; }

  // ---- listener bases (filled by the observer operations) ----
  // Uplink information to every network observer.
  void onNetworkValue(int& value) override;
  void onNetworkIdle() override {}
  // A remote user's packet or frame: the first-remote-media tick (once),
  // then the handler. Nothing for the own uid.
  void onReceivedPacket(const MediaPacket& packet) override;
  bool onFilterAudioFrame(SAudioFrame& frame) override;
  // Skipped for the own uid with the flag clear; else to the handler.
  void onRemoteStreamState(const RemoteStreamStateRecord& record) override;
  void onRemoteVideo(uint32_t uid, int a, int b, int c, int d) override;
  // As onNetworkValue, once per new value.
  void onAllocationValue(unsigned int& value) override;
  // Posted under the third task reference: lower = second x 1.1 + 20000,
  // upper = first x 1.1 + 100000, handed to the call when upper is not 0.
  void OnAllocationLimitedUpdated(int first, int second) override;

  // ---- connect, disconnect, token renewal (main queue) ----
  // The checks and, when they pass, the join; the checks' result.
  int connectInternal(const TConnectSettings& settings);
  int connectInternal(const char* token, const char* channelId, const char* userId);
  // Always 0. A connected connection keeps state 3 until the event arrives.
  int disconnectInternal();
  int renewTokenInternal(const char* token);
  // The cached local uid, else the call's (cached once known); -1 unknown.
  int getLocalUid();

  // Main queue. The local access point's parameter document (remote
  // configuration, flags 50; empty: none) and record go to the call. Also
  // run on every change the service environment's local access point reports.
  void applyLocalAccessPoint(const ap::ApServerConfig& config, const std::string& document);

  // ---- last-mile probe (main queue for the internal body) ----
  // Posted with a caller reference; its body stops the call's probe. 0, or
  // -1 when the task cannot be queued.
  int stopLastmileProbeTest(xpal_ref_t ref) override;
  int stopLastmileProbeTestInternal();

  // ---- media relay (rtc_connection_media_relay.cpp) ----
  // Main queue. What a relay service bound to this connection needs: the
  // call context's signal bank, the connection information it refreshes
  // before each start, observer registration and the network signal. Each
  // function holds a reference to the connection. No signal bank (so no
  // service can be made) without a call context.
  MediaRelayHost mediaRelayHost();

  // ---- custom reports (main queue) ----
  // -7 without a context. In a call the message goes to the call; otherwise
  // it is cached (the 100 newest). 0.
  int sendCustomReportMessageInternal(const CustomReportRecord& message);
  // Sends cached messages oldest first, 20 per run unless `force`; the
  // timer goes once the cache is empty.
  void flushCustomReports(bool force);
  size_t customReportCacheSizeForTest() const { return customReportCache_.size(); }
  bool customReportTimerRunningForTest() const { return customReportTimer_ != nullptr; }
  uint64_t firstRemoteMediaTickForTest() const { return firstRemoteMediaTick_; }
  uint64_t joinStartTickForTest() const { return joinStartTick_; }

  // ---- the receive-packet handler ----
  // Any thread. The swap happens on the main queue, where the listeners read
  // the handler, so a replacement during media never frees a handler in
  // use; the old one is deleted there. Not queued (the new one is dropped)
  // once the connection is going.
  void subscribeReceivePacketHandler(ReceivePacketHandler&& handler);
  void unsubscribeReceivePacketHandler();
  // PeerMessageSink (main queue): a remote user's peer message is a packet
  // for the uplink's sender (type 100: transport-wide feedback), handed to
  // the handler's second callback. Nothing for the own uid.
  void onPeerMessage(ReceivedPeerMessage&& message) override;
  // Main queue: the uid is the local user's (resolved through the call
  // while the local uid is not known yet).
  bool isOwnUid(uint32_t uid);

  // ---- connection observers, kept by the event proxy (main queue) ----
  int registerObserverInternal(IRtcConnectionObserver* observer,
                               void (*deleter)(IRtcConnectionObserver*));
  int unregisterObserverInternal(IRtcConnectionObserver* observer);

  // ---- network observers (main queue) ----
  // -2 null, -7 without the holder; else the number of observers.
  int registerNetworkObserverInternal(INetworkObserver* observer,
                                      void (*deleter)(INetworkObserver*));
  int unregisterNetworkObserverInternal(INetworkObserver* observer);
  // Copies the record, then tells every network observer.
  void notifyDownlinkInfo(const DownlinkNetworkInfo& info);
  int lowerBandwidthLimitForTest() const { return lowerBandwidthLimit_; }
  int upperBandwidthLimitForTest() const { return upperBandwidthLimit_; }
  uint64_t firstConnectedTickForTest() const { return firstConnectedTick_; }

  // ---- lifecycle ----
  // Main queue. With a context: state 1, the call context goes, with
  // `waitForAll` the event forwarder stops, then the context goes. 0.
  int stopService(bool waitForAll);
  // Main queue. Ignored while connecting, connected or reconnecting; else
  // 2 for false, 3 for true, handed to the local user when it changed.
  void initializeCcType(bool pelo2);
  // -8 without a local user; else 0.
  int setChannelProfile(int profile);
  int getState() const { return state_.load(); }

  // ---- the four ways a public call reaches the main queue ----
  // Caller reference: `ref` > 0 is bound to the own reference's scope (-1
  // when that fails) and completed with the body's result; the task is
  // posted under it, or under the own reference when none is given. -1
  // when posting fails, else 0.
  int postCallerTask(const char* name, xpal_ref_t ref, std::function<int()> body);
  // Synchronous: waits for the body's result on the main queue; `failure`
  // when binding or posting fails or the connection dies first.
  int runSyncTask(const char* name, std::function<int()> body, int failure = -1);
  // Fire and forget under task reference 0, 1 or 2 (the first carries audio
  // frames, the third peer messages, broadcasts and allocation updates).
  void postOnTaskRef(int index, const char* name, std::function<void()> body);
  // Queued on the main queue without a reference.
  void queueTask(const char* name, std::function<void()> body);

  // ---- sends (rtc_connection_send.cpp) ----
  // Any thread. -113 when not connected; else the frame is copied, posted
  // under the first task reference, and 0.
  int sendAudioFrame(const SAudioFrame& frame, int unused) override;
  int sendAudioPacket() { return -4; }
  int sendVideoCustomCtrlBroadcastPacket() { return -4; }
  // Any thread. -113 when not connected; else moved into a shared copy and
  // posted under the third task reference; 0.
  int sendPeerMessage(PeerMessageRecord&& message);
  int sendControlBroadcastPacket(std::string&& payload) override;
  // Main queue bodies of the two above.
  void sendPeerMessageInternal(PeerMessageRecord& message);
  void sendControlBroadcastPacketInternal(const std::string& payload);
  // Main queue: the frame stamped and handed to the local user and the call.
  void sendAudioFrameInternal(const std::shared_ptr<SAudioFrame>& frame);
  int createDataStream(int* streamId, bool reliable, bool ordered, bool sync) override;
  int createDataStreamInternal(int* streamId, bool reliable, bool ordered, bool sync);
  int sendStreamMessage(int streamId, const char* data, size_t length, xpal_ref_t ref) override;
  int sendStreamMessageInternal(int streamId, const char* data, size_t length);
  int sendStreamMessageInternal(int streamId, std::string& payload);
  int sendCustomReportMessage(const char* id, const char* category, const char* event,
                              const char* label, int value, xpal_ref_t ref) override;
  // 0; -2 for null arrays, a count of 0 or less, no context or an account
  // without a uid; -8 outside a call.
  int reportOrvidCounters(const int* ids, const int* values, int count, const char* userAccount);
  bool firstAudioFrameSentForTest() const { return firstAudioFrameSent_; }

  // ---- users, roles and media switches (rtc_connection_users.cpp) ----
  std::string getLocalUserAccount();
  bool isLocalUid(uint32_t uid);
  bool isLocalUserAccount(const char* account);
  bool getUidByUserAccount(const char* account, uint32_t& uid);
  bool getUserAccountByUid(uint32_t uid, std::string& account);
  void setSid(const char* sid);
  void setChannelId(const char* channel);
  int getUserInfo(const char* userId, zorva::UserInfo& info) override;
  int getRemoteUsers(UserList& users) override;
  int getRemoteUsersInternal(UserList& users);
  int getUserInfoByUserAccount(const char* userAccount, UserInfo* info) override;
  int getUserInfoByUid(uint32_t uid, UserInfo* info) override;
  void setUserRole(int role);
  // Waits on the main queue; null when that fails.
  std::shared_ptr<LocalUserImpl> sharedLocalUser();
  int notifyLocalUserLeave();
  void muteLocalAudio(bool mute);
  int muteRemoteAudio(const char* userId, bool mute);
  int muteAllRemoteAudio(bool mute);
  void muteLocalVideo(bool mute);
  int muteRemoteVideo(const char* userId, bool mute);
  int muteAllRemoteVideo(bool mute);
  void setRemoteVideoStreamType(uint32_t uid, int type);
  void setRemoteDefaultVideoStreamType(int type);
  void setVos(const char* name, int port);
  void setPyxFlag(bool flag);
  IEngineCallContext* getCallContextHandle() { return getCallContext(); }
  RtcContext* getRtcContext() const { return context_.get(); }
  std::shared_ptr<ParameterVfsId> getVfsId() const { return vfsId_; }
  std::string getServerCallId();
  std::string getLookupCallId();
  std::string getCallId();

  // ---- parameters, encryption, statistics, probe (rtc_connection_params.cpp) ----
  // Waits on the main queue; null without call parameters. No reference is
  // taken for the caller.
  commons::ParameterAccessor* getZorvaParameter() override;
  int setParametersByTds(const char* json, int flags);
  // -2 for null keys, -7 without a parameter directory; else the
  // directory's result with `out` filled.
  int getParameters(const char* keys, commons::JsonValue& out);
  // -101 without an App ID, -2 for an empty name; else 0 (event 118).
  int reportTextEvent(const char* name, int value, const char* detail);
  void setLocalAccessPoint(const ap::ApServerConfig& config);
  void setAudioScenario(int scenario);
  std::string extractAppId(const char* token);
  int setCallUserData(void* data);
  // Event `id` with its packed payload (`length` bytes, length prefix
  // included) to the handlers of the context's engine event forwarder. The
  // payload is copied and delivered on the main queue: 0 when queued, -1
  // when not, -2 for null data with a length, -7 without a context.
  int forwardEngineEvent(uint32_t id, uint32_t length, const void* data);
  // Kept by the engine context: 0, or -7 without one.
  int setContextValue(int64_t value);
  // The application's description of the network, applied by the network
  // monitor on the main queue: 0 when queued, -1 when not, -7 without a
  // monitor.
  int updateNetworkInfo(const base::NetworkInfo& info);
  // One report payload to the report service (its last argument -1), on the
  // main queue; the service's result, which also fills `id` (may be null).
  // -2 for null data or length 0, -1 when the main queue cannot run it.
  int sendReportMessage(const void* data, size_t length, int first, int second, int64_t* id);
  // The key and salt are copied, never read or logged. -1 when not queued,
  // else 0; `ref` gets -7 without a call, -8 unless disconnected, else the
  // call parameters' result.
  int enableEncryption(bool enabled, const EncryptionConfig& config, xpal_ref_t ref) override;
  int enableEncryptionInternal(bool enabled, const EncryptionSettings& config);
  bool isEncryptionEnabled();
  // -7 without a call, -8 while connecting, connected or reconnecting.
  int setEncryptionMasterKey(const char* key);
  int setEncryptionMode(const char* mode);
  int setUserInfoHidden(bool hidden);
  // Written in every state: 0, or -7 without a parameter directory.
  int setNytCryptoForVosLink(bool on);
  int startLastmileProbeTest(const LastmileProbeConfig& config, xpal_ref_t ref) override;
  int startLastmileProbeTestInternal(const LastmileProbeConfig& config);
  void updateTransportStats(const RtcStats& counters) { statsRecord_.counters = counters; }
  void setFailureTick(uint64_t tick) { failureTick_ = tick; }
  ExtendedTransportStats buildTransportStats();
  TransportStats getTransportStats() override;
  // report::IConnectionStatsSource: the transport statistics record, the
  // milestones (-1 while unknown) and the call context's address as the
  // space id (0 without a call). Main queue (the collector's cycles), from
  // initializeEx until the destructor's start.
  report::ConnectionReading readConnectionStats() override;
  // Main queue: remote ssrc remapping ("rtc.adjust_remote_ssrc").
  uint32_t mapRemoteSsrc(uint32_t uid, uint32_t ssrc);
  uint32_t lookupRemoteSsrc(uint32_t uid, uint32_t ssrc);
  void removeRemoteSsrcs(uint32_t uid);
  // The random source of the ssrc map (tests seed it).
  void setSsrcRandomForTest(std::function<uint32_t()> random) {
    ssrcMap_.setRandom(std::move(random));
  }
  void setMilestonesForTest(uint64_t remoteVideoA, uint64_t remoteVideoB, uint64_t statsValue,
                            uint64_t unmute) {
    milestoneTicks_[0] = remoteVideoA;
    milestoneTicks_[1] = remoteVideoB;
    statsValue_ = statsValue;
    unmuteTick_ = unmute;
  }

  // ---- inspection ----
  RtcContext* contextForTest() const { return context_.get(); }
  LocalUserImpl* localUserForTest() const { return localUser_.get(); }
  const RtcConnectionConfigurationEx& configurationForTest() const { return config_; }
  const ConnectionListenerTable& listenerTableForTest() const { return listenerTable_; }
  bool adjustRemoteSsrcForTest() const { return adjustRemoteSsrc_; }
  LayeredOption<bool>& boolOptionsForTest() { return boolOptions_; }
  const std::shared_ptr<ParameterVfsId>& vfsIdForTest() const { return vfsId_; }
  xpal_ref_t ownRefForTest() const { return ownRef_ ? ownRef_->refId() : 0; }

 private:
  class DiagAdapter : public commons::IDiagConnection {
   public:
    explicit DiagAdapter(RtcConnectionImpl& owner) : owner_(owner) {}
    commons::ConnectionInfo getConnectionInfo() const override;
    commons::IDiagLocalUser* getLocalUser() override { return nullptr; }

   private:
    RtcConnectionImpl& owner_;
  };

  ICallContextOperations* callOperations();
  // The checks of a connect; on success state 2 and the join start time in
  // `startTime`.
  int prepareConnect(const std::optional<int64_t>& joinStartTime, const std::string& token,
                     const std::string& channelId, const std::string& userId,
                     uint64_t& startTime);
  void startJoin(const std::string& channelId, const std::string& userId, const std::string& token,
                 uint64_t startTime);
  // Applies a one-member JSON document as remote configuration (flags 50).
  void applyRemoteInt(const char* key, int value);
  void applyInitialRemoteValues();
  void applyPortsAndVosList();
  void connectCallQueries();

  // Fixed after construction.
  const int connId_;

  // Main queue, unless atomic.
  std::unique_ptr<RtcContext> context_;
  std::string localUserId_;
  std::atomic<int> localUid_{-1};
  uint64_t joinStartTick_ = 0;
  // Milestones of the current join, ms ticks; 0 not yet. The first two
  // are the two remote video milestones.
  uint64_t firstRemoteMediaTick_ = 0;
  uint64_t milestoneTicks_[3] = {};
  std::string channelId_;
  std::atomic<int> state_{kConnectionStateDisconnected};
  base::XpalRefPtr<base::XpalRefObject> taskRefs_[3];
  base::XpalRefPtr<base::XpalRefObject> ownRef_;
  std::atomic<int> role_;
  std::shared_ptr<LocalUserImpl> localUser_;
  std::shared_ptr<LegacyEventProxy> eventProxy_;
  ConnectionListenerTable listenerTable_;
  RtcConnectionConfigurationEx config_;
  uint64_t failureTick_ = 0;
  LayeredOption<bool> boolOptions_;
  std::shared_ptr<NetworkObserverHolder> networkObservers_;
  std::unique_ptr<ReceivePacketHandler> receivePacketHandler_;
  unsigned int lastUplinkValue_ = 0;
  int lowerBandwidthLimit_ = 0;
  int upperBandwidthLimit_ = 0;
  uint64_t firstConnectedTick_ = 0;
  int ccType_ = 3;
  bool adjustRemoteSsrc_ = true;
  std::unique_ptr<std::string> joinAppId_;
  std::shared_ptr<ParameterVfsId> vfsId_;
  std::deque<CustomReportRecord> customReportCache_;
  std::unique_ptr<base::XpalTimer> customReportTimer_;
  uint8_t audioFrameFlag_ = 0;
  bool firstAudioFrameSent_ = false;
  bool statsRegistered_ = false;
  bool diagRegistered_ = false;
  DiagAdapter diag_{*this};
  // Statistics: the call's counters and the milestones not set here.
  TransportStatsRecord statsRecord_;
  uint64_t statsValue_ = 0;
  uint64_t unmuteTick_ = 0;
  uint64_t videoUnmuteTick_ = 0;
  // Main queue only.
  RemoteSsrcMap ssrcMap_;
};

// The argument checks of a connect (logged with "[CON]"): 0; -2 without a
// token and without `appId`; -102 for a channel id that is empty, longer
// than 64, "null" or holds a character outside the channel set; -121 for a
// user id that is neither empty nor valid (in string-uid mode shorter than
// 256 bytes, otherwise a decimal uid that reads back unchanged).
int checkConnectionArgs(const std::string& token, const std::string& channelId,
                        const std::string& userId, bool stringUidMode, const std::string& appId);
// True for a decimal uid text that reads back unchanged ("0" to "4294967295").
bool isPlainDecimalUid(const std::string& text);

// The process-wide stream-message log counter starts again (its first 32
// calls log).
void resetStreamMessageLogCountForTest();

// Makes, initialises and returns a connection for the service with no
// reference taken; null (with a log line) when its parameter directory
// cannot be made. Main queue.
service::IServiceConnection* createServiceConnection(uint32_t id,
                                                     const service::ConnectionConfiguration& config,
                                                     const ap::ZorvaServiceConfigEx& serviceConfig);

// The relay service of a connection for the service object's factory: a new
// service with no reference taken; null for a connection of another class
// or without a call context. Main queue.
IMediaRelayService* newConnectionMediaRelayService(
    const zorva_refptr<service::IServiceConnection>& connection, const char* appId);

// Makes createServiceConnection the connection class of the default service
// globals (ServiceGlobals::createConnection), newConnectionMediaRelayService
// the maker of relay services, and the connections' engine environment the
// process's one unless another is installed.
void installRtcConnectionClass();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_RTC_CONNECTION_IMPL_H
