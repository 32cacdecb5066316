// The audio stream manager's per-module processing settings, with the AI
// echo canceller and AI noise suppressor that custom extension providers
// supply. Main queue.
#include <memory>

#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/builtin/ai_extension_factories.h"
#include "audio/options/audio_options.h"
#include "base/log/log.h"
#include "rtc/audio_stream_manager.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {
namespace asm_apm {

constexpr const char* kAiAecProviderName = "zorva_custom_aiaec";
constexpr const char* kAiNsProviderName = "zorva_custom_ains";
// Module 0 is the engine's own: its settings go through the options.
constexpr int kEngineModuleIndex = 0;
constexpr unsigned kLastModuleIndex = 3;

// The AI echo canceller's factory over the registered provider, or null
// when the registry or the provider is missing.
audio::AiExtensionFactoryPtr aiEchoCancellerFactory() {
  ExtensionProviderRegistry* registry = RtcGlobals::instance().extensionRegistry();
  if (registry == nullptr) return nullptr;
  base::log(base::kLogWarning, "get ai-aec extension registry success");
  IExtensionProvider* provider = registry->getCustomProvider(kAiAecProviderName);
  if (provider == nullptr) return nullptr;
  base::log(base::kLogWarning, "get ai-aec provider success");
  return audio::AiExtensionFactoryPtr(new audio::AiAecExtensionFactory(provider));
}

// The same for the AI noise suppressor.
audio::AiExtensionFactoryPtr aiNoiseSuppressorFactory() {
  ExtensionProviderRegistry* registry = RtcGlobals::instance().extensionRegistry();
  if (registry == nullptr) return nullptr;
  base::log(base::kLogWarning, "get extension registry success");
  IExtensionProvider* provider = registry->getCustomProvider(kAiNsProviderName);
  if (provider == nullptr) {
    base::log(base::kLogWarning, "get ains_provider failed");
    return nullptr;
  }
  base::log(base::kLogWarning, "get ains_provider success");
  return audio::AiExtensionFactoryPtr(new audio::AiNsExtensionFactory(provider));
}

}  // namespace asm_apm

int AudioStreamManager::enableAiAudioExtensions(const audio::AudioOptions& options, int index) {
  if (static_cast<unsigned>(index) > asm_apm::kLastModuleIndex) return -1;
  if (index == asm_apm::kEngineModuleIndex) {
    setAudioOptions(options);
    return 0;
  }
  std::shared_ptr<audio::AudioProcessingModule> apm =
      record_.audioState ? record_.audioState->getAudioProcessing(index) : nullptr;
  if (!apm) {
    base::log(base::kLogWarning, "%s: apm is nullptr", kTag);
    return -1;
  }
  audio::ApmAiProviders providers;
  providers.echo_canceller = asm_apm::aiEchoCancellerFactory;
  providers.noise_suppressor = asm_apm::aiNoiseSuppressorFactory;
  audio::applyApmOptions(*apm, options, providers);
  return 0;
}

}  // namespace zorva::rtc
