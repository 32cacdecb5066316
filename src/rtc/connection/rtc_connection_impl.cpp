/*
 * Sets up, runs and tears down one channel connection, and carries its public calls onto the main
 * queue. The constructor prepares only what must exist before a context does; initializeEx then
 * builds the context, writes the call's parameters, and wires the connection and a new local user
 * into the call. Nearly everything after that reaches the call through context_, so the helpers
 * that look it up return null before initialisation and after stopService, and their callers check
 * for it. Settings come from the caller's configuration, from remote configuration and from the
 * local access point. Teardown must withdraw the raw pointers handed out during setup before the
 * context is dropped.
 */
#include "rtc/connection/rtc_connection_impl.h"

#include <algorithm>

#include <utility>

#include "ap/local_ap_manager.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "audio/options/audio_options.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/connection_companions.h"
#include "rtc/connection/connection_engine_environment.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/engine_call_context.h"
#include "service/globals/rtc_globals.h"
#include "service/main_queue_calls.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/rtc_context.h"
#include "service/zorva_service_impl.h"

namespace zorva::rtc {

namespace {

constexpr const char* kConnectionTag = "[CON]";
// The connection parameter naming the media server of the current join.
constexpr const char* kJoinedVosKey = "rtc.joined.vos";
// The connection's own default and the remote configuration's layer of the
// paced-sender switch.
constexpr int kOwnOptionLayer = 50;
// isPacedSenderEnabled writes this layer when remote configuration has a value and the layer at 50
// when it has none, then reads the effective value back.
constexpr int kRemoteOptionLayer = 90;
// The client type the client-type flag asks for.
constexpr int kFlaggedClientType = 66;
// The one value of the engine context's configuration a connection sets.
constexpr int32_t kContextPassThroughValue = 30000;

const char* connectionBoolText(bool v) { return v ? "true" : "false"; }

}  // namespace

// No context, task reference or local user exists yet, so postOnTaskRef drops its work and
// callOperations gives null until initializeEx has run. The own reference does exist, which lets
// runSyncTask carry the initialise call itself.
RtcConnectionImpl::RtcConnectionImpl(int connId, int role)
    : connId_(connId),
      ownRef_(new base::XpalRefObject(1)),
      role_(role),
      networkObservers_(std::make_shared<NetworkObserverHolder>()) {
  // The proxy holds a raw pointer to this connection, so the destructor takes it off the engine's
  // event handler before letting it go.
  eventProxy_ = std::make_shared<LegacyEventProxy>(this);
  // Gives the option a value from the start, before isPacedSenderEnabled has consulted any
  // configuration.
  boolOptions_.set(kOwnOptionLayer, false);
  // A directory already kept for this id is reused. A failed creation leaves vfsId_ null, which
  // hasParameterDirectory reports and createServiceConnection checks before initialising.
  connection::ParameterVfsIdManager& manager = connection::parameterVfsIdManager();
  vfsId_ = manager.getVfsId(connId_);
  if (!vfsId_) vfsId_ = manager.createVfsId(connId_);
}

// The order matters: whatever is withdrawn through context_ has to come before stopService, which
// drops the context. After that the call could no longer be reached to clear the pointers it holds
// to this object and to the local user.
RtcConnectionImpl::~RtcConnectionImpl() {
  // First, while every member the reading needs is whole; once the remove
  // returns no cycle reads this connection again.
  if (statsRegistered_) {
    // The collector is looked up again instead of being remembered, since it may be gone by now;
    // statsRegistered_ only says that this connection was added.
    if (report::RtcStatsCollector* collector = engineStatsCollector()) {
      collector->removeConnection(this);
    }
  }
  // Tasks still queued under the own reference run free-only from here on.
  ownRef_.reset();
  // Takes the id out of the manager, while vfsId_ still holds the directory until near the end of
  // the destructor.
  connection::parameterVfsIdManager().removeVfsId(connId_);
  if (service::ZorvaService* svc = service::ZorvaService::instance()) {
    // The cast selects the IServiceConnection base, because with several bases the address of that
    // part can differ from the address of the whole object.
    svc->unregisterConnection(static_cast<uint32_t>(connId_),
                              static_cast<service::IServiceConnection*>(this));
  }
  // The handler belongs to the context, so the proxy must be unregistered before stopService and
  // before eventProxy_ is released below.
  if (context_ && context_->getEngineEventHandler() != nullptr) {
    context_->getEngineEventHandler()->unregisterEventHandler(eventProxy_.get());
  }
  RtcGlobals& globals = RtcGlobals::instance();
  if (diagRegistered_ && globals.diagSvr() != nullptr) globals.diagSvr()->removeConnection(&diag_);
  // The event rules kept for the call's report context go with it.
  eventReportRegistry().unregisterConnection(static_cast<uint32_t>(connId_));
  // An empty table replaces the one initializeEx may have installed, whose entries point into this
  // object and its local user.
  if (ICallContextOperations* ops = callOperations()) ops->setListenerTable({});
  if (auto* call = dynamic_cast<CallContext*>(getCallContext())) {
    call->setStreamManagerListener({});
    // The sinks are cleared only while they are still the ones this connection installed, so a
    // sink set by someone else in the meantime stays in place.
    if (call->peerMessageSink() == this) call->setPeerMessageSink(nullptr);
    if (localUser_ && call->peerLossSink() == localUser_->peerLossSink()) call->setPeerLossSink(nullptr);
    if (localUser_ && call->getMediaControlSink() == localUser_->mediaControlSink()) {
      call->setMediaControlSink(nullptr);
    }
  }
  // The stream manager listener was removed above, so it can no longer tell the local user that
  // the manager is going. It is told here, since another holder of the shared local user may keep
  // it alive after the reset.
  if (localUser_) localUser_->setStreamManager(nullptr);
  localUser_.reset();
  // Sets the disconnected state, releases the call context and frees context_, so the later reset
  // of context_ finds nothing left to do.
  stopService(false);
  taskRefs_[1].reset();
  taskRefs_[0].reset();
  taskRefs_[2].reset();
  context_.reset();
  receivePacketHandler_.reset();
  eventProxy_.reset();
  joinAppId_.reset();
  vfsId_.reset();
  networkObservers_.reset();
}

// ---- initialisation ---------------------------------------------------------------

int RtcConnectionImpl::initialize(const ap::ZorvaServiceConfiguration& serviceConfig,
                                  const RtcConnectionConfiguration& config) {
  // Both configurations are captured by copy, so the task does not depend on the caller's objects.
  // The body passes the addresses of those copies to the pointer overload; when the task cannot
  // run the result is -1.
  return runSyncTask("initialize", [this, serviceConfig, config] {
    return initialize(&serviceConfig, &config);
  });
}

int RtcConnectionImpl::initialize(const ap::ZorvaServiceConfiguration* serviceConfig,
                                  const RtcConnectionConfiguration* config) {
  // Unlike the overload taking references, this one does not change queues: it checks for null,
  // widens the configuration and initialises on the calling thread, so it has to be called on the
  // main queue.
  if (serviceConfig == nullptr || config == nullptr) return -2;
  return initializeEx(*serviceConfig, RtcConnectionConfigurationEx(*config));
}

int RtcConnectionImpl::initializeEx(const ap::ZorvaServiceConfiguration& serviceConfig,
                                    const RtcConnectionConfigurationEx& config) {
  base::log(base::kLogInfo,
            "%s this: %p, serviceCfg:(enableAudioProcessor:%d, enableAudioDevice:%d, "
            "enableVideo:%d, context:%p), cfg:(autoSubscribeAudio:%d, autoSubscribeVideo:%d, "
            "enableAudioRecordingOrPlayout:%d, maxSendBitrate:%d, minPort:%d, maxPort:%d, "
            "clientRoleType:%d, clientType:%d, channelProfile:%u, vosList.size:%zu, "
            "recvType:(audio: %u, video: %u))",
            kConnectionTag, static_cast<void*>(this), serviceConfig.enableAudioProcessor,
            serviceConfig.enableAudioDevice, serviceConfig.enableVideo, serviceConfig.context,
            config.autoSubscribeAudio, config.autoSubscribeVideo,
            config.enableAudioRecordingOrPlayout, config.maxSendBitrate, config.minPort,
            config.maxPort, config.clientRoleType, config.clientType,
            static_cast<unsigned>(config.channelProfile), config.vosList.size(),
            static_cast<unsigned>(config.audioRecvType), static_cast<unsigned>(config.videoRecvType));
  // A second call while a context exists succeeds without applying the new configuration. After
  // stopService the context is gone, and a further call builds everything anew.
  if (context_) return 0;

  EventHandlerConfiguration contextConfig;
  contextConfig.eventHandler = eventProxy_.get();
  context_ = std::make_unique<RtcContext>(contextConfig, static_cast<uint32_t>(connId_));
  RtcContext::PassThrough passThrough;
  passThrough.value4 = kContextPassThroughValue;
  context_->setPassThrough(passThrough);
  // From here postOnTaskRef accepts work. Replacing a reference on a repeated initialisation also
  // ends the previous one.
  for (auto& ref : taskRefs_) ref.reset(new base::XpalRefObject(1));
  config_ = config;
  // The parameter store and the call operations used below are asked of the context only after
  // this call.
  context_->initialize();
  const int64_t store = context_->vfsId();

  // Congestion-control type from the pelo2 switch.
  bool pelo2 = true;
  if (const std::optional<bool> v = commons::getConfigBool(kPelo2SwitchName)) {
    pelo2 = *v;
    base::log(base::kLogInfo, "this: %p, %s: TDS value found for enable pelo2 : %s",
              static_cast<void*>(this), kConnectionTag, connectionBoolText(pelo2));
  }
  // On a first initialisation there is no local user to tell, so only ccType_ changes here and the
  // new local user receives it through userConfig.ccType.
  initializeCcType(pelo2);
  // Writes the type in force, not the requested switch, because initializeCcType may have refused
  // the change in the current state.
  kPelo2Switch.write(store, ccType_ == 3);
  if (ICallContextOperations* calls = callOperations()) {
    if (base::Signal<bool>* changed = calls->pelo2Switch()) {
      // A later change takes the same route, so it has no effect while the connection is
      // connecting, connected or reconnecting.
      changed->connect(this, [this](bool on) { initializeCcType(on); });
    }
  }

  // The local access point of the service environment, now and on change.
  ap::ServiceEnvironment* environment = ap::getServiceEnvironment();
  if (ap::ILocalApManager* localAp = environment ? environment->localApManager() : nullptr) {
    if (localAp->isLocalApEnabled()) {
      applyLocalAccessPoint(localAp->getApServerConfig(), localAp->getAdvancedConfig());
    }
    // The manager emits on the main queue; it outlives every emission.
    localAp->localApConfigChanged.connect(
        this, [this, localAp](ap::ApServerConfig config, commons::JsonValue) {
          applyLocalAccessPoint(config, localAp->getAdvancedConfig());
        });
  }

  // The call's parameters.
  kCheAudioEnabled.write(store, true);
  kRtcVideoEnabled.write(store, true);
  kRtcChannelProfile.write(store, config_.channelProfile);
  kRtcClientRole.write(store, role_.load());
  ICallContextOperations* ops = callOperations();
  if (ops != nullptr) ops->setCallFlag(config_.callFlag);

  applyInitialRemoteValues();

  if (ops != nullptr) {
    ops->setSubscribeAllAudio(config_.autoSubscribeAudio);
    ops->setSubscribeAllVideo(config_.autoSubscribeVideo);
  }
  // Written only when the processor is enabled; otherwise the parameter keeps whatever value it
  // has.
  if (serviceConfig.enableAudioProcessor) kCheAudioPaused.write(store, false);
  if (config_.clientType != 0) kRtcClientType.write(store, config_.clientType);
  // Must follow the write above so that the flag wins: a configured client type of 5 with the flag
  // set is first written as 5 and ends as 66.
  if (config_.clientTypeFlag) kRtcClientType.write(store, kFlaggedClientType);

  connectCallQueries();

  RtcGlobals& globals = RtcGlobals::instance();
  if (report::RtcStatsCollector* collector = engineStatsCollector()) {
    collector->addConnection(this);
    // Remembered so that the destructor removes the connection only from a collector it was really
    // added to; the diagnostics flag below works the same way.
    statsRegistered_ = true;
  }
  if (globals.diagSvr() != nullptr) {
    globals.diagSvr()->addConnection(&diag_);
    diagRegistered_ = true;
  }

  LocalUserCreationConfig userConfig;
  userConfig.enableAudioProcessor = serviceConfig.enableAudioProcessor;
  userConfig.enableVideo = serviceConfig.enableVideo;
  userConfig.autoSubscribeAudio = config_.autoSubscribeAudio;
  userConfig.autoSubscribeVideo = config_.autoSubscribeVideo;
  userConfig.enableAudioRecordingOrPlayout = config_.enableAudioRecordingOrPlayout;
  userConfig.role = role_.load();
  userConfig.ccType = ccType_;
  userConfig.localUserFlag = config_.localUserFlag;
  userConfig.audioRecvType = config_.audioRecvType;
  userConfig.videoRecvType = config_.videoRecvType;
  userConfig.connection = this;
  userConfig.channelProfile = config_.channelProfile;
  // These are callbacks and not stored pointers because stopService can drop the context while the
  // local user lives on; asked after that, they return null instead of an old address.
  userConfig.callOperations = [this] { return callOperations(); };
  userConfig.callContext = [this] { return getCallContext(); };
  userConfig.parameterStore = vfsId_ ? vfsId_->id : 0;
  userConfig.pacedSenderEnabled = [this] { return isPacedSenderEnabled(); };
  // Lets go of a local user from an earlier initialisation before its successor is constructed.
  localUser_.reset();
  localUser_ = std::make_shared<LocalUserImpl>(userConfig);
  // The local user's data channels publish through each call's data stream
  // manager while that call's manager is up.
  if (auto* call = dynamic_cast<CallContext*>(getCallContext())) {
    call->setPeerMessageSink(this);
    call->setPeerLossSink(localUser_->peerLossSink());
    // A weak pointer keeps the listener stored in the call from extending the local user's life;
    // once the user is gone the listener does nothing.
    std::weak_ptr<LocalUserImpl> user = localUser_;
    call->setStreamManagerListener([user](data_channel::DataStreamManager* streams) {
      if (auto held = user.lock()) held->setStreamManager(streams);
    });
  }

  audio::AudioOptions audioOptions;
  // The scenario goes to the call only if the local user could supply its options and the scenario
  // is present in them. The test is for presence, so a scenario whose number is 0 would still be
  // passed on.
  if (ops != nullptr && localUser_->getAudioOptions(&audioOptions) == 0 && audioOptions.audio_scenario) {
    ops->setAudioScenario(static_cast<int>(*audioOptions.audio_scenario));
  }

  // The slot number decides which interface an entry stands for, and each cast picks the matching
  // base of this object. Slot 5 belongs to the local user, so the table can be filled only after
  // that has been made.
  listenerTable_.listeners[0] = static_cast<IReceivedPacketListener*>(this);
  listenerTable_.listeners[1] = static_cast<IAudioFrameFilter*>(this);
  listenerTable_.listeners[2] = static_cast<IConnectionListenerBase*>(this);
  listenerTable_.listeners[3] = static_cast<IRemoteStreamStateListener*>(this);
  listenerTable_.listeners[4] = static_cast<IRemoteVideoListener*>(this);
  listenerTable_.listeners[5] = localUser_->mediaListener();
  IMediaEngineManager* engine = service::serviceGlobals().mediaEngine();
  // A missing media engine counts as mode 1, so the call gets the listener table only from an
  // engine that reports mode 0. The table is filled in either case.
  const int mode = engine != nullptr ? engine->modeValue() : 1;
  if (mode == 0 && ops != nullptr) ops->setListenerTable(listenerTable_);

  // The profile is already in the store; this call is for the new local user, which also needs its
  // playout delay configuration applied. It would return -8 before the local user exists.
  setChannelProfile(config_.channelProfile);
  applyPortsAndVosList();
  return 0;
}

// Builds a document with a single member, so key "k" with 512 becomes {"k":512}, and applies it
// through the context. The context is not checked, so callers need one.
void RtcConnectionImpl::applyRemoteInt(const char* key, int value) {
  commons::JsonValue doc;
  doc.setObject();
  doc.setInt(key, value);
  context_->setParametersByTds(doc.toString().c_str(), 0, false);
}

// Copies remote configuration into this call, treating each key by itself: an absent value leaves
// the parameter as it was. Some values go in as documents through applyRemoteInt, others are
// written straight to the store, and the ssrc switch stays in a member. It needs an initialised
// context.
void RtcConnectionImpl::applyInitialRemoteValues() {
  const int64_t store = context_->vfsId();
  void* self = static_cast<void*>(this);
  if (const auto v = commons::getConfigInt32(kRtcNetRexferMaxAdvance.key())) {
    // Both bounds are included: 256 and 4196 are applied, while 255 and 4197 are ignored without a
    // log line.
    if (*v >= 256 && *v <= 4196) applyRemoteInt(kRtcNetRexferMaxAdvance.key().c_str(), *v);
  }
  // Each logged when present and applied when not negative.
  const commons::ConfigKey<int>* const counted[] = {&kCheAudioDwlinkMaxArq, &kRtcNetobUpLimitNum,
                                                    &kCheAudioDwlinkArqToRsfec,
                                                    &kCheAudioNewStrategyRsfec};
  for (const auto* key : counted) {
    if (const auto v = commons::getConfigInt32(key->key())) {
      base::log(base::kLogInfo, "this: %p, %s: TDS value found for %s : %d", self, kConnectionTag,
                key->key().c_str(), *v);
      // Zero is a usable value here; -1 is logged but leaves the parameter untouched.
      if (*v >= 0) applyRemoteInt(key->key().c_str(), *v);
    }
  }
  if (const auto v = commons::getConfigBool(kRtcAdjustRemoteSsrc.key())) {
    base::log(base::kLogInfo, "this: %p, %s: TDS value found for adjust remote ssrc : %s", self,
              kConnectionTag, connectionBoolText(*v));
    // Kept in the connection and not in the parameter store; without a remote value the member's
    // default of true stands.
    adjustRemoteSsrc_ = *v;
  }
  base::log(base::kLogInfo, "this: %p, %s: adjust remote ssrc : %s", self, kConnectionTag,
            connectionBoolText(adjustRemoteSsrc_));
  if (const auto v = commons::getConfigBool("che.audio.enable_rsfec")) {
    base::log(base::kLogInfo, "this: %p, %s: TDS value found for rtc audio.rsfec : %s", self,
              kConnectionTag, connectionBoolText(*v));
    commons::setParamBool("che.audio.enable_rsfec", store, *v);
  } else {
    base::log(base::kLogInfo, "this: %p, %s: No TDS value found for rtc audio.rsfec", self,
              kConnectionTag);
  }
  if (const auto v = commons::getConfigBool(kCheVideoEnableNewCC.key())) {
    kCheVideoEnableNewCC.write(store, *v);
  }
  if (const auto v = commons::getConfigInt32(kRtcVideoFecCodec.key())) {
    kRtcVideoFecCodec.write(store, *v);
  }
  if (const auto v = commons::getConfigBool(kRtcIptos.key())) {
    base::log(base::kLogInfo, "this: %p, %s: TDS value found for rtc iptos : %s", self,
              kConnectionTag, connectionBoolText(*v));
    kRtcIptos.write(store, *v);
  } else {
    base::log(base::kLogInfo, "this: %p, %s: No TDS value found for rtc iptos", self,
              kConnectionTag);
  }
}

void RtcConnectionImpl::applyLocalAccessPoint(const ap::ApServerConfig& config,
                                              const std::string& document) {
  // Access point changes can arrive after stopService, when there is no call to configure.
  if (!context_) return;
  // The document and the record are independent: an empty document is skipped, yet the record
  // still goes to the call.
  if (!document.empty()) context_->setParametersByTds(document.c_str(), 0, false);
  if (ICallContextOperations* ops = callOperations()) ops->setLocalAccessPoint(config);
}

void RtcConnectionImpl::connectCallQueries() {
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr) return;
  if (auto* query = ops->forwardTimeQuery()) {
    // The query is answered through its reference arguments: the two times are filled in by the
    // library call, and result carries that call's return value.
    query->connect(this, [](uint32_t& average, uint32_t& worst, int& result) {
      result = xpal_mpq_fwtime(xpal_mpq_main(), &average, &worst);
    });
  }
  if (auto* query = ops->cpuSampleQuery()) {
    // Answers with a default-made sample, overwriting whatever the asker had put in it.
    query->connect(this, [](CallCpuSample& sample) { sample = CallCpuSample{}; });
  }
  if (networkObservers_) {
    if (auto* downlink = ops->downlinkInfo()) {
      // The record belongs to the emitter, so notifyDownlinkInfo makes its own copy before telling
      // the observers.
      downlink->connect(this,
                        [this](const DownlinkNetworkInfo& info) { notifyDownlinkInfo(info); });
    }
  }
}

void RtcConnectionImpl::applyPortsAndVosList() {
  // Both ends must be above 0, or the range is left alone: 4000 and 4010 give an array
  // [4000,4010], while 4000 with 0 writes nothing.
  if (config_.minPort > 0 && config_.maxPort > 0) {
    commons::JsonValue doc;
    doc.setObject();
    commons::JsonValue range;
    range.setArray();
    range.appendInt(config_.minPort);
    range.appendInt(config_.maxPort);
    doc.setValue(kRtcUdpPortRange.key().c_str(), range);
    context_->setParametersByTds(doc.toString().c_str(), 0, false);
  }
  if (!config_.vosList.empty()) {
    commons::JsonValue doc;
    doc.setObject();
    commons::JsonValue list;
    list.setArray();
    for (const std::string& entry : config_.vosList) list.appendString(entry.c_str());
    doc.setValue(kRtcVosList.key().c_str(), list);
    context_->setParametersByTds(doc.toString().c_str(), 0, false);
  }
  // The cached list uses the same key as the configured one and is applied after it. It is passed
  // on as one string, where the configured list is passed as an array of strings.
  const std::string cached = commons::readConfigValueAny(kRtcVosList.key());
  if (!cached.empty()) {
    commons::JsonValue doc;
    doc.setObject();
    doc.setString(kRtcVosList.key().c_str(), cached.c_str());
    context_->setParametersByTds(doc.toString().c_str(), 0, false);
  } else {
    base::log(base::kLogDebug, "%s: no vos list in tds cache", kConnectionTag);
  }
}

// ---- lifecycle --------------------------------------------------------------------

int RtcConnectionImpl::stopService(bool waitForAll) {
  base::log(base::kLogInfo, "%s this: %p, waitForAll:%d", kConnectionTag, static_cast<void*>(this),
            waitForAll);
  // Makes a repeated stop harmless: the destructor calls this even when the connection was stopped
  // earlier or never initialised.
  if (!context_) return 0;
  state_.store(kConnectionStateDisconnected);
  context_->release();
  // Has to come before the reset below, because the event handler is reached through context_.
  if (waitForAll) setEventHandlerFlag(true);
  context_.reset();
  return 0;
}

// Works out the type from the switch and tells the local user only when it differs. Starting from
// 3, a false gives 2 and informs the user; a second false changes nothing. During a connection
// attempt or a live connection the request is dropped, not kept for later.
void RtcConnectionImpl::initializeCcType(bool pelo2) {
  const int state = state_.load();
  if (state == kConnectionStateConnecting || state == kConnectionStateConnected ||
      state == kConnectionStateReconnecting) {
    return;
  }
  const int previous = ccType_;
  ccType_ = pelo2 ? 3 : 2;
  base::log(base::kLogInfo, "this: %p, %s: initialize cc type %d", static_cast<void*>(this),
            kConnectionTag, ccType_);
  if (ccType_ != previous && localUser_) {
    localUser_->setCcType(ccType_);
    localUser_->applyNetworkTransmissionCapability(false);
  }
}

int RtcConnectionImpl::setChannelProfile(int profile) {
  base::log(base::kLogInfo, "this: %p, %s: uid:%u set channel profile %d",
            static_cast<void*>(this), kConnectionTag, static_cast<unsigned>(localUid_.load()),
            profile);
  // The profile is recorded in the configuration and, with a context, in the store before the
  // local user is looked for, so a result of -8 does not mean that nothing changed.
  config_.channelProfile = profile;
  if (context_) kRtcChannelProfile.write(context_->vfsId(), profile);
  if (!localUser_) return -8;
  localUser_->setChannelProfile(profile);
  localUser_->applyPlayoutDelayConfig();
  return 0;
}

void RtcConnectionImpl::setEventHandlerFlag(bool stop) {
  if (context_ && context_->getEngineEventHandler() != nullptr) {
    context_->getEngineEventHandler()->notifyStopping(stop);
  }
}

// Not a plain getter: each call reads the configuration again and stores the outcome in a layer of
// boolOptions_. Without a remote value the connection's own parameter decides, where a missing
// directory or a value of 0 or less means off.
bool RtcConnectionImpl::isPacedSenderEnabled() {
  void* self = static_cast<void*>(this);
  if (const auto v = commons::getConfigBool(kRtcPacedSenderEnabled.key())) {
    base::log(base::kLogInfo, "this: %p, %s: TDS value found for enable_webrtc_pacer : %s", self,
              kConnectionTag, connectionBoolText(*v));
    boolOptions_.set(kRemoteOptionLayer, *v);
  } else {
    const bool enabled = vfsId_ && kRtcPacedSenderEnabled.read(vfsId_->id) > 0;
    base::log(base::kLogInfo,
              "this: %p, %s: no TDS value found for enable_webrtc_pacer. set pacer to %s", self,
              kConnectionTag, connectionBoolText(enabled));
    boolOptions_.set(kOwnOptionLayer, enabled);
  }
  return boolOptions_.get().value_or(false);
}

// Null before initializeEx and after stopService. The pointer belongs to the context, so it should
// be fetched for each use and not kept across a stop.
IEngineCallContext* RtcConnectionImpl::getCallContext() {
  return context_ ? context_->getCallContext() : nullptr;
}

ICallContextOperations* RtcConnectionImpl::callOperations() {
  IEngineCallContext* call = getCallContext();
  return call != nullptr ? call->operations() : nullptr;
}

// Runs on the main queue, as it reads plain members and may ask the call for the uid, which
// getLocalUid then caches.
ConnectionInfoData RtcConnectionImpl::getConnectionInfoInternal() {
  ConnectionInfoData info;
  info.id = connId_;
  info.channelId = channelId_;
  info.state = static_cast<CONNECTION_STATE_TYPE>(state_.load());
  info.localUserId = localUserId_;
  info.localUid = getLocalUid();
  IEngineCallContext* call = getCallContext();
  // A call using the local access point proxy reports type 3 whatever the environment says; the
  // environment's public proxy type is asked only otherwise.
  if (call != nullptr && call->usesLocalApProxy()) {
    info.proxyType = 3;
  } else if (IEngineEnvironment* env = getEngineEnvironment()) {
    info.proxyType = env->publicProxyType();
  }
  if (vfsId_) info.joinedVos = commons::readParamString(kJoinedVosKey, vfsId_->id);
  return info;
}

ConnectionInfo RtcConnectionImpl::getConnectionInfo() {
  ConnectionInfoData data;
  data.id = -1;
  // Capturing the local record by reference relies on runSyncTask waiting for the body to finish.
  const int rc = runSyncTask("getConnectionInfo", [this, &data] {
    data = getConnectionInfoInternal();
    return 0;
  });
  if (rc != 0) {
    base::log(base::kLogWarning, "%s fail to get connection info in [BW]", kConnectionTag);
    // Discards whatever the record held, so a caller gets the default values and not a half-filled
    // answer.
    data = ConnectionInfoData{};
  }
  return toConnectionInfo(data);
}

ConnectionInfo RtcConnectionImpl::packetObserverInfo() {
  ConnectionInfoData data;
  data.id = connId_;
  data.channelId = channelId_;
  data.state = static_cast<CONNECTION_STATE_TYPE>(state_.load());
  data.localUserId = localUserId_;
  // An unknown uid is cached as -1 and shown here as 0. The call is not asked, because that
  // belongs to the main queue and this method may run on another thread.
  data.localUid = std::max(0, localUid_.load());
  return toConnectionInfo(data);
}

int RtcConnectionImpl::getLocalUid() {
  const int cached = localUid_.load();
  if (cached != -1) return cached;
  IEngineCallContext* call = getCallContext();
  const uid_t own = call != nullptr ? call->getLocalUid() : 0;
  // A uid of 0 from the call means it is not known yet, so it is not cached and the next call asks
  // again. With -1 cached and 1234 from the call, 1234 is stored and later calls return it without
  // asking.
  if (own == 0) return cached;
  localUid_.store(static_cast<int>(own));
  return static_cast<int>(own);
}

commons::ConnectionInfo RtcConnectionImpl::DiagAdapter::getConnectionInfo() const {
  commons::ConnectionInfo info;
  info.connectionId = owner_.connId_;
  info.state = owner_.state_.load();
  // Empty texts are left out, so those fields keep the defaults of the diagnostics record.
  if (!owner_.channelId_.empty()) info.channelId = owner_.channelId_;
  if (!owner_.localUserId_.empty()) info.localUserId = owner_.localUserId_;
  return info;
}

// ---- marshalling ------------------------------------------------------------------

int RtcConnectionImpl::postCallerTask(const char* name, xpal_ref_t ref, std::function<int()> body) {
  // The destructor drops the own reference early, so a task offered after that is refused with -1.
  if (!ownRef_) return -1;
  return service::postOnMainWithAres(ownRef_->refId(), name, ref, std::move(body));
}

int RtcConnectionImpl::runSyncTask(const char* name, std::function<int()> body, int failure) {
  if (!ownRef_) return failure;
  return service::runOnMainAndWait(ownRef_->refId(), name, std::move(body), failure);
}

void RtcConnectionImpl::postOnTaskRef(int index, const char* name, std::function<void()> body) {
  // Work is dropped silently when the reference is missing, which is the case before initializeEx.
  // A caller that needs to know whether its task was queued should use postCallerTask.
  if (index < 0 || index > 2 || !taskRefs_[index]) return;
  base::runOnQueue(xpal_mpq_main(), taskRefs_[index]->refId(), name,
                   [body = std::move(body)](uint64_t, void* robj) {
                     // Once the reference has ended the task still runs, but only to free its
                     // captures; running the body then could touch a connection that is being
                     // destroyed.
                     if (!base::isFreeOnly(robj)) body();
                   });
}

void RtcConnectionImpl::queueTask(const char* name, std::function<void()> body) {
  // With no reference attached, the end of the connection does not cancel this task. The body must
  // therefore keep alive whatever it uses, including the connection.
  base::postToQueue(xpal_mpq_main(), 0, 0, name, [body = std::move(body)](uint64_t, void* robj) {
    if (!base::isFreeOnly(robj)) body();
  });
}

// ---- the service's connection class ---------------------------------------------------

service::IServiceConnection* createServiceConnection(
    uint32_t id, const service::ConnectionConfiguration& config,
    const ap::ZorvaServiceConfigEx& serviceConfig) {
  // The object starts with no references, and it is returned that way; the caller has to take the
  // first one.
  auto* conn = new service::RefCountedObject<RtcConnectionImpl>(static_cast<int>(id),
                                                                config.clientRoleType);
  // Checked before initializeEx, so a refused connection has no context and is not registered with
  // statistics or diagnostics.
  if (!conn->hasParameterDirectory()) {
    base::log(base::kLogError, "%s connection %u has no parameter directory; not made",
              kConnectionTag, id);
    // Never counted: the reference taken here is the only one.
    zorva_refptr<service::IServiceConnection> drop(conn);
    return nullptr;
  }
  // Translates the service's configuration field by field. A field added to both structures has to
  // be copied here too, or it silently keeps its default in ex.
  RtcConnectionConfigurationEx ex;
  ex.autoSubscribeAudio = config.autoSubscribeAudio;
  ex.autoSubscribeVideo = config.autoSubscribeVideo;
  ex.enableAudioRecordingOrPlayout = config.enableAudioRecordingOrPlayout;
  ex.maxSendBitrate = config.maxSendBitrate;
  ex.minPort = config.minPort;
  ex.maxPort = config.maxPort;
  ex.clientRoleType = config.clientRoleType;
  ex.clientType = config.clientType;
  ex.connectionId = config.connectionId;
  ex.vosList = config.vosList;
  ex.channelProfile = config.channelProfile;
  ex.localUserFlag = config.localUserFlag;
  ex.audioRecvType = config.audioRecvType;
  ex.videoRecvType = config.videoRecvType;
  ex.callFlag = config.callFlag;
  ex.clientTypeFlag = config.clientTypeFlag;
  conn->initializeEx(serviceConfig, ex);
  return conn;
}

void installRtcConnectionClass() {
  // An environment installed earlier is kept; the connections' own one only fills the gap.
  if (getEngineEnvironment() == nullptr) setEngineEnvironment(&connectionEngineEnvironment());
  service::setConnectionFactory(&createServiceConnection);
  // Lets the service run a function over the parameter stores the directory manager holds, without
  // knowing about that manager.
  service::setConnectionStoreWalker([](const std::function<void(int64_t)>& fn) {
    connection::parameterVfsIdManager().forEachStore(fn);
  });
  service::setMediaRelayServiceMaker(&newConnectionMediaRelayService);
}

}  // namespace zorva::rtc
