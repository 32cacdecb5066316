/*
 * Gives a call typed access to the parameter store of its connection and passes encryption
 * settings to the call's host. The id manager maps a connection's path to a shared store id; the
 * Call_Parameter constructor looks that id up, so it has to be added before the object is made.
 * Setters write through to the store, and many also keep the value in a member for quick reading.
 * Encryption differs: it goes straight to the host, and only the salt is kept here.
 */
#include "rtc/call/call_parameter.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "service/engine_environment.h"

namespace zorva::rtc {

namespace {

constexpr const char* kCallParameterTag = "[Call_Parameter]";

// The lastmile probe document, built as JSON so that no value can add members.
std::string callParameterLastmileText(bool enable, const LastmileProbeConfig& config) {
  commons::JsonValue doc;
  doc.setObject();
  doc.setBool("enable", enable);
  doc.setBool("probeUplink", config.probeUplink);
  doc.setBool("probeDownlink", config.probeDownlink);
  doc.setUint("expectedUplinkBitrate", config.expectedUplinkBitrate);
  doc.setUint("expectedDownlinkBitrate", config.expectedDownlinkBitrate);
  return doc.toString();
}

}  // namespace

// The key under which ids are found: getVfsId(7) looks for "/uw/pyx/config/conn7", so an id added
// under another spelling is not found.
std::string connConfigPath(uint32_t connectionId) {
  return "/uw/pyx/config/conn" + std::to_string(connectionId);
}

ParameterVfsIdManager& ParameterVfsIdManager::instance() {
  static ParameterVfsIdManager manager;
  return manager;
}

void ParameterVfsIdManager::add(const std::string& path, std::shared_ptr<ParameterVfsId> id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the id of a known path in place, which keeps at most one entry per path. Holders of
  // the earlier shared pointer keep their id.
  for (auto& entry : ids_) {
    if (entry.first == path) {
      entry.second = std::move(id);
      return;
    }
  }
  ids_.emplace_back(path, std::move(id));
}

void ParameterVfsIdManager::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(),
                            [&path](const auto& entry) { return entry.first == path; }),
             ids_.end());
}

// Returns a shared pointer, so the id stays alive for its holder even if the entry is removed
// right afterwards. An unknown connection gives null.
std::shared_ptr<ParameterVfsId> ParameterVfsIdManager::getVfsId(uint32_t connectionId) {
  const std::string path = connConfigPath(connectionId);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : ids_) {
    if (entry.first == path) return entry.second;
  }
  return nullptr;
}

EncryptionSettings::EncryptionSettings(const EncryptionConfig& config)
    : encryptionMode(config.encryptionMode),
      encryptionKey(config.encryptionKey != nullptr ? config.encryptionKey : ""),
      datastreamEncryptionEnabled(config.datastreamEncryptionEnabled) {
  std::copy(std::begin(config.encryptionKdfSalt), std::end(config.encryptionKdfSalt),
            encryptionKdfSalt.begin());
}

const char* encryptionModeName(int32_t mode) {
  static constexpr const char* kNames[] = {"aes-128-xts", "aes-128-ecb", "aes-256-xts",
                                           "sm4-128-ecb", "aes-128-gcm", "aes-256-gcm",
                                           "aes-128-gcm-2", "aes-256-gcm-2"};
  // Modes count from 1 and the table from 0, so mode 7 yields the seventh name, "aes-128-gcm-2".
  // Null marks an unknown mode; the order of the names must not change.
  if (mode < 1 || mode > 8) return nullptr;
  return kNames[mode - 1];
}

Call_Parameter::Call_Parameter(CallParameterHost& host)
    : ParameterAccessor(this), host_(&host) {
  parameterStore_ = ParameterVfsIdManager::instance().getVfsId(host.parameterConnectionId());
  // A missing id is only logged. Construction goes on, and storeHandle() then returns 0 for the
  // reads below and for later calls.
  if (!parameterStore_) {
    base::log(base::kLogError, "%s: vfd was not created!", kCallParameterTag);
  }
  const int64_t store = storeHandle();
  // The profile comes from the host, while the values below are read from the store, so the
  // members start out equal to the stored parameters.
  channelProfile_ = host.channelProfile();
  clientRole_ = commons::readParamInt("rtc.client_role", store);
  clientType_ = commons::readParamInt("rtc.client_type", store);
  audienceLatencyLevel_ = commons::readParamInt("rtc.audience_latency_level", store);
  commons::JsonValue profile;
  // Both items must have the right type before either is taken: [30, true] sets profile 30 and
  // flag true, while [30, 1] leaves both members at their initial values.
  if (commons::readParamJson("rtc.video.profile", store, profile) && profile.isArray() &&
      profile.arraySize() == 2 && profile.arrayItem(0).isNumber() &&
      profile.arrayItem(1).isBool()) {
    videoProfile_ = profile.arrayItem(0).asInt(0);
    videoProfileFlag_ = profile.arrayItem(1).asBool(false);
  }
  audioMuteMe_ = commons::readParamBool("che.audio.mute_me", store);
  audioPaused_ = commons::readParamBool("che.audio.paused", store);
  videoMuteMe_ = commons::readParamBool("rtc.video.mute_me", store);
}

Call_Parameter::~Call_Parameter() = default;

int64_t Call_Parameter::storeHandle() const { return parameterStore_ ? parameterStore_->id : 0; }

int Call_Parameter::setParameters(const char* json, int priority) {
  if (json == nullptr) return -2;
  commons::JsonValue doc;
  // Only a JSON object is accepted, since parameters are named members; a valid array or number is
  // refused with -2 like unreadable text.
  if (!doc.parseText(json) || !doc.isObject()) return -2;
  return commons::ConfigUtil::setParameters(storeHandle(), doc, priority, true);
}

int Call_Parameter::getParameters(const char* keys, commons::JsonValue& out) {
  if (keys == nullptr || keys[0] == '\0') return -2;
  return commons::ConfigUtil::getParameters(storeHandle(), keys, out);
}

int Call_Parameter::setChannelProfile(int profile) {
  // The member is set before the store is written and whatever the write returns; the setters
  // below that keep a member work the same way.
  channelProfile_ = profile;
  return setInt("rtc.channel_profile", profile);
}
int Call_Parameter::setClientRole(int role) {
  clientRole_ = role;
  return setInt("rtc.client_role", role);
}
int Call_Parameter::setClientType(int type) {
  clientType_ = type;
  return setInt("rtc.client_type", type);
}
int Call_Parameter::setAudienceLatencyLevel(int level) {
  audienceLatencyLevel_ = level;
  return setInt("rtc.audience_latency_level", level);
}
int Call_Parameter::setAudioEnabled(bool enabled) {
  audioEnabled_ = enabled;
  return setBool("che.audio.enabled", enabled);
}
int Call_Parameter::setVideoEnabled(bool enabled) {
  videoEnabled_ = enabled;
  return setBool("rtc.video.enabled", enabled);
}
int Call_Parameter::setAudioMuteMe(bool mute) {
  audioMuteMe_ = mute;
  return setBool("che.audio.mute_me", mute);
}
int Call_Parameter::setVideoMuteMe(bool mute) {
  videoMuteMe_ = mute;
  return setBool("rtc.video.mute_me", mute);
}
int Call_Parameter::setRemoteDefaultVideoStreamType(int type) {
  // No member is kept for this one; the value goes to the store only.
  return setInt("rtc.video.set_remote_default_video_stream_type", type);
}
int Call_Parameter::setAudioPaused(bool paused) {
  audioPaused_ = paused;
  return setBool("che.audio.paused", paused);
}

int Call_Parameter::setVosList(const char* address, uint16_t port) {
  if (address == nullptr) return -2;
  commons::JsonValue list;
  // The list is written with this single entry: "edge" and 4000 give ["edge:4000"]. Building it as
  // JSON escapes any quotes in the address.
  list.setArray();
  const std::string entry = std::string(address) + ":" + std::to_string(port);
  list.appendString(entry.c_str());
  return setArray("rtc.vos_list", list.toString().c_str());
}

int Call_Parameter::startLastmileProbeTest(const LastmileProbeConfig& config) {
  base::log(base::kLogInfo, "%s: API call to startLastmileProbeTest", kCallParameterTag);
  return setObject("rtc.lastmile_probe_test", callParameterLastmileText(true, config).c_str());
}

int Call_Parameter::stopLastmileProbeTest() {
  base::log(base::kLogInfo, "%s: API call to stopLastmileProbeTest", kCallParameterTag);
  // Stopping writes the same parameter as starting, with enable false and a default-constructed
  // config, so the settings of the last probe are not carried over.
  return setObject("rtc.lastmile_probe_test", callParameterLastmileText(false, {}).c_str());
}

int Call_Parameter::setEncryption(bool enabled, const EncryptionSettings& config) {
  // The mode is checked before anything changes and also when encryption is turned off: an unknown
  // one returns -4 and leaves the earlier salt in place.
  const char* name = encryptionModeName(config.encryptionMode);
  if (name == nullptr) return -4;
  kdfSalt_.clear();
  // The host is gone after detachHost(); the salt has already been cleared by then.
  if (host_ == nullptr) return -7;
  if (!enabled) {
    const int result = host_->setEncryptionMode(std::string());
    // The next join switches the packet encryption on whenever a master key
    // is set, so turning encryption off must drop the key as well.
    if (result == 0) host_->setEncryptionMasterKey(std::string());
    return result;
  }
  // Only modes 7 and 8 use the salt. A salt with every byte zero counts as not given and ends in
  // -2 below; for the other modes the salt is ignored and kdfSalt_ stays empty.
  const bool saltedMode = config.encryptionMode == 7 || config.encryptionMode == 8;
  if (saltedMode && std::any_of(config.encryptionKdfSalt.begin(), config.encryptionKdfSalt.end(),
                                [](uint8_t b) { return b != 0; })) {
    kdfSalt_.assign(config.encryptionKdfSalt.begin(), config.encryptionKdfSalt.end());
  }
  if (config.encryptionKey.empty()) return -2;
  if (saltedMode && kdfSalt_.empty()) {
    base::log(base::kLogError, "%s: set size of Kdf salt is invalid: %zu", kCallParameterTag,
              kdfSalt_.size());
    return -2;
  }
  // The mode goes first because the host may refuse it; the key is then not handed over, and a key
  // set earlier is not touched by this call. The key comes last, and its result is the result of
  // the whole call.
  const int result = host_->setEncryptionMode(name);
  if (result != 0) {
    base::log(base::kLogError, "%s: set encryption mode failed: %d", kCallParameterTag, result);
    return result;
  }
  host_->setDataStreamEncryption(config.datastreamEncryptionEnabled);
  return host_->setEncryptionMasterKey(config.encryptionKey);
}

// To be called before the host goes, since the pointer is borrowed. Parameter reads and writes
// still work afterwards through the shared store id; setEncryption() returns -7 for a known mode.
void Call_Parameter::detachHost() { host_ = nullptr; }

}  // namespace zorva::rtc
