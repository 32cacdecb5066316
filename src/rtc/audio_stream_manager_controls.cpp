// The audio stream manager's option changes, audio scenario, noise
// suppression mode, signal volumes and its device event handler. Everything
// here runs on the main queue.
#include <memory>

#include "audio/audio_state.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "commons/audio_session_config.h"
#include "commons/json_value.h"
#include "rtc/audio_stream_device_events.h"
#include "rtc/audio_stream_manager.h"
#include "service/globals/rtc_globals.h"
#include "tracer/api_logger.h"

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

// The scenario whose streams are packed so differently that the remote
// tracks are rebuilt when it starts or ends.
constexpr uint32_t kRebuildTracksScenario = 7;

// The transport wrapper's answer to `call`, or -1 without a state or wrapper.
template <typename Call>
int withTransportWrapper(const std::shared_ptr<audio::AudioState>& state, Call call) {
  const zorva_refptr<audio::AudioTransportWrapper> wrapper(state ? state->transportWrapper() : nullptr);
  return wrapper ? call(*wrapper) : -1;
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

void AudioStreamManager::onSetAudioOptions(uintptr_t json) {
  const auto* object = reinterpret_cast<const commons::JsonValue*>(json);
  audio::AudioOptions options;
  if (object == nullptr || !audioOptionsFromJson(options, *object)) {
    base::log(base::kLogWarning, "%s: there is no valid option in %s", kTag, "onSetAudioOptions");
    return;
  }
  if (setAudioOptions(options) != 0) {
    base::log(base::kLogError, "%s: fail to set audio option in %s", kTag, "onSetAudioOptions");
  }
}

void AudioStreamManager::onSetAudioDuckingOptions(bool enable, int options) {
  audio::AudioOptions ducking;
  ducking.adm_audio_ducking_enable = enable;
  ducking.adm_audio_ducking_options = options;
  if (setAudioOptions(ducking) != 0) {
    base::log(base::kLogError, "%s: fail to set audio option in %s", kTag,
              "onSetAudioDuckingOptions");
  }
}

int AudioStreamManager::setAudioScenario(int scenario) {
  audio::AudioOptions before;
  copyAudioOptions(&before);
  audio::AudioOptions change;
  change.audio_scenario = static_cast<uint32_t>(scenario);
  if (const int result = setAudioOptions(change); result != 0) return result;
  audio::AudioOptions after;
  copyAudioOptions(&after);

  audio::AudioSendStreamConfigUpdate update;
  if (after.acm_ptime) update.frameSize = static_cast<int32_t>(*after.acm_ptime);
  if (after.acm_audio_resend && record_.connection != nullptr) {
    record_.connection->setParameterBool("rtc.audio_resend", *after.acm_audio_resend);
  }
  if (after.acm_send_pair_b_first && after.acm_send_pair_b_second) {
    update.fecPair = std::make_pair(*after.acm_send_pair_b_first, *after.acm_send_pair_b_second);
  }
  if (after.acm_send_pair_a_first && after.acm_send_pair_a_second) {
    update.rsfecPair = std::make_pair(*after.acm_send_pair_a_first, *after.acm_send_pair_a_second);
  }
  update.scenario = scenario;
  applyUpdate(update);

  const bool scenarioChanged = before.audio_scenario != after.audio_scenario;
  if (scenarioChanged && (before.audio_scenario == asm_controls::kRebuildTracksScenario ||
                          after.audio_scenario == asm_controls::kRebuildTracksScenario)) {
    // Packets that keep arriving make new tracks for the new packing.
    for (auto& [uid, track] : remoteTracksCopy()) releaseRemoteAudioTrack(uid, 0, false);
  }
  return 0;
}

int AudioStreamManager::SetAudioNsMode(bool enable, int mode, int aggressiveness, int delayMode) {
  tracer::ApiLogger api("int zorva::rtc::AudioStreamManager::SetAudioNsMode(bool, int, int, int)",
                        this, "SetAudioNsMode enable:%d, mode:%d, aggremode:%d, delaymode:%d",
                        enable ? 1 : 0, mode, aggressiveness, delayMode);
  audio::AudioOptions options;
  options.apm_enable_ns = enable;
  if (enable) {
    switch (mode) {
      case 0:
        options.apm_ains_mode = -1;
        break;
      case 1:
        options.apm_ains_mode = 0;
        break;
      case 2:
        options.apm_ains_mode = 2;
        break;
      default:
        base::log(base::kLogInfo, "%s: SetAudioNsMode invalid nsmode", kTag);
        break;
    }
  }
  if (options.apm_ains_mode && *options.apm_ains_mode >= 0) {
    if (static_cast<unsigned>(aggressiveness) <= 1u) {
      options.apm_ains_aggressive = aggressiveness + 1;
    }
    if (static_cast<unsigned>(delayMode) <= 2u && *options.apm_ains_mode > 0) {
      options.apm_ains_delaymode = delayMode + 1;
    }
  }
  setAudioOptions(options);
  return 0;
}

// ---- signal volumes ---------------------------------------------------------------

int AudioStreamManager::adjustRecordingSignalVolume(int volume) {
  return asm_controls::withTransportWrapper(
      record_.audioState, [volume](audio::AudioTransportWrapper& w) { return w.adjustRecordingSignalVolume(volume); });
}

int AudioStreamManager::getRecordingSignalVolume(int* volume) {
  return asm_controls::withTransportWrapper(
      record_.audioState, [volume](audio::AudioTransportWrapper& w) { return w.getRecordingSignalVolume(volume); });
}

int AudioStreamManager::adjustPlaybackSignalVolume(int volume) {
  return asm_controls::withTransportWrapper(
      record_.audioState, [volume](audio::AudioTransportWrapper& w) { return w.adjustPlaybackSignalVolume(volume); });
}

int AudioStreamManager::getPlaybackSignalVolume(int* volume) {
  return asm_controls::withTransportWrapper(
      record_.audioState, [volume](audio::AudioTransportWrapper& w) { return w.getPlaybackSignalVolume(volume); });
}

int AudioStreamManager::enableDownlinkNoiseGate(int level) {
  return asm_controls::withTransportWrapper(
      record_.audioState, [level](audio::AudioTransportWrapper& w) { return w.enableDownlinkNoiseGate(level); });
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
