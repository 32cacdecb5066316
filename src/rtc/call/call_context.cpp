#include "rtc/call/call_context.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/json_value.h"
#include "commons/system_info.h"
#include "commons/time_sync.h"
#include "rtc/call/audio_uplink_state.h"
#include "rtc/call/call_media_wiring.h"
#include "rtc/call/capability_set.h"
#include "rtc/call/local_media_state.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/mtu_controller.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/stats/call_statistics.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kCallContextTag = "[CALLCTX]";
// The call category of the trace ring.
constexpr int kCallContextTraceCategory = 0x100000;

std::mutex& callContextLastCallMutex() {
  static std::mutex mu;
  return mu;
}
LastCallRecord& callContextLastCall() {
  static LastCallRecord record;
  return record;
}

// Copies a global bool into the store when the global layer holds it.
// The item's remote configuration as the apply and report operations take it:
// each entry's value text is its parameter document, its flag the number.
TdsParameterList preAllocatedParameters(const PreAllocatedItem& item) {
  TdsParameterList list;
  list.reserve(item.parameters.size());
  for (const auto& [name, value, flags] : item.parameters) {
    TdsParameter parameter;
    parameter.name = name;
    parameter.document = value;
    parameter.number = flags;
    list.push_back(std::move(parameter));
  }
  return list;
}

void callContextCopyBool(int64_t store, const char* key) {
  if (auto v = commons::getConfigBool(key)) commons::writeParamAs(key, store, *v);
}
void callContextCopyUint(int64_t store, const char* key) {
  if (auto v = commons::getConfigInt32(key)) {
    commons::writeParamAs(key, store, static_cast<uint32_t>(*v));
  }
}
void callContextCopyUint16(int64_t store, const char* key) {
  if (auto v = commons::getConfigInt(key)) {
    commons::writeParamAs(key, store, static_cast<uint16_t>(*v));
  }
}

}  // namespace

LastCallRecord lastCallRecord() {
  std::lock_guard<std::mutex> lock(callContextLastCallMutex());
  return callContextLastCall();
}

uint32_t parseDecimalUid(const std::string& account) {
  if (account.empty() || account.size() > 10) return 0;
  for (char c : account) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(account.data(), account.data() + account.size(), value);
  if (ec != std::errc() || end != account.data() + account.size() || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

CallContext::CallContext(CallContextServices services) : services_(std::move(services)) {
  // Step 1 to 3: the bank and the state are members; the store is shared.
  const int64_t store = services_.parameterStore;
  bridgeMediaSignals();
  bridgeEngineSignals();
  bridgeConnectionSignals();
  // Step 4: the parameter object, with a reference of our own.
  callParameter_ = new Call_Parameter(*this);
  callParameter_->addRef();
  // Step 5 to 7.
  audioUplinkState_ = createCallAudioUplinkState(mediaSignals_);
  preAllocatedItem_ = PreAllocatedItem{};
  // Step 8.
  applyGlobalOverrides();
  // Step 9.
  suaSwitch_ = commons::getConfigBool(kServerNotifiedSwitchName).value_or(true);
  userAccountManager_ = std::make_shared<UserAccountManager>(*this, suaSwitch_);
  // Step 10.
  subscriptionManager_ = createCallSubscriptionManager(*this, defaultRemoteVideoStreamType_);
  // Step 11.
  callContextCopyBool(store, "rtc.vos_nyt_use_old_sync");
  callContextCopyUint16(store, "rtc.datastream_ordered_time");
  callContextCopyUint16(store, "rtc.datastream_retry_times");
  callContextCopyBool(store, "rtc.use_receiver_report");
  callContextCopyBool(store, "rtc.pstatus_use_noti");
  callContextCopyUint(store, "rtc.nyt_rx_video_fec_mode");
  callContextCopyBool(store, "rtc.enable_tds_request_on_join");
  if (auto v = commons::getConfigInt32("rtc.enable_constant_backoff_strategy")) {
    commons::writeParamAs("rtc.enable_constant_backoff_strategy", store, *v != 0);
  }
  callContextCopyBool(store, "rtc.enable_vos_save_data");
  callContextCopyUint(store, "rtc.vos_save_data_ping_interval");
  // Step 12.
  refreshTimer_ = createTimer(
      [] { commons::TimeSync::instance().updateJumpBaseline(false); }, kRefreshIntervalMs);
  // Step 13.
  mtu_ = -1;
  if (auto v = commons::getConfigInt32("rtc.video.max_payload_size")) {
    base::log(base::kLogInfo, "Configure mtu: %d", *v);
    mtu_ = *v;
  }
  if (auto v = commons::getConfigInt32("che.video.maxVideoPayload")) {
    base::log(base::kLogInfo, "Configure mtu: %d", *v);
    mtu_ = *v;
  }
  mtuController_ =
      std::make_unique<MtuController>(mtu_, [this](int32_t mtu) { signals_.mtuChanged(mtu); });
  // Step 15.
  logTag_ = "[CONN-" + std::to_string(services_.connectionId) + "]";
}

void CallContext::shutdown() {
  if (shutDown_) return;
  if (callState_ == CallState::IN_CALL) leaveChannel();
  *alive_ = false;
  if (services_.userAccounts != nullptr) services_.userAccounts->cancelRequests(services_.connectionId);
  services_.events = nullptr;
  services_.preAllocator = nullptr;
  services_.userAccounts = nullptr;
  shutDown_ = true;
}

CallContext::~CallContext() {
  shutdown();
  refreshTimer_.reset();
  subscriptionManager_.reset();
  packetEncryption_.reset();
  audioUplinkState_.reset();
  userAccountManager_.reset();
  callParameter_->detachHost();
  callParameter_->releaseRef();
  callParameter_ = nullptr;
}

void CallContext::bridgeMediaSignals() {
  mediaSignals_.muteAllRemoteAudio.connect(this, [this](bool m) { signals_.remoteAudioAllMuted(m); });
  mediaSignals_.muteAllRemoteVideo.connect(this, [this](bool m) { signals_.remoteVideoAllMuted(m); });
  mediaSignals_.localAudioDevice.connect(this, [this](bool e) { signals_.audioDeviceEnabled(e); });
  mediaSignals_.localVideoDevice.connect(this, [this](bool e) { signals_.videoDeviceEnabled(e); });
  mediaSignals_.localAudioMute.connect(this, [this](bool m) { signals_.localAudioMuted(m); });
  mediaSignals_.audioUplinkChanged.connect(this, [this](int32_t o, int32_t n) {
    uplinkChanged(static_cast<uint8_t>(o), static_cast<uint8_t>(n));
  });
  mediaSignals_.localAudioProblem.connect(
      this, [this](const std::string& reason) { signals_.audioSendingStopped(reason); });
  mediaSignals_.localAudioEnabled.connect(this, [this] { signals_.localAudioEnabled(); });
  mediaSignals_.localAudioDisabled.connect(this, [this] { signals_.localAudioDisabled(); });
  mediaSignals_.defaultStreamFlags.connect(
      this, [this](uint32_t flags) { signals_.defaultPeerStreamType(static_cast<int>(flags)); });
}

// The engine event path follows its own narrower signals; the bank feeds them.
void CallContext::bridgeEngineSignals() {
  signals_.vocsEvent.connect(this, [this](const signal::VocsEventData& e) {
    engineSignals_.vocsEvent(VocsEventInfo{static_cast<uint32_t>(e.code)});
  });
  signals_.vosEvent.connect(this, [this](const VosEventData& e) {
    engineSignals_.vosEvent(VosEventInfo{e.errorCode});
  });
  signals_.configProfileReport.connect(this, [this](int channel) { joinSuccess_(channel); });
  signals_.peerOnline.connect(this,
                              [this](uint32_t uid, int elapsed) { engineSignals_.userJoined(uid, elapsed); });
  signals_.peerOffline.connect(this, [this](uint32_t uid, const std::string&, int reason) {
    engineSignals_.userOffline(uid, reason);
  });
}

void CallContext::uplinkChanged(uint8_t oldCode, uint8_t newCode) {
  signals_.audioUplinkStateChanged(oldCode, newCode, uplinkSignalArg_);
  constexpr uint8_t kUplinkBits = 6;
  const bool wasUp = (oldCode & kUplinkBits) != 0;
  const bool isUp = (newCode & kUplinkBits) != 0;
  if (services_.events == nullptr || wasUp == isUp) return;
  services_.events->forwardAudioUplinkStopped(wasUp);
}

void CallContext::applyGlobalOverrides() {
  const int64_t store = services_.parameterStore;
  callContextCopyUint(store, "rtc.join_vos_rtt_timeout");
  callContextCopyUint(store, "rtc.access_which_proxy_env");
  if (auto v = commons::getConfigJson("rtc.proxy_server")) {
    if (v->isArray() && v->arraySize() == 3) commons::writeParamAs("rtc.proxy_server", store, *v);
  }
  if (auto v = commons::getConfigBool("rtc.enable_proxy"); v && *v) {
    commons::writeParamAs("rtc.enable_proxy", store, true);
  }
  if (auto v = commons::getConfigJson("rtc.fallback_option")) {
    if (v->isArray() && v->arraySize() == 2) {
      commons::writeParamAs("rtc.fallback_option", store, *v);
    }
  }
  if (auto v = commons::getConfigBool("rtc.vos_forged_protocol_type")) {
    commons::writeParamAs("rtc.vos_forged_protocol_type", store, static_cast<uint16_t>(*v ? 1 : 0));
  }
  if (auto v = commons::getConfigJson("rtc.vos_obfuse_config")) {
    commons::writeParamAs("rtc.vos_obfuse_config", store, *v);
  }
  callContextCopyBool(store, "rtc.enable_vos_obf");
  const int role = commons::readParamInt("rtc.client_role", store);
  if (role == 1 || role == 2) {
    clientRole_ = role;
    // The uplink state starts as an audience's: a call configured as a
    // broadcaster would report its audio uplink disabled until a role change.
    if (audioUplinkState_) audioUplinkState_->setState(role);
  }
  callContextCopyBool(store, "rtc.enable_join_channel_fallback");
  callContextCopyUint(store, "rtc.join_channel_fallback_timeout");
}

std::unique_ptr<CallTimer> CallContext::createTimer(std::function<void()> callback,
                                                    uint32_t intervalMs) {
  if (services_.createTimer) return services_.createTimer(std::move(callback), intervalMs);
  return makeMainQueueTimer(std::move(callback), intervalMs);
}

void CallContext::reportError(int code) {
  if (services_.events != nullptr) services_.events->onError(code);
}

void CallContext::forwardLocalUserRegistered(uint32_t uid, const std::string& account) {
  if (services_.events != nullptr) services_.events->forwardLocalUserRegistered(uid, account);
}

void CallContext::registerLocalUser(uint32_t uid, const std::string& account) {
  userAccountManager_->setLocalUser(uid, account);
}

int CallContext::joinChannel(protocol::CmdJoinChannel& command) {
  commons::ScopedTraceEvent trace(kCallContextTraceCategory, "CallContext::joinChannel");
  if (command.token.empty()) {
    reportError(101);
    return -101;
  }
  if (command.channelName.empty()) {
    reportError(102);
    return -102;
  }
  if (callState_ != CallState::IDLE) {
    base::log(base::kLogError, "%s%s: failed to join channel due to NOT in IDLE", logTag_.c_str(),
              kCallContextTag);
    reportError(17);
    return -17;
  }
  // A refused join must leave nothing half-begun: check the account path
  // before touching any state.
  if (command.useStringUid && command.uid != 0) {
    base::log(base::kLogError, "%s%s: string account with a uid already set", logTag_.c_str(),
              kCallContextTag);
    return -2;
  }
  preAllocatedItem_ = PreAllocatedItem{};
  if (services_.preAllocator != nullptr) {
    services_.preAllocator->getPreAllocateItem(preAllocatedItem_, command.channelName,
                                               command.userAccount, command.useStringUid);
  }
  if (preAllocatedItem_.valid &&
      (clientRole_ == 1 || audioScenario_ == 7 || preAllocatedItem_.token != command.token)) {
    base::log(base::kLogInfo, "%s%s: Failed to get pre allocated server.", logTag_.c_str(),
              kCallContextTag);
    preAllocatedItem_.valid = false;
  }
  joinCallTick_ = xpal_tick_now();
  accountResolveMs_ = 0;

  if (preAllocatedItem_.valid && preAllocatedItem_.useStringUid) {
    uidPending_ = false;
    command.uid = preAllocatedItem_.uid;
    forwardLocalUserRegistered(command.uid, command.userAccount);
    registerLocalUser(command.uid, command.userAccount);
    base::log(base::kLogInfo, "%s%s: uid prefetched for user:%s, uid:%u", logTag_.c_str(),
              kCallContextTag, command.userAccount.c_str(), command.uid);
  } else if (command.useStringUid) {
    const auto treatAsInt = commons::getConfigBool("rtc.api_treat_string_uid_as_int_uid");
    if (treatAsInt && *treatAsInt) {
      uidPending_ = false;
      command.uid = parseDecimalUid(command.userAccount);
      forwardLocalUserRegistered(command.uid, command.userAccount);
      base::log(base::kLogInfo, "%s%s: uid prefetched for user:%s, uid:%u", logTag_.c_str(),
                kCallContextTag, command.userAccount.c_str(), command.uid);
    } else {
      if (services_.userAccounts == nullptr) return -7;
      uint32_t uid = 0;
      std::string text;
      if (services_.userAccounts->getCachedUid(command.token, command.userAccount, uid, text)) {
        command.uid = uid;
        registrationText_ = text;
        uidPending_ = false;
        forwardLocalUserRegistered(uid, command.userAccount);
        base::log(base::kLogInfo, "%s%s: uid prefetched for user:%s, uid:%u", logTag_.c_str(),
                  kCallContextTag, command.userAccount.c_str(), uid);
      } else {
        command.uid = 0;
        uidPending_ = true;
        pendingJoin_ = std::make_unique<protocol::CmdJoinChannel>(command);
        const int result = registerUserAccount(command.token, command.userAccount);
        if (result != 0) {
          uidPending_ = false;
          pendingJoin_.reset();
          reportError(110);
          return result;
        }
      }
    }
  } else {
    uidPending_ = false;
  }

  beginCall(CallState::IN_CALL, &command);
  base::log(base::kLogInfo, "%s[cc] fecRexferEnabled:%d", logTag_.c_str(),
            commons::readParamBool("rtc.enable_fec_rexfer", services_.parameterStore) ? 1 : 0);
  return callManager_ ? callManager_->joinChannel(command) : 0;
}

int CallContext::registerUserAccount(const std::string& token, const std::string& account) {
  if (services_.userAccounts == nullptr) return -7;
  const std::string sid = services_.serviceCallId ? services_.serviceCallId() : std::string();
  std::weak_ptr<bool> alive = alive_;
  // Both answers run only while this context lives.
  auto onOutcome = [this, alive](const AccessPointResult& result) {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    signals_.accessPointEvent(result);
  };
  auto onResult = [this, alive](uint32_t uid, const std::string& answered, const std::string& text,
                                uint32_t code) {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    onUserAccountRegistered(uid, answered, text, code);
  };
  return services_.userAccounts->requestUid(sid, token, account, services_.connectionId,
                                            std::move(onOutcome), std::move(onResult));
}

void CallContext::onUserAccountRegistered(uint32_t uid, const std::string& account,
                                          const std::string& text, uint32_t code) {
  if (!pendingJoin_ || pendingJoin_->userAccount != account) return;
  if (code != 0) {
    if (callManager_) callManager_->failConnection(8);
  } else {
    forwardLocalUserRegistered(uid, account);
    registerLocalUser(uid, pendingJoin_->userAccount);
    registrationText_ = text;
    signals_.localUidResolved(uid);
  }
  pendingJoin_.reset();
}

void CallContext::writeBool(const char* key, bool value) {
  commons::writeParamAs(key, services_.parameterStore, value);
}

void CallContext::beginCall(CallState state, const protocol::CmdJoinChannel* command) {
  if (command != nullptr && !command->userAccount.empty()) {
    accountResolveMs_ = static_cast<uint32_t>(xpal_tick_now() - joinCallTick_);
  }
  resetCallInfo();
  userAccountManager_->reset();
  if (state == CallState::IN_CALL) {
    if (clientRole_ == 2) {
      writeBool("che.audio.mute_me", true);
      writeBool("rtc.video.mute_me", true);
    }
    if (services_.events != nullptr) services_.events->bindCallSignals(signals_);
  }
  callState_ = state;
  if (command != nullptr) {
    joinStartTick_ = command->joinStartTick;
    channelName_ = command->channelName;
    info_ = command->info;
    token_ = command->token;
    if (userAccountMode_) {
      if (command->uid != 0 || uidPending_) registerLocalUser(command->uid, command->userAccount);
    } else {
      const uint32_t uid =
          command->uid != 0 ? command->uid : parseDecimalUid(command->userAccount);
      std::string account = command->userAccount;
      if (account.empty() && uid != 0) account = std::to_string(uid);
      registerLocalUser(uid, account);
    }
    setCallId(preAllocatedItem_.valid ? preAllocatedItem_.callId : generateCallId(callId_));
    {
      std::lock_guard<std::mutex> lock(callContextLastCallMutex());
      callContextLastCall() = LastCallRecord{callId_, channelName_};
    }
    cid_ = 0;
    const std::string appId = services_.appId ? services_.appId() : std::string();
    base::log(base::kLogInfo,
              "%s***CALL BEGIN: appid:'%s' uid:'%u', account:'%s', cname:'%s' info:'%s', sid:'%s'",
              logTag_.c_str(), base::maskString(appId).c_str(), command->uid,
              command->userAccount.c_str(), channelName_.c_str(), info_.c_str(), callId_.c_str());
    // The insight reports of the tracer go under the sid of the last call.
    tracer::ApiLogger::setLastSid(callId_);
    hasJoinCommand_ = true;
  } else {
    hasJoinCommand_ = false;
  }
  capabilityManager_ = std::make_unique<CapabilitySetManager>(
      [this](CapabilityMap& local) { signals_.capabilitiesRequested(local); },
      [this](const CapabilityMap& negotiated) {
        CapabilitySetRecord record;
        record.entries = negotiated;
        signals_.remoteCapabilitySetChanged(record);
      });
  if (!commons::readParamString("rtc.encryption.master_key", services_.parameterStore).empty()) {
    if (!packetEncryption_) {
      packetEncryption_ = services_.createPacketEncryption
                              ? services_.createPacketEncryption(*this)
                              : CreatePacketEncryption(*this);
    }
    if (packetEncryption_) packetEncryption_->activate(true);
    if (!packetEncryption_ || !packetEncryption_->isActive()) {
      packetEncryption_.reset();
      commons::writeParamAs("rtc.encryption.master_key", services_.parameterStore, std::string());
    }
    mtuController_->setEncrypted(true);
  }
  retireCallManager();
  if (services_.createCallManager) callManager_ = services_.createCallManager(*this);
  answerPickupRequests(callManager_.get());
  audioStateTracker_ = std::make_unique<LocalMediaState>(*this);
  if (preAllocatedItem_.valid) {
    // The pre-allocation carried this call's remote configuration: it is the
    // call's experiment, so a later general answer is only reported.
    abTestApplied_ = true;
    const TdsParameterList parameters = preAllocatedParameters(preAllocatedItem_);
    reportTdsParameters(parameters, true);
    applyTdsParameters(parameters, true);
  }
}

void CallContext::setCallId(const std::string& id) {
  if (services_.setCachedValue) {
    services_.setCachedValue(channelName_ + "-" + getLocalUserAccount(), id);
  }
  callId_ = id;
}

std::string CallContext::generateCallId(const std::string& previous) {
  std::string id;
  for (int attempt = 0; attempt < 16; ++attempt) {
    id = services_.newUuid ? services_.newUuid() : commons::generateUuid();
    if (id != previous) break;
  }
  return id;
}

int CallContext::leaveChannel() {
  if (callState_ != CallState::IN_CALL) {
    base::log(base::kLogError, "%s%s: failed to leave channel due to NOT in CALL", logTag_.c_str(),
              kCallContextTag);
    reportError(18);
    return -18;
  }
  if (!joined_) {
    base::log(base::kLogWarning, "%s%s: leaving channel that was not joined yet", logTag_.c_str(),
              kCallContextTag);
  }
  const int result = callManager_ ? callManager_->leaveChannel() : 0;
  endCall(1);
  if (preAllocatedItem_.valid) {
    if (services_.preAllocator != nullptr) {
      services_.preAllocator->preAllocate(preAllocatedItem_.token, preAllocatedItem_.channelName,
                                          preAllocatedItem_.userId, preAllocatedItem_.useStringUid);
    }
    preAllocatedItem_.valid = false;
  }
  return result;
}

void CallContext::endCall(int reason) {
  registrationText_.clear();
  audioStateTracker_.reset();
  retireCallManager();
  if (packetEncryption_) packetEncryption_->activate(false);
  // The local user's peer book holds the users of one call: they go with it.
  // The book itself stays with the connection.
  if (auto* listener = LocalUserReceiveListener::fromListenerSlot(
          listenerTable_.listeners[LocalUserReceiveListener::kListenerSlot])) {
    listener->receivePeers().reset();
  }
  // The sinks are registered per call by the connection's components.
  mediaControlSink_ = nullptr;
  peerMessageSink_ = nullptr;
  resetCallInfo();
  callState_ = CallState::IDLE;
  tdsParametersReported_ = false;
  if (reason == 1) {
    if (services_.events != nullptr) services_.events->unbindCallSignals(signals_);
    base::log(base::kLogInfo, "%s***CALL END", logTag_.c_str());
  }
  const int64_t store = services_.parameterStore;
  writeBool("che.audio.mute_me", false);
  writeBool("rtc.video.mute_me", false);
  if (subscriptionManager_) subscriptionManager_->reset();
  writeBool("che.audio.paused", false);
  commons::writeParamAs("rtc.video.set_remote_default_video_stream_type", store, 0);
  commons::writeParamAs("rtc.encryption.master_key", store, std::string());
  commons::JsonValue empty;
  empty.setObject();
  commons::writeParamAs("rtc.video.custom_profile", store, empty);
  logAudioStatus();
  uidPending_ = false;
  pendingJoin_.reset();
}

void CallContext::setProbedMtu(int32_t mtu) { mtuController_->setProbedMtu(mtu); }

const PeerAudioSinks* CallContext::getPeerManagerSink() const {
  auto* listener = LocalUserReceiveListener::fromListenerSlot(
      listenerTable_.listeners[LocalUserReceiveListener::kListenerSlot]);
  return listener != nullptr ? listener->peerSinkViews() : nullptr;
}

const LocalUserAudioSinks* CallContext::getLocalUserAudioSinks() const {
  auto* listener = LocalUserReceiveListener::fromListenerSlot(
      listenerTable_.listeners[LocalUserReceiveListener::kListenerSlot]);
  return listener != nullptr ? listener->audioStreamSinks() : nullptr;
}

void CallContext::setListenerTable(const ConnectionListenerTable& table) {
  if (table == listenerTable_) return;
  listenerTable_ = table;
  if (callManager_) callManager_->onListenerTableChanged();
}

void CallContext::setStreamManagerListener(StreamManagerListener listener) {
  streamManagerListener_ = std::move(listener);
  if (streamManagerListener_ && handedStreamManager_ != nullptr) {
    streamManagerListener_(handedStreamManager_);
  }
}

void CallContext::onStreamManagerStarted(data_channel::DataStreamManager* manager) {
  handedStreamManager_ = manager;
  if (streamManagerListener_) streamManagerListener_(manager);
}

void CallContext::onStreamManagerEnding(data_channel::DataStreamManager* manager) {
  if (manager == nullptr || manager != handedStreamManager_) return;
  handedStreamManager_ = nullptr;
  if (streamManagerListener_) streamManagerListener_(nullptr);
}

void CallContext::retireCallManager() {
  // A retired manager may live on while busy; its streams are no longer the
  // call's from here on.
  onStreamManagerEnding(handedStreamManager_);
  std::unique_ptr<ICallManager> manager = std::move(callManager_);
  if (!manager) return;
  if (!manager->isBusy()) return;  // deleted here
  retiredCallManagers_.push_back(std::move(manager));
  const int queue = xpal_mpq_main();
  if (queue <= 0) return;  // kept until the context goes
  base::runOnQueue(queue, 0, "CallContext::retireCallManager",
                   [this, alive = alive_](uint64_t, void*) {
                     if (!*alive) return;
                     std::erase_if(retiredCallManagers_,
                                   [](const auto& m) { return !m->isBusy(); });
                   });
}

void CallContext::resetCallInfo() {
  mtuController_->reset();
  cid_ = 0;
  joinSuccessTick_ = 0;
  previousLastSid_.clear();
  previousFailedSid_.clear();
  joinStartTick_ = 0;
  linkValue_ = 0;
  callId_.clear();
  channelName_.clear();
  token_.clear();
  edgeLookupDone_ = -1;
  edgeLoginText_.clear();
  linkStatus_ = 2;
}

int CallContext::getConnectionState() const {
  return callManager_ ? callManager_->connectionState() : 1;
}

uint32_t CallContext::getUidByUserAccount(const std::string& account) const {
  return userAccountManager_ ? userAccountManager_->getUidByUserAccount(account) : 0;
}

int CallContext::setEncryptionMode(const std::string& name) {
  if (callState_ == CallState::IN_CALL) return -5;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  static constexpr const char* kModes[] = {"aes-128-xts", "aes-256-xts", "aes-128-ecb",
                                           "aes-128-gcm", "aes-256-gcm", "aes-128-gcm-2",
                                           "aes-256-gcm-2", "sm4-128-ecb"};
  if (!lower.empty() && std::none_of(std::begin(kModes), std::end(kModes),
                                     [&lower](const char* m) { return lower == m; })) {
    return -2;
  }
  commons::writeParamAs("rtc.channel.encryption.mode", services_.parameterStore, lower);
  return lower == name ? 0 : -2;
}

int CallContext::setDataStreamEncryption(bool enabled) {
  writeBool("rtc.use_datastream_encryption_enabled", enabled);
  return 0;
}

int CallContext::setEncryptionMasterKey(const std::string& key) {
  commons::writeParamAs("rtc.encryption.master_key", services_.parameterStore, key);
  return 0;
}

bool CallContext::connected() const { return getConnectionState() == 3; }

int CallContext::elapsedSinceJoin() const {
  const int64_t diff = static_cast<int32_t>(xpal_tick_now() - joinStartTick_);
  return diff < 0 ? 0 : static_cast<int>(diff);
}

uid_t CallContext::getLocalUid() const {
  return userAccountManager_ ? userAccountManager_->getLocalUid() : 0;
}

std::string CallContext::getLocalUserAccount() const {
  return userAccountManager_ ? userAccountManager_->getLocalUserAccount() : std::string();
}

std::string CallContext::getUserAccountByUid(uid_t uid) const {
  if (!userAccountManager_) return {};
  if (uid == 0 || uid == userAccountManager_->getLocalUid()) {
    return userAccountManager_->getLocalUserAccount();
  }
  return userAccountManager_->getUserAccountByUid(uid);
}

ICallStats* CallContext::getCallStats() {
  return callManager_ ? callManager_->getCallStats() : nullptr;
}

void CallContext::notifyErrorObservers(int code, const std::string& description) {
  signals_.errorReported(code, description);
}

int CallContext::fillCallStatistics(RtcStats& stats) {
  auto* callStats = dynamic_cast<CallStatistics*>(getCallStats());
  if (callStats == nullptr) return -1;
  return callStats->fillConnectionStats(stats);
}

bool CallContext::isAudioUplinkDisabled() const {
  return rtc::isAudioUplinkDisabled(audioUplinkState_.get());
}

void CallContext::notifyStreamTypeListeners(uint32_t /*uid*/, int32_t /*streamType*/,
                                            int32_t /*level*/) {}

}  // namespace zorva::rtc
