#include "audio/options/audio_scenario_strategy.h"

#include <cstring>
#include <vector>

#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr int32_t kProfileLayer = 1;
constexpr int32_t kApplicationLayer = 50;

// Audio routes under which the platform's echo canceller is never used,
// whatever the hint and the peers say.
bool isRouteWithoutHardwareAec(const std::optional<uint32_t>& route) {
  if (!route.has_value()) return false;
  const uint32_t r = *route;
  return r == 0 || r == 2 || r == 5 || r == 10;
}

bool isSetAndTrue(const std::optional<bool>& flag) { return flag.has_value() && *flag; }

// The fields every profile carries; chorus packs and resends differently.
AudioOptions scenarioProfileBase(uint32_t scenario) {
  const bool chorus = scenario == kAudioScenarioChorus;
  AudioOptions p;
  p.audio_scenario = scenario;
  p.acm_ptime = chorus ? 10u : 0u;
  p.acm_audio_resend = !chorus;
  p.acm_send_pair_a_first = chorus ? 4 : 1;
  p.acm_send_pair_a_second = chorus ? 2 : 0;
  p.acm_send_pair_b_first = chorus ? 3 : 1;
  p.acm_send_pair_b_second = chorus ? 2 : 0;
  p.apm_enable_howling_control = false;
  return p;
}

// Meeting and game streaming: the platform's echo canceller only on route 1,
// and the processing chain the conferencing profile expects.
void addConferencingFields(AudioOptions& p, const AudioOptions& app, bool withAinsMode) {
  p.adm_use_hw_aec = app.audio_routing.has_value() && *app.audio_routing == 1;
  p.adm_audio_layer = 5;
  p.adm_input_sample_rate = 48000u;
  p.adm_output_sample_rate = 48000u;
  p.apm_enable_aec = true;
  p.apm_aec_nlp_aggressiveness = -1;
  p.apm_aec_specify_suppression_step = 0;
  p.apm_enable_ns = true;
  if (withAinsMode) p.apm_ains_mode = 0;
  p.apm_enable_agc = false;
}

class MeetingScenarioStrategy final : public AudioScenarioStrategy {
 public:
  MeetingScenarioStrategy() : AudioScenarioStrategy("meeting") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioMeeting);
    if (application != nullptr) addConferencingFields(p, *application, true);
    return applyProfile(manager, target, &p, application);
  }
};

class GameStreamingScenarioStrategy final : public AudioScenarioStrategy {
 public:
  GameStreamingScenarioStrategy() : AudioScenarioStrategy("game_streaming") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioGameStreaming);
    if (application != nullptr) addConferencingFields(p, *application, false);
    return applyProfile(manager, target, &p, application);
  }
};

class IotScenarioStrategy final : public AudioScenarioStrategy {
 public:
  IotScenarioStrategy() : AudioScenarioStrategy("iot") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioIot);
    if (application != nullptr) {
      p.adm_use_hw_aec = isSetAndTrue(application->adm_hw_aec_hint) &&
                         isSetAndTrue(application->has_remote_peers) &&
                         !isRouteWithoutHardwareAec(application->audio_routing);
    }
    return applyProfile(manager, target, &p, application);
  }
};

class ChatroomScenarioStrategy final : public AudioScenarioStrategy {
 public:
  ChatroomScenarioStrategy() : AudioScenarioStrategy("chatroom") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioChatroom);
    if (application != nullptr) {
      p.adm_use_hw_aec = (isSetAndTrue(application->adm_hw_aec_hint) ||
                          isSetAndTrue(application->has_remote_peers)) &&
                         !isRouteWithoutHardwareAec(application->audio_routing);
    }
    return applyProfile(manager, target, &p, application);
  }
};

class ChorusScenarioStrategy final : public AudioScenarioStrategy {
 public:
  ChorusScenarioStrategy() : AudioScenarioStrategy("chorus") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioChorus);
    p.apm_enable_md = true;
    p.apm_aimd_value = 0u;
    return applyProfile(manager, target, &p, application);
  }
};

class DefaultScenarioStrategy final : public AudioScenarioStrategy {
 public:
  DefaultScenarioStrategy() : AudioScenarioStrategy("default") {}
  bool apply(AudioOptionsManager* manager, void* target, const AudioOptions&,
             const AudioOptions* application, const commons::AudioSessionConfiguration&) override {
    AudioOptions p = scenarioProfileBase(kAudioScenarioDefault);
    return applyProfile(manager, target, &p, application);
  }
};

using StrategyRegistry = std::vector<zorva_refptr<AudioScenarioStrategy>>;

// Built on first use and kept until exit: the strategies outlive every
// lookup, and a release during static destruction would need the queues.
const StrategyRegistry& audioOptionsStrategies() {
  static const auto* registry = new StrategyRegistry{
      zorva_refptr<AudioScenarioStrategy>(new ChatroomScenarioStrategy()),
      zorva_refptr<AudioScenarioStrategy>(new ChorusScenarioStrategy()),
      zorva_refptr<AudioScenarioStrategy>(new DefaultScenarioStrategy()),
      zorva_refptr<AudioScenarioStrategy>(new GameStreamingScenarioStrategy()),
      zorva_refptr<AudioScenarioStrategy>(new IotScenarioStrategy()),
      zorva_refptr<AudioScenarioStrategy>(new MeetingScenarioStrategy()),
  };
  return *registry;
}

// Nothing registers session presets.
const StrategyRegistry& audioSessionPresetStrategies() {
  static const auto* registry = new StrategyRegistry();
  return *registry;
}

zorva_refptr<AudioScenarioStrategy> findStrategyByName(const StrategyRegistry& registry,
                                                        const char* name) {
  if (name == nullptr) return {};
  const std::string_view wanted(name);
  for (const auto& strategy : registry) {
    if (strategy->name() == wanted) return strategy;
  }
  return {};
}

}  // namespace

void AudioScenarioStrategy::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool AudioScenarioStrategy::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<AudioScenarioStrategy*>(this);
  const int main = xpal_mpq_main();
  const int posted = main > 0 ? base::runOnQueue(main, 0, "operator()",
                                                 [self](uint64_t, void*) { delete self; })
                              : -1;
  if (posted < 0) delete self;
  return false;
}

bool AudioScenarioStrategy::HasOneRef() const {
  return refs_.load(std::memory_order_acquire) == 1;
}

bool AudioScenarioStrategy::apply(AudioOptionsManager*, void*, const AudioOptions&,
                                  const AudioOptions*, const commons::AudioSessionConfiguration&) {
  return true;
}

bool AudioScenarioStrategy::applyProfile(AudioOptionsManager* manager, void* /*target*/,
                                         const AudioOptions* profile,
                                         const AudioOptions* application) {
  if (manager == nullptr || profile == nullptr || application == nullptr) return false;
  manager->setLayer(kProfileLayer, *profile);
  manager->setLayer(kApplicationLayer, *application);
  return true;
}

zorva_refptr<AudioScenarioStrategy> findAudioOptionsStrategy(const char* name) {
  const StrategyRegistry& registry = audioOptionsStrategies();
  base::log(base::kLogInfo, "audio options factoryname ==%s: vector===%zu",
            name != nullptr ? name : "(null)", registry.size());
  return findStrategyByName(registry, name);
}

zorva_refptr<AudioScenarioStrategy> findAudioSessionPresetStrategy(const char* name) {
  return findStrategyByName(audioSessionPresetStrategies(), name);
}

}  // namespace zorva::audio
