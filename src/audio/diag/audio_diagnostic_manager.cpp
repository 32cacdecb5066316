#include "audio/diag/audio_diagnostic_manager.h"

#include <algorithm>
#include <optional>

#include "audio/device/audio_device_module_wrapper.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "webrtc/rtc_base/time_utils.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr char kAdgmManagerTag[] = "[ADGM]";

template <typename T, typename Pred>
const T* findFirstDiagRecord(const std::vector<T>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

bool diagStreamListed(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

DiagnosticThresholds diagnosticThresholdsFromKey(uint32_t x) {
  DiagnosticThresholds t;
  t.values[0] = static_cast<int32_t>(x & 0xF) * 10;
  t.values[1] = std::max<int32_t>(static_cast<int32_t>((x >> 4) & 0xF), 2);
  t.values[2] = std::clamp<int32_t>(static_cast<int32_t>((x >> 8) & 0xF), 2, 8);
  t.values[3] = std::max<int32_t>(static_cast<int32_t>((x >> 12) & 0xF) * 4, 10);
  t.values[4] = static_cast<int32_t>((x >> 16) & 0xF);
  t.enabled = (x & 0x80000000u) == 0;
  return t;
}

// ---- AudioDeviceEventHandler -----------------------------------------------------------

void AudioDiagnosticManager::AudioDeviceEventHandler::resetManager() {
  std::lock_guard<std::mutex> lock(mu_);
  base::log(base::kLogInfo, "%s(%p): resetManager", kAdgmManagerTag, static_cast<void*>(this));
  manager_ = nullptr;
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnError(int errCode) {
  base::log(base::kLogInfo, "%s(%p): CallbackOnError errCode %d", kAdgmManagerTag, static_cast<void*>(this), errCode);
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnWarning(int warnCode) {
  base::log(base::kLogInfo, "%s(%p): CallbackOnWarning warnCode %d", kAdgmManagerTag, static_cast<void*>(this), warnCode);
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnEvent(int eventCode) {
  base::log(base::kLogInfo, "%s(%p): CallbackOnEvent eventCode %d", kAdgmManagerTag, static_cast<void*>(this), eventCode);
  std::lock_guard<std::mutex> lock(mu_);
  if (manager_ == nullptr) return;
  if (eventCode == 0 || eventCode == 2) {
    manager_->recordInterrupted_.store(true, std::memory_order_relaxed);
    manager_->playoutInterrupted_.store(true, std::memory_order_relaxed);
  } else if (eventCode == 1 || eventCode == 3) {
    manager_->recordInterrupted_.store(false, std::memory_order_relaxed);
    manager_->playoutInterrupted_.store(false, std::memory_order_relaxed);
  }
}

void AudioDiagnosticManager::AudioDeviceEventHandler::NotifyStateEvent(int stateEvent) {
  base::log(base::kLogInfo, "%s(%p): NotifyStateEvent stateEvent %d", kAdgmManagerTag, static_cast<void*>(this), stateEvent);
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnDeviceStateChanged(int deviceType, int deviceState,
                                                                                   int reason) {
  base::log(base::kLogInfo, "%s(%p): CallbackOnDeviceStateChanged deviceType %d, deviceState %d, reason %d", kAdgmManagerTag,
            static_cast<void*>(this), deviceType, deviceState, reason);
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnDeviceStateChanged(const char* deviceId,
                                                                                   const char* deviceName,
                                                                                   int deviceType, int deviceState) {
  base::log(base::kLogInfo,
            "%s(%p): CallbackOnDeviceStateChanged deviceId %s, deviceName %s, deviceType %d, deviceState %d", kAdgmManagerTag,
            static_cast<void*>(this), deviceId ? deviceId : "", deviceName ? deviceName : "", deviceType,
            deviceState);
}

void AudioDiagnosticManager::AudioDeviceEventHandler::CallbackOnCurrentDeviceStateChanged(int deviceType) {
  base::log(base::kLogInfo, "%s(%p): CallbackOnCurrentDeviceStateChanged deviceType %d", kAdgmManagerTag,
            static_cast<void*>(this), deviceType);
}

// ---- AudioDiagnosticManager ------------------------------------------------------------

AudioDiagnosticManager::AudioDiagnosticManager(AudioDiagnosticHost& host)
    : host_(host), handler_(std::make_shared<AudioDeviceEventHandler>(this)), contextId_(host.contextId()) {
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { processInputs(); }, kTickMs, xpal_mpq_main(), true);
  if (auto events = deviceEventManager()) events->registerEventHandler(handler_);
  base::log(base::kLogInfo, "%s(%lu): AudioDiagnosticManager::ctor, AudioDeviceEventHandler addr %p", kAdgmManagerTag,
            static_cast<unsigned long>(contextId_), static_cast<void*>(handler_.get()));
}

AudioDiagnosticManager::~AudioDiagnosticManager() {
  base::log(base::kLogInfo, "%s(%lu): AudioDiagnosticManager::~dtor", kAdgmManagerTag, static_cast<unsigned long>(contextId_));
  if (auto events = deviceEventManager()) events->unregisterEventHandler(handler_.get());
  handler_->resetManager();
  handler_.reset();
  timer_->cancel();
  timer_.reset();
  modules_.clear();
  pending_.clear();
}

std::shared_ptr<AudioDeviceEventManager> AudioDiagnosticManager::deviceEventManager() {
  std::shared_ptr<AudioDeviceModuleWrapper> module = host_.audioDeviceModule();
  return module ? module->eventManager() : nullptr;
}

AudioDiagnosticManager::DeviceStatus AudioDiagnosticManager::getDeviceStatus() const {
  DeviceStatus status;
  status.recordInterrupted = recordInterrupted();
  status.playoutInterrupted = playoutInterrupted();
  return status;
}

int32_t AudioDiagnosticManager::getThreshold(int index) const {
  if (index < 0 || index >= static_cast<int>(thresholds_.size())) return 0;
  return thresholds_[static_cast<size_t>(index)];
}

AudioDiagnosticModuleUpDownBase* AudioDiagnosticManager::moduleForTest(int type) const {
  auto it = modules_.find(type);
  return it == modules_.end() ? nullptr : it->second.module.get();
}

bool AudioDiagnosticManager::gatherInput(const AudioDiagnosticSnapshot& snapshot) {
  const uint64_t key = contextId_;
  const DiagConnectionStats* connection =
      findFirstDiagRecord(snapshot.connections, [key](const DiagConnectionStats& c) { return c.connectionKey == key; });
  if (connection == nullptr) return false;
  const DiagAudioTransportStats* transport = findFirstDiagRecord(
      snapshot.audioTransports, [key](const DiagAudioTransportStats& t) { return t.connectionKeys.count(key) != 0; });
  if (transport == nullptr || snapshot.deviceStates.empty()) return false;
  const DiagCallStats* call =
      findFirstDiagRecord(snapshot.calls, [key](const DiagCallStats& c) { return c.connectionKey == key; });
  if (call == nullptr) return false;
  const DiagBuilderStats* builder =
      findFirstDiagRecord(snapshot.builders, [key](const DiagBuilderStats& b) { return b.connectionKey == key; });
  if (builder == nullptr) return false;

  AudioDiagnosticInput input;
  input.connection.push_back(*connection);
  input.audioTransport.push_back(*transport);
  input.deviceState.push_back(snapshot.deviceStates.front());
  input.call.push_back(*call);
  input.builder.push_back(*builder);
  for (const DiagRemoteAudioStats& r : snapshot.remoteAudio) {
    if (diagStreamListed(builder->remoteStreams, r.stream)) input.remoteAudio.push_back(r);
  }
  for (const DiagRemoteAudioLevel& r : snapshot.remoteLevels) {
    if (diagStreamListed(builder->remoteStreams, r.stream)) input.remoteLevels.push_back(r);
  }
  for (const DiagLocalSendStream& s : snapshot.localSendStreams) {
    if (diagStreamListed(builder->localStreams, s.stream)) input.localSendStreams.push_back(s);
  }
  pending_.push_back(std::move(input));
  return true;
}

void AudioDiagnosticManager::readThresholds() {
  std::optional<int> key = commons::getConfigInt(kThresholdKey);
  if (!key) return;
  const uint32_t x = static_cast<uint32_t>(*key);
  const DiagnosticThresholds t = diagnosticThresholdsFromKey(x);
  thresholds_ = t.values;
  enabled_ = t.enabled;
  base::log(base::kLogInfo,
            "%s(%lu): thresh 0x%x with enabled %d, debug_mode %d, poor_audio_loss_rate %d, state_jitter %d, "
            "signal_level_consecutive_cnt %d, signal_level_min %d",
            kAdgmManagerTag, static_cast<unsigned long>(contextId_), x, enabled_ ? 1 : 0, thresholds_[4], thresholds_[3],
            thresholds_[2], thresholds_[1], thresholds_[0]);
}

void AudioDiagnosticManager::createModules() {
  for (int32_t type : {0, 1}) {
    ModuleEntry entry;
    if (type == 0) {
      entry.module = std::make_unique<AudioDiagnosticModuleUplink>(*this);
    } else {
      entry.module = std::make_unique<AudioDiagnosticModuleDownlink>(*this);
    }
    base::log(base::kLogInfo, "%s: audio diagnostic module %p of type %d created", kAdgmManagerTag,
              static_cast<void*>(entry.module.get()), type);
    modules_.emplace(type, std::move(entry));
  }
  pending_.clear();
  base::log(base::kLogInfo, "%s(%lu): create diagnostic modules size %zu", kAdgmManagerTag,
            static_cast<unsigned long>(contextId_), modules_.size());
}

void AudioDiagnosticManager::resetEntry(ModuleEntry& entry) {
  entry.module->reset();
  entry.active = false;
  entry.last = DiagnosticVerdict{};
  entry.lastReportMs = -1;
}

void AudioDiagnosticManager::clearModules(bool quit) {
  const int64_t now = ::rtc::TimeMillis();
  for (auto& [type, entry] : modules_) {
    const int32_t interval = entry.lastReportMs >= 0 ? static_cast<int32_t>(now - entry.lastReportMs) : 0;
    if (entry.active && entry.last.state != -1) reportState(type, 1, 0, 0, interval);
    resetEntry(entry);
  }
  modules_.clear();
  pending_.clear();
  base::log(base::kLogInfo, "%s(%lu): clear diagnostic modules, report_quit_state %d", kAdgmManagerTag,
            static_cast<unsigned long>(contextId_), quit ? 1 : 0);
}

void AudioDiagnosticManager::Report(const AudioDiagnosticSnapshot& snapshot) {
  if (!enabled_) {
    pending_.clear();
    return;
  }
  const bool valid = gatherInput(snapshot);
  if (!valid && snapshot.offlineUid && *snapshot.offlineUid != 0) {
    base::log(base::kLogInfo, "%s(%lu): ignore remote uid %u offline stats", kAdgmManagerTag,
              static_cast<unsigned long>(contextId_), *snapshot.offlineUid);
    return;
  }
  if (valid == statsValid_) return;
  statsValid_ = valid;
  if (valid) readThresholds();
  base::log(base::kLogInfo, "%s(%lu): stats valid %d", kAdgmManagerTag, static_cast<unsigned long>(contextId_), valid ? 1 : 0);
  if (valid) {
    if (modules_.empty()) createModules();
  } else if (!modules_.empty()) {
    clearModules(snapshot.offlineUid && *snapshot.offlineUid == 0);
  }
}

void AudioDiagnosticManager::processInputs() {
  if (!enabled_) {
    pending_.clear();
    return;
  }
  while (!pending_.empty() && !modules_.empty()) {
    const AudioDiagnosticInput& input = pending_.front();
    for (auto& [type, entry] : modules_) {
      const bool wasActive = entry.active;
      entry.active = entry.module->update(input);
      const int64_t now = ::rtc::TimeMillis();
      const int32_t interval = entry.lastReportMs > 0 ? static_cast<int32_t>(now - entry.lastReportMs) : 0;
      if (entry.active) {
        DiagnosticVerdict v{0, 0, 0};
        bool force = false;
        const bool ok = entry.module->currentState(v.state, v.category, v.reason, force);
        if (!force && (!ok || v == entry.last)) continue;
        base::log(base::kLogInfo,
                  "%s(%lu): module type %d report state from %d to %d, category from %d to %d, reason from %d to "
                  "%d, force %d",
                  kAdgmManagerTag, static_cast<unsigned long>(contextId_), type, entry.last.state, v.state, entry.last.category,
                  v.category, entry.last.reason, v.reason, force ? 1 : 0);
        entry.last = v;
        entry.lastReportMs = now;
        reportState(type, v.state, v.category, v.reason, interval);
      } else if (wasActive && entry.last.state != -1) {
        base::log(base::kLogWarning, "%s(%lu): module type %d disabled", kAdgmManagerTag, static_cast<unsigned long>(contextId_),
                  type);
        resetEntry(entry);
        reportState(type, 1, 0, 0, interval);
      }
    }
    pending_.pop_front();
  }
}

void AudioDiagnosticManager::reportState(int32_t type, int32_t state, int32_t category, int32_t reason,
                                         int32_t interval) {
  if (!host_.hasCallContext()) return;
  auto it = modules_.find(type);
  const std::string description = it != modules_.end() ? it->second.module->describeState(state == 1)
                                                       : describeDiagnosticState(type, state, category, reason);
  base::log(base::kLogInfo, "%s(%lu): diagnostic state description %s, interval %d", kAdgmManagerTag,
            static_cast<unsigned long>(contextId_), description.c_str(), interval);
  host_.emitDiagnosticState(type, state, category, reason, description, interval);
}

bool AudioDiagnosticManager::areRemotesMuted() {
  if (!host_.subscribeAllAudio()) return true;
  struct Muted {
    bool byLocal = false;
    bool byRemote = false;
  };
  std::map<uint32_t, Muted> states;
  for (const DiagUserState& u : host_.usersState()) {
    if (host_.isPeerOnline(u.uid)) states[u.uid].byLocal = (u.pstate & 0x1u) != 0;
  }
  for (const DiagPeerPublish& p : host_.peerPublications()) {
    if (host_.isPeerOnline(p.uid)) states[p.uid].byRemote = !p.audioPublished;
  }
  if (states.empty()) return false;
  bool all = true;
  for (const auto& [uid, m] : states) {
    base::log(base::kLogDebug, "%s(%lu): uid %u muted_by_local %d, muted_by_remote %d", kAdgmManagerTag,
              static_cast<unsigned long>(contextId_), uid, m.byLocal ? 1 : 0, m.byRemote ? 1 : 0);
    all = all && (m.byLocal || m.byRemote);
  }
  return all;
}

std::map<uint32_t, int32_t> AudioDiagnosticManager::getRemoteRxBitrates() {
  auto [first, second] = host_.takePeerBitrates();
  std::map<uint32_t, int32_t> out;
  for (const auto& [uid, kbps] : second) {
    if (kbps > 0) {
      out[uid] = kbps;
    } else {
      auto it = first.find(uid);
      if (it != first.end()) out[uid] = it->second;
    }
  }
  return out;
}

}  // namespace zorva::audio
