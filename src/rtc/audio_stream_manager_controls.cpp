// The audio stream manager's option changes and its device event handler.
// Everything here runs on the main queue.
#include <memory>

#include "audio/audio_state.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "commons/audio_session_config.h"
#include "rtc/audio_stream_device_events.h"
#include "rtc/audio_stream_manager.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {
namespace asm_controls {

// The options manager layer the manager's own option changes go to.
constexpr int32_t kManagerOptionLayer = 50;
// The one device type whose "error 2" state change is reported.
constexpr int kRecordingDeviceType = 1;
constexpr int kDeviceStateError = 2;

std::shared_ptr<audio::AudioDeviceEventManager> eventManagerOf(const std::shared_ptr<audio::AudioState>& state) {
  if (!state) return nullptr;
  auto wrapper = std::dynamic_pointer_cast<audio::AudioDeviceModuleWrapper>(state->audio_device_module());
  return wrapper ? wrapper->eventManager() : nullptr;
}

void postInterruption(int32_t state) {
  if (base::EventBus* bus = RtcGlobals::instance().eventBus()) bus->post(AudioInterruptionEvent{state});
}

}  // namespace asm_controls

// ---- options -------------------------------------------------------------------

int AudioStreamManager::setAudioOptions(const audio::AudioOptions& options) {
  if (options.enable_muted_talker_detection) mutedTalkerDetection_ = *options.enable_muted_talker_detection;
  if (options.adm_release_microphone_when_mute) {
    releaseMicrophoneWhenMute_ = *options.adm_release_microphone_when_mute;
  }
  if (!record_.options) return -1;
  return record_.options->setAudioOptions(options, asm_controls::kManagerOptionLayer) ? 0 : -1;
}

int AudioStreamManager::copyAudioOptions(audio::AudioOptions* out) {
  return record_.options && record_.options->copyAudioOptions(out) ? 0 : -1;
}

// ---- device events ---------------------------------------------------------------

void AudioStreamManager::registerDeviceEvents() {
  deviceEvents_ = std::make_shared<AudioStreamDeviceEventHandler>(this);
  if (auto manager = asm_controls::eventManagerOf(record_.audioState)) manager->registerEventHandler(deviceEvents_);
}

void AudioStreamManager::unregisterDeviceEvents() {
  if (!deviceEvents_) return;
  if (auto manager = asm_controls::eventManagerOf(record_.audioState)) {
    manager->unregisterEventHandler(deviceEvents_.get());
  }
  // A callback already on its way finds no manager.
  deviceEvents_->clearManager();
  deviceEvents_.reset();
}

void AudioStreamDeviceEventHandler::reportError(int code) {
  if (manager_ != nullptr && manager_->callContext() != nullptr) manager_->callContext()->reportEngineError(code);
}

void AudioStreamDeviceEventHandler::CallbackOnError(int errCode) {
  base::log(base::kLogInfo, "%s: CallbackOnError errCode %d", AudioStreamManager::kTag, errCode);
  reportError(errCode);
}

void AudioStreamDeviceEventHandler::CallbackOnWarning(int warnCode) {
  base::log(base::kLogInfo, "%s: CallbackOnWarning warnCode %d", AudioStreamManager::kTag, warnCode);
  reportError(warnCode);
}

void AudioStreamDeviceEventHandler::CallbackOnEvent(int eventCode) {
  switch (eventCode) {
    case kEventFallbackToA2dp: {
      base::log(base::kLogInfo, "%s: CallbackOnEvent with AUDIO_DEVICE_EVENT_FALLBACK_TO_A2DP",
                AudioStreamManager::kTag);
      if (manager_ == nullptr) return;
      audio::AudioOptions options;
      options.adm_force_use_bluetooth_a2dp = true;
      manager_->setAudioOptions(options);
      return;
    }
    case kEventInterruptEnd:
      base::log(base::kLogInfo, "%s: CallbackOnEvent with AUDIO_DEVICE_EVENT_INTERRUPT_END", AudioStreamManager::kTag);
      asm_controls::postInterruption(1);
      return;
    case kEventInterruptBegin:
      base::log(base::kLogInfo, "%s: CallbackOnEvent with AUDIO_DEVICE_EVENT_INTERRUPT_BEGIN",
                AudioStreamManager::kTag);
      asm_controls::postInterruption(0);
      reportError(kErrorInterrupted);
      return;
    default:
      return;
  }
}

void AudioStreamDeviceEventHandler::CallbackOnDeviceStateChanged(int deviceType, int /*deviceState*/, int error) {
  if (deviceType == asm_controls::kRecordingDeviceType && error == asm_controls::kDeviceStateError) {
    reportError(kErrorRecordingDevice);
  }
}

void AudioStreamDeviceEventHandler::CallbackOnDeviceStateChanged(const char* deviceId, const char* deviceName,
                                                                 int deviceType, int deviceState) {
  if (manager_ == nullptr || manager_->callContext() == nullptr) return;
  manager_->callContext()->emitDeviceState(deviceId != nullptr ? deviceId : "", deviceName != nullptr ? deviceName : "",
                                           deviceType, deviceState);
}

void AudioStreamDeviceEventHandler::CallbackOnRoutingChanged(int route) {
  if (manager_ == nullptr) return;
  base::log(base::kLogInfo, "%s: CallbackOnRoutingChanged route %d", AudioStreamManager::kTag, route);
  commons::updateGlobalAudioSessionConfig(
      [route](commons::AudioSessionConfiguration& config) { config.audioRoute() = route; });
  audio::AudioOptions options;
  options.audio_routing = route;
  manager_->setAudioOptions(options);
}

}  // namespace zorva::rtc
