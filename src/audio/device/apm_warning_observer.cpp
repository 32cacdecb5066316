#include "audio/device/apm_warning_observer.h"

#include <cstdint>

#include "audio/audio_state.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/options/audio_options_manager.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

std::shared_ptr<ApmWarningObserver> ApmWarningObserver::create(AudioStateLookup audio_state, OptionsLookup options) {
  return std::shared_ptr<ApmWarningObserver>(new ApmWarningObserver(std::move(audio_state), std::move(options)));
}

ApmWarningObserver::ApmWarningObserver(AudioStateLookup audio_state, OptionsLookup options)
    : audio_state_(std::move(audio_state)), options_(std::move(options)) {}

ApmWarningObserver::~ApmWarningObserver() = default;

void ApmWarningObserver::onWarning(int code) {
  switch (code) {
    case 1070:
    case 1071:
      post("ResetApmCaptureState", [](ApmWarningObserver& o) { o.resetApmCaptureState(); });
      post("ReportApmWarningEvent", [code](ApmWarningObserver& o) { o.reportApmWarningEvent(code); });
      return;
    case 1080:
    case 1081:
      post("ReportApmWarningEvent", [code](ApmWarningObserver& o) { o.reportApmWarningEvent(code); });
      return;
    case 0:
      post("HandleEchoCancellationSaturated", [](ApmWarningObserver& o) { o.handleEchoCancellationSaturated(); });
      return;
    default:
      return;
  }
}

void ApmWarningObserver::post(const char* name, std::function<void(ApmWarningObserver&)> work) {
  std::weak_ptr<ApmWarningObserver> weak = weak_from_this();
  base::postToQueue(xpal_mpq_main(), 0, 0, name, [weak, work = std::move(work)](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    if (std::shared_ptr<ApmWarningObserver> self = weak.lock()) work(*self);
  });
}

void ApmWarningObserver::resetApmCaptureState() {
  zorva_refptr<AudioState> state = audio_state_ ? audio_state_() : nullptr;
  if (state) state->resetAudioProcessings();
}

void ApmWarningObserver::reportApmWarningEvent(int code) {
  zorva_refptr<AudioState> state = audio_state_ ? audio_state_() : nullptr;
  if (!state) return;
  auto wrapper = std::dynamic_pointer_cast<AudioDeviceModuleWrapper>(state->audio_device_module());
  if (!wrapper) return;
  // Held for the call: the wrapper may drop its manager meanwhile.
  std::shared_ptr<AudioDeviceEventManager> manager = wrapper->eventManager();
  if (manager) manager->CallbackOnWarning(code);
}

void ApmWarningObserver::handleEchoCancellationSaturated() {
  std::shared_ptr<AudioOptionsManager> manager = options_ ? options_() : nullptr;
  if (manager == nullptr) return;
  AudioOptions options;
  manager->copyAudioOptions(&options);
  // A far-end gain threshold above 100 (compared unsigned) keeps the echo
  // canceller out of its saturated mode.
  const bool above = options.apm_farend_gain_threshold.has_value() &&
                     static_cast<uint32_t>(*options.apm_farend_gain_threshold) > 100u;
  options.apm_aec_saturated = !above;
  manager->setAudioOptions(options, 50);
}

}  // namespace zorva::audio
