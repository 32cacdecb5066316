// The audio stream manager's handler of audio device events: errors and
// warnings become the connection's engine error notices, the A2DP fallback
// and route changes become audio options, and interruptions become the
// process-wide AudioInterruptionEvent on the event bus.
//
// Threading: the device event manager calls it on the main queue; the back
// pointer is written there only, at the manager's construction and teardown.
// Once it is cleared, every effect that needs the manager is skipped; the
// interruption event is still posted.
#ifndef ZP_RTC_AUDIO_STREAM_DEVICE_EVENTS_H
#define ZP_RTC_AUDIO_STREAM_DEVICE_EVENTS_H

#include <cstdint>

#include "audio/device/audio_device_event_manager.h"

namespace zorva::rtc {

class AudioStreamManager;

// The platform took the audio session away (another call, an alarm) or gave
// it back; posted on the process's event bus by every connection's audio
// stream manager.
struct AudioInterruptionEvent {
  static constexpr int kEventKind = 12;
  static constexpr char kEventName[] = "zorva::utils::AudioInterruptionEvent";
  int32_t state = 0;  // 0: an interruption begins; 1: it ends
};

class AudioStreamDeviceEventHandler final : public audio::AudioDeviceEventHandler {
 public:
  // Device event codes the handler acts on.
  static constexpr int kEventInterruptBegin = 0;
  static constexpr int kEventInterruptEnd = 1;
  static constexpr int kEventFallbackToA2dp = 4;
  // Error notices it raises.
  static constexpr int kErrorInterrupted = 1025;
  static constexpr int kErrorRecordingDevice = 1027;

  explicit AudioStreamDeviceEventHandler(AudioStreamManager* manager) : manager_(manager) {}
  void clearManager() { manager_ = nullptr; }
  bool hasManager() const { return manager_ != nullptr; }

  // ---- audio::AudioDeviceEventHandler
  void CallbackOnError(int errCode) override;
  void CallbackOnWarning(int warnCode) override;
  void CallbackOnEvent(int eventCode) override;
  void CallbackOnDeviceStateChanged(int deviceType, int deviceState, int error) override;
  void CallbackOnDeviceStateChanged(const char* deviceId, const char* deviceName, int deviceType,
                                    int deviceState) override;
  void CallbackOnRoutingChanged(int route) override;
  void CallbackOnDeviceVolumeChanged(int, int, bool) override {}
  using audio::AudioDeviceEventHandler::CallbackOnDeviceStateChanged;
  using audio::AudioDeviceEventHandler::CallbackOnRoutingChanged;

 private:
  void reportError(int code);

  AudioStreamManager* manager_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_DEVICE_EVENTS_H
