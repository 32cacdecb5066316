#include "audio/options/audio_options_manager.h"

#include <map>

#include "audio/options/audio_scenario_strategy.h"
#include "base/log/log.h"
#include "commons/audio_session_config.h"

namespace zorva::audio {

namespace {

constexpr const char* kOptionsManagerTag = "[AOM]";
constexpr int32_t kOptionsApplicationLayer = 50;

const std::map<uint32_t, const char*>& scenarioStrategyNames() {
  static const auto* names = new std::map<uint32_t, const char*>{
      {kAudioScenarioDefault, "default"},
      {kAudioScenarioGameStreaming, "game_streaming"},
      {kAudioScenarioChatroom, "chatroom"},
      {kAudioScenarioChorus, "chorus"},
      {kAudioScenarioMeeting, "meeting"},
  };
  return *names;
}

}  // namespace

const char* audioScenarioStrategyName(uint32_t scenario) {
  const auto& names = scenarioStrategyNames();
  const auto it = names.find(scenario);
  return it == names.end() ? nullptr : it->second;
}

AudioOptionsManager::AudioOptionsManager() {
  const commons::AudioSessionConfiguration session = commons::getGlobalAudioSessionConfig();
  if (session.audioRoute().has_value()) {
    AudioOptions route;
    route.audio_routing = static_cast<uint32_t>(*session.audioRoute());
    store_.setLayer(kOptionsApplicationLayer, route);
  }
}

AudioOptionsManager::~AudioOptionsManager() = default;

AudioOptions AudioOptionsManager::getAppliedOptions() const { return applied_.merged(); }

AudioOptions AudioOptionsManager::getAudioOptions() const { return store_.merged(); }

bool AudioOptionsManager::setLayer(int32_t layer, const AudioOptions& options) {
  return store_.setLayer(layer, options);
}

AudioOptions AudioOptionsManager::getLayer(int32_t layer) { return store_.getLayer(layer); }

bool AudioOptionsManager::setAudioOptions(const AudioOptions& options, int32_t layer) {
  std::lock_guard<std::mutex> lock(applyMu_);
  AudioOptions stored = options;
  stored.adm_aux_flag_d.reset();
  if (!store_.setLayer(layer, stored)) {
    base::log(base::kLogWarning, "%s: Set audio options failed", kOptionsManagerTag);
    return false;
  }
  return applyScenarioLocked();
}

bool AudioOptionsManager::copyAudioOptions(AudioOptions* out) const {
  if (out == nullptr) return false;
  *out = store_.merged();
  return true;
}

bool AudioOptionsManager::applyScenarioLocked() {
  const char* name = audioScenarioStrategyName(kAudioScenarioDefault);
  const AudioOptions applied = applied_.merged();
  const AudioOptions live = store_.merged();
  if (live.audio_scenario.has_value()) {
    if (const char* mapped = audioScenarioStrategyName(*live.audio_scenario)) name = mapped;
  }
  const AudioOptions application = store_.getLayer(kOptionsApplicationLayer);
  const zorva_refptr<AudioScenarioStrategy> strategy = findAudioOptionsStrategy(name);
  const commons::AudioSessionConfiguration session = commons::getGlobalAudioSessionConfig();
  if (!strategy) {
    base::log(base::kLogError, "%s: Cannot find strategy for scenario %s", kOptionsManagerTag,
              name);
    return false;
  }
  const bool ok = strategy->apply(this, target_, applied, &application, session);
  if (ok) applied_ = store_;
  return ok;
}

}  // namespace zorva::audio
