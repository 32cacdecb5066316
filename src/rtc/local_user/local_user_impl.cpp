/*
 * Runs the local user's side of a call: it publishes and subscribes audio, follows the client role
 * and its playout delays, and owns the sender that carries the uplink. Calls that go through the
 * service's queue helpers check their arguments first and then run a body on the main queue under
 * this user's ref id. Signals of the call context, connected during initialization, bring in
 * joins, leaves, peers, mutes and capabilities. The sender is made on the first publish or connect
 * and released once nothing is published, with the audio streams let go before the sender they
 * were made in. Settings are layered from built-in defaults, the connection's parameter store and
 * the global configuration.
 */
#include "rtc/local_user/local_user_impl.h"

#include <algorithm>
#include <utility>

#include "audio/audio_state.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "commons/stats/stats_source_registry.h"
#include "rtc/audio_stream_call_context.h"
#include "rtc/audio_stream_connection.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_audio_diagnostics.h"
#include "rtc/local_user/peer_feedback_reports.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/network_quality/mtu_controller.h"
#include "rtc/stats/call_stats_host.h"
#include "service/call_context_operations.h"
#include "service/globals/rtc_globals.h"
#include "service/main_queue_calls.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "webrtc/call/call.h"

namespace zorva::rtc {

namespace {

constexpr const char* kLocalUserTag = "[LocalUser]";
constexpr const char* kLocalUserLeaveTag = "[LUR]";

// The configuration keys of each playout-delay item, in reading order (a
// later key found overrides an earlier one), and the item's default.
struct LocalUserPlayoutDelayKeys {
  // A null entry marks an item that has one key only; applyPlayoutDelayConfig skips it.
  const char* keys[2];
  // Milliseconds; initializeBody writes it at kDefaultPriority, so the item has a value even when
  // no key is configured.
  int defaultMs;
};
// Indexed by playout-delay item, so the rows must stay in the order of the items in LocalUserImpl;
// a swapped row would give one role another role's delay. The array's size comes from the item
// count, so a forgotten row would still compile and leave an item with null keys and a default of
// 0.
constexpr LocalUserPlayoutDelayKeys kLocalUserPlayoutDelayKeys[LocalUserImpl::kPlayoutDelayItemCount] = {
    {{"rtc.video.playout_delay_max", nullptr}, 10000},
    {{"rtc.video.playout_delay_min", "rtc.min_playout_delay"}, 500},
    {{"rtc.video.interactive_audience_playout_delay_max", nullptr}, 10000},
    {{"rtc.video.interactive_audience_playout_delay_min", nullptr}, 0},
    {{"rtc.audience_low_latency_playout_delay_max", nullptr}, 10000},
    {{"rtc.audience_low_latency", nullptr}, 1200},
    {{"rtc.video.broadcaster_playout_delay_max", nullptr}, 10000},
    {{"rtc.video.broadcaster_playout_delay_min", "rtc.min_playout_delay_speaker"}, 0},
};

constexpr int kLocalUserBroadcasterRole = 1;
constexpr int kLocalUserAudienceRole = 2;
// Also the level a broadcaster is held at, whatever level was asked for, and the level an
// interactive audience goes back to.
constexpr int kLocalUserDefaultLatencyLevel = 2;
constexpr int kLocalUserApiCategory = 0x80000;
constexpr int kLocalUserEventCategory = 0x100000;
constexpr uint32_t kPublishStatIntervalMs = 3000;
// Used by setBroadcasterMinPlayoutDelay, so an explicit delay is stored beside the default and the
// configured values of the same item instead of replacing them.
constexpr int kBroadcasterDelayPriority = 50;
// The priority of the local user's own writes into the connection's parameters.
constexpr int kLocalUserParameterPriority = 50;
constexpr int kLocalUserLowLatencyLevel = 1;
// With this method and congestion control type 1 or 2, buildCcSenderConfig turns the paced sender
// off.
constexpr int kLocalUserFecMethodWithoutPacing = 4;
// The kind of the call's parameter change that moves the playout delays.
constexpr int32_t kPlayoutDelayParameterKind = 1;

// Video down, then audio: the order the sender goes down in.
void takeSenderDown(ICongestionControlSender& sender) {
  sender.setNetworkState(ICongestionControlSender::kMediaVideo, ICongestionControlSender::kNetworkDown);
  sender.setNetworkState(ICongestionControlSender::kMediaAudio, ICongestionControlSender::kNetworkDown);
}

}  // namespace

// The media engine call of the user's sender, read on the main queue, where
// the call runs; named by the user's call context.
class LocalUserMediaCallStats final : public stats::IMediaCallStatsSource {
 public:
  // Both members are set before the body registers the object, so a reading taken right after
  // registration finds its call.
  LocalUserMediaCallStats(std::shared_ptr<webrtc::Call> call, uint64_t spaceId)
      : call_(std::move(call)), spaceId_(spaceId) {
    stats::withStatsSourceRegistry([this](stats::IStatsSourceRegistry& r) { r.addCall(this); });
  }
  // The registry knows this source by its address, so the entry has to go before the object does.
  ~LocalUserMediaCallStats() override {
    stats::withStatsSourceRegistry([this](stats::IStatsSourceRegistry& r) { r.removeCall(this); });
  }
  // A copy would not have registered itself, yet its destructor would still ask the registry to
  // remove it.
  LocalUserMediaCallStats(const LocalUserMediaCallStats&) = delete;
  LocalUserMediaCallStats& operator=(const LocalUserMediaCallStats&) = delete;

  // Copies the fields out of one GetStats result, so the values of a reading belong to the same
  // moment; calling GetStats per field could mix two moments.
  stats::MediaCallReading readMediaCallStats() override {
    const webrtc::Call::Stats s = call_->GetStats();
    stats::MediaCallReading r;
    r.send_bandwidth_bps = s.send_bandwidth_bps;
    r.max_padding_bitrate_bps = s.max_padding_bitrate_bps;
    r.recv_bandwidth_bps = s.recv_bandwidth_bps;
    r.pacer_delay_ms = s.pacer_delay_ms;
    r.rtt_ms = s.rtt_ms;
    r.further = {s.pacer_avg_frame_delay_ms, s.stats_tag};
    // The controller's extended record: update count, probe, delay-based
    // target, recovered from overuse, in ALR, acknowledged rate.
    r.update_count = s.extended_value_a;
    r.probe = s.extended_flag_a;
    r.delay_based_target_bitrate_bps = static_cast<uint32_t>(s.extended_value_b);
    r.recovered_from_overuse = s.extended_flag_b;
    r.was_in_alr = s.extended_flag_c;
    r.acknowledged_bps = static_cast<uint32_t>(s.extended_value_c);
    // Ties the reading to the call context the user had when this source was made.
    r.space_id = spaceId_;
    r.receive_ssrcs = s.receive_ssrcs;
    r.send_ssrcs = s.send_ssrcs;
    return r;
  }

 private:
  // A shared hold: the call stays alive for as long as this source exists. That is why
  // releaseUplinkWhenIdle and the destructor drop callStats_ before they let the sender go.
  const std::shared_ptr<webrtc::Call> call_;
  const uint64_t spaceId_;
};

// The body's result is not looked at. It has set initialized_ by the time it returns 0, so a later
// initialize() on the same user answers -19 and changes nothing.
LocalUserImpl::LocalUserImpl(const LocalUserCreationConfig& config)
    : config_(config),
      role_(config.role),
      dataChannels_(std::make_unique<data_channel::DataChannelManager>()) {
  // The connection makes its local user on the main queue, so the waited
  // initialize would run inline there; the body runs directly, which is
  // the same and also serves users made before a main queue exists.
  initializeBody();
}

// Here, where the members' types are complete.
LocalUserImpl::LocalUserImpl(const LocalUserCreationConfig& config, NotInitializedForTest)
    : config_(config), role_(config.role), dataChannels_(std::make_unique<data_channel::DataChannelManager>()) {}

// Tears down from the outside in. First what can still call into the user is stopped (queued
// tasks, timers, signals), then the registrations that use the stream manager's address are
// withdrawn, and only then do the streams and the sender go. Moving a step up or down can leave a
// callback or a registry with a dead pointer.
LocalUserImpl::~LocalUserImpl() {
  // Queued tasks of this user run free-only from here on.
  ref_.reset();
  base::log(base::kLogInfo, "%s: %p destroying", kLocalUserLeaveTag, static_cast<void*>(this));
  // The publish and audio/video sync callbacks capture this, so the timers stop before the members
  // they work on are taken apart.
  streamSyncTimer_.reset();
  publishStatTimer_.reset();
  pollingTimer_.reset();
  avSyncTimer_.reset();
  volumeIndicationTimer_.reset();
  // Several slots use audioStreams_ without testing it, peerOffline and peerOnline for example, so
  // they must be disconnected before the manager is reset below.
  disconnectAllSignals();
  // A collector the globals no longer hold went with its service, and with
  // it this registration.
  if (meteringModules_ != nullptr &&
      dynamic_cast<MeteringModules*>(RtcGlobals::instance().meteringCollector()) == meteringModules_) {
    // Reached only when the current collector is the very one registered with. The test compares
    // addresses, so a pointer to a collector that is gone is not followed.
    meteringModules_->unregisterModule(AudioStreamManager::kSpatialAudioMeteringId, audioStreams_.get());
  }
  meteringModules_ = nullptr;
  if (tracer::FeatureUsageCollector* features = RtcGlobals::instance().featureUsageCollector()) {
    // The manager's address is the key of this entry, so it is withdrawn while the manager still
    // exists.
    features->removeLocalUserSource(audioStreams_.get());
  }
  // The listener gives up the views before the sinks that supplied them are destroyed.
  mediaListener_.setAudioStreamSinks(nullptr);
  audioSinks_.reset();
  audioDiagnostics_.reset();
  callStats_.reset();
  // Set only when initializeBody registered a device-less or otherwise separate state for this
  // user; the engine's own state is not removed here.
  if (statsState_) {
    stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.removeAudioState(statsState_.get()); });
    statsState_.reset();
  }
  // The manager goes before the sender: its send and receive streams were
  // made in the sender's call. Its teardown reports nothing more: the
  // callback goes after it.
  std::shared_ptr<ICongestionControlSender> sender = std::move(ccSender_);
  audioStreams_.reset();
  // ccSender_ is already empty after the move, so code that asks for the sender while it goes down
  // finds none. The local hold keeps the object alive until both networks are set down.
  if (sender) takeSenderDown(*sender);
}

// Waits for the body, so the caller gets its result: 0 after the first successful run and -19 when
// the user is already set up.
int LocalUserImpl::initialize() {
  return service::runOnMainAndWait(ref_->refId(), "initialize", [this] { return initializeBody(); }, -1);
}

// Builds the user from the inside out. The callback bridge, the connection wrapper, the call
// context and the peers are members because the creation record passes their raw pointers to the
// stream manager, so they must outlive it. The manager then has to exist before the sinks, the
// collectors and the call signals, which take its address or call it.
int LocalUserImpl::initializeBody() {
  if (initialized_.load()) return -19;
  // Zero and negative values are ignored and the member keeps what it had. Without the test, a
  // configured -1 would turn into a huge size_t.
  if (auto v = commons::getConfigInt32("rtc.max_audio_metadata_length"); v && *v > 0) {
    metadataMaxLength_ = static_cast<size_t>(*v);
  }
  if (auto v = commons::getConfigInt32("rtc.audio_metadata_buffer_size"); v && *v > 0) {
    metadataCapacity_ = static_cast<size_t>(*v);
  }
  peers_.setCcType(config_.ccType);
  peers_.setParameterStore(config_.parameterStore);
  // The publish state is fetched through a lambda at the time of use, because publishState_ is
  // created only near the end of this body.
  bridge_ = std::make_unique<AudioStreamCallback>(observers_, [this] { return publishState_; });
  AudioStreamManager::CreationRecord record;
  if (config_.connection != nullptr) {
    audioConnection_ = std::make_unique<RtcAudioStreamConnection>(config_.connection);
    record.connection = audioConnection_.get();
  }
  record.callback = bridge_.get();
  // The supplier is asked on every use instead of once, so a context that appears or changes later
  // is picked up. A missing supplier or a context of another type gives null.
  audioCallContext_ = std::make_unique<CallAudioStreamContext>([this]() -> CallContext* {
    IEngineCallContext* call = config_.callContext ? config_.callContext() : nullptr;
    return dynamic_cast<CallContext*>(call);
  });
  record.callContext = audioCallContext_.get();
  audioPeers_ = std::make_unique<PeerBookAudioStreamPeers>(peers_);
  record.peers = audioPeers_.get();
  packetTap_->connection = config_.connection;
  // The lambda holds the tap itself and not the user, so the tap remains valid for as long as the
  // hook does.
  record.packetTap = [tap = packetTap_](const uint8_t* data, size_t length) { return tap->offer(data, length); };
  record.channelProfile = config_.channelProfile;
  record.spaceId = callSpaceId();
  record.enableAudioRecordingOrPlayout = config_.enableAudioRecordingOrPlayout;
  // The connection's receive type and the flag before it choose how remote
  // audio is attached: a receive type hands every packet to the
  // application's media packet receivers, the flag its encoded frames to
  // its frame receivers; neither plays it.
  record.enableMediaPacketReceiver = config_.audioRecvType != 0;
  record.enableEncodedFrameReceiver = config_.localUserFlag;
  // The connection plays and records through the engine's state only when
  // it records or plays; otherwise through a device-less state of its own.
  if (IMediaEngineManager* engine = service::serviceGlobals().mediaEngine()) {
    record.audioState = engine->createAudioState(config_.enableAudioRecordingOrPlayout, true);
    if (record.audioState) record.options = engine->getAudioOptionsManager(record.audioState);
    // The engine's own state is the engine's source for the engine's life:
    // adding it here too would reset its readings, and this user's remove
    // would end its sampling while the engine and other users still run.
    if (record.audioState && static_cast<service::IAudioState*>(record.audioState.get()) != engine->audioState()) {
      // Kept in a member because the record is moved into the manager below, while the destructor
      // needs the same state to take it off the registry again.
      statsState_ = record.audioState;
      stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.addAudioState(statsState_.get()); });
    }
  }
  // The record is spent after this move; anything still needed from it must have been stored
  // before.
  audioStreams_ = std::make_unique<AudioStreamManager>(std::move(record));
  audioStreams_->setUserRole(role_.load());
  audioSinks_ = std::make_unique<LocalUserAudioStreamSinks>(*audioStreams_);
  mediaListener_.setAudioStreamSinks(audioSinks_->views());
  installUplinkPacketFeed();
  // The running service's collector (none outside a service); the
  // destructor asks the globals again, as a new service brings a new one.
  if (tracer::FeatureUsageCollector* features = RtcGlobals::instance().featureUsageCollector()) {
    features->addLocalUserSource(audioStreams_.get());
  }
  if (auto* modules = dynamic_cast<MeteringModules*>(RtcGlobals::instance().meteringCollector())) {
    if (modules->registerModule(AudioStreamManager::kSpatialAudioMeteringId, audioStreams_.get())) {
      // Remembered only when the registration succeeded, so the destructor withdraws nothing that
      // was not entered.
      meteringModules_ = modules;
    }
  }
  // Comes after the manager is made, because slots such as peerOnline call it directly.
  connectCallSignals();
  // The diagnostics and the polling run on main-queue timers: a user made
  // before the engine's main queue exists has neither (the service makes
  // its users on that queue).
  const bool mainQueue = xpal_mpq_main() > 0;
  if (mainQueue) audioDiagnostics_ = std::make_unique<LocalUserAudioDiagnostics>(*this);
  startPolling(mainQueue);
  if (mainQueue) {
    avSyncTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { syncAudioVideoMessages(); },
                                                     kAvSyncPeriodMs, xpal_mpq_main(), true);
    base::log(base::kLogDebug, "%s: start audio/video and message sync timer", kLocalUserLeaveTag);
  }
  // Follows the role from the configuration: a user created as a broadcaster has the timer from
  // the start, an audience member gets it on a change of role.
  updatePublishStatTimer();
  // Only the built-in defaults are written here, so that selectedPlayoutDelay finds a value for
  // any role. The configuration keys are read later, by applyPlayoutDelayConfig.
  for (int i = 0; i < kPlayoutDelayItemCount; ++i) {
    playoutDelays_[i].set(kDefaultPriority, kLocalUserPlayoutDelayKeys[i].defaultMs);
  }
  // Made after the signals are connected; the slots for quitting, muting and joining test the
  // pointer before they use it.
  publishState_ = std::make_shared<PublishStateManager>(
      this, config_.parameterStore,
      [this](int32_t from, int32_t to, int32_t elapsed) { onAudioPublishStateChanged(from, to, elapsed); },
      nullptr);
  // Set last, so that the bodies which register and unregister observers answer -8 until
  // everything above is in place.
  initialized_.store(true);
  return 0;
}

namespace {

// Plain function with an untyped context, as the translator stores it. The cast is unchecked, so
// the pointer given along with this function must be the connection itself, as
// installUplinkPacketFeed does.
uint32_t translateConnectionSsrc(void* connection, uint32_t uid, uint32_t ssrc) {
  return static_cast<RtcConnectionImpl*>(connection)->lookupRemoteSsrc(uid, ssrc);
}

}  // namespace

// Connects what arrives on the connection with what the sender reads. The hooks look the sender
// and the congestion control type up on each call, because the sender is made and released several
// times in a user's life and a stored pointer would go stale.
void LocalUserImpl::installUplinkPacketFeed() {
  UplinkPacketFeed::Hooks hooks;
  hooks.sender = [this] { return ccSender_.get(); };
  // The connection's own type has precedence; the configured one serves a user without a
  // connection.
  hooks.ccType = [this] { return config_.connection != nullptr ? config_.connection->getCcType() : config_.ccType; };
  if (config_.connection != nullptr) hooks.translator = RtcpSsrcTranslator{&translateConnectionSsrc, config_.connection};
  uplinkPackets_ = std::make_shared<UplinkPacketFeed>(std::move(hooks));
  uplinkPackets_->setTransportPacketObserver(
      [tap = packetTap_](const ReceivedUplinkPacket& packet) { return tap->offer(packet.bytes.data(), packet.bytes.size()); });
  // The feed exists even without a connection, but then nothing is subscribed to fill it.
  if (config_.connection == nullptr) return;
  // The audio itself reaches the stream manager through the call's audio
  // path; the connection hands over what the uplink's sender reads.
  ReceivePacketHandler handler;
  // The connection gets a weak reference, so its handler does not keep the feed alive after the
  // user has gone. Each handler locks it for the length of one packet, which keeps the feed from
  // being destroyed in the middle of it.
  std::weak_ptr<UplinkPacketFeed> feed = uplinkPackets_;
  handler.second = [feed](const ReceivedUplinkPacket& packet) {
    const std::shared_ptr<UplinkPacketFeed> held = feed.lock();
    // Once the feed is gone the answer is 1 here, but 0 for control packets below; the two
    // defaults are not interchangeable.
    return held ? held->onReceivedPacket(packet) : 1;
  };
  handler.fifth = [feed](const UplinkControlPacket& packet) {
    const std::shared_ptr<UplinkPacketFeed> held = feed.lock();
    return held ? held->onControlPacket(packet) : 0;
  };
  config_.connection->subscribeReceivePacketHandler(std::move(handler));
}

namespace {

// Looks the context up afresh and keeps nothing. The result is null when there is no supplier,
// when the supplier has no context yet, or when the context is of another type, so callers have to
// test it.
CallContext* localUserCallContext(const LocalUserCreationConfig& config) {
  IEngineCallContext* call = config.callContext ? config.callContext() : nullptr;
  return dynamic_cast<CallContext*>(call);
}

}  // namespace

// Uses the address of the call context as the identity of the call in statistics. It is a name
// only, and 0 when there is no context.
uint64_t LocalUserImpl::callSpaceId() const {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(localUserCallContext(config_)));
}

// Has to run when the call context already exists: without one it connects nothing and the user
// does not react to the call. The slots are connected in the name of this user, which lets the
// destructor drop them together.
void LocalUserImpl::connectCallSignals() {
  CallContext* call = localUserCallContext(config_);
  if (call == nullptr) return;
  CallSignals& signals = call->callSignals();
  signals.mtuChanged.connect(this, [this](int mtu) {
    // A change that arrives while there is no sender is not kept; a sender made later starts with
    // the MTU controller's current value instead.
    if (ccSender_) ccSender_->setMtu(mtu);
  });
  signals.channelJoined.connect(this, [this] { onJoinedChannel(); });
  // The user's audio goes with the user, and with it the connection's
  // mapping of the user's stream ids.
  signals.peerOffline.connect(this, [this](uint32_t uid, const std::string&, int reason) {
    base::log(base::kLogInfo, "%s: uid %d is offline, start to deatch remote tracks", kLocalUserLeaveTag,
              static_cast<int>(uid));
    // Forgets the last reported value, so a peer that comes back is reported again even if its
    // value is the same as before.
    userStateValues_.erase(uid);
    audioStreams_->onUserOffline(uid, reason);
    if (config_.connection != nullptr) config_.connection->removeRemoteSsrcs(uid);
  });
  // A remote user's mute notice: its track goes, or, with the silence-packet
  // pattern, is made again on unmute.
  signals.peerAudioMuted.connect(this, [this](uint32_t uid, bool muted) {
    if (audioStreams_) audioStreams_->onMuteRemoteAudio(uid, muted);
  });
  signals.peerOnline.connect(this, [this](uint32_t uid, int elapsedMs) {
    base::log(base::kLogInfo, "%s: uid %d is online", kLocalUserLeaveTag, static_cast<int>(uid));
    audioStreams_->onUserOnline(uid, elapsedMs);
  });
  signals.callQuit.connect(this, [this] {
    base::log(base::kLogInfo, "%s: Leave channel, start to deatch remote tracks", kLocalUserLeaveTag);
    onLeaveChannel();
    if (publishState_) publishState_->onLeaveChannel();
  });
  signals.capabilitiesRequested.connect(this, [this](CapabilityMap& out) { onCapabilitiesRequested(out); });
  signals.peerPublishStat.connect(this, [this](uint32_t uid, const PeerPublishStatRecord& record) {
    peerPublishStats_[uid] = record;
    // The stream manager reads the peer's publish time (kind 0), its
    // further value (kind 2) and when the record came.
    PeerPublishStatWords words;
    // Only words 2, 3 and 5 are filled in; the others keep their initial values.
    words.words[2] = record.values[0];
    words.words[3] = record.values[1];
    words.words[5] = record.wallMs;
    audioStreams_->updatePeerPublishStat(uid, words);
  });
  // Options the application gives the call as JSON, and its ducking choice,
  // go to the engine's option layers as the stream manager's own changes.
  signals.audioOptionsUpdated.connect(this, [this](uintptr_t json) { audioStreams_->onSetAudioOptions(json); });
  signals.audioDuckingOptions.connect(
      this, [this](bool enable, int options) { audioStreams_->onSetAudioDuckingOptions(enable, options); });
  signals.userAudioFec.connect(this, [this](int n, int k, bool rsfec) { audioStreams_->setUserAudioFec(n, k, rsfec); });
  signals.remoteCapabilitySetChanged.connect(
      this, [this](const CapabilitySetRecord& record) { onCapabilitiesChanged(record.entries); });
  signals.remoteAudioSubscribeStateChanged.connect(
      this, [this](uint32_t uid, int oldState, int newState, uint64_t elapsedMs) {
        // The timer starts only on entering state 2 from 0 or 1. A change from 1 to 2 starts it;
        // one from 3 to 2, or a repeated 2, does not.
        if (oldState <= 1 && newState == 2) audioStreams_->setupPeerFirstAudioTimer(uid);
        // The strings are made once, ahead of the loop, so the pointers given to the observers
        // stay valid throughout. They end with this slot, so an observer that needs the text later
        // has to copy it.
        const std::string channel = channelId();
        const std::string account = userAccount(uid);
        const auto elapsed = static_cast<int>(elapsedMs);
        forEachObserver([&](ILocalUserObserver* o) {
          o->onAudioSubscribeStateChanged(channel.c_str(), account.c_str(), oldState, newState, elapsed);
        });
      });
  signals.userStateFlag.connect(this, [this](uint32_t uid, bool flag) {
    const std::string account = userAccount(uid);
    forEachObserver([&](ILocalUserObserver* o) { o->onUserStateFlag(account.c_str(), flag); });
  });
  signals.userAudioMetadata.connect(this, [this](uint32_t uid, const std::string& data) {
    const std::string account = userAccount(uid);
    forEachObserver(
        [&](ILocalUserObserver* o) { o->onAudioMetadataReceived(account.c_str(), data.data(), data.size()); });
  });
  signals.parameterChanged.connect(this, [this](const CallParameterChange& change) {
    // Other kinds of parameter change are ignored; this one makes the delays be read from the
    // configuration again.
    if (change.kind == kPlayoutDelayParameterKind) applyPlayoutDelayConfig();
  });
  signals.userStateValue.connect(this, [this](uint32_t uid, int32_t value) {
    auto it = userStateValues_.find(uid);
    // Repeats are dropped: the values 3, 3, 5 for one uid lead to two notifications. The first
    // value of a uid is reported whatever it is, since there is no entry yet.
    if (it != userStateValues_.end() && it->second == value) return;
    // Stored before the observers hear of it, so a repeat that arrives during the notification is
    // recognized.
    userStateValues_[uid] = value;
    const std::string account = userAccount(uid);
    forEachObserver([&](ILocalUserObserver* o) { o->onUserStateValue(account.c_str(), value); });
  });
  signals.localAudioMuted.connect(this, [this](bool muted) {
    base::log(base::kLogInfo, "%s onMuteLocalAudio mute:%d", kLocalUserLeaveTag, muted ? 1 : 0);
    // The publish state hears of a mute only while connected; on joining, onJoinedChannel gives it
    // the mute settings from the parameter store. The flag below is kept in either case.
    if (publishState_ && config_.connection != nullptr &&
        config_.connection->getState() == kConnectionStateConnected) {
      publishState_->onAudioMuted(muted);
    }
    // The track flags are reset only on the first unmute after a mute: for true, true, false,
    // false there is one reset, at the first false. An unmute without a mute before it does
    // nothing.
    if (muted) {
      localAudioMuted_ = true;
    } else if (localAudioMuted_) {
      localAudioMuted_ = false;
      audioStreams_->resetPublishedTrackFlags();
    }
  });
}

// Asks the connection first and the call context only if that left the account empty. The result
// can still be empty when neither knows the uid, and observers then receive an empty string.
std::string LocalUserImpl::userAccount(uint32_t uid) const {
  std::string account;
  if (config_.connection != nullptr) config_.connection->getUserAccountByUid(uid, account);
  if (account.empty()) {
    if (CallContext* call = localUserCallContext(config_)) account = call->getUserAccountByUid(uid);
  }
  return account;
}

// Empty when there is no call context.
std::string LocalUserImpl::channelId() const {
  CallContext* call = localUserCallContext(config_);
  return call != nullptr ? call->channelName() : std::string();
}

// Without a connection there is no uid to give, and the answer is 0.
uint32_t LocalUserImpl::localUid() const {
  return config_.connection != nullptr ? static_cast<uint32_t>(config_.connection->getLocalUid()) : 0;
}

// ---- client role and audience latency ----

int LocalUserImpl::setUserRole(int role, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::setUserRole(int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setUserRole(int, xpal_ref_t)", this, "role:%d", role);
  // Checked before anything is queued, so an unknown role is refused at once and the body sees
  // only 1 or 2.
  if (role != kLocalUserBroadcasterRole && role != kLocalUserAudienceRole) return -2;
  return service::postOnMainWithAres(ref_->refId(), "setUserRole", ares,
                                     [this, role] { return setUserRoleBody(role); });
}

// Main-queue part of setUserRole. The new role is stored first because the steps after it read
// role_: the choice of playout delays and the decision whether the publish timer runs.
int LocalUserImpl::setUserRoleBody(int role) {
  if (role != role_.load()) {
    base::log(base::kLogInfo, "%s: Change user:%u role to %d.", kLocalUserLeaveTag, localUid(), role);
    role_.store(role);
    applyPlayoutDelayConfig();
    audioStreams_->setUserRole(role);
    updatePublishStatTimer();
  }
  // Told even when the role here did not change, since the connection keeps a role of its own,
  // which is the one getUserRole reports.
  if (config_.connection != nullptr) config_.connection->setUserRole(role);
  return 0;
}

int LocalUserImpl::getUserRole() {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::getUserRole()");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::getUserRole()", this, nullptr);
  return service::runOnMainAndWait(
      ref_->refId(), "getUserRole",
      [this] { return config_.connection != nullptr ? config_.connection->getUserRole() : role_.load(); },
      kLocalUserAudienceRole);
}

int LocalUserImpl::setAudienceLatencyLevel(int level, int role, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setAudienceLatencyLevel(int, int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setAudienceLatencyLevel(int, int, xpal_ref_t)", this,
                        "audience latency level:%d", level);
  if (level != kLocalUserLowLatencyLevel && level != kLocalUserDefaultLatencyLevel) return -2;
  // A role of -1 is allowed and means the user's present role.
  if (role != -1 && role != kLocalUserBroadcasterRole && role != kLocalUserAudienceRole) return -2;
  return service::postOnMainWithAres(ref_->refId(), "setAudienceLatencyLevel", ares,
                                     [this, level, role] { return setAudienceLatencyLevelBody(level, role); });
}

// The role serves to work out the level and to inform the listeners; role_ itself is not changed.
// Level 1 with role -1 gives 1 for an audience member, but 2 for a broadcaster, who has no
// low-latency level.
int LocalUserImpl::setAudienceLatencyLevelBody(int level, int role) {
  const int effectiveRole = role == -1 ? role_.load() : role;
  const int effectiveLevel = effectiveRole == kLocalUserBroadcasterRole ? kLocalUserDefaultLatencyLevel : level;
  base::log(base::kLogInfo, "%s: Change user:%u latency level to %d.", kLocalUserLeaveTag, localUid(),
            effectiveLevel);
  audienceLatencyLevel_.store(effectiveLevel);
  // Choosing a level ends interactive mode, and the call's broadcast permission goes with it
  // below; setInteractiveAudience does the opposite and resets the level.
  interactiveAudience_.store(false);
  if (CallContext* call = localUserCallContext(config_)) {
    call->getCallParameters().setAudienceLatencyLevel(effectiveLevel);
    call->setAudienceBroadcastPermission(false);
    call->notifyRoleListeners(effectiveRole, effectiveLevel);
  }
  // After the level and the interactive flag are stored, since the choice of the delay pair reads
  // both.
  applyPlayoutDelayConfig();
  return 0;
}

int LocalUserImpl::getAudienceLatencyLevel() {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::getAudienceLatencyLevel()");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::getAudienceLatencyLevel()", this, nullptr);
  return service::runOnMainAndWait(
      ref_->refId(), "getAudienceLatencyLevel", [this] { return audienceLatencyLevel_.load(); },
      kLocalUserDefaultLatencyLevel);
}

void LocalUserImpl::setInteractiveAudience(bool enabled) {
  tracer::ApiLogger api("void zorva::rtc::LocalUserImpl::setInteractiveAudience(bool)", this,
                        "interactive audience:%s", enabled ? "true" : "false");
  // For a broadcaster the request is turned into false and not refused: the rest still runs, so a
  // flag left from an earlier audience role is cleared.
  if (role_.load() == kLocalUserBroadcasterRole) {
    base::log(base::kLogInfo, "%s: try to set user:%u interactive audience to %s, but the role is broadcaster.",
              kLocalUserLeaveTag, localUid(), enabled ? "true" : "false");
    enabled = false;
  }
  interactiveAudience_.store(enabled);
  if (CallContext* call = localUserCallContext(config_)) call->setAudienceBroadcastPermission(enabled);
  if (enabled) {
    // selectedPlayoutDelay looks at the low-latency level before the interactive flag. If level 1
    // stayed in place, the interactive delays would not be chosen.
    audienceLatencyLevel_.store(kLocalUserDefaultLatencyLevel);
    if (CallContext* call = localUserCallContext(config_)) {
      call->getCallParameters().setAudienceLatencyLevel(kLocalUserDefaultLatencyLevel);
    }
  }
  applyPlayoutDelayConfig();
  base::log(base::kLogInfo, "%s: Change user:%u interactive to %s.", kLocalUserLeaveTag, localUid(),
            enabled ? "true" : "false");
}

// Stores the delay for the broadcaster role, whichever role the user has now. For an audience
// member the present audience minimum first becomes the broadcaster item's default: with 500 there
// and a delayMs of 200, the item holds 500 at default priority and 200 at priority 50.
void LocalUserImpl::setBroadcasterMinPlayoutDelay(int delayMs) {
  if (role_.load() == kLocalUserAudienceRole) {
    if (const std::optional<int> min = playoutDelays_[kPlayoutDelayMin].get()) {
      playoutDelays_[kBroadcasterMin].set(kDefaultPriority, *min);
    }
  }
  playoutDelays_[kBroadcasterMin].set(kBroadcasterDelayPriority, delayMs);
  // The target follows the current role, so an audience member keeps the audience minimum here and
  // the stored delay counts once the user is a broadcaster. The maximum is not touched.
  audioStreams_->setPlayoutDelayTarget(selectedPlayoutDelay().first);
}

int LocalUserImpl::allowSubscribeSelf(bool allowed) {
  // -7 means here, as in the subscribe methods below, that the object needed to carry out the
  // request does not exist.
  if (config_.connection == nullptr) return -7;
  return config_.connection->setParametersByTds(
      allowed ? "{\"rtc.allow.subscribe_self\":true}" : "{\"rtc.allow.subscribe_self\":false}",
      kLocalUserParameterPriority);
}

int LocalUserImpl::setAudioAllocationFlag(bool flag) {
  audioAllocationFlag_.store(flag);
  return 0;
}

// Brings the timer in line with the role and can be called repeatedly: any role but broadcaster
// stops it, and a broadcaster gets one if there is none.
void LocalUserImpl::updatePublishStatTimer() {
  if (role_.load() != kLocalUserBroadcasterRole) {
    publishStatTimer_.reset();
    return;
  }
  // A running timer is kept, as making it anew would start the 3000 ms period over.
  if (publishStatTimer_) return;
  // The tick's broadcast belongs to the publish statistics; the timer's
  // life follows the role.
  publishStatTimer_ = std::make_unique<base::XpalTimer>(
      [this](uint64_t) {
        commons::ScopedTraceEvent trace(kLocalUserEventCategory, "void zorva::rtc::LocalUserImpl::publishStatisticsTick()");
        publishStatisticsTick();
      },
      kPublishStatIntervalMs, xpal_mpq_main(), true);
  base::log(base::kLogDebug, "%s: start media publish stat broadcast timer", kLocalUserLeaveTag);
}

// ---- observers ----

namespace {

bool isLocalUserObserverNull(ILocalUserObserver* observer) { return observer == nullptr; }

}  // namespace

int LocalUserImpl::registerLocalUserObserver(ILocalUserObserver* observer, void (*deleter)(ILocalUserObserver*),
                                             xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::registerLocalUserObserver(...)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::registerLocalUserObserver(...)", this, "observer:%p",
                        static_cast<void*>(observer));
  if (isLocalUserObserverNull(observer)) return -2;
  return service::postOnMainWithAres(ref_->refId(), "registerLocalUserObserver", ares, [this, observer, deleter] {
    // The body can be refused even though the call was queued: a user that is not initialized
    // takes no observers.
    if (!initialized_.load()) return -8;
    // The deleter is handed over together with the observer, so the set has what it needs to
    // dispose of it.
    observers_->add(observer, deleter);
    return 0;
  });
}

int LocalUserImpl::unregisterLocalUserObserver(ILocalUserObserver* observer) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::unregisterLocalUserObserver(...)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::unregisterLocalUserObserver(...)", this, "observer:%p",
                        static_cast<void*>(observer));
  if (isLocalUserObserverNull(observer)) return -2;
  // Waited for, unlike registration: when the caller sees 0, the removal has been carried out. An
  // owner should get that answer before destroying the observer.
  return service::runOnMainAndWait(
      ref_->refId(), "unregisterLocalUserObserver",
      [this, observer] {
        if (!initialized_.load()) return -8;
        observers_->remove(observer);
        return 0;
      },
      -1);
}

// ---- publishing and subscription ----


int LocalUserImpl::publishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory,
                                  "int zorva::rtc::LocalUserImpl::publishAudio(zorva_refptr<ILocalAudioTrack>, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::publishAudio(zorva_refptr<ILocalAudioTrack>, xpal_ref_t)",
                        this, "audioTrack:%p, this %p ", static_cast<void*>(track.get()), static_cast<void*>(this));
  if (!track) return -2;
  // The reference moves into the queued task, so the track lives until the body has run even if
  // the caller releases its own.
  return service::postOnMainWithAres(ref_->refId(), "publishAudio", ares,
                                     [this, track = std::move(track)] { return publishAudioBody(track); });
}

// Main-queue part of publishAudio. It answers -1 for a track that is not the engine's own type and
// for a mix of encoded-frame and ordinary tracks; otherwise the result is the stream manager's.
int LocalUserImpl::publishAudioBody(const zorva_refptr<ILocalAudioTrack>& track) {
  auto* engineTrack = dynamic_cast<ILocalAudioTrackEx*>(track.get());
  if (engineTrack == nullptr) {
    if (track) {
      base::log(base::kLogError, "%s: audio track %p was not made by the engine", kLocalUserTag,
                static_cast<void*>(track.get()));
    }
    return -1;
  }
  const bool encodedFrame = engineTrack->isEncodedFrameTrack();
  // An encoded-frame track is published alone.
  if (encodedFrame && audioStreams_->publishedTrackCount() > 0) return -1;
  // The opposite case: an ordinary track is refused while the encoded-frame track is up. Further
  // ordinary tracks beside ordinary ones pass both tests.
  if (!encodedFrame && audioStreams_->hasOnlyEncodedFrameTrack()) return -1;
  // Comes before the publish because the send stream is made in the sender's call. If a sender
  // exists already this changes nothing, so the encoded-frame setting counts only when this
  // publish creates the sender.
  applyNetworkTransmissionCapability(encodedFrame);
  return audioStreams_->publishAudio(AudioStreamManager::LocalTrack(engineTrack));
}

int LocalUserImpl::unpublishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory,
                                  "int zorva::rtc::LocalUserImpl::unpublishAudio(zorva_refptr<ILocalAudioTrack>, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::unpublishAudio(zorva_refptr<ILocalAudioTrack>, xpal_ref_t)",
                        this, "audioTrack:%p", static_cast<void*>(track.get()));
  if (!track) return -2;
  return service::postOnMainWithAres(ref_->refId(), "unpublishAudio", ares,
                                     [this, track = std::move(track)] { return unpublishAudioBody(track); });
}

// Takes the track down and then gives the uplink a chance to go. The result is that of the stream
// manager, whether or not the uplink was released.
int LocalUserImpl::unpublishAudioBody(const zorva_refptr<ILocalAudioTrack>& track) {
  if (!track) return -2;
  auto* engineTrack = dynamic_cast<ILocalAudioTrackEx*>(track.get());
  if (engineTrack == nullptr) return -2;
  const int result = audioStreams_->unpublishAudio(AudioStreamManager::LocalTrack(engineTrack));
  // With the state check on, the uplink goes only if the connection is disconnected, or there is
  // none, and no other track is published. Taking down the last track during a call therefore
  // keeps the sender for the next publish.
  releaseUplinkWhenIdle(true, false);
  return result;
}

int LocalUserImpl::subscribeAudio(const char* userId, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::subscribeAudio(user_id_t, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::subscribeAudio(user_id_t, xpal_ref_t)", this,
                        "userId:\"%s\"", userId ? userId : "");
  if (userId == nullptr) return -2;
  // The id is copied into the task, because the caller's string may be gone by the time the main
  // queue runs it.
  return service::postOnMainWithAres(ref_->refId(), "subscribeAudio", ares, [this, id = std::string(userId)] {
    base::log(base::kLogInfo, "%s: %u subscribe audio of uid:%s", kLocalUserLeaveTag, localUid(), id.c_str());
    return subscribeAudioInternal(id, true);
  });
}

int LocalUserImpl::subscribeAllAudio(xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::subscribeAllAudio(xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::subscribeAllAudio(xpal_ref_t)", this, nullptr);
  return service::postOnMainWithAres(ref_->refId(), "subscribeAllAudio", ares, [this] {
    base::log(base::kLogInfo, "%s: %u subscribe all audio", kLocalUserLeaveTag, localUid());
    // The stream manager is ready before the call is asked for audio and the peers' gates are set.
    // The answer is 0 even when there are no call operations to ask, as the inner result is
    // dropped.
    audioStreams_->subscribeAllAudio();
    subscribeAllAudioInternal(true);
    return 0;
  });
}

int LocalUserImpl::unsubscribeAudio(const char* userId, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory,
                                  "int zorva::rtc::LocalUserImpl::unsubscribeAudio(user_id_t, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::unsubscribeAudio(user_id_t, xpal_ref_t)", this,
                        "userId:\"%s\"", userId ? userId : "");
  if (userId == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "unsubscribeAudio", ares, [this, id = std::string(userId)] {
    base::log(base::kLogInfo, "%s: %u unsubscribe audio of uid:%s", kLocalUserLeaveTag, localUid(), id.c_str());
    // The peer's flag goes first, so no packet recreates the track being
    // released; the call's answer does not change the result.
    subscribeAudioInternal(id, false);
    return audioStreams_->unsubscribeAudio(id.c_str());
  });
}

int LocalUserImpl::unsubscribeAllAudio(xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kLocalUserApiCategory, "int zorva::rtc::LocalUserImpl::unsubscribeAllAudio(xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::unsubscribeAllAudio(xpal_ref_t)", this, nullptr);
  return service::postOnMainWithAres(ref_->refId(), "unsubscribeAllAudio", ares, [this] {
    base::log(base::kLogInfo, "%s: %u unsubscribe all audio", kLocalUserLeaveTag, localUid());
    // The reverse of subscribing: the request and the peers' gates come first, so packets still
    // arriving do not bring back tracks that the manager is about to release.
    subscribeAllAudioInternal(false);
    audioStreams_->unsubscribeAllAudio();
    return 0;
  });
}

// ---- publish state and capabilities ----

void LocalUserImpl::onAudioPublishStateChanged(int32_t oldState, int32_t newState, int32_t elapsedMs) {
  base::log(base::kLogInfo, "%s %s oldState:%d, newState:%d, elapseSinceLastState:%d", kLocalUserLeaveTag,
            "onAudioPublishStateChanged", oldState, newState, elapsedMs);
  if (CallContext* call = localUserCallContext(config_)) {
    call->callSignals().localAudioPublishStateChanged(oldState, newState, elapsedMs);
  }
  // Any state other than publishing switches this off, including the steps on the way there. It is
  // set before the observers are told, so they find the streams already up to date.
  audioStreams_->setPublishing(newState == PUB_STATE_PUBLISHING);
  const std::string channel = channelId();
  forEachObserver([&](ILocalUserObserver* o) {
    o->onAudioPublishStateChanged(channel.c_str(), oldState, newState, elapsedMs);
  });
}

void LocalUserImpl::PeerLossForwarder::updatePeerLoss(uint32_t maxDownlinkLoss, int32_t maxJitter, int32_t maxRtt,
                                                      int32_t maxFrameLoss, int32_t maxContinuousLoss) {
  // Loss reports can arrive while there is no stream manager; they are dropped then.
  if (user_.audioStreams_) {
    user_.audioStreams_->onRsfecFeedback(maxDownlinkLoss, maxJitter, maxRtt, maxFrameLoss, maxContinuousLoss);
  }
}

void LocalUserImpl::MediaControlForwarder::onPeerFeedback(uint32_t uid, const VosPeerFeedback& record) {
  // Peer feedback is of use only to a live sender. Without one the record is dropped and not
  // converted.
  if (user_.ccSender_) user_.ccSender_->onNytFeedback(uid, downlinkFeedbackReportOf(record));
}

void LocalUserImpl::MediaControlForwarder::onPeerRecord8(uint32_t uid, const VosPeerRecord8& record) {
  if (user_.ccSender_) user_.ccSender_->onNytRemoteVosFeedback(uid, remoteVosFeedbackReportOf(record));
}

// Acts on the one capability the uplink depends on and logs the rest. RS-FEC is turned off when
// kind 7 is missing or lacks item 0: a set with only item 1 turns it off, one with items 0 and 1
// leaves it as it is. Nothing is turned on here.
void LocalUserImpl::applyLocalCapabilityChange(const CapabilityMap& effective) {
  auto support = effective.find(7);
  if (support == effective.end() || support->second.count(0) == 0) audioStreams_->updateAudioRsfecStatus(0);
  for (const auto& [kind, items] : effective) {
    if (items.empty()) continue;
    base::log(base::kLogInfo, "[cap] onCapabilitiesChanged: %s", CapabilitySet::kindText(kind, items).c_str());
  }
}

// Answers with the local set, not with what was agreed with the others, and sends a report marked
// 0. The report in onCapabilitiesChanged is marked 1 and carries the effective set.
void LocalUserImpl::onCapabilitiesRequested(CapabilityMap& out) {
  out = capabilities_.local();
  for (const auto& [kind, items] : out) {
    if (items.empty()) continue;
    base::log(base::kLogInfo, "[cap] onCapabilitiesReport: %s", CapabilitySet::kindText(kind, items).c_str());
  }
  if (CallContext* call = localUserCallContext(config_)) {
    call->callSignals().capabilitiesReport(0, CapabilitySet::toText(out));
  }
}

void LocalUserImpl::onCapabilitiesChanged(const CapabilityMap& reported) {
  // When the merge says nothing came of the report, the streams and observers are left alone.
  if (!capabilities_.mergeReported(reported)) return;
  const CapabilityMap effective = capabilities_.effective();
  applyLocalCapabilityChange(effective);
  notifyCapabilityObservers(effective);
  if (CallContext* call = localUserCallContext(config_)) {
    call->callSignals().capabilitiesReport(1, CapabilitySet::toText(effective));
  }
}

void LocalUserImpl::onJoinedChannel() {
  commons::ScopedTraceEvent trace(kLocalUserEventCategory, "void zorva::rtc::LocalUserImpl::onJoinedChannel()");
  CallContext* call = localUserCallContext(config_);
  if (publishState_) {
    // The publish state enters the channel only if the call has a call manager; the mute settings
    // below are applied either way.
    if (call != nullptr && call->hasCallManager()) publishState_->onJoinChannel(role_.load());
    // The store is read only if there is one; without it the user starts unmuted. The same goes
    // for video.
    const bool audioMuteMe =
        config_.parameterStore != 0 && commons::readParamBool("che.audio.mute_me", config_.parameterStore);
    const bool videoMuteMe =
        config_.parameterStore != 0 && commons::readParamBool("rtc.video.mute_me", config_.parameterStore);
    publishState_->onAudioMuted(audioMuteMe);
    publishState_->onVideoMuted(videoMuteMe);
  }
  base::log(base::kLogInfo, "reportVideoCodecVersion z264: %s, vqa: %s", "1.7.5.2", "1.2.2");
  if (call != nullptr) call->callSignals().videoCodecVersion("1.7.5.2", "1.2.2");
  pollOnJoin();
}

void LocalUserImpl::setChannelProfile(int profile) {
  config_.channelProfile = profile;
  audioStreams_->setChannelProfile(profile);
}

void LocalUserImpl::setCcType(int ccType) {
  // A sender that already exists keeps the type it was built with; the new one goes into the next
  // sender's configuration. The peers take it at once.
  config_.ccType = ccType;
  peers_.setCcType(ccType);
}

// Prepares the uplink and the receive side for a connect, in a fixed order: the sender, the
// protection settings, the capabilities that may switch protection off, and last the playout
// delays.
int LocalUserImpl::applyVideoDecoderConfiguration() {
  reservedFlag_ = false;
  // Makes the sender here if no earlier publish did; false stands for no encoded-frame track.
  applyNetworkTransmissionCapability(false);
  // The uplink's protection settings of this connect (RS-FEC status and
  // strategy) reach the send stream from here; before the capabilities, so
  // that a set without RS-FEC support still turns it off.
  audioStreams_->onConnect();
  capabilities_.rebuild();
  // Applied after each rebuild, since the rebuild starts the set anew and an override made before
  // it would be lost.
  if (!capabilityOverride_.empty()) capabilities_.applyOverride(capabilityOverride_);
  const CapabilityMap effective = capabilities_.effective();
  applyLocalCapabilityChange(effective);
  notifyCapabilityObservers(effective);
  applyPlayoutDelayConfig();
  return 0;
}

// Reads the keys into the items at kConfigPriority and passes the pair for the current role on to
// the streams. With both keys of the playout minimum set, say to 300 and 700, the second write
// leaves 700. A key that is not set writes nothing, so the item keeps what it had.
void LocalUserImpl::applyPlayoutDelayConfig() {
  for (int i = 0; i < kPlayoutDelayItemCount; ++i) {
    for (const char* key : kLocalUserPlayoutDelayKeys[i].keys) {
      if (key == nullptr) continue;
      if (const std::optional<int32_t> v = commons::getConfigInt32(key)) {
        playoutDelays_[i].set(kConfigPriority, *v);
      }
    }
  }
  const auto [minMs, maxMs] = selectedPlayoutDelay();
  audioStreams_->setPlayoutDelayTarget(minMs);
  audioStreams_->setMaxPlayoutDelay(maxMs);
}

// Picks the delay pair by precedence: broadcaster, then low-latency audience, then interactive
// audience, then plain audience. With only the defaults in place this gives 0 and 10000 for a
// broadcaster, 1200 and 10000 at level 1, 0 and 10000 for an interactive audience and 500 and
// 10000 otherwise. An item without a value counts as 0.
std::pair<int, int> LocalUserImpl::selectedPlayoutDelay() const {
  PlayoutDelayItem minItem = kPlayoutDelayMin;
  PlayoutDelayItem maxItem = kPlayoutDelayMax;
  if (role_.load() == kLocalUserBroadcasterRole) {
    minItem = kBroadcasterMin;
    maxItem = kBroadcasterMax;
  } else if (audienceLatencyLevel_ == kLocalUserLowLatencyLevel) {
    minItem = kLowLatencyAudienceMin;
    maxItem = kLowLatencyAudienceMax;
  } else if (interactiveAudience_) {
    minItem = kInteractiveAudienceMin;
    maxItem = kInteractiveAudienceMax;
  }
  return {playoutDelays_[minItem].get().value_or(0), playoutDelays_[maxItem].get().value_or(0)};
}

namespace {

// What a layered read needs of one kind of value: whether a stored value is
// of the kind, its value, the global setting and the log of it.
template <typename T>
struct LayeredKind;

template <>
struct LayeredKind<bool> {
  // Keeps a stored value of another type from being converted: a number under a boolean key is
  // passed over and the default stays.
  static bool fits(const commons::JsonValue& v) { return v.isBool(); }
  static bool read(const commons::JsonValue& v, bool def) { return v.asBool(def); }
  static std::optional<bool> global(const char* key) { return commons::getConfigBool(key); }
  static void logFound(const char* key, bool v) {
    base::log(base::kLogInfo, "TDS value found for %s : %s", key, v ? "true" : "false");
  }
};

template <>
struct LayeredKind<int> {
  static bool fits(const commons::JsonValue& v) { return v.isNumber(); }
  static int read(const commons::JsonValue& v, int def) { return v.asInt(def); }
  static std::optional<int> global(const char* key) { return commons::getConfigInt32(key); }
  static void logFound(const char* key, int v) { base::log(base::kLogInfo, "TDS value found for %s : %d", key, v); }
};

}  // namespace

// Resolves a setting from weakest to strongest: the default, the connection's parameter store, the
// global configuration. With a default of 20, a stored 15 and a global 25 the result is 25;
// without the global it is 15, and a stored string leaves 20.
template <typename T>
T LocalUserImpl::layered(const char* key, T def) const {
  using Kind = LayeredKind<T>;
  T value = def;
  commons::JsonValue stored;
  // The tests run in this order for a reason: the store is not read when its handle is 0, and the
  // type is checked only after a value was read.
  if (config_.parameterStore != 0 && commons::readParamJson(key, config_.parameterStore, stored) &&
      Kind::fits(stored)) {
    value = Kind::read(stored, def);
  }
  if (const std::optional<T> global = Kind::global(key)) {
    Kind::logFound(key, *global);
    value = *global;
  }
  return value;
}

// Collects what a new sender needs. Most lookups pass the field's own initial value as the
// default, so a key that is set nowhere leaves the field unchanged. The result is a snapshot:
// later changes reach a sender only when a new one is made.
CcSenderConfig LocalUserImpl::buildCcSenderConfig(bool encodedFrameTrack) const {
  CcSenderConfig c;
  c.connection = config_.connection;
  c.audioState = audioStreams_->audioState();
  // An encoded-frame track turns this on even when the connection was configured without the audio
  // processor.
  c.audioProcessing = config_.enableAudioProcessor || encodedFrameTrack;
  c.videoEnabled = config_.enableVideo;
  c.minBitrate = config_.minBitrate;
  c.startBitrate = config_.startBitrate;
  c.maxBitrate = config_.maxBitrate;
  c.ccType = config_.ccType;
  c.newCongestionControl = layered<bool>("che.video.enableNewCC", false) ? 1 : 0;
  // Taken from the global configuration only; the parameter store has no say here, unlike in the
  // layered settings that follow.
  c.bandwidthAggressiveLevel =
      commons::getConfigInt32("che.video.bandwidth_aggressive_level").value_or(c.bandwidthAggressiveLevel);
  c.end2endBwe = layered<bool>("rtc.video.end2end_bwe", c.end2endBwe);
  c.detectSmallNetBuffer = layered<bool>("che.video.detect_small_net_buffer", c.detectSmallNetBuffer);
  c.bitrateRatioBasedVideo = layered<int>("che.audio.bitrate_ratio_based_video", c.bitrateRatioBasedVideo);
  c.tokenBucketDetect = layered<bool>("che.video.CC_token_bucket_detect", c.tokenBucketDetect);
  c.tokenBucketCorrelation = layered<int>("che.video.CC_token_bucket_thre_corr", c.tokenBucketCorrelation);
  c.tokenBucketLoss = layered<int>("che.video.CC_token_bucket_thre_loss", c.tokenBucketLoss);
  c.tokenBucketBandwidth = layered<int>("che.video.CC_token_bucket_thre_BW", c.tokenBucketBandwidth);
  c.tokenBucketCarrierBandwidth =
      layered<int>("che.video.CC_token_bucket_CMCC_BW", c.tokenBucketCarrierBandwidth);
  c.endToEndMode = layered<int>("rtc.network.e2e_cc_mode", c.endToEndMode);
  c.fixSvc = layered<bool>("che.video.enable_264_fix_svc", c.fixSvc);
  c.maxSyncLength = layered<int>("che.video.pelo_max_sync_len", c.maxSyncLength);
  c.maxPeerMessageStreams = layered<int>("che.video.max_peermsg_stream", c.maxPeerMessageStreams);
  c.minQueuingInterval = layered<int>("rtc.min_queuing_interval", c.minQueuingInterval);
  c.remoteQueuingFactor = layered<int>("rtc.remote_queuing_factor", c.remoteQueuingFactor);
  c.smoothQueuingAlpha = layered<int>("rtc.smooth_queuing_alpha", c.smoothQueuingAlpha);
  c.bandwidthScalingFactor = layered<int>("rtc.bw_scaling_factor", c.bandwidthScalingFactor);
  c.downlinkQueueingTimeSensitive =
      layered<bool>("rtc.downlink_queueing_time_sensitive", c.downlinkQueueingTimeSensitive);
  if (CallContext* call = localUserCallContext(config_)) {
    c.callStart = static_cast<uint64_t>(call->callInfoSnapshot().callReference);
  }
  c.pacedSender = config_.pacedSenderEnabled ? config_.pacedSenderEnabled() : false;
  // Overrides the connection's choice of pacing. With method 4 and type 1 the paced sender is off;
  // with method 4 and type 3 the choice above stands. The type must already be in c at this point.
  if (layered<int>("rtc.fec_method", 0) == kLocalUserFecMethodWithoutPacing &&
      (c.ccType == 1 || c.ccType == 2)) {
    c.pacedSender = false;
  }
  c.dynamicPacedSender = layered<bool>("rtc.video.dynamic_paced_sender", c.dynamicPacedSender);
  // The setting is in tenths: 20, the default, gives a factor of 2.0, and 15 gives 1.5.
  c.pacingFactor = static_cast<float>(layered<int>("rtc.video.pacing_factor", 20)) / 10.0f;
  c.pacedPadding = commons::getConfigBool("rtc.paced_padding_send_enable").value_or(false);
  c.pacingMaxQueueTime = layered<int>("rtc.video.pacing_max_queue_time", c.pacingMaxQueueTime);
  if (config_.parameterStore != 0) {
    commons::JsonValue stored;
    // This one comes from the parameter store alone. A missing or non-boolean value leaves the
    // field's initial setting.
    if (commons::readParamJson("rtc.video.avsync", config_.parameterStore, stored) && stored.isBool()) {
      c.avSync = stored.asBool(true);
    }
  }
  return c;
}

// Makes the sender and hands it to the streams, once: while a sender exists the call returns at
// the top, so both publishing and connecting can ask for it freely. If the engine is missing or
// gives no sender, the streams are told so with null, and the next call tries again.
void LocalUserImpl::applyNetworkTransmissionCapability(bool encodedFrameTrack) {
  if (ccSender_) return;
  const CcSenderConfig senderConfig = buildCcSenderConfig(encodedFrameTrack);
  peers_.setCcType(config_.ccType);
  int fallback = 0;
  // Same precedence as layered(): the global value wins, then a stored number, and otherwise 0.
  if (const std::optional<int32_t> global = commons::getConfigInt32("rtc.remote_subscribe_fallback_option")) {
    fallback = *global;
  } else if (config_.parameterStore != 0) {
    commons::JsonValue stored;
    if (commons::readParamJson("rtc.remote_subscribe_fallback_option", config_.parameterStore, stored) &&
        stored.isNumber()) {
      fallback = stored.asInt(0);
    }
  }
  peers_.setRemoteSubscribeFallbackOption(fallback);

  IMediaEngineManager* engine = service::serviceGlobals().mediaEngine();
  std::shared_ptr<ICongestionControlSender> sender =
      engine != nullptr ? engine->createCongestionControlSender(senderConfig) : nullptr;
  if (sender) {
    AudioAllocationSettings allocation;
    const bool type3 = senderConfig.ccType == 3;
    allocation.type3Mode = type3;
    // For type 3 the global switch is not read, and the setting keeps its initial value.
    if (!type3) {
      allocation.dynamicMaxBitrate =
          commons::getConfigBool("che.audio.dynamic_max_bitrate").value_or(allocation.dynamicMaxBitrate);
    }
    // From percent to a fraction: 50 becomes 0.5.
    allocation.ratioBasedOnVideo = senderConfig.bitrateRatioBasedVideo / 100.0;
    allocation.highLowVideoRatioEnabled = layered<bool>("rtc.video.high_low_video_ratio_enabled", false);
    allocation.highLowVideoBitrateRatio = static_cast<float>(
        commons::getConfigDouble("rtc.video.high_low_video_bitrate_allocation_ratio").value_or(2.0));
    sender->setAllocationSettings(allocation);
    sender->setHighLowVideoRatio(allocation.highLowVideoRatioEnabled, allocation.highLowVideoBitrateRatio);
    if (CallContext* call = localUserCallContext(config_)) {
      // The mtuChanged signal reports only changes, so a new sender needs the present value given
      // to it once.
      sender->setMtu(call->mtuController().currentMtu());
    }
  }
  ccSender_ = sender;
  std::shared_ptr<webrtc::Call> call = sender ? sender->call() : nullptr;
  if (call) {
    // Registers the new call for statistics under the context's current identity.
    callStats_ = std::make_unique<LocalUserMediaCallStats>(call, callSpaceId());
  }
  // The streams get the sender before its call, and this move empties the local pointer; the call
  // was taken out above for that reason.
  audioStreams_->setCcSender(std::move(sender));
  // The published tracks' send stream and the remote tracks' receive
  // streams are made in the sender's call.
  if (call) audioStreams_->setCall(call);
}

// Releases the uplink if nothing needs it. checkState keeps it as long as the connection is in any
// state but disconnected; force releases it in spite of published tracks. Unpublishing asks with
// the state check, leaving the channel without it, and neither uses force.
void LocalUserImpl::releaseUplinkWhenIdle(bool checkState, bool force) {
  if (checkState && config_.connection != nullptr &&
      config_.connection->getState() != kConnectionStateDisconnected) {
    return;
  }
  if (audioStreams_->publishedTrackCount() > 0 && !force) return;
  // The streams go before the call they were made in.
  if (ccSender_) audioStreams_->releaseCall();
  // Done even without a sender, so the streams' own uplink state is cleared in that case too.
  audioStreams_->releaseUplink();
  if (!ccSender_) return;
  // The statistics source shares the call; dropping it first leaves the call to the sender's
  // lifetime.
  callStats_.reset();
  // Taken first: the sender may call back while it goes down.
  std::shared_ptr<ICongestionControlSender> sender = std::move(ccSender_);
  takeSenderDown(*sender);
}

template <typename F>
void LocalUserImpl::forEachObserver(F&& f) {
  // A hold of our own: an observer may release the user meanwhile.
  const std::shared_ptr<LocalUserObserverSet> observers = observers_;
  observers->forEach(f);
}

// Clears what a previous channel left in the peer book, so a join starts with no peers and with
// the settings of the moment.
void LocalUserImpl::prepareJoin() {
  peers_.reset();
  if (audioPeers_) audioPeers_->reset();
  // The reset took the book back to its first state; this join's settings
  // are in place by now.
  peers_.refreshConfiguration();
}

// Clears the state that belongs to the channel before the streams leave, and looks at the uplink
// last, when the streams have finished. Tracks that are still published keep the uplink, so they
// are ready for a join that follows.
void LocalUserImpl::onLeaveChannel() {
  ++leaves_;
  peers_.reset();
  if (audioPeers_) audioPeers_->reset();
  mediaSyncs_.clear();
  dataChannels_->releaseAll();
  audioStreams_->onLeaveChannel();
  // The connection's state is not asked here, because the call may end before the connection
  // counts as disconnected.
  releaseUplinkWhenIdle(false, false);
}

ICallContextOperations* LocalUserImpl::call() const {
  return config_.callOperations ? config_.callOperations() : nullptr;
}

// Asks the call for the peer's audio, then sets the peer's gate to match. It answers -2 for an
// empty id, -7 without call operations and -1 when the call refuses; in these cases the gate stays
// as it was.
int LocalUserImpl::subscribeAudioInternal(const std::string& userId, bool subscribe) {
  if (userId.empty()) return -2;
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  if (!ops->subscribeAudio(userId, subscribe)) return -1;
  // The edge stops forwarding what is not subscribed, but what is already
  // on the way (or a server that ignores the request) must not reach the
  // user's track either: the peer's audio gate closes here.
  uint32_t uid = 0;
  // The gate is kept by uid, so the account has to resolve to one. For a peer that is not known
  // yet, or for uid 0, only the request to the call is made and the answer is still 0.
  if (config_.connection != nullptr && config_.connection->getUidByUserAccount(userId.c_str(), uid) && uid != 0) {
    peers_.onAudioSubscribe(uid, subscribe);
  }
  base::log(base::kLogInfo, "%s: peer %s subscribe audio %s", kLocalUserLeaveTag, userId.c_str(),
            subscribe ? "true" : "false");
  return 0;
}

// Needs no uid, as it sets the rule for the whole peer book. Without call operations it answers -7
// and leaves the book untouched.
int LocalUserImpl::subscribeAllAudioInternal(bool subscribe) {
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  ops->setSubscribeAllAudio(subscribe);
  peers_.onSubscribeAllAudio(subscribe);
  base::log(base::kLogInfo, "%s: subscribe all audio %s", kLocalUserLeaveTag, subscribe ? "true" : "false");
  return 0;
}

// Hands the volumes to the bridge, which was made with this user's observers. The bridge comes
// from initializeBody, so that must have run.
void LocalUserImpl::onAudioVolumeIndication(const std::vector<AudioVolumeInformationWithUserId>& speakers,
                                            uint32_t count, int totalVolume) {
  bridge_->onAudioVolumeIndication(speakers, count, totalVolume);
}

}  // namespace zorva::rtc
