/*
 * Runs one call from join to leave: it holds the connection state, the timers that watch the join
 * and the link, and the helpers for media, received packets, data streams, tactics and statistics.
 * The constructor builds the helpers so that later ones can use earlier ones, and the destructor
 * takes them apart in a fixed order. Link events arrive in onVosClientEvent and join success in
 * onJoinChannelSuccess; both go through changeConnectionState, which tells the engine events and
 * then the call's signals. Entries set in CallManagerServices take the place of the process-wide
 * services, which are looked up otherwise.
 */
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"

#include <algorithm>
#include <climits>
#include <span>
#include <string>
#include <utility>

#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/network_monitor.h"
#include "base/packet.h"
#include "commons/config/config_service.h"
#include "commons/cache_manager.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/dump/xdump_handler.h"
#include "commons/system_info.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/call_manager_tactics.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/network_quality/packet_timing_collector.h"
#include "rtc/call/call_manager_messages.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/events/call_events.h"
#include "rtc/media_transport/receive_stat.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/stats/call_statistics.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "rtc/stats/stats_environment.h"
#include "service/engine_event_handler.h"
#include "service/globals/rtc_globals.h"
#include "service/legacy_event_proxy.h"
#include "tracer/tracer_records.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr char kCmTag[] = "[CM]";

constexpr int kCmTraceCategory = 0x100000;
constexpr char kCmConnectionLostPeriod[] = "rtc.connection_lost_period";
constexpr char kCmJoinTimeout[] = "rtc.join_channel_timeout";
constexpr char kCmConnectionTimeout[] = "rtc.connection_timeout_period";
constexpr char kCmLatencyLevel[] = "rtc.audience_latency_level";
constexpr char kCmProbesPerRtt[] = "rtc.trace_route_pkt_per_rtt";
constexpr char kCmJoinedVos[] = "rtc.joined.vos";

// Edge events after which the link is not expected back by itself.
bool cmIsTerminalLinkEvent(int code) {
  return code == 109 || code == 123 || code == 65537 || code == 65538;
}

// The service environment's id cache.
class EnvironmentSessionMarkers : public CallSessionMarkers {
 public:
  std::string lastSid() override {
    std::string sid;
    if (commons::IdCache* c = cache()) c->getLastSid(sid);
    return sid;
  }
  std::string failedSid() override {
    std::string sid;
    if (commons::IdCache* c = cache()) c->getFailedSid(sid);
    return sid;
  }
  void setSids(const std::string& callId) override {
    if (commons::IdCache* c = cache()) {
      c->setLastSid(callId);
      c->setFailedSid(callId);
    }
  }
  void clearLastSid() override {
    if (commons::IdCache* c = cache()) c->removeLastSid();
  }
  void clearFailedSid() override {
    if (commons::IdCache* c = cache()) c->removeFailedSid();
  }
  void flush() override {
    if (commons::IdCache* c = cache()) c->flush();
  }

 private:
  // Looked up at each use, as there may be no environment or no cache at that moment. Reads then
  // give an empty text, which joinChannel takes as no earlier session, and writes do nothing.
  static commons::IdCache* cache() {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env == nullptr ? nullptr : env->idCache();
  }
};

int64_t cmNow() { return static_cast<int64_t>(xpal_tick_now()); }

report::RtcStatsCollector* cmStatsCollector(StatsEnvironment& env) { return env.statsCollector(); }

}  // namespace

MeteringConnections* defaultMeteringConnections() {
  // The cast gives null both without a collector and for one that lacks this interface;
  // registerMetering then skips the registration.
  return dynamic_cast<MeteringConnections*>(RtcGlobals::instance().meteringCollector());
}

CallSessionMarkers& defaultCallSessionMarkers() {
  // Allocated once and never deleted, so a CallManager destroyed late in process shutdown still
  // has a live object behind its sessions_ reference.
  static EnvironmentSessionMarkers* markers = new EnvironmentSessionMarkers();
  return *markers;
}

// sessions_ and statsEnv_ read services_ after the move, so services_ must be declared before them
// in the class: members are initialised in declaration order, whatever this list says. Objects
// passed in through services are only referenced and must outlive the manager.
CallManager::CallManager(CallContext& context, CallManagerServices services)
    : context_(context),
      services_(std::move(services)),
      sessions_(services_.sessions != nullptr ? *services_.sessions : defaultCallSessionMarkers()),
      statsEnv_(services_.statsEnvironment != nullptr ? *services_.statsEnvironment
                                                      : defaultStatsEnvironment()) {
  lastStateChangeTick_ = cmNow();
  CallEventsHooks eventHooks;
  eventHooks.environment = services_.eventsEnvironment;
  // These hooks ask the controller, which is not built yet; the methods they call answer false and
  // 0 while it is null.
  eventHooks.joinFellBack = [this] { return isJoinChannelFallback(); };
  eventHooks.joinedMediaClients = [this] { return countJoinedMediaEnabled(); };
  callEvents_ = std::make_unique<CallEvents>(context_, std::move(eventHooks));
  // Connected while media_ is still null, which is why onRemoteCapabilities tests that pointer
  // each time it runs.
  connectSignals();
  connectNetworkSignals();
  if (services_.createController) {
    // The two functions form the inactivity watch: the first stamps the time of the last activity,
    // the second compares it with the allowed period and itself fails the call when that has run
    // out.
    controller_ = services_.createController(
        *this, [this] { touch(); }, [this] { return isActivityTimedOut(); });
  }
  CallManagerMediaHooks mediaHooks;
  // Resolved at each use, because the controller is optional and is destroyed before media_. A
  // controller without this interface gives null as well.
  mediaHooks.sender = [this] { return dynamic_cast<CallMediaSender*>(controller_.get()); };
  mediaHooks.createAssembler = services_.createAssembler;
  mediaHooks.createTimer = services_.createTimer;
  // A note is taken as its broadcast's sender's report only.
  mediaHooks.tacticsNote = [this](uint32_t senderUid, const std::string& note) {
    // media_ is built before tactics_ and outlives it in the destructor, so a note that comes in
    // either gap is dropped here.
    if (!tactics_) return;
    BusyScope busy(*this);
    tactics_->onLastmilePacket(
        senderUid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(note.data()),
                                            note.size()));
  };
  mediaHooks.statistics = [this] { return callStatistics_.get(); };
  // Null until the receive side exists and has a peer book, so media_ must be ready to work
  // without peers.
  mediaHooks.peers = [this]() -> PeerPacketPeers* {
    return receiveSide_ && receiveSide_->peers() != nullptr ? receiveSide_.get() : nullptr;
  };
  media_ = std::make_unique<CallManagerMedia>(context_, std::move(mediaHooks));
  attachLocalUserAudioSinks();
  publishStatus_ = std::make_unique<PublishStatusSync>(context_.getLogTag());
  data_channel::IDataStreamSink* sink = services_.dataStreamSink;
  if (sink == nullptr) {
    // Looked up at each operation: the controller replaces its clients as
    // the link comes and goes, and is gone while the manager is torn down.
    edgeSink_ = std::make_unique<CallDataStreamSink>([this]() -> VosClient2* {
      auto* bridge = dynamic_cast<CallVosBridge*>(controller_.get());
      return bridge != nullptr ? firstMultipathClient(bridge->controller()) : nullptr;
    });
    sink = edgeSink_.get();
  }
  // Takes the sink by reference and publishStatus_ by pointer, so both must exist before this
  // line. The uid and account lookups go to the context at each call and so follow accounts that
  // register later.
  dataStreamManager_ = std::make_unique<data_channel::DataStreamManager>(
      *sink, [this](const std::string& account) { return context_.getUidByUserAccount(account); },
      [this](uint32_t uid) { return context_.getUserAccountByUid(uid); },
      context_.getSubscriptionManager(), publishStatus_.get());
  publishStatus_->addPublishObserver(dataStreamManager_.get());
  CallReceiveSide::Hooks receiveHooks;
  receiveHooks.existingHandler = [this] { return dataStreamHandler_.get(); };
  receiveHooks.application = [this] { return engineEventHandler(); };
  receiveHooks.sendMediaPacket = [this](const std::string& packet) { sendMediaPacket(packet); };
  receiveHooks.createTimer = [this](std::function<void()> cb, uint32_t ms) {
    return services_.createTimer ? services_.createTimer(std::move(cb), ms)
                                 : context_.createTimer(std::move(cb), ms);
  };
  receiveHooks.sendAudioRexferReq = [this](uint32_t uid, uint32_t nowMs, uint32_t count,
                                           const uint16_t* seqs) {
    if (media_) media_->sendAudioRexferReq(uid, nowMs, count, seqs);
  };
  receiveSide_ = std::make_unique<CallReceiveSide>(context_, std::move(receiveHooks));
  receiveSide_->attach();
  // Registered by raw pointer in both roles; the destructor has to remove both before receiveSide_
  // goes.
  publishStatus_->addPublishObserver(receiveSide_.get());
  publishStatus_->addSubscribeObserver(receiveSide_.get());

  // Unlike the media hooks, these use receiveSide_ and media_ without a null test. Tactics must
  // therefore be built after both and be destroyed before them, as the destructor does.
  CallTacticsHost::Hooks tacticsHooks;
  tacticsHooks.peers = [this] { return receiveSide_->peers(); };
  tacticsHooks.application = [this] { return engineEventHandler(); };
  tacticsHooks.sendTacticsNote = [this](const std::string& note) {
    media_->peerPackets().sendTacticsNote(note);
  };
  tacticsHooks.createTimer = services_.createTimer;
  tacticsHost_ = std::make_unique<CallTacticsHost>(context_, std::move(tacticsHooks));
  tactics_ = std::make_unique<NetworkTactics>(*tacticsHost_);
  tactics_->connectSignals(context_.callSignals());
  // The media transport's jitter takes over from the edge's report.
  context_.callSignals().transportJitter.connect(
      tactics_.get(), [t = tactics_.get()](uint32_t up, uint32_t down) { t->onTransportJitter(up, down); });

  // The context's address serves only as a number that names this call; the collector is looked up
  // again at each use, as it may be absent.
  timingCollector_ = std::make_unique<PacketTimingCollector>(
      reinterpret_cast<uintptr_t>(&context_), nullptr,
      [env = &statsEnv_] { return cmStatsCollector(*env); });
  CallSignals& bank = context_.callSignals();
  bank.streamMessageError.connect(this, [this](const StreamErrorRecord& record) {
    if (timingCollector_) timingCollector_->onStreamError(record);
  });
  bank.dataStreamReceiveStats.connect(
      this, [this](uint32_t uid, uint16_t word, const ReceiveQualityStats& stats) {
        if (timingCollector_) timingCollector_->onReceiveStats(uid, word, stats);
      });
  // Announced last, when all helpers are in place. The matching onStreamManagerEnding call in the
  // destructor comes while the stream manager is still alive.
  context_.onStreamManagerStarted(dataStreamManager_.get());
}

// The order matters. Metering goes first, because its callbacks capture this object and use the
// controller. Timers stop before tactics_ is dropped, as stopTimers also ends the tactics reports.
// The controller goes late, after the helpers that reach it through hooks have been detached or
// destroyed.
CallManager::~CallManager() {
  unregisterMetering();
  context_.onStreamManagerEnding(dataStreamManager_.get());
  stopTimers();
  timingCollector_.reset();
  tactics_.reset();
  publishStatus_->removePublishObserver(receiveSide_.get());
  publishStatus_->removeSubscribeObserver(receiveSide_.get());
  receiveSide_->detach();
  if (const auto& accounts = context_.getUserAccountManager()) {
    // The handler is made on demand, so it may not exist. If it does, the account manager's raw
    // pointer must leave it before the handler is dropped.
    if (dataStreamHandler_) dataStreamHandler_->removeReceiver(accounts.get());
    // The call context keeps the account manager for the next call: its sync
    // timer and send function, bound to this manager, end here.
    accounts->stop();
    accounts->reset();
  }
  dataStreamHandler_.reset();
  callStatistics_.reset();
  controller_.reset();
  callEvents_.reset();
}

void CallManager::connectSignals() {
  CallSignals& s = context_.callSignals();
  // Only a failed call reacts to a new token, by moving to reconnecting with reason 12. In any
  // other state the signal changes nothing here, and both renewal signals share this handler.
  auto renewed = [this](const std::string&) {
    BusyScope busy(*this);
    if (state_ == kCallFailed) changeConnectionState(kCallReconnecting, 12);
  };
  s.renewTokenRequested.connect(this, renewed);
  s.renewTokenRequested2.connect(this, renewed);
  s.sdkInBackground.connect(this, [this](bool on) {
    // At the priority of the call's own settings.
    xpal_value_set_string(context_.parameterStore(), "rtc.sdk_in_background", 50,
                          on ? "true" : "false");
  });
  s.peerOffline.connect(this, [this](uint32_t uid, const std::string&, int) {
    if (services_.peerOffline) {
      // A supplied hook replaces the collector entirely; the two are never both told of the same
      // departure.
      services_.peerOffline(uid);
    } else if (report::RtcStatsCollector* collector = cmStatsCollector(statsEnv_)) {
      collector->collectNowForOfflineUser(uid);
    }
  });
  s.callManagerNoop.connect(this, [] {});
  s.remoteCapabilitySetChanged.connect(
      this, [this](const CapabilitySetRecord& record) { onRemoteCapabilities(record); });
}

void CallManager::onRemoteCapabilities(const CapabilitySetRecord& record) {
  // Kind 0 holds the audio profiles both sides can use; without profile 1
  // the remote side cannot take the broadcast profile.
  const auto audio = record.entries.find(0);
  // With entry 0 holding {0} the call falls back; with {0, 1}, or with no entry 0 at all, nothing
  // happens. A missing list is thus not read as a lack of support.
  if (audio == record.entries.end() || audio->second.contains(1)) return;
  BusyScope busy(*this);
  base::log(base::kLogInfo, "%s%s: onCapabilitiesChanged: Fall back to communication",
            context_.getLogTag(), kCmTag);
  // Written before the audio path is set up again and before the signal goes out, so a listener
  // that reads the profile already finds 0.
  commons::writeParamAs("rtc.channel_profile", context_.parameterStore(), 0);
  if (media_) media_->audioPath().setupAudioPath();
  context_.callSignals().capabilityFallback();
}

// Each of the three signals is settled on its own: one from services_ wins, the environment fills
// only the gaps, and a signal found in neither place stays unconnected. The call then runs without
// that notice.
void CallManager::connectNetworkSignals() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  base::Signal<bool, int, int>* networkChanged = services_.networkChanged;
  base::Signal<std::string>* networkNotice = services_.networkNotice;
  base::Signal<int>* transportEvent = services_.transportEvent;
  if (env != nullptr) {
    if (const auto& monitor = env->networkMonitor()) {
      if (networkChanged == nullptr) networkChanged = &monitor->networkTypeChanged;
      if (networkNotice == nullptr) networkNotice = &monitor->textNotified;
    }
    if (transportEvent == nullptr && env->transportFacility() != nullptr) {
      transportEvent = &env->transportFacility()->changeSignal;
    }
  }
  if (networkChanged != nullptr) {
    networkChanged->connect(this, [this](bool ipChanged, int oldType, int newType) {
      BusyScope busy(*this);
      CallSignals& s = context_.callSignals();
      // The call's media side broadcasts the user state on this signal.
      s.networkInformationChanged(static_cast<uint8_t>(ipChanged ? 1 : 0),
                                  static_cast<uint32_t>(oldType), static_cast<uint32_t>(newType));
      constexpr uint32_t kNetworkTypeCounter = 45;
      const CounterList counters{
          {kNetworkTypeCounter, static_cast<int32_t>(newType), CounterEntry::kSet}};
      s.counterUpdate(counters);
    });
  }
  if (networkNotice != nullptr) {
    networkNotice->connect(this, [this](const std::string& text) {
      BusyScope busy(*this);
      context_.callSignals().localAddressBound(text);
    });
  }
  if (transportEvent != nullptr) {
    transportEvent->connect(this, [this](int code) {
      BusyScope busy(*this);
      // The transport's event code is passed on unchanged as the reason of the state change.
      reconnectIfConnected(code);
    });
  }
}

// ---- state ------------------------------------------------------------------

void CallManager::changeConnectionState(int newState, int reason) {
  BusyScope busy(*this);
  commons::ScopedTraceEvent trace(kCmTraceCategory, "CallManager::changeConnectionState",
                                  "state", static_cast<uint64_t>(newState));
  // Asking for the current state again is silent: no event, no signal and no new time stamp. The
  // reason of a repeated request is lost, so the first reason for a state is the one that is
  // reported.
  if (newState == state_) return;
  // Set before the listeners below are told, so they read the new link status. Status 3 also makes
  // onConnectionLostTimer keep quiet about a call that has already failed.
  if (newState == kCallConnected) context_.setLinkStatus(2);
  if (newState == kCallFailed) context_.setLinkStatus(3);
  base::log(base::kLogInfo, "%s%s: connection state changed from %d to %d caused by reason[%d]",
            context_.getLogTag(), kCmTag, state_, newState, reason);
  const int previous = state_;
  // Stored before the proxy, event and signal calls, so a listener that asks for another change is
  // compared with the new state and not with the one being left.
  state_ = newState;
  // The proxy counts as active only while connected through a local server. Every other transition
  // takes the else branch, which does nothing when no proxy was announced.
  if (newState == kCallConnected && controller_ && controller_->isLocalVosMode()) {
    applyLocalProxy(true, readString(kCmJoinedVos));
  } else {
    applyLocalProxy(false, std::string());
  }
  const int64_t now = cmNow();
  ConnectionStateChangeData data;
  data.previousState = previous;
  data.state = newState;
  data.reason = reason;
  // The gap is cut to 32 bits before it is widened, so a state that lasted over 2^32 ms, about
  // 49.7 days, is reported modulo that span.
  data.sinceLastMs = static_cast<uint64_t>(static_cast<uint32_t>(now - lastStateChangeTick_));
  lastStateChangeTick_ = now;
  if (CallEngineEvents* e = events()) e->onConnectionStateChanged(newState, reason);
  context_.callSignals().connectionStateChanged(data);
}

// Reports edges only: localProxyActive_ lets through one 0 to 8 signal and then one 8 to 0 signal.
// Turning it on again while active is ignored, and the address announced first stands.
void CallManager::applyLocalProxy(bool on, const std::string& address) {
  if (on && !localProxyActive_) {
    localProxyActive_ = true;
    context_.callSignals().localProxyChanged(0, 8, address);
    base::log(base::kLogInfo, "%s%s[local-ap] proxy change to 8, server: %s", context_.getLogTag(),
              kCmTag, address.c_str());
  } else if (!on && localProxyActive_) {
    localProxyActive_ = false;
    context_.callSignals().localProxyChanged(8, 0, std::string());
    base::log(base::kLogInfo, "%s%s[local-ap] local proxy disconnect", context_.getLogTag(),
              kCmTag);
  }
}

// Only a connected call is sent to reconnecting. One that is still connecting, already
// reconnecting, failed or disconnected keeps its state when the network changes.
void CallManager::reconnectIfConnected(int reason) {
  if (state_ == kCallConnected) changeConnectionState(kCallReconnecting, reason);
}

void CallManager::failConnection(int reason) {
  BusyScope busy(*this);
  // Persisted first, so a crash after the failure still shows the session.
  sessions_.flush();
  changeConnectionState(kCallFailed, reason);
}

int CallManager::joinChannel(const protocol::CmdJoinChannel& command) {
  BusyScope busy(*this);
  commons::ScopedTraceEvent trace(kCmTraceCategory, "CallManager::joinChannel");
  startConnectionLostTimer();
  startJoinTimer();
  followIpstack();
  // Dropped before the new object is made; the assignment alone would construct the second while
  // the first still existed.
  callStatistics_.reset();
  callStatistics_ = std::make_unique<CallStatistics>(*this, statsEnv_);
  setupDataStreamReceivers();

  // Both markers must be read before setSids replaces them with this call's id. Join sets both,
  // join success clears the failed one and leave clears the last one. A call that joined and then
  // crashed therefore leaves only the last id behind, while one that never joined leaves both.
  const std::string lastSid = sessions_.lastSid();
  const std::string failedSid = sessions_.failedSid();
  if (!lastSid.empty()) {
    base::log(base::kLogWarning, "%s%s: session '%s' was not terminated properly",
              context_.getLogTag(), kCmTag, lastSid.c_str());
  }
  if (!failedSid.empty()) {
    base::log(base::kLogWarning, "%s%s: session '%s' was not joined successfully",
              context_.getLogTag(), kCmTag, failedSid.c_str());
  }
  // Held in the context only while the join signal and the steps after it run; the two empty texts
  // near the end of this method take them away again.
  context_.setPreviousSessions(lastSid, failedSid);
  sessions_.setSids(context_.callId());

  base::log(base::kLogInfo, "%s%s: emit join channel signal, uid:%s size=%d",
            context_.getLogTag(), kCmTag, command.userAccount.c_str(),
            static_cast<int>(context_.callSignals().joinChannel.connectionCount()));
  // State and activity time are set before the join signal. Its handlers see a connecting call,
  // and the inactivity period is measured from this join and not from an earlier one.
  changeConnectionState(kCallConnecting, 0);
  touch();
  context_.callSignals().joinChannel(command);
  {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    base::Signal<std::string>* callIdSignal = services_.callIdSignal;
    if (callIdSignal == nullptr && env != nullptr && env->transportFacility() != nullptr) {
      callIdSignal = &env->transportFacility()->sidSignal;
    }
    if (callIdSignal != nullptr) callIdSignal->emit(context_.callId());
    // A supplied hook takes the place of the config service here; it is not called in addition to
    // it.
    if (services_.remoteConfigDue) {
      services_.remoteConfigDue();
    } else if (env != nullptr && env->configService() != nullptr) {
      env->configService()->markRequested(false);
    }
  }
  context_.setPreviousSessions(std::string(), std::string());
  callEvents_->reportNetworkInterfaces();
  return 0;
}

void CallManager::startConnectionLostTimer() {
  // A running timer keeps its deadline. Both joinChannel and a lost link call this, so a link lost
  // soon after the join does not extend the wait. A period below 1 turns the watch off.
  if (connectionLostTimer_) return;
  const int32_t period = readInt(kCmConnectionLostPeriod, 10000);
  if (period < 1) return;
  connectionLostTimer_ = makeTimer(&CallManager::onConnectionLostTimer, static_cast<uint32_t>(period));
}

void CallManager::startJoinTimer() {
  if (joinTimer_) return;
  const int32_t period = readInt(kCmJoinTimeout, 5000);
  if (period < 1) {
    base::log(base::kLogWarning, "%s[cm]: join channel timeout parameter not correctly set",
              context_.getLogTag());
    return;
  }
  joinTimer_ = makeTimer(&CallManager::onJoinTimer, static_cast<uint32_t>(period));
}

void CallManager::onJoinTimer() {
  BusyScope busy(*this);
  sessions_.flush();
  // Dropping the timer makes this a single shot and lets startJoinTimer arm a new one for the next
  // join. The timeout is only signalled: the connection state stays as it is.
  joinTimer_.reset();
  context_.callSignals().joinChannelTimeout(readInt(kCmJoinTimeout, 5000));
}

// Single shot, like the join timer. After a join success the application is told reconnecting with
// reason 16, directly and without changing state_; before one it gets onConnectionLost. A call
// with link status 3 is left alone, as its failure has been reported.
void CallManager::onConnectionLostTimer() {
  BusyScope busy(*this);
  connectionLostTimer_.reset();
  if (context_.linkStatus() == 3) return;
  context_.setLinkStatus(1);
  CallEngineEvents* e = events();
  if (e == nullptr) return;
  if (joinSuccessTick_ != 0) {
    e->onConnectionStateChanged(kCallReconnecting, 16);
  } else {
    e->onConnectionLost();
  }
}

void CallManager::touch() { lastActivityTick_ = cmNow(); }

// More than a query: when the period has run out it fails the call with reason 4. With the default
// of 1200000 ms and a last touch at tick 5000000, tick 6200000 still passes and 6200001 fails. A
// tick of 0 means that nothing has been touched yet, and the check is skipped.
bool CallManager::isActivityTimedOut() {
  const int32_t period = readInt(kCmConnectionTimeout, 1200000);
  // Any negative period turns the check off: adding one to the tick would
  // fail every call at once.
  if (period < 0 || lastActivityTick_ == 0) return false;
  // The sum is made in 64 bits, so a large configured period cannot overflow it.
  if (lastActivityTick_ + static_cast<int64_t>(period) >= cmNow()) return false;
  base::log(base::kLogWarning, "%s[cm]: join channel timeout over: %dms, turn to fail state",
            context_.getLogTag(), period);
  failConnection(4);
  return true;
}

// Handles the link only; the connected state is set in onJoinChannelSuccess. The call counts as
// linked when this event is code 0 or when any client is still joined, so losing one of several
// clients leaves state and timers as for a working link.
void CallManager::onVosClientEvent(int clientId, int code) {
  (void)clientId;
  BusyScope busy(*this);
  const bool linked = code == 0 || (controller_ && controller_->anyJoined());
  dataStreamManager_->applySetting(linked);
  const bool wasLinked = context_.joined();
  context_.setJoined(linked);
  if (linked) {
    // Zero makes the next onLinkUpTick send a latency report at once and not wait out the gap left
    // from an earlier link.
    lastLatencyReportTick_ = 0;
    connectionLostTimer_.reset();
    joinTimer_.reset();
    // A timer that is already running is kept, so another client joining does not push back the
    // next tick.
    if (!linkUpTimer_) linkUpTimer_ = makeTimer(&CallManager::onLinkUpTick, kLinkUpIntervalMs);
    media_->peerPackets().sendUserState();
    return;
  }
  // Only the step from linked to not linked changes the state; further failures while the link is
  // down do not. Code 11 and the terminal codes are left out here, so they bring no reconnecting
  // state.
  if (linked != wasLinked && code != 11 && !cmIsTerminalLinkEvent(code)) {
    // Code 132 gives reason 13, code 106 gives 14, and any other code that gets here, such as 107,
    // gives 2.
    const int reason = (code >= 131 && code <= 133) ? 13 : code == 106 ? 14 : 2;
    changeConnectionState(kCallReconnecting, reason);
  }
  linkUpTimer_.reset();
  if (cmIsTerminalLinkEvent(code)) {
    // No return of the link is expected, so the wait ends here; otherwise the timer would later
    // report a reconnect that is not under way.
    connectionLostTimer_.reset();
    return;
  }
  // Started on the loss itself only. Once the timer has fired, later failures of the same outage
  // do not arm it again, so the application hears of the outage once.
  if (linked != wasLinked) startConnectionLostTimer();
}

// The user state goes out on every tick, the latency report only when kLatencyReportGapMs has
// passed since the last one. The time is stamped even if the report was held back because of the
// role.
void CallManager::onLinkUpTick() {
  BusyScope busy(*this);
  if (!context_.joined()) return;
  media_->peerPackets().sendUserState();
  const int64_t now = cmNow();
  if (lastLatencyReportTick_ == 0 || now - lastLatencyReportTick_ >= kLatencyReportGapMs) {
    sendAudienceLatencyReport();
    lastLatencyReportTick_ = now;
  }
}

void CallManager::onJoinChannelSuccess(int channelIndex) {
  BusyScope busy(*this);
  commons::ScopedTraceEvent trace(kCmTraceCategory, "CallManager::onJoinChannelSuccess");
  // Stored here and in the context before the state change, so listeners to the connected state
  // can already read when the join succeeded.
  joinSuccessTick_ = static_cast<uint64_t>(cmNow());
  context_.setJoinSuccessTick(joinSuccessTick_);
  // Reason 15 marks a return from reconnecting, reason 1 a first join or a join from any other
  // state.
  changeConnectionState(kCallConnected, state_ == kCallReconnecting ? 15 : 1);
  context_.callSignals().configProfileReport(channelIndex);
  context_.callSignals().channelJoined();
  // Opens the window again on each success, rejoins included; isWithinJoinWindow then counts from
  // the tick stored above.
  joinWindowOpen_ = true;
  sessions_.clearFailedSid();
  if (context_.userAccountMode()) media_->peerPackets().sendUserState();
  syncHighPriorityUsers();
  registerMetering();
  CallDumpInfo dump;
  dump.callId = context_.callId();
  dump.channelName = context_.channelName();
  dump.networkType = context_.getCurrentNetworkType();
  dump.clientRole = context_.clientRole();
  dump.vendorId = context_.vendorId();
  dump.cid = context_.cid();
  dump.localUid = static_cast<uint32_t>(context_.getLocalUid());
  // A supplied hook receives the call's data in place of the environment's dump handler. With
  // neither present the data is dropped.
  if (services_.dumpCallInfo) {
    services_.dumpCallInfo(dump);
  } else if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
    if (commons::XdumpHandler* handler = env->dumpHandler()) {
      handler->setCallInfo(dump.callId, dump.channelName, dump.networkType, dump.clientRole,
                           dump.vendorId, dump.cid, dump.localUid);
    }
  }
}

// The order matters: leave notices and transport collection need the working link, so they come
// before callQuit and the disconnected state. Statistics get their final update before the
// snapshot is taken, and only then is the statistics object dropped.
int CallManager::leaveChannel() {
  BusyScope busy(*this);
  unfollowIpstack();
  base::log(base::kLogInfo, "%s%s: emit leave channel signal", context_.getLogTag(), kCmTag);
  if (canSendPeerPackets() && controller_) {
    media_->peerPackets().sendLeaveNotices();
    base::LeaveSenderList senders;
    base::LeaveSenderList more;
    // Gathered so that the notices can be sent again after this manager has gone. The sequence
    // number is read after the first sending, so the record carries the value as it stands then.
    controller_->collectClientTransports(senders, more);
    const uint32_t uid = static_cast<uint32_t>(context_.getLocalUid());
    if (services_.keepLeaveRecord) {
      services_.keepLeaveRecord(context_.callId(), context_.cid(), uid, std::move(senders),
                                std::move(more), media_->peerPackets().broadcastSeq());
    } else if (base::LeaveResender* resender = RtcGlobals::instance().leaveResender();
               resender != nullptr && !senders.empty() && xpal_mpq_main() > 0) {
      resender->add(context_.callId(), context_.cid(), uid, std::move(senders), std::move(more),
                    media_->peerPackets().broadcastSeq());
    }
  }
  // A last update, made before callQuit and the state change; the object is dropped a few steps
  // further down.
  if (callStatistics_) callStatistics_->update(true);
  // The snapshot carries values only: the task may run after this object and
  // the call context have gone.
  const CallInfoSnapshot snapshot = callInfoSnapshot();
  auto callEnded = services_.callEnded;
  if (!callEnded) {
    // The task keeps a bare pointer to the statistics environment. A caller that supplies its own
    // must keep it alive until the queued task has run, even if the manager has been destroyed by
    // then.
    StatsEnvironment* env = &statsEnv_;
    // The call context's address names the call being left.
    callEnded = [env](const CallInfoSnapshot& s) {
      if (report::RtcStatsCollector* collector = cmStatsCollector(*env)) {
        collector->collectNowForLeftCall(static_cast<uint64_t>(s.callReference));
      }
    };
  }
  const int queue = xpal_mpq_main();
  // Without a main queue the end-of-call collection is skipped; it is not run inline.
  if (queue > 0) {
    base::runOnQueue(queue, 0, "int zorva::rtc::CallManager::leaveChannel()",
                     [callEnded, snapshot](uint64_t, void* robj) {
                       // A queue going away runs its tasks only to free them.
                       if (!base::isFreeOnly(robj)) callEnded(snapshot);
                     });
  }
  if (services_.flushReporters) {
    services_.flushReporters();
  } else {
    RtcGlobals& globals = RtcGlobals::instance();
    if (tracer::ITracerReporter* api = globals.apiReporter()) api->flush();
    if (tracer::ITracerReporter* feature = globals.featureReporter()) feature->flush();
  }
  context_.callSignals().callQuit();
  changeConnectionState(kCallDisconnected, 5);
  callStatistics_.reset();
  sessions_.clearLastSid();
  // With the success tick back at 0, the open window has no end: isWithinJoinWindow answers true
  // until the next join success starts its clock.
  joinWindowOpen_ = true;
  joinSuccessTick_ = 0;
  context_.setJoinSuccessTick(0);
  // Must follow the state change, so that no timer of this call survives the leave. The destructor
  // repeats these closing steps, for a manager that is destroyed without leaving.
  stopTimers();
  // The call is over: the local user's peers are no longer fed from it.
  receiveSide_->detach();
  unregisterMetering();
  return 0;
}

// Starts by dropping any earlier connection, so joining again does not deliver each result twice.
// Signal and current result can come from different places: whatever services_ leaves out is taken
// from the environment's selector.
void CallManager::followIpstack() {
  unfollowIpstack();
  base::Signal<const ap::IpstackResult*>* decided = services_.ipstackDecided;
  std::function<bool(ap::IpstackResult*)> current = services_.currentIpstack;
  if (decided == nullptr || !current) {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    if (ap::IpstackSelectorAdapter* selector = env ? env->ipstackSelector() : nullptr) {
      if (decided == nullptr) decided = &selector->ipstackDecided;
      if (!current) {
        current = [selector](ap::IpstackResult* out) { return selector->getResult(out); };
      }
    }
  }
  if (decided != nullptr) {
    decided->connect(&ipstackReceiver_, [this](const ap::IpstackResult* result) {
      if (result != nullptr) emitIpstack(*result);
    });
  }
  ap::IpstackResult now;
  // Asked for after connecting. A result decided before the join would never be signalled again,
  // and one decided from now on arrives through the connection.
  if (current && current(&now)) emitIpstack(now);
}

void CallManager::unfollowIpstack() {
  // Through the receiver: the selector's signal may already be gone.
  ipstackReceiver_.disconnectAllSignals();
}

void CallManager::emitIpstack(const ap::IpstackResult& result) {
  BusyScope busy(*this);
  context_.callSignals().ipStackResult(static_cast<int>(result.detectedIpStack),
                                       result.preferredIpStack, result.isIpv6Only,
                                       result.nat64prefix);
}

void CallManager::syncHighPriorityUsers() {
  const PeerManager* peers = receiveSide_->peers();
  if (peers == nullptr) return;
  std::vector<uint32_t> uids;
  int option = -1;
  peers->getHighPriorityUserList(uids, option);
  // An option still at -1 means no list was given, so nothing is sent. An empty list with a real
  // option is sent, which lets a cleared list reach the listeners.
  if (option == -1) return;
  std::string text;
  for (uint32_t uid : uids) text += std::to_string(uid) + " ";
  base::log(base::kLogInfo, "%s set high priority user list:%s option:%d", kCmTag, text.c_str(),
            option);
  context_.callSignals().syncHighPriorityUserList(uids, option);
}

// The item's three functions capture this manager, so the registration must end before the object
// does; leaveChannel and the destructor both see to that. The texts and ids are copied now, while
// state and mute are asked for at each use.
void CallManager::registerMetering() {
  MeteringConnections* metering =
      services_.metering != nullptr ? services_.metering : defaultMeteringConnections();
  if (metering == nullptr) return;
  MeteringConnectionItem item;
  item.connectionId = static_cast<int32_t>(context_.getConnectionId());
  item.vid = context_.vendorId();
  item.cid = context_.cid();
  item.uid = static_cast<uint32_t>(context_.getLocalUid());
  if (context_.userAccountMode()) item.userAccount = context_.getLocalUserAccount();
  item.sid = context_.callId();
  item.send = [this](const ::commons::packet& packet) {
    if (controller_) controller_->sendRelayPacket(packet);
  };
  item.connectionState = [this] { return state_; };
  // Role 2 counts as muted whatever the uplink says; for other roles the uplink decides.
  item.isMuted = [this] { return context_.clientRole() == 2 || context_.isAudioUplinkDisabled(); };
  // A registration of an earlier join success (a rejoin) is replaced.
  if (meteringRegistration_ != nullptr && meteringRegistration_ != metering) unregisterMetering();
  metering->setConnectionItem(item.connectionId, item);
  meteringRegistration_ = metering;
}

// The pointer is cleared before the call out, so a second or nested call finds nothing to do.
// Removal goes by connection id, which must still be the one used when registering.
void CallManager::unregisterMetering() {
  if (meteringRegistration_ == nullptr) return;
  MeteringConnections* metering = meteringRegistration_;
  meteringRegistration_ = nullptr;
  metering->removeConnection(static_cast<int32_t>(context_.getConnectionId()));
}

void CallManager::stopTimers() {
  connectionLostTimer_.reset();
  joinTimer_.reset();
  linkUpTimer_.reset();
  if (tactics_) tactics_->stopReports();
}

bool CallManager::canSendPeerPackets() const { return media_->peerPackets().canSendPeerPackets(); }

void CallManager::setAudienceGraceDeadline(int64_t tick) {
  media_->peerPackets().setAudienceGraceDeadline(tick);
}

// Open from a join success up to and including kJoinWindowMs later, and also while no success is
// recorded. Once found expired it latches shut, until the next join success or leave sets
// joinWindowOpen_ again.
bool CallManager::isWithinJoinWindow() {
  if (!joinWindowOpen_) return false;
  if (joinSuccessTick_ == 0 ||
      cmNow() <= static_cast<int64_t>(joinSuccessTick_) + kJoinWindowMs) {
    return true;
  }
  joinWindowOpen_ = false;
  return false;
}

// ---- controller pass-throughs --------------------------------------------------

int CallManager::heavyReconnect(int reason) {
  if (!controller_) return -7;
  controller_->heavyReconnect(reason);
  return 0;
}

// Stores the value in the context as well, and that stored value is what mediaServerRtt reads.
// Without a controller the stored value becomes 0.
int16_t CallManager::refreshMinRtt() {
  const int16_t rtt = controller_ ? controller_->minRtt() : 0;
  context_.setLinkValue(rtt);
  return rtt;
}

int CallManager::countJoinedMediaEnabled() {
  return controller_ ? controller_->countJoinedMediaEnabled() : 0;
}

int CallManager::firstNativeHandle() { return controller_ ? controller_->firstNativeHandle() : -1; }

bool CallManager::isJoinChannelFallback() {
  return controller_ && controller_->isJoinChannelFallback();
}

// ---- data streams ---------------------------------------------------------------

void CallManager::onListenerTableChanged() {
  BusyScope busy(*this);
  receiveSide_->attach();
  // The peer book's sink views and the user's audio streams come and go
  // with it.
  attachLocalUserAudioSinks();
}

// Passes nulls when the context has no sinks, so media_ does not keep pointers to sinks that have
// gone.
void CallManager::attachLocalUserAudioSinks() {
  const LocalUserAudioSinks* sinks = context_.getLocalUserAudioSinks();
  media_->setExtraAudioSinks(sinks != nullptr ? sinks->packets : nullptr,
                             sinks != nullptr ? sinks->frames : nullptr);
}

PeerRegistryView* CallManager::peerManager() { return receiveSide_->peers(); }

NetworkTacticsView* CallManager::networkTactics() { return tactics_.get(); }

DataStreamReceiver* CallManager::localUserReceiver() { return receiveSide_->dataStreamReceiver(); }

// Made on first use, since a join, a received packet or an outgoing one may come first. The
// handler holds the controller weakly, so it does not extend its life.
DataStreamHandler* CallManager::ensureDataStreamHandler() {
  if (!dataStreamHandler_) {
    // The sent-packet table answers the edge's data-stream resend requests.
    dataStreamHandler_ = std::make_unique<DataStreamHandler>(
        *this, std::weak_ptr<DataStreamController>(controller_),
        std::make_unique<StreamSeqPacketCache>());
    dataStreamHandler_->setTimerFactoryForTest(
        [this](std::function<void()> cb, uint32_t ms) {
          return services_.createTimer ? services_.createTimer(std::move(cb), ms)
                                       : context_.createTimer(std::move(cb), ms);
        });
  }
  return dataStreamHandler_.get();
}

// Runs at each join and picks the receiver for account records: the filter for calls without user
// accounts, the account manager otherwise. The handler must exist first, as both are added to it.
void CallManager::setupDataStreamReceivers() {
  DataStreamHandler* handler = ensureDataStreamHandler();
  if (!context_.userAccountMode()) {
    handler->addReceiver(&accountRecordFilter_, 0);
    return;
  }
  const std::shared_ptr<UserAccountManager>& accounts = context_.getUserAccountManager();
  if (!accounts) return;
  handler->addReceiver(accounts.get(), 0);
  accounts->reset();
  // Both functions capture this manager, while the account manager belongs to the context and
  // outlives it. They must not be used after the destructor has stopped and reset it.
  accounts->setSyncFunctions(
      [this](DataStreamPacket& packet) { sendDataStreamPacket(packet); },
      [this](uint32_t uid, const std::string& account) {
        if (account.empty()) {
          base::log(base::kLogError, "%s%s: user account empty", context_.getLogTag(), kCmTag);
          return;
        }
        if (CallEngineEvents* e = events()) e->onUserAccountUpdated(uid, account);
      });
}

void CallManager::onRecvStreamMessage(DataStreamPacket& packet) {
  BusyScope busy(*this);
  DataStreamHandler* handler = ensureDataStreamHandler();
  if (const auto& observer = context_.dataStreamObserver()) {
    const ConnectionInfo& info = observerConnectionInfo();
    // The stream id is the low byte of the word: 0x0203 gives stream 3. An observer that answers 1
    // has consumed the message, and the handler never sees it.
    const uint16_t streamId = static_cast<uint16_t>(packet.streamWord & 0xFF);
    if (observer(info, packet.uid, streamId, packet.payload.data(), packet.payload.size()) == 1) {
      return;
    }
  }
  handler->deliver(packet);
}

// The record's texts are handles allocated one by one, so it is rebuilt
// only when what it shows changed, not for every message.
const ConnectionInfo& CallManager::observerConnectionInfo() {
  // The local account is read under the account manager's lock, so only its
  // version is compared per message.
  const UserAccountManager* accounts = context_.getUserAccountManager().get();
  // The version is read before the account text below. If the account changes in between, the
  // record is stored under the older version, and the next message rebuilds it.
  const uint64_t accountVersion = accounts ? accounts->localUserVersion() : 0;
  const std::string& channel = context_.channelNameText();
  // The manager's address is compared along with its version, because two account managers could
  // show the same version number. The returned reference is to a member that the next rebuild
  // overwrites, so callers must not hold on to it.
  if (!observerInfoValid_ || observerInfoState_ != state_ || observerInfoChannel_ != channel ||
      observerInfoAccounts_ != accounts || observerInfoAccountVersion_ != accountVersion) {
    ConnectionInfoData data;
    data.id = static_cast<int32_t>(context_.getConnectionId());
    data.channelId = channel;
    data.state = static_cast<CONNECTION_STATE_TYPE>(state_);
    data.localUserId = context_.getLocalUserAccount();
    observerInfo_ = toConnectionInfo(data);
    observerInfoState_ = state_;
    observerInfoChannel_ = channel;
    observerInfoAccounts_ = accounts;
    observerInfoAccountVersion_ = accountVersion;
    observerInfoValid_ = true;
  }
  return observerInfo_;
}

void CallManager::onRecvSequencedStreamMessage(DataStreamPacket& packet) {
  BusyScope busy(*this);
  ensureDataStreamHandler()->deliverLegacy(packet);
}

int CallManager::sendDataStreamPacket(DataStreamPacket& packet) {
  return ensureDataStreamHandler()->sendPacket(packet);
}

int CallManager::sendStreamMessage(uint16_t streamWord, int32_t seq, std::string& message) {
  return ensureDataStreamHandler()->sendStreamMessage(streamWord, seq, message);
}

int CallManager::sendMediaPacket(const std::string& packet) {
  if (controller_) controller_->sendMediaPacket(packet);
  return 0;
}

void CallManager::sendControlBroadcastPacket(const std::string& payload) {
  if (droppedControlBroadcasts_++ == 0) {
    base::log(base::kLogInfo, "%s%s: control broadcast of %zu bytes not sent: no edge message carries it",
              context_.getLogTag(), kCmTag, payload.size());
  }
}

// ---- reports ----------------------------------------------------------------------

int CallManager::sendAudienceLatencyReport() {
  // Role 1 has no report to send; the 1 returned tells the caller that it was held back.
  if (context_.clientRole() == 1) return 1;
  VosAudienceLatencyReport report;
  report.cid = context_.cid();
  report.uid = static_cast<uint32_t>(context_.getLocalUid());
  // The broadcast permission forces level 4 and overrides the configured level, which is 2 when
  // the parameter is absent.
  report.level = context_.audienceBroadcastPermission()
                     ? 4
                     : static_cast<uint32_t>(readInt(kCmLatencyLevel, 2));
  if (controller_) controller_->sendRelayPacket(report);
  return 0;
}

// Sends one trace as one or more packets. Id, times, addresses and the total hop count are filled
// in once and repeated in each packet, so the parts can be put together again. An empty trace
// sends nothing.
void CallManager::reportTraceRoute(const std::string& destination,
                                   const std::string& localAddress, int value,
                                   const std::vector<RouteHop>& hops) {
  if (hops.empty()) return;
  VosTraceRouteReport report;
  report.callId = context_.callId();
  report.cid = context_.cid();
  report.uid = static_cast<uint32_t>(context_.getLocalUid());
  report.reportId = services_.newUuid ? services_.newUuid() : commons::generateUuid();
  report.seconds = services_.wallSeconds ? services_.wallSeconds()
                                         : static_cast<uint32_t>(xpal_time_ms() / 1000);
  report.secondsAgain = report.seconds;
  // A colon marks the address as IPv6. The destination must therefore come without a port, since
  // an IPv4 text with ":80" behind it would be reported as 6.
  report.ipVersion = destination.find(':') == std::string::npos ? 4 : 6;
  report.value = static_cast<uint32_t>(value);
  report.localAddress = localAddress;
  report.tracedAddress = destination;
  report.probesPerHop = static_cast<uint32_t>(readInt(kCmProbesPerRtt, 10));
  report.hopCount = static_cast<uint32_t>(std::min<size_t>(hops.size(), UINT32_MAX));
  size_t next = 0;
  // If the packet limit were 8, a trace of 20 hops would go out as 8, 8 and 4, with hop numbers 1
  // to 8, 9 to 16 and 17 to 20. Only the hop list is cleared between packets.
  while (next < hops.size()) {
    const size_t n = std::min(VosTraceRouteReport::kHopsPerPacket, hops.size() - next);
    report.hops.clear();
    for (size_t i = 0; i < n; ++i) {
      const RouteHop& hop = hops[next + i];
      TraceRouteHopEntry entry;
      entry.hopNumber = static_cast<uint32_t>(next + i + 1);
      entry.addresses = hop.responders;
      entry.lost = static_cast<uint32_t>(hop.lost);
      entry.averageMs = static_cast<float>(hop.averageMs);
      entry.minMs = static_cast<float>(hop.minMs);
      entry.maxMs = static_cast<float>(hop.maxMs);
      entry.deviationMs = static_cast<float>(hop.deviationMs);
      report.hops.push_back(std::move(entry));
    }
    if (controller_) controller_->sendRelayPacket(report);
    next += n;
  }
}

// ---- forwarding ---------------------------------------------------------------------

void CallManager::sendPeerMessage(const VosPeerMessageRequest& message) {
  if (controller_) controller_->sendPeerMessage(message);
}

void CallManager::onRecvPeerMessage(uint32_t uid, uint8_t type, std::string bytes) {
  PeerMessageSink* sink = context_.peerMessageSink();
  if (sink == nullptr) return;
  ReceivedPeerMessage message;
  message.uid = uid;
  message.type = type;
  message.payload = std::move(bytes);
  sink->onPeerMessage(std::move(message));
}

void CallManager::onStatisticsValue(uint32_t value) {
  if (callStatistics_) callStatistics_->addStatisticsValue(value);
}

int CallManager::reportRexferTimeMax(uint32_t ms) {
  MediaControlSink* sink = context_.getMediaControlSink();
  return sink != nullptr ? sink->reportRexferTimeMax(ms) : 0;
}

int CallManager::onUserStatsList(const protocol::VosUserStatsList& list) {
  MediaControlSink* sink = context_.getMediaControlSink();
  return sink != nullptr ? sink->onUserStatsList(list) : 0;
}

int CallManager::queryPeer(uint32_t uid, int /*option*/) {
  const PeerManager* peers = receiveSide_ ? receiveSide_->peers() : nullptr;
  // Answers -1 for a peer that is known and 0 for an unknown one; without a peer book everyone is
  // unknown.
  return peers != nullptr && peers->findPeer(uid) != nullptr ? -1 : 0;
}

// Only hands the token to the controller. Leaving the failed state is the work of the renewal
// handler set up in connectSignals.
void CallManager::renewToken(const std::string& token) {
  if (token.empty() || !controller_) return;
  controller_->onRefreshTicket(token);
}

void CallManager::registerRemoteAccount(uint32_t uid, const std::string& account) {
  if (const auto& accounts = context_.getUserAccountManager()) {
    accounts->onUserAccountInfo(uid, account, true);
  }
}

void CallManager::sendUsePyxRequest(uint32_t flags) {
  if (controller_) controller_->sendUsePyxReq(flags);
}

int CallManager::changeClientRole() {
  if (controller_) controller_->changeClientRole();
  return 0;
}

void CallManager::applyLocalAccessPoint(bool hasAddresses, bool resultFlag) {
  // A reconnect is needed only to move a connected call onto local addresses; a controller already
  // in local mode stays as it is. The signal below goes out in either case and carries the
  // opposite of resultFlag.
  if (hasAddresses && !(controller_ && controller_->isLocalVosMode())) reconnectIfConnected(11);
  context_.callSignals().localApUpdate(!resultFlag);
}

// ---- statistics host ------------------------------------------------------------------

ICallStats* CallManager::getCallStats() { return callStatistics_.get(); }

DataStreamReceiver* CallManager::packetEncryptionReceiver() {
  return dynamic_cast<PacketEncryption*>(context_.packetEncryption());
}

void CallManager::onGatewayRtt(int32_t rttMs) {
  if (callStatistics_) callStatistics_->addGatewayRttSample(rttMs);
}

uint16_t CallManager::mediaServerRtt() const {
  // Clamped first, because a negative value would turn into a large one: -1 would read as 65535
  // ms.
  return static_cast<uint16_t>(std::max<int16_t>(context_.linkValue(), 0));
}

void CallManager::setLossFields(uint16_t, uint16_t) {}

CallInfoSnapshot CallManager::callInfoSnapshot() const { return context_.callInfoSnapshot(); }

void CallManager::deliverCallStatistics(const RtcStats& stats) {
  if (CallEngineEvents* e = events()) e->deliverCallStatistics(stats);
}

IEngineEventHandler* CallManager::engineEventHandler() {
  CallEngineEvents* e = events();
  return e == nullptr ? nullptr : e->engineEventHandler();
}

// ---- helpers --------------------------------------------------------------------------

std::unique_ptr<CallTimer> CallManager::makeTimer(void (CallManager::*tick)(),
                                                  uint32_t intervalMs) {
  // The callback holds a bare pointer to the manager, so no timer may outlive it; the destructor
  // calls stopTimers for that reason.
  std::function<void()> cb = [this, tick] { (this->*tick)(); };
  if (services_.createTimer) return services_.createTimer(std::move(cb), intervalMs);
  return context_.createTimer(std::move(cb), intervalMs);
}

int32_t CallManager::readInt(const char* key, int32_t fallback) const {
  commons::JsonValue value;
  // The first read only tells whether the parameter is there. A stored 0 is returned as 0 and not
  // replaced by the fallback, which is how a timer period can be switched off.
  if (!commons::readParamJson(key, context_.parameterStore(), value)) return fallback;
  return commons::readParamInt(key, context_.parameterStore());
}

std::string CallManager::readString(const char* key) const {
  return commons::readParamString(key, context_.parameterStore());
}

// The client is asked for anew at each operation, since clients come and go with the link. With
// none present, this and the two methods below return 2 and leave the data unsent.
int CallDataStreamSink::publish(const DataStreamConfig& config) {
  VosClient2* c = client();
  return c != nullptr ? c->publishStream(config) : 2;
}

int CallDataStreamSink::unpublish(int32_t streamId) {
  VosClient2* c = client();
  return c != nullptr ? c->unpublishStream(streamId) : 2;
}

int CallDataStreamSink::send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) {
  VosClient2* c = client();
  return c != nullptr ? c->sendStreamFrame(streamId, frame, sequence) : 2;
}

// Takes the first active client of the right type, in the controller's order, and null if there is
// none. The result is for immediate use: the controller may replace its clients later.
VosClient2* firstMultipathClient(const VosController& controller) {
  for (size_t i = 0; i < controller.activeCount(); ++i) {
    if (auto* client = dynamic_cast<VosClient2*>(controller.clientAt(i))) return client;
  }
  return nullptr;
}

// Sets the controller factory alone, so every other service falls back to the process-wide one.
// The factory refers to the context by reference, so the context must outlive the manager.
std::unique_ptr<ICallManager> createCallManager(CallContext& context) {
  CallManagerServices services;
  services.createController = [&context](CallManager& manager, CallVosController::TouchFunction,
                                         CallVosController::TimedOutFunction timedOut) {
    return makeCallVosController(context, manager, std::move(timedOut));
  };
  return std::make_unique<CallManager>(context, std::move(services));
}

}  // namespace zorva::rtc
