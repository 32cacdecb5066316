/*
 * Adapts one call to what a multipath edge client asks of it. Control answers the control channel,
 * Media answers the media halves, and the port answers the client's link and login questions,
 * mostly by reading the call context, call manager or bridge afresh. Received packets go the other
 * way, through Control or Media into the bridge's media port. Little state lives here: the machine
 * environment, the cached audio send settings and the stream status forwarder. Peer manager,
 * statistics, sinks and event handlers may be absent, so they are looked up and tested at each
 * use. The client must be built from a finished port and factory.
 */
#include "rtc/call/call_vos_multipath_port.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ap/service_environment.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/io/io_engine.h"
#include "commons/json_value.h"
#include "commons/time_sync.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/call_transport_stats.h"
#include "rtc/call/call_media_wiring.h"
#include "rtc/call/call_operation_seams.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/user_account_manager.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/signaling/legacy_stream_sync.h"
#include "rtc/signaling/vos_client2_media.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/stats/call_statistics.h"
#include "service/engine_event_handler.h"
#include "service/globals/rtc_globals.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

// With no service environment the result holds three empty functions, which the port reads as "no"
// for both flags. Otherwise the functions capture the raw environment pointer, so the service
// environment has to outlive the returned struct and its copies.
VosMultipathEnvironment defaultVosMultipathEnvironment() {
  VosMultipathEnvironment env;
  ap::ServiceEnvironment* se = ap::getServiceEnvironment();
  if (se == nullptr) return env;
  // Facility and platform shim are looked up when a factory is requested, not when the environment
  // is built, so one that appears in between is still found. If either is missing the result is
  // null.
  env.makeFactory = [se]() -> std::unique_ptr<VosNytFactory> {
    transport::TransportFacility* facility = se->transportFacility();
    if (facility == nullptr || !se->getPlatformShim()) return nullptr;
    return makeVosNytFactory(facility, se->getPlatformShim());
  };
  // Both flags are asked again on every call, so a change in the service environment shows without
  // rebuilding the port.
  env.cryptoAvailable = [se] { return se->cryptoAvailable(); };
  env.ignoreCertificate = [se] { return se->ignoreCertificate(); };
  return env;
}

// ---- the control channel's view of the call ---------------------------------------------------

class CallVosMultipathPort::Control final : public VosControlCallPort {
 public:
  Control(CallContext& context, CallManager& manager, CallVosBridge& bridge)
      : context_(context), manager_(manager), bridge_(bridge) {}

  std::string logTag() const override { return context_.getLogTag(); }
  uint32_t cid() const override { return context_.cid(); }
  uint32_t localUid() const override { return static_cast<uint32_t>(context_.getLocalUid()); }
  std::string token() const override { return context_.tokenOrAppId(); }
  int32_t clientRole() const override { return context_.clientRole(); }
  bool audienceMayBroadcast() const override { return context_.audienceBroadcastPermission(); }
  uint32_t instantAudioPeriod() const override {
    return static_cast<uint32_t>(context_.getInstantAudioPeriod());
  }
  // Requests and answers go only while the synchroniser wants samples.
  bool timeSynced() const override { return commons::TimeSync::instance().needsSync(); }
  std::string userAccountByUid(uint32_t uid) const override { return context_.getUserAccountByUid(uid); }
  uint32_t uidForAccount(const std::string& account) const override {
    return context_.getUidByUserAccount(account);
  }
  bool stringUserAccounts() const override { return context_.userAccountMode(); }
  bool isUidAccount(const std::string& account) const override {
    return UserAccountManager::isUidDerivedAccount(account);
  }
  uint64_t maxSubscribedPeers() const override { return maxSubscribedPeersSetting(context_.parameterStore()); }
  CallSignals* signals() override { return &context_.callSignals(); }
  // The whole && expression is the condition, so a failed read and a value of another type both
  // end in the fallback. A stored number is not turned into a bool.
  bool readParamBool(const std::string& key, bool fallback) const override {
    commons::JsonValue v;
    return commons::readParamJson(key, context_.parameterStore(), v) && v.isBool() ? v.asBool(fallback)
                                                                                    : fallback;
  }
  // Numbers are read as double and cut towards zero: 2.9 gives 2 and -2.9 gives -2. A missing key
  // or a value that is not a number gives the fallback.
  int32_t readParamInt(const std::string& key, int32_t fallback) const override {
    commons::JsonValue v;
    return commons::readParamJson(key, context_.parameterStore(), v) && v.isNumber()
               ? static_cast<int32_t>(v.asDouble(fallback))
               : fallback;
  }
  void writeParamUint(const std::string& key, uint32_t value) override {
    commons::writeParamUint(key, context_.parameterStore(), value);
  }
  // Writes out only on success, so a default the caller put there beforehand survives a false
  // return.
  bool configInt32(const std::string& key, int32_t& out) const override {
    const std::optional<int32_t> value = commons::getConfigInt32(key);
    if (!value) return false;
    out = *value;
    return true;
  }
  void setClientRole(int32_t role) override { context_.adoptClientRole(role); }
  void notifyClientRoleChangeFailed(int reason, int32_t role) override {
    if (IEngineEventHandler* app = manager_.engineEventHandler()) app->onClientRoleChangeFailed(reason, role);
  }
  void postEngineError(int code) override {
    if (CallEngineEvents* events = context_.engineEvents()) events->onError(code);
  }
  // True means that the request reached the call's media-control sink, not that a key frame is on
  // its way. False means the call has no sink at the moment.
  bool requestKeyFrame(uint32_t fromUid, uint32_t stream) override {
    MediaControlSink* sink = context_.getMediaControlSink();
    if (sink == nullptr) return false;
    sink->onKeyFrameRequest(fromUid, stream);
    return true;
  }
  void downlinkInfo(const DownlinkInfoSummary& summary) override { context_.callSignals().onDownlinkInfo(summary); }

  // ---- call manager and its statistics
  void refreshMinRtt() override { manager_.refreshMinRtt(); }
  // Rebuilds the packet as a relay record for the bridge's media port. A unicast packet brings
  // only sender, payload and channel, so sequence, times and source keep the record's defaults.
  void onRecvUnicastPacket(const VosRelayedPacket& packet) override {
    RelayPacketRecord record;
    record.uid = packet.senderUid;
    record.payload = packet.payload;
    record.length = static_cast<uint16_t>(record.payload.size());
    record.channelIndex = packet.channelIndex;
    bridge_.mediaCallPort()->onRecvUnicastPacket(record);
  }
  // Unlike the unicast path, this one also carries the sequence number, the send time, the receive
  // tick and the packet kind, the last stored as one byte in source. A new field that receivers of
  // broadcast packets rely on has to be copied here by hand.
  void onRecvBroadcastPacket(const VosRelayedPacket& packet) override {
    RelayPacketRecord record;
    record.uid = packet.senderUid;
    record.seq = packet.seq;
    record.sentTime = packet.time;
    record.payload = packet.payload;
    record.length = static_cast<uint16_t>(record.payload.size());
    record.receiveTs = packet.receiveTick;
    record.channelIndex = packet.channelIndex;
    record.source = static_cast<uint8_t>(packet.kind);
    bridge_.mediaCallPort()->onRecvBroadcastPacket(record);
  }
  // Lets the control channel tell "no statistics yet" from a zero count; the two byte counters
  // below silently drop their bytes while this is false.
  bool hasCallStats() const override { return manager_.callStatistics() != nullptr; }
  void addRelayReceived(uint32_t bytes) override {
    if (CallStatistics* stats = manager_.callStatistics()) stats->traffic().peerPacketRxBytes += bytes;
  }
  void addRelaySent(uint32_t bytes) override {
    if (CallStatistics* stats = manager_.callStatistics()) stats->traffic().peerPacketTxBytes += bytes;
  }
  // The size comes from the process-wide I/O engine, not from this call's own link, and is 0 while
  // there is no engine.
  uint16_t lastReceivedPacketSize() const override {
    const commons::IoEngine* engine = RtcGlobals::instance().ioEngine();
    return engine != nullptr ? engine->lastReceivedSize() : 0;
  }

  // ---- the local user's peer book (nothing while the call has none)
  void setPeerValue(uint32_t uid, uint16_t value) override {
    if (PeerManager* peers = manager_.receiveSide().peers()) peers->setDelayValue(uid, value);
  }
  void updateRtt(uint32_t rttMs) override {
    if (PeerManager* peers = manager_.receiveSide().peers()) peers->onRtt(static_cast<int>(rttMs));
  }
  // Reduces the service's list to uid and stream type pairs and hands them to the peer manager
  // together with the local uid and one tick shared by the whole list. Without a peer manager the
  // list is dropped.
  void updateUsersStreamInfo(const protocol::VosStreamConfigList& list) override {
    PeerManager* peers = manager_.receiveSide().peers();
    if (peers == nullptr) return;
    std::vector<UserStreamInfoEntry> entries;
    entries.reserve(list.entries.size());
    for (const auto& e : list.entries) entries.push_back({e.uid, e.streamType});
    // Stays empty unless the config key is present and true, and an empty function is what the
    // peer manager gets by default. The key is read for each list, so a changed setting applies
    // from the next one.
    std::function<bool(uint32_t)> bringOnline;
    // Only when the service says so may the list make users present.
    if (commons::getConfigBool("rtc.user_stream_state_trigger_user_online").value_or(false)) {
      CallReceiveSide* side = &manager_.receiveSide();
      // Marks the peer active on the receive side before answering true, so the peer manager can
      // go on with a user that is already noted. The captured pointer is borrowed from the call
      // manager.
      bringOnline = [side](uint32_t uid) {
        side->notePeerActive(uid);
        return true;
      };
    }
    peers->updateUsersStreamInfo(entries, localUid(), xpal_tick_now(), bringOnline);
  }
  void setFallbackMode(uint32_t uid, int mode) override {
    if (PeerManager* peers = manager_.receiveSide().peers()) peers->setFallbackMode(uid, mode);
  }
  // Passes the level to the peer manager and signals only an actual turn, reported through
  // fellBack. With 1, both signals below go out with true; with 0, both go out with false; if it
  // stays at -1, or the check returns false, nothing is signalled.
  void checkNytRecvStream(uint32_t uid, int level) override {
    PeerManager* peers = manager_.receiveSide().peers();
    int fellBack = -1;
    // The order of the tests matters: the null test guards the call, and the call fills fellBack
    // before it is compared.
    if (peers == nullptr || !peers->checkNytRecvStream(uid, level, fellBack) || fellBack < 0) return;
    context_.callSignals().onPeerStreamFallback(uid, fellBack == 1);
    // The local user tells its observers of the same turn as the peer's
    // state flag.
    context_.callSignals().userStateFlag(uid, fellBack == 1);
  }
  // Answers -1 when there is no peer manager, as does the VIP variant below, so callers have to
  // accept a negative option.
  int32_t nonVipFallbackOption() const override {
    const PeerManager* peers = manager_.receiveSide().peers();
    return peers != nullptr ? peers->remoteSubscribeFallbackOption() : -1;
  }
  int32_t vipFallbackOption() const override {
    const PeerManager* peers = manager_.receiveSide().peers();
    return peers != nullptr ? peers->highPriorityOption() : -1;
  }
  std::vector<uint32_t> highPriorityUids() const override {
    const PeerManager* peers = manager_.receiveSide().peers();
    return peers != nullptr ? peers->highPriorityUsers() : std::vector<uint32_t>{};
  }

  IControlStatusSink* publishStatusSink() override { return &manager_.publishStatusSync(); }
  // The call's subscriptions drive the channel's stream status; the
  // manager holds its observer weakly, so the forwarder lives here.
  void registerStreamStatus(VosStreamStatusSync* status) override {
    // The old forwarder goes first, whatever follows. As the subscription manager holds it only
    // weakly, this ends its notifications, so passing null unregisters. The same holds when the
    // call has no subscription manager: the old status is let go and no new one is attached.
    forwarder_.reset();
    SubscriptionManager* subscriptions = context_.getSubscriptionManager();
    if (status == nullptr || subscriptions == nullptr) return;
    forwarder_ = std::make_shared<StatusForwarder>(*status);
    subscriptions->setObserver(forwarder_);
  }

 private:
  // Passes subscription changes to the channel's stream status by plain reference. The status
  // object therefore has to stay alive until another one, or null, is registered or the Control is
  // destroyed.
  class StatusForwarder final : public SubscriptionObserver {
   public:
    explicit StatusForwarder(VosStreamStatusSync& status) : status_(status) {}
    void onSubscriptionChanged(const SubscriptionState& state) override { status_.update(state); }
    // Per-peer extras belong to the classic client's table.
    void setExtraPeerFlags(uint32_t, uint32_t) override {}

   private:
    VosStreamStatusSync& status_;
  };

  CallContext& context_;
  CallManager& manager_;
  CallVosBridge& bridge_;
  std::shared_ptr<StatusForwarder> forwarder_;
};

// ---- the media halves' view of the call ----------------------------------------------------

class CallVosMultipathPort::Media final : public VosClient2MediaCall {
 public:
  Media(CallContext& context, CallManager& manager, CallVosBridge& bridge)
      : context_(context), manager_(manager), bridge_(bridge), statsSink_(context.callSignals()) {}

  std::string logTag() const override { return context_.getLogTag(); }
  uint32_t cid() const override { return context_.cid(); }
  uint32_t localUid() const override { return static_cast<uint32_t>(context_.getLocalUid()); }
  std::string localAccount() const override { return context_.getLocalUserAccount(); }
  int32_t clientRole() const override { return context_.clientRole(); }
  CallSignals* signals() override { return &context_.callSignals(); }
  int32_t readParamInt(const std::string& key, int32_t fallback) const override {
    commons::JsonValue v;
    return commons::readParamJson(key, context_.parameterStore(), v) && v.isNumber()
               ? static_cast<int32_t>(v.asDouble(fallback))
               : fallback;
  }
  bool readParamBool(const std::string& key, bool fallback) const override {
    commons::JsonValue v;
    return commons::readParamJson(key, context_.parameterStore(), v) && v.isBool() ? v.asBool(fallback)
                                                                                    : fallback;
  }
  // A failed read returns a fresh default value instead of v, so nothing a failed parse may have
  // left in v gets out.
  commons::JsonValue readParamJson(const std::string& key) const override {
    commons::JsonValue v;
    if (!commons::readParamJson(key, context_.parameterStore(), v)) return {};
    return v;
  }
  // Asked for every audio packet: the answers are kept and read again when
  // one of their keys changes, so that no packet parses a parameter.
  bool audioUplinkOpen() override { return sendParams().uplinkOpen; }
  // Returns a copy of the cached settings, so a later parameter change does not alter what the
  // caller already holds.
  AudioTransportSettings audioSettings() override { return sendParams().settings; }
  void onRecvStreamMessage(DataStreamPacket& packet) override {
    bridge_.mediaCallPort()->onRecvStreamMessage(packet);
  }
  // Assigns only the MediaPacket part of the record; the fields that RelayPacketRecord adds keep
  // their defaults. Broadcast packets arrive as full relay records and are passed on without this
  // step.
  void onRecvUnicastPacket(MediaPacket& packet) override {
    RelayPacketRecord record;
    static_cast<MediaPacket&>(record) = packet;
    bridge_.mediaCallPort()->onRecvUnicastPacket(record);
  }
  void onRecvBroadcastPacket(RelayPacketRecord& record) override {
    bridge_.mediaCallPort()->onRecvBroadcastPacket(record);
  }
  // The bridge's media port takes a one-byte type, so just the low eight bits go on: 0x0102
  // arrives as 2.
  void onRecvPeerMessage(uint32_t uid, uint16_t type, const std::string& bytes) override {
    bridge_.mediaCallPort()->onRecvPeerMessage(uid, static_cast<uint8_t>(type), bytes);
  }
  int onRecvAudioPacket(SAudioPacket& packet) override {
    return bridge_.mediaCallPort()->onRecvAudioPacket(packet);
  }
  bool encryptionEnabled() const override { return context_.isEncryptionEnabled(); }
  std::string channelName() const override { return context_.channelName(); }
  // Points to a member, so it is never null and stays valid as long as this Media object does.
  TransportStatsSink* transportStatsSink() override { return &statsSink_; }
  uint8_t peerStateByte(uint32_t uid) const override {
    const PeerManager* peers = manager_.receiveSide().peers();
    return peers != nullptr ? peers->peerStateByte(uid) : 0;
  }
  // The call manager hands these on to the call's media-control sink.
  void onPeerFeedback(uint32_t uid, const VosPeerFeedback& record) override {
    if (MediaControlSink* sink = context_.getMediaControlSink()) sink->onPeerFeedback(uid, record);
  }
  void onPeerRecord8(uint32_t uid, const VosPeerRecord8& record) override {
    if (MediaControlSink* sink = context_.getMediaControlSink()) sink->onPeerRecord8(uid, record);
  }
  void onAudioStreamClosedByError(uint32_t uid) override {
    if (MediaControlSink* sink = context_.getMediaControlSink()) sink->onAudioStreamClosedByError(uid);
  }
  void onPeerAudioBytes(uint32_t uid, uint64_t bytes) override {
    // Counted before the packet is decoded: its sender is present first,
    // so that the first packet's bytes count too.
    manager_.receiveSide().notePeerActive(uid);
    // Looked up after the sender was marked active. Without a peer manager the sender is still
    // noted, but its bytes are not counted.
    if (PeerManager* peers = manager_.receiveSide().peers()) {
      peers->onReceivedAudioBytes(uid, static_cast<size_t>(bytes));
    }
  }

 private:
  // The cached answers for the audio send path. Callers do not see the initial values, because
  // sendParams() refreshes the struct before its first return.
  struct SendParams {
    bool uplinkOpen = true;
    AudioTransportSettings settings;
  };

  // Watches the keys before the first read, so that no change between the
  // two is missed; every notification reads all of them again, through the
  // readers above, so the answers are those a direct read gives.
  const SendParams& sendParams() {
    // The watcher's existence doubles as the "already set up" mark: the first call registers the
    // keys and fills the cache, and later calls cost one pointer test.
    if (!sendParamsWatcher_) {
      sendParamsWatcher_ = std::make_unique<commons::ConfigKeyWatcher>(context_.parameterStore());
      for (const char* key : audioParameterKeys()) {
        sendParamsWatcher_->watch(
            key,
            [this](void* robj, const char*, const char*, const xpal_value_t*) {
              // A notification flagged free-only leaves the cache alone. Any other one refreshes
              // both answers, whichever key it names, since the key and value arguments are
              // ignored.
              if (!base::isFreeOnly(robj)) refreshSendParams();
            },
            1);
      }
      refreshSendParams();
    }
    return sendParams_;
  }
  // The qualified names call the base class versions, which read the parameters. Plain calls would
  // reach the overrides above, and those would only return the cached values, so the cache would
  // never change.
  void refreshSendParams() {
    sendParams_.uplinkOpen = VosClient2MediaCall::audioUplinkOpen();
    sendParams_.settings = VosClient2MediaCall::audioSettings();
  }

  CallContext& context_;
  CallManager& manager_;
  CallVosBridge& bridge_;
  CallTransportStatsSink statsSink_;
  // Declared before the watcher and so destroyed after it: the watcher's callbacks write here
  // through the captured this pointer.
  SendParams sendParams_;
  // Notifications run on the main queue under the watcher's reference, and
  // none after it goes with this object.
  std::unique_ptr<commons::ConfigKeyWatcher> sendParamsWatcher_;
};

// ---- the port ----------------------------------------------------------------------------

CallVosMultipathPort::CallVosMultipathPort(CallContext& context, CallManager& manager, CallVosBridge& bridge,
                                           VosClassicEnvironment classicEnv, VosMultipathEnvironment env)
    : context_(context),
      manager_(manager),
      bridge_(bridge),
      env_(std::move(env)),
      login_(context, manager, bridge, std::move(classicEnv)),
      control_(std::make_unique<Control>(context, manager, bridge)),
      media_(std::make_unique<Media>(context, manager, bridge)) {}

// Defaulted here rather than in the header because Control and Media are only declared there, and
// unique_ptr needs the complete types to delete them.
CallVosMultipathPort::~CallVosMultipathPort() = default;

// Binds the client to this port's Media object and to the borrowed factory, so both have to
// outlive the client built from the parts. The activity callback captures the call manager instead
// of the port.
VosClient2::Parts CallVosMultipathPort::clientParts(VosNytFactory* factory) {
  CallManager* manager = &manager_;
  return makeVosClient2Parts(factory, *media_, &manager_.dataStreamManager(), [manager] { manager->touch(); });
}

VosLoginCallView& CallVosMultipathPort::loginView() { return login_; }
VosControlCallPort& CallVosMultipathPort::controlPort() { return *control_; }
CallSignals& CallVosMultipathPort::signals() { return context_.callSignals(); }
int64_t CallVosMultipathPort::parameterStore() const { return context_.parameterStore(); }
std::string CallVosMultipathPort::logTag() const { return context_.getLogTag(); }
int32_t CallVosMultipathPort::linkStatus() const { return context_.linkStatus(); }
void CallVosMultipathPort::setLinkStatus(int32_t status) { context_.setLinkStatus(status); }
int32_t CallVosMultipathPort::clientRole() const { return context_.clientRole(); }
bool CallVosMultipathPort::inCall() const { return context_.inCall(); }

// Zero and negative results both become 0. Without the test, -1 would turn into 4294967295 ms, a
// join some 49 days ago.
uint32_t CallVosMultipathPort::elapsedSinceJoinMs() const {
  const int elapsed = context_.elapsedSinceJoin();
  return elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
}

// Stays true through failed attempts, as long as the call manager has recorded no join success
// tick.
bool CallVosMultipathPort::firstJoin() const { return manager_.joinSuccessTick() == 0; }

// Two answers exist: 1 when the default route towards this server runs over a VPN, 2 for every
// other route. The route is queried on each call.
int CallVosMultipathPort::networkKind(const ip::sockaddr_t& server) {
  return bridge_.queryDefaultRoute(server).vpn ? 1 : 2;
}

// Calling an empty std::function throws, so it is tested first; an environment without this
// function counts as having no crypto. The certificate flag below follows the same pattern.
bool CallVosMultipathPort::cryptoAvailable() const { return env_.cryptoAvailable && env_.cryptoAvailable(); }
bool CallVosMultipathPort::ignoreCertificate() const {
  return env_.ignoreCertificate && env_.ignoreCertificate();
}
bool CallVosMultipathPort::isVosZeroRttEnabled() const { return context_.isVosZeroRttEnabled(); }
int CallVosMultipathPort::proxyType() const { return login_.proxyType(); }
bool CallVosMultipathPort::localApMode() const { return bridge_.controller().isLocalApMode(); }
std::string CallVosMultipathPort::apServerHost() const { return context_.apServerConfig().verifyDomain; }
bool CallVosMultipathPort::hasPriorityServers() const {
  return bridge_.controller().primarySelector().priorityCount() > 0;
}

void CallVosMultipathPort::updateWanIp(const std::string& address) {
  bridge_.controller().updateWanIp(address, 1);
}

bool CallVosMultipathPort::isRefreshNeeded() { return bridge_.controller().isRefreshNeeded(); }
void CallVosMultipathPort::heavyReconnectForMultiIp() { bridge_.controller().heavyReconnectForMultiIp(); }
CapabilitySetManager* CallVosMultipathPort::capabilityManager() { return context_.getCapabilities(); }

void CallVosMultipathPort::remoteUserSeen(uint32_t uid, const std::string& account) {
  manager_.registerRemoteAccount(uid, account);
}

// The context takes a signed value, so larger ones are capped before the cast: 1400 passes
// unchanged, while 3000000000 becomes 2147483647 instead of a negative number.
void CallVosMultipathPort::setProbedMtu(uint32_t mtu) {
  context_.setProbedMtu(static_cast<int32_t>(std::min<uint32_t>(mtu, INT32_MAX)));
}

// Adds the packed size to the audio total and records an uplink trace, so it has to run after the
// packet is packed and once per send. While the call has no statistics, neither is kept.
void CallVosMultipathPort::countAudioSent(const SAudioPacket& packet) {
  CallStatistics* stats = manager_.callStatistics();
  if (stats == nullptr) return;
  stats->traffic().audioTxAllBytes += packet.packedSize;
  // Called as the packet goes out: now is its send stage, on the clock the
  // voice engine stamps its stages with.
  const auto sentUs = static_cast<int64_t>(xpal_tick_ns() / 1000);
  // Joins the stage words the packet carries with its send time, filed under the packet's frame
  // tag. The send time is cut to whole microseconds: 1234567 ns counts as 1234.
  stats->addAudioUplinkTrace(CallStatistics::uplinkTraceOf(packet.stats.words, packet.statsValue, sentUs),
                             packet.frameTag);
}

void CallVosMultipathPort::updateJumpBaseline() { commons::TimeSync::instance().updateJumpBaseline(true); }

bool CallVosMultipathPort::timeSynced() const { return commons::TimeSync::instance().needsSync(); }

// Fills the four NTP timestamps from three, using the server's receive time for its send time too,
// so time spent inside the server counts as network delay. By the usual NTP formulas, sending at
// 1000, server at 5020 and receiving at 1040 give a delay of 40 and an offset of ((5020 - 1000) +
// (5020 - 1040)) / 2 = 4000.
void CallVosMultipathPort::timeSyncSample(uint64_t originSend, uint64_t serverReceive, uint64_t localReceive) {
  commons::NtpSample sample;
  sample.t0 = originSend;
  sample.t1 = serverReceive;
  sample.t2 = serverReceive;
  sample.t3 = localReceive;
  commons::TimeSync::instance().onTimeSyncResponse(&sample, commons::kNtpSampleTimestamps);
}

// The call context makes the timer and the caller owns it. Whatever the callback captures has to
// stay valid for as long as the timer can fire.
std::unique_ptr<CallTimer> CallVosMultipathPort::createTimer(std::function<void()> callback,
                                                             uint32_t intervalMs) {
  return context_.createTimer(std::move(callback), intervalMs);
}

// ---- the client ----------------------------------------------------------------------------

CallVosMultipathClient::CallVosMultipathClient(CallVosMultipathParts parts, uint32_t channelIndex,
                                               std::function<void()> activity)
    : CallVosMultipathParts(std::move(parts)),
      VosClient2(*port, channelIndex, std::move(activity), port->clientParts(factory.get())) {}

// Bases are destroyed in reverse order: VosClient2 goes first, while the port and factory it
// borrows still exist, then the factory, then the port. Construction relies on the same order, as
// the VosClient2 base is initialised from the port, which must not be null, and the factory
// already moved into the parts base. Swapping the two bases would break both.
CallVosMultipathClient::~CallVosMultipathClient() = default;

}  // namespace zorva::rtc
