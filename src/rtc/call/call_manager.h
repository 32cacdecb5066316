// The call manager runs one call of a channel connection against the media
// edge servers. It alone changes the connection state the application sees
// (1 disconnected, 2 connecting, 3 connected, 4 reconnecting, 5 failed, each
// change with its reason), runs the connection-lost, join and link-up timers,
// reacts to the edge-server controller's link events, marks sessions in the
// id cache, carries data-stream messages both ways, sends the audience
// latency and trace-route reports, and forwards the operations other parts
// of the call reach it for. It owns the call's statistics from the join to
// the leave. Log tag "[CM]".
//
// The call context creates it when a call begins and deletes it when the call
// ends; a leave that starts inside one of its own callbacks (a signal handler,
// a timer) has the call context defer the deletion until the callback
// returned (isBusy).
//
// Threading: main queue only; no member is locked.
#ifndef ZP_RTC_CALL_CALL_MANAGER_H
#define ZP_RTC_CALL_CALL_MANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_metering.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/call_vos_controller.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::ap {
struct IpstackResult;
}  // namespace zorva::ap

namespace zorva::rtc {

class CallEvents;
class CallEventsEnvironment;
class CallManager;
class CallManagerMedia;
class CallReceiveSide;
class CallTacticsHost;
class NetworkTactics;
class PacketTimingCollector;
class CallStatistics;
class PacketAssembler;
class StatsEnvironment;
namespace protocol {
class VosUserStatsList;
}  // namespace protocol

// The connection state and reason values this object produces.
enum CallConnectionState : int32_t {
  kCallDisconnected = 1,
  kCallConnecting = 2,
  kCallConnected = 3,
  kCallReconnecting = 4,
  kCallFailed = 5,
};

// The session markers of the service's id cache.
class CallSessionMarkers {
 public:
  virtual ~CallSessionMarkers() = default;
  // Each empty when none is stored.
  virtual std::string lastSid() = 0;
  virtual std::string failedSid() = 0;
  virtual void setSids(const std::string& callId) = 0;
  virtual void clearLastSid() = 0;
  virtual void clearFailedSid() = 0;
  // Writes the changed items to the store.
  virtual void flush() = 0;
};

// The service environment's id cache; does nothing without one.
CallSessionMarkers& defaultCallSessionMarkers();

// What the call manager takes from outside besides its call context. A null
// or empty member means that component is absent (or its default is used
// where one is named).
// What a crash dump tells of the call in progress.
struct CallDumpInfo {
  std::string callId;
  std::string channelName;
  int32_t networkType = 0;
  int32_t clientRole = 0;
  uint32_t vendorId = 0;
  uint32_t cid = 0;
  uint32_t localUid = 0;
};

struct CallManagerServices {
  // Builds the edge-server controller with the two activity callbacks; may
  // return null (then every pass-through gives its neutral value).
  std::function<std::shared_ptr<CallVosController>(CallManager&, CallVosController::TouchFunction,
                                                   CallVosController::TimedOutFunction)>
      createController;
  // Default defaultCallSessionMarkers().
  CallSessionMarkers* sessions = nullptr;
  // Default defaultStatsEnvironment().
  StatsEnvironment* statsEnvironment = nullptr;
  // Periodic main-queue timer; default the call context's createTimer.
  std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)> createTimer;
  // A fresh report id; default generateUuid.
  std::function<std::string()> newUuid;
  // Wall-clock seconds; default the xpal wall clock.
  std::function<uint32_t()> wallSeconds;
  // The leave-record keeper; default the engine globals' leave resender.
  std::function<void(const std::string& section, uint32_t cid, uint32_t uid,
                     base::LeaveSenderList senders, base::LeaveSenderList moreSenders,
                     uint16_t sequence)>
      keepLeaveRecord;
  // Where the leave's call snapshot goes (a main-queue task after the
  // leave); default the statistics collector's immediate collection for the
  // left call.
  std::function<void(const CallInfoSnapshot&)> callEnded;
  // Where a departed peer's uid goes; default the statistics collector's
  // immediate collection for the offline user.
  std::function<void(uint32_t uid)> peerOffline;
  // What the call's event reports reach; default
  // defaultCallEventsEnvironment().
  CallEventsEnvironment* eventsEnvironment = nullptr;
  // The uplink packet assembler of a capacity; empty: the call's own one;
  // a null result: none, and no uplink audio leaves.
  std::function<std::unique_ptr<PacketAssembler>(size_t capacity)> createAssembler;
  // Where the call's local data streams are published and sent; borrowed,
  // outlives the manager. Null: the call's running multipath edge client
  // (CallDataStreamSink over the controller's clients).
  data_channel::IDataStreamSink* dataStreamSink = nullptr;
  // The network signals the call follows, borrowed (a signal and its
  // receivers disconnect each other when either goes). Null: the service
  // environment's, when it has one.
  // (IPv6 preference changed, old network type, new network type)
  base::Signal<bool, int, int>* networkChanged = nullptr;
  // A notice of the network monitor carrying the newly bound local address.
  base::Signal<std::string>* networkNotice = nullptr;
  // The transport facility's network-event code.
  base::Signal<int>* transportEvent = nullptr;
  // Where the joined call's details for a crash dump go; default the
  // service environment's dump handler.
  std::function<void(const CallDumpInfo&)> dumpCallInfo;
  // The metering collector a joined call registers with, borrowed; default
  // defaultMeteringConnections() (none: no registration).
  MeteringConnections* metering = nullptr;
  // Asks the API reporter, then the feature reporter, to send what they
  // hold; run at the leave. Default the engine globals' two reporters.
  std::function<void()> flushReporters;
  // The ip-stack selector's decisions, followed from the join to the leave
  // and re-emitted as ipStackResult, and its current decision (false: none
  // yet). Null or empty: the service environment's selector.
  base::Signal<const ap::IpstackResult*>* ipstackDecided = nullptr;
  std::function<bool(ap::IpstackResult*)> currentIpstack;
  // The transport facility's call-id signal, emitted at each join. Null:
  // the service environment's facility.
  base::Signal<std::string>* callIdSignal = nullptr;
  // Tells the remote-configuration requester that a fetch is due again;
  // default the service environment's configuration service.
  std::function<void()> remoteConfigDue;
};

class VosClient2;
class VosController;

// A call's data streams go through its first multipath edge client. While
// it has none (not joined yet, between clients, classic clients only),
// every operation answers 2: nothing carries the streams.
class CallDataStreamSink final : public data_channel::IDataStreamSink {
 public:
  // The client the streams go through now; null: none.
  using ClientLookup = std::function<VosClient2*()>;
  explicit CallDataStreamSink(ClientLookup client) : client_(std::move(client)) {}
  int publish(const DataStreamConfig& config) override;
  int unpublish(int32_t streamId) override;
  int send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) override;

 private:
  VosClient2* client() const { return client_ ? client_() : nullptr; }
  ClientLookup client_;
};

// The first multipath client in the controller's active list; null when
// there is none.
VosClient2* firstMultipathClient(const VosController& controller);

class CallManager : public ICallManager,
                    public StatsCallManager,
                    public CallStatsHost,
                    public DataStreamCallView,
                    public base::SignalReceiver {
 public:
  static constexpr uint32_t kLinkUpIntervalMs = 3000;
  static constexpr int64_t kLatencyReportGapMs = 10001;
  static constexpr int64_t kJoinWindowMs = 10000;

  CallManager(CallContext& context, CallManagerServices services = {});
  ~CallManager() override;
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  // ---- ICallManager
  // Always 0.
  int joinChannel(const protocol::CmdJoinChannel& command) override;
  // Always 0.
  int leaveChannel() override;
  // Flushes the id cache first, then changes to 5 with `reason`.
  void failConnection(int reason) override;
  int connectionState() const override { return state_; }
  ICallStats* getCallStats() override;
  bool isBusy() const override { return busy_ > 0; }
  // Takes (or lets go of) the local user's peer book.
  void onListenerTableChanged() override;
  // Gives the audio path the local user's audio streams of the listener
  // table (or none).
  void attachLocalUserAudioSinks();

  // ---- state
  // Logs, calls the engine event handler and emits connectionStateChanged;
  // nothing at all for the current state.
  void changeConnectionState(int newState, int reason);
  void applyLocalProxy(bool on, const std::string& address);
  // 4 with `reason` when the state is 3; otherwise nothing.
  void reconnectIfConnected(int reason);
  void onVosClientEvent(int clientId, int code);
  void onJoinChannelSuccess(int channelIndex);
  // The port of the edge server the call joined (host order).
  void setVosPort(uint16_t port) { vosPort_ = port; }
  uint16_t vosPort() const { return vosPort_; }
  // Stores the current tick as the last activity.
  void touch();
  // False while the call was active within "rtc.connection_timeout_period"
  // (any negative period: never); otherwise fails the call (4) and is true.
  bool isActivityTimedOut();
  bool canSendPeerPackets() const;
  // True for kJoinWindowMs after the join success, then false until the
  // next join success or leave.
  bool isWithinJoinWindow();
  void setAudienceGraceDeadline(int64_t tick);
  // The audio path and the peer packets; alive as long as this object.
  CallManagerMedia* media() const { return media_.get(); }
  // The edge server's publish status of the call's users; alive as long as
  // this object.
  PublishStatusSync& publishStatusSync() { return *publishStatus_; }
  // The call's data streams; alive as long as this object.
  data_channel::DataStreamManager& dataStreamManager() { return *dataStreamManager_; }
  // The local user's peer book fed by the call; alive as long as this
  // object (detached while the connection gave no local user).
  CallReceiveSide& receiveSide() { return *receiveSide_; }
  // The call's network tactics; alive as long as this object.
  NetworkTactics& tactics() { return *tactics_; }
  // Registered with the process's gatherer while this object lives.
  PacketTimingCollector& timingCollector() { return *timingCollector_; }

  // ---- controller pass-throughs (neutral values without a controller)
  int heavyReconnect(int reason) override;
  int16_t refreshMinRtt();
  int countJoinedMediaEnabled();
  int firstNativeHandle();
  bool isJoinChannelFallback();

  // ---- data streams
  DataStreamHandler* ensureDataStreamHandler();
  void setupDataStreamReceivers();
  void onRecvStreamMessage(DataStreamPacket& packet);
  void onRecvSequencedStreamMessage(DataStreamPacket& packet);
  // 0, or -1 when the controller is gone.
  int sendDataStreamPacket(DataStreamPacket& packet);
  int sendStreamMessage(uint16_t streamWord, int32_t seq, std::string& message);
  int sendMediaPacket(const std::string& packet);
  // The voice engine's control broadcasts (its sender reports and
  // application packets). No edge message carries them to the channel, and
  // an edge reads only framed messages, so they are counted and go nowhere.
  void sendControlBroadcastPacket(const std::string& payload);
  uint64_t droppedControlBroadcasts() const { return droppedControlBroadcasts_; }

  // ---- reports to the edge server
  // 0 sent or dropped for want of a controller; 1 not sent (broadcaster).
  int sendAudienceLatencyReport();
  // Sends the trace in packets of at most 15 hops under one report id.
  void reportTraceRoute(const std::string& destination, const std::string& localAddress,
                        int value, const std::vector<RouteHop>& hops) override;

  // ---- forwarding
  void sendPeerMessage(const VosPeerMessageRequest& message);
  // A peer message addressed to the call's user, to the call context's
  // peer-message sink (nothing without one).
  void onRecvPeerMessage(uint32_t uid, uint8_t type, std::string bytes);
  void onStatisticsValue(uint32_t value);
  // Ignored for an empty token.
  void renewToken(const std::string& token);
  void setRatioParameter(float value) { ratioParameter_ = value; }
  void getRatioParameter(float& value) const { value = ratioParameter_; }
  // The paced audio resend's largest resend time of the last second (ms),
  // to the call context's media-control sink: the sink's result, 0 without
  // a sink.
  int reportRexferTimeMax(uint32_t ms);
  // The edge server's user statistics list, to the media-control sink: the
  // sink's result, 0 without a sink.
  int onUserStatsList(const protocol::VosUserStatsList& list);
  // -1 when `uid` is a known peer of the local user, else 0 (also while the
  // call reaches no peer manager). The second argument is not used.
  int queryPeer(uint32_t uid, int option);
  void registerRemoteAccount(uint32_t uid, const std::string& account);
  void sendUsePyxRequest(uint32_t flags);
  // The connection's pyx flag; nothing in the call reads it yet.
  void setPyxFlag(bool flag) override { pyxFlag_ = flag; }
  bool pyxFlag() const { return pyxFlag_; }
  // Always 0.
  int changeClientRole() override;
  // Run after the call context stored a new local access-point configuration.
  void applyLocalAccessPoint(bool hasAddresses, bool resultFlag) override;

  // ---- facts for tests and the call's other parts
  CallVosController* controller() const { return controller_.get(); }
  CallStatistics* callStatistics() const { return callStatistics_.get(); }
  // The call's event reports; alive as long as this object.
  CallEvents* callEvents() const { return callEvents_.get(); }
  bool hasConnectionLostTimer() const { return connectionLostTimer_ != nullptr; }
  bool hasJoinTimer() const { return joinTimer_ != nullptr; }
  bool hasLinkUpTimer() const { return linkUpTimer_ != nullptr; }
  uint64_t joinSuccessTick() const { return joinSuccessTick_; }

  // ---- StatsCallManager
  bool isEarlyReportWindowOpen() override { return isWithinJoinWindow(); }
  bool getAudioFecFigures(int32_t&, int32_t&, int32_t&, int32_t&) override { return false; }
  NetworkTacticsView* networkTactics() override;
  void onGatewayRtt(int32_t rttMs) override;

  // ---- CallStatsHost
  CallSignals& callSignals() override { return context_.callSignals(); }
  CallStatsSignals& statsSignals() override { return statsSignals_; }
  base::Signal<int>& joinSuccessSignal() override { return context_.joinSuccessSignal(); }
  int64_t parameterStore() const override { return context_.parameterStore(); }
  PeerRegistryView* peerManager() override;
  StatsCallManager* statsCallManager() override { return this; }
  SubscriptionManager* getSubscriptionManager() override {
    return context_.getSubscriptionManager();
  }
  bool mediaServerConnected() const override { return context_.joined(); }
  uint16_t mediaServerRtt() const override;
  void setLossFields(uint16_t lossA, uint16_t lossB) override;
  int32_t clientRole() const override { return context_.clientRole(); }
  int32_t channelProfile() const override { return context_.channelProfile(); }
  bool interactiveAudience() const override { return context_.audienceBroadcastPermission(); }
  bool isAudioUplinkDisabled() const override { return context_.isAudioUplinkDisabled(); }
  uint32_t getUidByUserAccount(const std::string& account) const override {
    return context_.getUidByUserAccount(account);
  }
  CallInfoSnapshot callInfoSnapshot() const override;
  void deliverCallStatistics(const RtcStats& stats) override;

  // ---- DataStreamCallView
  // The call's packet encryption when it has a master key; null otherwise.
  DataStreamReceiver* packetEncryptionReceiver() override;
  DataStreamReceiver* localUserReceiver() override;
  IEngineEventHandler* engineEventHandler() override;
  LocalDataStreamTable* localDataStreams() override { return nullptr; }
  int32_t elapsedSinceJoinMs() const override { return context_.elapsedSinceJoin(); }
  base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return firstLocalDataStream_; }

 private:
  // Counts the callbacks on the stack, so the call context can tell when
  // deleting this object must wait.
  class BusyScope {
   public:
    explicit BusyScope(CallManager& m) : m_(m) { ++m_.busy_; }
    ~BusyScope() { --m_.busy_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    CallManager& m_;
  };

  void connectSignals();
  // Follows the network monitor and the transport facility.
  void connectNetworkSignals();
  // A negotiated set whose kind 0 lacks profile 1 falls back to
  // communication.
  void onRemoteCapabilities(const CapabilitySetRecord& record);
  void startConnectionLostTimer();
  void startJoinTimer();
  void onJoinTimer();
  void onConnectionLostTimer();
  void onLinkUpTick();
  void stopTimers();
  std::unique_ptr<CallTimer> makeTimer(void (CallManager::*tick)(), uint32_t intervalMs);
  int32_t readInt(const char* key, int32_t fallback) const;
  std::string readString(const char* key) const;
  CallEngineEvents* events() const { return context_.engineEvents(); }
  // The peer book's high-priority users go to the edge server when their
  // option is set (not -1).
  void syncHighPriorityUsers();
  void registerMetering();
  // The ip-stack decisions reach the bank from the join to the leave.
  void followIpstack();
  void unfollowIpstack();
  void emitIpstack(const ap::IpstackResult& result);
  void unregisterMetering();
  // What the data-stream observer is shown of the connection.
  const ConnectionInfo& observerConnectionInfo();

  CallContext& context_;
  CallManagerServices services_;
  CallSessionMarkers& sessions_;
  StatsEnvironment& statsEnv_;
  std::shared_ptr<CallVosController> controller_;
  std::unique_ptr<CallEvents> callEvents_;
  std::unique_ptr<CallStatistics> callStatistics_;
  std::unique_ptr<CallManagerMedia> media_;
  // Declared in this order: the data stream manager takes itself off the
  // publish status sync when it goes, and answers through the sink.
  std::unique_ptr<data_channel::IDataStreamSink> edgeSink_;
  std::unique_ptr<PublishStatusSync> publishStatus_;
  std::unique_ptr<data_channel::DataStreamManager> dataStreamManager_;
  std::unique_ptr<DataStreamHandler> dataStreamHandler_;
  // Detached before the handler goes.
  std::unique_ptr<CallReceiveSide> receiveSide_;
  // The tactics send through the media's peer packets: they go first.
  std::unique_ptr<CallTacticsHost> tacticsHost_;
  std::unique_ptr<NetworkTactics> tactics_;
  // The call's stream errors and statistics for the statistics gatherer.
  std::unique_ptr<PacketTimingCollector> timingCollector_;
  // Takes the packets of stream words with bit 13 when accounts are off.
  DataStreamReceiver accountRecordFilter_;
  CallStatsSignals statsSignals_;
  base::Signal<uint16_t> firstLocalDataStream_;
  std::unique_ptr<CallTimer> connectionLostTimer_;
  std::unique_ptr<CallTimer> joinTimer_;
  std::unique_ptr<CallTimer> linkUpTimer_;
  int64_t lastLatencyReportTick_ = 0;
  bool joinWindowOpen_ = true;
  bool pyxFlag_ = false;
  uint64_t droppedControlBroadcasts_ = 0;
  uint64_t joinSuccessTick_ = 0;
  float ratioParameter_ = 0.65f;
  int32_t state_ = kCallDisconnected;
  int64_t lastStateChangeTick_ = 0;
  int64_t lastActivityTick_ = 0;
  bool localProxyActive_ = false;
  uint16_t vosPort_ = 0;
  int busy_ = 0;
  // The collector this call is registered with; null while not registered.
  MeteringConnections* meteringRegistration_ = nullptr;
  // Holds only the connection to the ip-stack selector, so the leave can
  // end it while this object's other connections stay.
  base::SignalReceiver ipstackReceiver_;
  // The data-stream observer's record and what it was built from.
  ConnectionInfo observerInfo_;
  bool observerInfoValid_ = false;
  int32_t observerInfoState_ = 0;
  std::string observerInfoChannel_;
  const UserAccountManager* observerInfoAccounts_ = nullptr;
  uint64_t observerInfoAccountVersion_ = 0;
};

// The call manager of a connection's call context.
std::unique_ptr<ICallManager> createCallManager(CallContext& context);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MANAGER_H
