// The call context's operations besides joining and leaving: audio switches,
// role and scenario, encryption settings, the edge clients' queries, remote
// configuration, debug commands, the configuration file and the network
// path settings.
#include <cctype>
#include <set>
#include <string_view>

#include "ap/service_environment.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/config/remote_config.h"
#include "commons/io/udp_server.h"
#include "commons/json_value.h"
#include "commons/system_info.h"
#include "rtc/call/audio_uplink_state.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_debug_commands.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/events/call_events.h"
#include "rtc/events/call_events_environment.h"
#include "rtc/params/call_params.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/call_stats_host.h"
#include "service/rtc_context.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kOpsTag = "[CALLCTX]";
constexpr int kOpsPriority = 50;
constexpr const char* kOpsMediaVolumeNames[3] = {
    "use_media_volume_in_headset", "use_media_volume_in_audience", "use_media_volume_in_solo"};

// Encryption settings belong to the application: remote data never sets them.
constexpr const char* kOpsEncryptionKeys[] = {
    "rtc.encryption.master_key", "rtc.channel.encryption.mode",
    "rtc.use_datastream_encryption_enabled", "rtc.use_pure_encryption_masterkey"};

std::string opsLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parameter names compare without regard to ASCII case in the store, so the
// checks do too.
bool opsRemoteDenied(const char* name) {
  const std::string lower = opsLower(name);
  if (commons::isRemoteDeniedKey(lower) || isRemoteRefusedCallParameter(lower)) return true;
  for (const char* key : kOpsEncryptionKeys) {
    if (lower == key) return true;
  }
  return false;
}

// A last-mile member that is present must have its type; numbers must fit
// an unsigned 32-bit bitrate.
bool opsLastmileFieldOk(const commons::JsonValue& doc, const char* name, bool isBool) {
  cJSON* any = doc.findItem(name);
  if (any == nullptr) return true;
  if (isBool) return doc.findItem(name, commons::kJsonTrue) != nullptr ||
                     doc.findItem(name, commons::kJsonFalse) != nullptr;
  if (!doc.hasNumber(name)) return false;
  const double v = doc.getDouble(name, -1);
  return v >= 0 && v <= 4294967295.0;
}

}  // namespace

// ---- audio switches -------------------------------------------------------------------

void CallContext::logAudioStatus() const {
  const int64_t store = services_.parameterStore;
  const bool enabled = commons::readParamBool("che.audio.enabled", store);
  const bool paused = commons::readParamBool("che.audio.paused", store);
  const bool on = enabled && (!joined_ || !paused);
  base::log(base::kLogInfo, "%s%s: onAudioStatusChanged %s audio", logTag_.c_str(), kOpsTag,
            on ? "enable" : "disable");
}

void CallContext::enableLocalAudio(bool enable) {
  logAudioStatus();
  base::log(base::kLogInfo, "%s%s: API call to %s audio", logTag_.c_str(), kOpsTag,
            enable ? "enable" : "disable");
  const bool paused = commons::readParamBool("che.audio.paused", services_.parameterStore);
  if (subscriptionManager_) subscriptionManager_->setAudioDeviceEnabled(enable && !paused);
}

void CallContext::pauseAudio(bool pause) {
  logAudioStatus();
  base::log(base::kLogInfo, "%s%s: API call to %s audio", logTag_.c_str(), kOpsTag,
            pause ? "paused" : "resumed");
  const bool enabled = commons::readParamBool("che.audio.enabled", services_.parameterStore);
  if (subscriptionManager_) subscriptionManager_->setAudioDeviceEnabled(!pause && enabled);
}

void CallContext::onPublishedAudioChanged(bool published) {
  const bool active =
      published && !commons::readParamBool("che.audio.mute_me", services_.parameterStore);
  if (audioUplinkState_) audioUplinkState_->setEnabled(active);
  signals_.localAudioMuted(!active);
}

void CallContext::onAudioMuteMe(bool mute) {
  const int64_t store = services_.parameterStore;
  base::log(base::kLogInfo, "%s%s %s: mute: %d, videoHasPublishedStream: %d", logTag_.c_str(),
            kOpsTag, "CallContext::onAudioMuteMe", mute ? 1 : 0,
            commons::readParamBool("rtc.video.has_published_stream", store) ? 1 : 0);
  const bool active = !mute && commons::readParamBool("che.audio.has_published_stream", store);
  if (audioUplinkState_) audioUplinkState_->setEnabled(active);
  signals_.localAudioMuted(!active);
}

void CallContext::emitAudioOptions(const commons::JsonValue& options) {
  signals_.audioOptionsUpdated(reinterpret_cast<uintptr_t>(&options));
}

void CallContext::emitAudioFec(int n, int k, bool rsfec) { signals_.userAudioFec(n, k, rsfec); }

void CallContext::setAudioDuckingOptions(const commons::JsonValue& document) {
  const bool advanced = document.isObject() && document.getBool("advanced", false);
  const int level = document.isObject() ? document.getInt("level", 0) : 0;
  base::log(base::kLogInfo, "%s: API call to %s audio ducking options (%d, %d)", kOpsTag,
            "onAudioDuckingOptions", advanced ? 1 : 0, level);
  signals_.audioDuckingOptions(advanced, level);
}

void CallContext::setMediaVolumeOption(int index, int value) {
  audio::AudioOptionsManager* center = services_.audioOptionsCenter;
  if (center == nullptr) {
    base::log(base::kLogError, "%s%s: Failed to set %s. audio_options_center is empty",
              logTag_.c_str(), kOpsTag, kOpsMediaVolumeNames[index]);
    return;
  }
  audio::AudioOptions options;
  for (int i = 0; i < 3; ++i) mediaVolume_[i].reset();
  mediaVolume_[index] = value;
  options.use_media_volume_in_headset = mediaVolume_[0];
  options.use_media_volume_in_audience = mediaVolume_[1];
  options.use_media_volume_in_solo = mediaVolume_[2];
  center->setAudioOptions(options, kOpsPriority);
}

void CallContext::setUseMediaVolumeInHeadset(int value) { setMediaVolumeOption(0, value); }
void CallContext::setUseMediaVolumeInAudience(int value) { setMediaVolumeOption(1, value); }
void CallContext::setUseMediaVolumeInSolo(int value) { setMediaVolumeOption(2, value); }

// ---- role, scenario, profile -------------------------------------------------------------

void CallContext::setClientRole(int role) {
  const bool validRole = role == 1 || role == 2;
  if (!token_.empty()) {
    if (!validRole || !callManager_) return;
    if (audioScenario_ == 7) {
      base::log(base::kLogInfo, "%s%s: current audio scenario type: %d, change client role to %s",
                logTag_.c_str(), kOpsTag, audioScenario_, role == 1 ? "broadcaster" : "audience");
      callManager_->heavyReconnect(role == 1 ? 5 : 6);
    } else {
      callManager_->changeClientRole();
    }
    return;
  }
  adoptClientRole(role);
}

void CallContext::adoptClientRole(int role) {
  if (role != 1 && role != 2) {
    base::log(base::kLogWarning, "%s%s: client role %d refused", logTag_.c_str(), kOpsTag, role);
    return;
  }
  if (role == clientRole_) return;
  const int old = clientRole_;
  clientRole_ = role;
  becameBroadcaster_ = callState_ == CallState::IN_CALL && role == 1 && old == 2;
  base::log(base::kLogInfo, "%s%s: set uid:%u client role to %s", logTag_.c_str(), kOpsTag,
            static_cast<uint32_t>(getLocalUid()), role == 1 ? "broadcaster" : "audience");
  if (audioUplinkState_) audioUplinkState_->setState(role);
  signals_.clientRoleChanged(old, role);
  if (services_.events != nullptr) {
    services_.events->forwardClientRoleChanged(old, role, callParameter_->audienceLatencyLevel());
  }
}

int CallContext::applyAudioScenario(int32_t type) {
  audio::AudioOptionsManager* center = services_.audioOptionsCenter;
  if (center == nullptr) {
    base::log(base::kLogError, "%s%s: there is no default audio options center...",
              logTag_.c_str(), kOpsTag);
    return -7;
  }
  const std::optional<uint32_t> current = center->getAudioOptions().audio_scenario;
  if (!current) {
    base::log(base::kLogError, "%s%s: there is no previous audio scenario...", logTag_.c_str(),
              kOpsTag);
    return -7;
  }
  if (static_cast<int32_t>(*current) != type) {
    base::log(base::kLogError,
              "%s%s: set audio scenario type: new type(%d) does not equal to previous type(%d)...",
              logTag_.c_str(), kOpsTag, type, static_cast<int32_t>(*current));
  }
  const int32_t old = audioScenario_;
  audioScenario_ = type;
  if ((old == 7) != (type == 7)) {
    const int role = commons::readParamInt("rtc.client_role", services_.parameterStore);
    if (role == 1) return callManager_ ? callManager_->heavyReconnect(type == 7 ? 2 : 1) : 0;
    base::log(base::kLogInfo,
              "%s%s: when setting audio scenario: %d, last audio scenario: %d, the client role "
              "is: %d, not broadcaster",
              logTag_.c_str(), kOpsTag, type, old, role);
    return 0;
  }
  base::log(base::kLogInfo,
            "%s%s: vocs audio scenatio type is same, vocs type = %d, last real type = %d, current "
            "real type = %d",
            logTag_.c_str(), kOpsTag, type == 7 ? 1 : 0, old, type);
  return 0;
}

void CallContext::setChannelProfile(int profile) {
  if (callState_ != CallState::IN_CALL) channelProfile_ = profile;
}

void CallContext::setMaxSubscribedPeers(int n) {
  if (n >= 0 && subscriptionManager_) subscriptionManager_->setMaxSubscribedPeers(static_cast<size_t>(n));
}

void CallContext::setLastmileProbeConfig(const commons::JsonValue& document) {
  base::log(base::kLogInfo, "%s%s: LastmileProbeTest doc:%s", logTag_.c_str(), kOpsTag,
            document.toString().c_str());
  if (!document.isObject() || !opsLastmileFieldOk(document, "enable", true) ||
      !opsLastmileFieldOk(document, "probeUplink", true) ||
      !opsLastmileFieldOk(document, "probeDownlink", true) ||
      !opsLastmileFieldOk(document, "expectedUplinkBitrate", false) ||
      !opsLastmileFieldOk(document, "expectedDownlinkBitrate", false)) {
    base::log(base::kLogWarning, "%s%s: LastmileProbeTest doc refused", logTag_.c_str(), kOpsTag);
    return;
  }
  if (!document.getBool("enable", false)) {
    lastmileTest_.reset();
    return;
  }
  LastmileProbeSettings settings;
  settings.probeUplink = document.getBool("probeUplink", false);
  settings.probeDownlink = document.getBool("probeDownlink", false);
  settings.expectedUplinkBitrate =
      static_cast<uint32_t>(document.getDouble("expectedUplinkBitrate", 0));
  settings.expectedDownlinkBitrate =
      static_cast<uint32_t>(document.getDouble("expectedDownlinkBitrate", 0));
  if (lastmileTest_ && callState_ == CallState::IN_CALL) return;
  if (!services_.createLastmileTest) return;
  lastmileTest_.reset();
  lastmileTest_ = services_.createLastmileTest(*this, settings);
}

bool CallContext::changeUserAccountMode(bool on) {
  if (on == userAccountMode_) return false;
  userAccountMode_ = on;
  userAccountManager_->reset();
  return true;
}

// ---- encryption ---------------------------------------------------------------------------

int CallContext::setUserInfoHidden(bool hidden) {
  writeBool("rtc.enable_userinfo_hidden", hidden);
  return 0;
}

int CallContext::setNytCryptoForVosLink(bool on) {
  writeBool("rtc.nyt_crypto_for_vos_link", on);
  return 0;
}

bool CallContext::isEncryptionEnabled() const {
  if (services_.hasPacketObserver && services_.hasPacketObserver()) return true;
  return !commons::readParamString("rtc.encryption.master_key", services_.parameterStore).empty();
}

// ---- queries of the edge clients --------------------------------------------------------

int CallContext::getInstantAudioPeriod() const {
  const int period =
      commons::readParamInt("rtc.instant_audio_default_period", services_.parameterStore);
  if (period >= 0) return period;
  switch (callParameter_->audienceLatencyLevel()) {
    case 2:
      return 500;
    case 1:
      return 1200;
    default:
      return -1;
  }
}

bool CallContext::isVosZeroRttEnabled() const {
  const int64_t store = services_.parameterStore;
  if (!commons::readParamBool(kZeroRttGateName, store)) return true;
  if (!commons::readParamBool("rtc.enable_vos_zero_rtt", store)) return false;
  if (commons::readParamBool("rtc.nyt_crypto_for_vos_link", store)) {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    const bool cryptoAccess =
        commons::getConfigBool(ap::kEnableCryptoAccessKey).value_or(true);
    if (env != nullptr && cryptoAccess && env->cryptoAvailable()) return false;
  }
  uint16_t forged = 0;
  commons::readParamAs("rtc.vos_forged_protocol_type", store, forged);
  return forged == 0;
}

uint32_t CallContext::reportBitrate() const {
  const uint32_t bps = services_.codecBitrate ? services_.codecBitrate(audioPayloadType_) : 0;
  const uint32_t kbps = bps >= 1000 ? bps / 1000 : 50;
  base::log(base::kLogInfo, "%s%s: uid:%u report bitrate: a/v/t: %u/%u/%u", logTag_.c_str(),
            kOpsTag, static_cast<uint32_t>(getLocalUid()), kbps, 4294967295u, kbps - 1);
  return kbps - 1;
}

void CallContext::reportApEvent(const ap::ApResponse& record) {
  std::string id = callId_;
  if (id.empty() && services_.serviceCallId) id = services_.serviceCallId();
  if (services_.apEvents != nullptr) {
    services_.apEvents->reportApEvent(record, id);
    return;
  }
  // The manager's environment when a call runs, so the report goes where
  // its other reports go.
  auto* manager = dynamic_cast<CallManager*>(callManager_.get());
  CallEvents* events = manager != nullptr ? manager->callEvents() : nullptr;
  const ApEventRecord converted = apEventRecordFromResponse(record);
  if (events != nullptr) {
    events->reportApEvent(id, converted, this);
  } else {
    CallEvents::reportApEvent(id, converted, callId_.empty() ? nullptr : this,
                              defaultCallEventsEnvironment());
  }
}

CallInfoSnapshot CallContext::callInfoSnapshot() const {
  CallInfoSnapshot s;
  s.callReference = reinterpret_cast<uintptr_t>(this);
  s.callId = callId_;
  s.localUid = static_cast<uint32_t>(getLocalUid());
  s.connectionId = cid_;
  s.startTickMs = joinStartTick_ != 0 ? static_cast<int64_t>(joinStartTick_)
                                      : static_cast<int64_t>(xpal_tick_now());
  s.channelProfile = channelProfile_ == 0 || channelProfile_ == 4;
  s.broadcaster = clientRole_ == 1;
  s.audience = clientRole_ == 2;
  s.callByte = becameBroadcaster_ ? 1 : 0;
  s.networkType3 = getCurrentNetworkType() == 3;
  return s;
}

int32_t CallContext::getCurrentNetworkType() const {
  if (services_.networkType) return services_.networkType();
  if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
    if (env->networkMonitor()) return env->networkMonitor()->networkType();
  }
  return 0;
}

int CallContext::getCallStatsFigure() const {
  return callManager_ ? callManager_->callStatsFigure() : 0;
}

int CallContext::forwardMediaControl(const MediaControlRecord& record) {
  if (mediaControlSink_ == nullptr) return -7;
  const int result = mediaControlSink_->onMediaControl(record);
  if (result != 0) return result;
  if (record.firstCount >= 1 && record.secondCount >= 0) {
    const CounterList counters{{22, record.firstCount, CounterEntry::kSet},
                               {23, record.secondCount, CounterEntry::kSet}};
    signals_.counterUpdate(counters);
  }
  return 0;
}

// ---- remote configuration ---------------------------------------------------------------

void CallContext::applyTdsParameters(const TdsParameterList& parameters, bool force) {
  if (tdsParametersApplied_ && !force) return;
  for (const TdsParameter& parameter : parameters) {
    const commons::JsonValue document(parameter.document);
    if (!document.isObject()) {
      base::log(base::kLogWarning, "%s%s: remote document is no object, ignored",
                logTag_.c_str(), kOpsTag);
      continue;
    }
    commons::JsonValue allowed;
    allowed.setObject();
    for (commons::JsonValue member = document.children(); member.isValid();
         member = member.next()) {
      const char* name = member.rawString();
      if (name == nullptr) continue;
      if (opsRemoteDenied(name)) {
        base::log(base::kLogWarning, "%s%s: remote parameter %s refused", logTag_.c_str(), kOpsTag,
                  name);
        continue;
      }
      allowed.addItem(name, commons::duplicateJsonNode(member.node()));
    }
    const std::string text = allowed.toString();
    if (services_.applyRemoteParameters) {
      services_.applyRemoteParameters(text, parameter.number);
    } else if (services_.rtcContext != nullptr) {
      services_.rtcContext->setParametersByTds(text.c_str(), parameter.number, true);
    }
  }
  tdsParametersApplied_ = true;
}

void CallContext::reportTdsParameters(const TdsParameterList& parameters, bool applied) {
  if (tdsParametersReported_) return;
  uint64_t t = static_cast<uint64_t>(xpal_time_ms());
  for (const TdsParameter& parameter : parameters) {
    signals_.abTestApplied(parameter.name, parameter.group, parameter.document, t, applied ? 1 : 0);
    t -= 1000;
  }
  tdsParametersReported_ = true;
}

void CallContext::onTdsAbTest(const TdsParameterList& parameters, bool channel, int connectionId) {
  if (abTestApplied_ && !channel) {
    base::log(base::kLogInfo, "%s: here are tds, but isABTestSuccess is true...", kOpsTag);
    return;
  }
  if (channel) {
    if (connectionId != getConnectionId()) return;
    abTestApplied_ = true;
    base::log(base::kLogInfo, "%s: it is setting channel abtest now...", logTag_.c_str());
    applyTdsParameters(parameters, true);
    reportTdsParameters(parameters, true);
    return;
  }
  abTestApplied_ = true;
  if (callState_ != CallState::IN_CALL) {
    base::log(base::kLogInfo, "%s: not in call, it is setting abtest now...", kOpsTag);
    applyTdsParameters(parameters, false);
    return;
  }
  const std::optional<bool> onJoin = commons::getConfigBool("rtc.enable_tds_request_on_join");
  if (onJoin && !*onJoin) {
    base::log(base::kLogInfo, "%s: already in call, not setting abtest but reporting it...",
              kOpsTag);
    reportTdsParameters(parameters, false);
  }
}

// ---- debug commands and the configuration file -------------------------------------------

void CallContext::emitDebugCommand(const DebugCommand& command) { signals_.debugCommand(command); }

void CallContext::onDebugCommand(const commons::JsonValue& document) {
  const DebugCommand command = makeDebugCommand(document);
  if (isCollectLogCommand(command)) {
    base::log(base::kLogInfo, "%s%s: collect log", logTag_.c_str(), kOpsTag);
  }
  emitDebugCommand(command);
}

void CallContext::uploadLog(const std::string& request) {
  base::log(base::kLogInfo, "%s%s: upload log", logTag_.c_str(), kOpsTag);
  emitDebugCommand(makePlainDebugCommand("log.uploader", request));
}

void CallContext::userUploadLog(const std::string& request) {
  base::log(base::kLogInfo, "%s%s: user upload log", logTag_.c_str(), kOpsTag);
  emitDebugCommand(makePlainDebugCommand("log.api.uploader", request));
}

void CallContext::enableAutoLogUpload(bool on) {
  base::log(base::kLogInfo, "%s%s: enable auto upload log: %d", logTag_.c_str(), kOpsTag,
            on ? 1 : 0);
  emitDebugCommand(makePlainDebugCommand(
      "log.auto.uploader", services_.newUuid ? services_.newUuid() : commons::generateUuid()));
}

void CallContext::setAutoLogUploadRate(int seconds) {
  base::log(base::kLogInfo, "%s%s: reset auto upload log rate: %d", logTag_.c_str(), kOpsTag,
            seconds);
  emitDebugCommand(makePlainDebugCommand(
      "log.auto.uploader", services_.newUuid ? services_.newUuid() : commons::generateUuid()));
}

void CallContext::setApmDump(bool on) { emitDebugCommand(makeApmDumpCommand(on)); }

void CallContext::onAudioFrameDump(const commons::JsonValue& document) {
  emitDebugCommand(makeFrameDumpCommand(document));
}

void CallContext::enableAudioPredump(const commons::JsonValue& document) {
  emitDebugCommand(makePredumpEnableCommand(document));
}

void CallContext::startAudioPredump(bool enable) {
  emitDebugCommand(makePredumpStartCommand(false, enable));
}

void CallContext::startNetEqPredump(bool enable) {
  emitDebugCommand(makePredumpStartCommand(true, enable));
}

bool CallContext::applyConfigFile(const std::string& directory) {
  commons::JsonValue document;
  if (!readCallConfigFile(directory, document)) return false;
  const std::string text = document.toString();
  if (commons::setGlobalParameters(text.c_str(), kOpsPriority) == 0) {
    base::log(base::kLogInfo, "%s set config to glocal success by zorvasdk.json", kOpsTag);
  }
  // The file is local: it may set any of the connection's keys, so it does
  // not pass the remote-data filter of the engine context.
  commons::ConfigUtil::setParameters(services_.parameterStore, document, kOpsPriority, true);
  return true;
}

// ---- network path settings ---------------------------------------------------------------

CallNetworkSettings& CallContext::networkSettings() const {
  return services_.networkSettings != nullptr ? *services_.networkSettings
                                              : defaultCallNetworkSettings();
}

ProxyPredefinedHosts CallContext::predefinedProxyHosts() const {
  return services_.predefinedProxyHosts ? services_.predefinedProxyHosts()
                                        : servicePredefinedProxyHosts();
}

void CallContext::applyProxyFromStore() {
  const std::optional<ProxyTriple> triple = readProxyTriple(services_.parameterStore);
  if (!triple) {
    base::log(base::kLogWarning, "%s%s: proxy server setting refused", logTag_.c_str(), kOpsTag);
    return;
  }
  networkSettings().setProxyConfig(buildProxyConfig(triple->type, triple->host, triple->port,
                                                    services_.parameterStore,
                                                    predefinedProxyHosts()));
}

void CallContext::applyFallback(int32_t option, const std::string& text) {
  networkSettings().setAutoFallbackConfig(
      buildAutoFallbackConfig(option, text, services_.parameterStore, predefinedProxyHosts()));
}

void CallContext::enableProxy(bool on) {
  if (isLocalApActive(apServerConfig_)) return;
  if (on) {
    applyProxyFromStore();
    return;
  }
  networkSettings().setProxyConfig(transport::ProxyConfig{});
  const auto [option, text] = readFallbackOption(services_.parameterStore);
  if (option != 0) applyFallback(option, text);
}

void CallContext::setProxyServer(int type, const std::string& host, int port) {
  if (isLocalApActive(apServerConfig_)) return;
  if (!commons::readParamBool("rtc.enable_proxy", services_.parameterStore)) return;
  const std::optional<uint16_t> checked = callPortOf(static_cast<int64_t>(port));
  if (!checked || type < 0) {
    base::log(base::kLogWarning, "%s%s: proxy server (%d, %d) refused", logTag_.c_str(), kOpsTag,
              type, port);
    return;
  }
  networkSettings().setProxyConfig(
      buildProxyConfig(type, host, *checked, services_.parameterStore, predefinedProxyHosts()));
}

void CallContext::setFallbackOption(int option, const std::string& text) {
  if (commons::readParamBool("rtc.enable_proxy", services_.parameterStore)) return;
  if (isLocalApActive(apServerConfig_)) return;
  applyFallback(option, text);
}

void CallContext::applyLocalPortPolicy(std::shared_ptr<commons::PortAllocator> policy) {
  portRange_ = policy;
  networkSettings().setLocalPortPolicy(std::move(policy));
}

void CallContext::setUdpPortRange(int min, int max) {
  if (min >= max || max > 65535 || min < 1 || callState_ == CallState::IN_CALL || portRange_) {
    return;
  }
  applyLocalPortPolicy(std::make_shared<commons::PortRangePool>(static_cast<uint16_t>(min),
                                                                static_cast<uint16_t>(max)));
}

void CallContext::setUdpPortList(const std::vector<uint16_t>& ports) {
  if (callState_ == CallState::IN_CALL || ports.empty() || portRange_) return;
  std::set<uint16_t> unique;
  for (uint16_t port : ports) {
    if (port == 0) {
      base::log(base::kLogWarning, "%s%s: udp port list with port 0 refused", logTag_.c_str(),
                kOpsTag);
      return;
    }
    unique.insert(port);
  }
  applyLocalPortPolicy(std::make_shared<commons::PortSetPool>(unique));
}

void CallContext::setLocalApList(const std::vector<std::string>& addresses) {
  const int64_t store = services_.parameterStore;
  const ap::ApServerConfig config =
      makeLocalApConfig(addresses, commons::readParamBool("rtc.force_local", store),
                        commons::readParamString("rtc.local_domain", store));
  networkSettings().setLocalApConfig(config);
  setLocalAccessPoint(config);
}

void CallContext::setLocalAccessPoint(const ap::ApServerConfig& config) {
  if (sameLocalApConfig(config, apServerConfig_)) {
    base::log(base::kLogInfo, "%s%s[local-ap] same local info, ignore", kOpsTag, logTag_.c_str());
    return;
  }
  apServerConfig_ = config;
  if (!isLocalApActive(config)) {
    const int64_t store = services_.parameterStore;
    const auto [option, text] = readFallbackOption(store);
    if (commons::readParamBool("rtc.enable_proxy", store)) {
      applyProxyFromStore();
    } else if (option != 0) {
      applyFallback(option, text);
    } else {
      networkSettings().setProxyConfig(transport::ProxyConfig{});
    }
  }
  if (callManager_) callManager_->applyLocalAccessPoint(isLocalApActive(config), config.lastFlag != 0);
}

ApListConfig CallContext::readApConfig() const { return readApListConfig(services_.parameterStore); }

}  // namespace zorva::rtc
