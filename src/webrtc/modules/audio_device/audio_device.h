// The sound device as the voice engine drives it: start-up, device choice,
// playout and recording control, volumes, built-in processing, device events
// and statistics beside the delays its channels read. The engine adapter
// implements it over the system's devices; tests over a fake.
//
// Only the operations every device must give are pure. The others answer
// "not supported" by default (-1, false, nothing written), so that a device
// implements what it has; the engine adapter's wrapper forwards all of them.
#ifndef ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H
#define ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H

#include <cstdint>
#include <optional>

#include "webrtc/audio/channel.h"

namespace webrtc {

class AudioTransport;
class AudioLoopbackTransport;

// Where a device module reports device events; one observer per module. The
// module may call from any thread; texts are borrowed for the call only.
class AudioDeviceEventCallback {
 public:
  virtual ~AudioDeviceEventCallback() = default;
  virtual void CallbackOnError(int err_code) = 0;
  virtual void CallbackOnWarning(int warn_code) = 0;
  virtual void CallbackOnEvent(int event_code) = 0;
  virtual void NotifyStateEvent(int state_event) = 0;
  virtual void CallbackOnDeviceStateChanged(int device_type, int device_state, int error) = 0;
  virtual void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                            int state_type) = 0;
  virtual void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                            int state_type, bool used_by_loopback, bool using_by_module) = 0;
  virtual void CallbackOnCurrentDeviceStateChanged(int device_type) = 0;
  virtual void CallbackOnCurrentDeviceStateChanged(int device_type, const char* device_id) = 0;
  virtual void CallbackOnRoutingChanged(int route) = 0;
  virtual void CallbackOnRoutingChanged(int device_type, int route) = 0;
  virtual void CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) = 0;
  // A module-specific notice (kind and value) the module hands on as is.
  virtual void NotifyDeviceNotice(int kind, int value) = 0;
};

// The device's statistics record: every value absent until the device
// measured it.
struct AudioDeviceStats {
  std::optional<int32_t> playout_buffer_delay_ms;
  std::optional<int32_t> recording_buffer_delay_ms;
  std::optional<int16_t> playout_device_delay_ms;
  std::optional<int16_t> recording_device_delay_ms;
  std::optional<uint64_t> played_frames;
  std::optional<uint64_t> recorded_frames;
  std::optional<uint32_t> playout_underruns;
  std::optional<uint32_t> recording_overruns;
};

class AudioDeviceModule : public voe::ChannelAudioDevice {
 public:
  // Which device a selection means: the system default or an index.
  struct DeviceSelector {
    bool use_default = true;
    uint16_t index = 0;
  };
  static constexpr int kDeviceNameSize = 128;

  ~AudioDeviceModule() override = default;

  // Reopens the device at new sample rates (0 keeps one); the second form
  // can ask for the streams that ran to run again.
  virtual int32_t Reconfigure(int32_t /*recording_rate_hz*/, int32_t /*playout_rate_hz*/) { return -1; }
  virtual int32_t Reconfigure(int32_t /*recording_rate_hz*/, int32_t /*playout_rate_hz*/, bool /*restart*/) {
    return -1;
  }
  virtual int32_t ActiveAudioLayer(int32_t* /*layer*/) const { return -1; }
  // Each returns 0 on success.
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  virtual int32_t RegisterLoopbackCallback(AudioLoopbackTransport* /*transport*/) { return -1; }
  // Null clears it.
  virtual int32_t RegisterAudioDeviceEventObserver(AudioDeviceEventCallback* /*observer*/) { return -1; }
  // Looks for a device that stopped delivering and reports it as an event.
  virtual void AudioDeviceMalfunctionCheck() {}
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() { return 0; }
  virtual bool Initialized() const { return false; }
  virtual int32_t EnableExternalPlayout(bool /*enable*/) { return -1; }
  virtual int32_t EnableExternalRecording(bool /*enable*/) { return -1; }
  virtual int32_t EnableEarMonitoring(bool /*enable*/) { return -1; }
  virtual int32_t RestartDevices() { return -1; }

  // ---- devices
  virtual int16_t PlayoutDevices() { return -1; }
  virtual int16_t RecordingDevices() { return -1; }
  // `name` and `guid` have room for kDeviceNameSize bytes each; `guid` may be null.
  virtual int32_t PlayoutDeviceName(uint16_t /*index*/, char* /*name*/, char* /*guid*/) { return -1; }
  virtual int32_t RecordingDeviceName(uint16_t /*index*/, char* /*name*/, char* /*guid*/) { return -1; }
  virtual int32_t SetPlayoutDeviceById(const char* /*device_id*/) { return -1; }
  virtual int32_t SetRecordingDeviceById(const char* /*device_id*/) { return -1; }
  virtual int32_t CurrentPlayoutDevice(char* /*device_id*/) { return -1; }
  virtual int32_t CurrentRecordingDevice(char* /*device_id*/) { return -1; }
  virtual int32_t SetPlayoutDevice(DeviceSelector device) = 0;
  virtual int32_t SetRecordingDevice(DeviceSelector device) = 0;
  virtual int32_t SetPlayoutDeviceType(int32_t /*type*/) { return -1; }
  virtual int32_t SetRecordingDeviceType(int32_t /*type*/) { return -1; }
  virtual int32_t PlayoutDeviceType(int32_t* /*type*/) const { return -1; }
  virtual int32_t RecordingDeviceType(int32_t* /*type*/) const { return -1; }

  // ---- playout and recording
  virtual int32_t InitPlayout() = 0;
  // With `low_latency` the device opens its low-latency path.
  virtual int32_t InitPlayout(bool /*low_latency*/) { return -1; }
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual int32_t InitLoopbackRecording() { return -1; }
  virtual int32_t StartLoopbackRecording() { return -1; }
  virtual int32_t StopLoopbackRecording() { return -1; }
  virtual int32_t SetLoopbackDevice(const char* /*device_id*/) { return -1; }
  virtual void SetCaptureBypass(bool /*capture*/, bool /*playout*/) {}
  virtual int32_t PausePlayout() { return -1; }
  virtual int32_t ResumePlayout() { return -1; }
  virtual void ResetPlayoutStats() {}
  virtual void ResetRecordingStats() {}
  virtual void ClearDeviceCache() {}

  // ---- speaker and microphone
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const { return false; }
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const { return false; }
  virtual int32_t SpeakerVolumeIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t SetSpeakerVolume(uint32_t /*volume*/) { return -1; }
  virtual int32_t SpeakerVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t MaxSpeakerVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t MinSpeakerVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t MicrophoneVolumeIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t SetMicrophoneVolume(uint32_t /*volume*/) { return -1; }
  virtual int32_t MicrophoneVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t MaxMicrophoneVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t MinMicrophoneVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t SpeakerMuteIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t SetSpeakerMute(bool /*enable*/) { return -1; }
  virtual int32_t SpeakerMute(bool* /*enabled*/) const { return -1; }
  virtual int32_t MicrophoneMuteIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t SetMicrophoneMute(bool /*enable*/) { return -1; }
  virtual int32_t MicrophoneMute(bool* /*enabled*/) const { return -1; }
  virtual int32_t SetLoopbackVolume(uint32_t /*volume*/) { return -1; }
  virtual int32_t LoopbackVolume(uint32_t* /*volume*/) const { return -1; }
  virtual int32_t LoopbackMuteIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t LoopbackMute(bool* /*enabled*/) const { return -1; }
  virtual int32_t SetLoopbackMute(bool /*enable*/) { return -1; }
  virtual int32_t SpeakerphoneIsOn(bool* /*on*/) const { return -1; }

  // ---- channels and delays
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* /*enabled*/) const { return -1; }
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* /*enabled*/) const { return -1; }
  // PlayoutDelay and RecordingDelay are the channel's (ChannelAudioDevice).
  virtual int32_t SetPlayoutBufferMode(bool /*fixed*/) { return -1; }

  // ---- built-in processing
  virtual bool BuiltInAECIsAvailable() const { return false; }
  virtual bool BuiltInAGCIsAvailable() const { return false; }
  virtual int32_t EnableBuiltInAEC(bool /*enable*/) { return -1; }
  virtual int32_t SetAudioMode(int32_t /*mode*/) { return -1; }
  virtual int32_t EnableBuiltInNS(bool /*enable*/) { return -1; }
  virtual bool BuiltInNSIsAvailable() const { return false; }
  virtual int32_t SetBuiltInAGCLevel(int32_t /*level*/) { return -1; }
  virtual int32_t PlayoutSampleRate(uint32_t* /*rate_hz*/) const { return -1; }
  virtual int32_t RecordingSampleRate(uint32_t* /*rate_hz*/) const { return -1; }
  // Whether the module may change devices by itself, and whether it follows
  // the system's default device; both true unless a device says otherwise.
  virtual bool AutomaticDeviceSwitching() const { return true; }
  virtual bool FollowsSystemDefault() const { return true; }

  // ---- platform controls
  virtual int32_t SetAudioSessionCategory(int32_t /*category*/) { return -1; }
  virtual int32_t SetAudioSessionMode(int32_t /*mode*/) { return -1; }
  virtual int32_t SetPlayoutRoute(int32_t /*route*/) { return -1; }
  virtual int32_t PlayoutRoute(int32_t* /*route*/) const { return -1; }
  virtual int32_t SetRecordingPreset(bool /*voice_communication*/) { return -1; }
  virtual int32_t SetKeepRecordingInBackground(bool /*keep*/) { return -1; }
  virtual int32_t SetBluetoothRecording(bool /*enable*/) { return -1; }
  virtual int32_t SetPlayoutStreamType(int32_t /*type*/) { return -1; }
  virtual int32_t SetRecordingSource(int32_t /*source*/) { return -1; }
  virtual int32_t EnableHardwareEarMonitor(bool /*enable*/) { return -1; }
  virtual int32_t EnableLowLatencyRecording(bool /*enable*/) { return -1; }
  virtual int32_t SetEarMonitorVolume(uint32_t /*volume*/) { return -1; }
  virtual int32_t SetPlayoutBufferSize(uint32_t /*frames*/) { return -1; }
  virtual int32_t SetRecordingBufferSize(uint32_t /*frames*/) { return -1; }
  virtual int32_t SetPlayoutVolumeScale(uint32_t /*percent*/) { return -1; }
  virtual int32_t SetRecordingVolumeScale(uint32_t /*percent*/) { return -1; }
  virtual int32_t SetPlayoutMute(bool /*mute*/) { return -1; }
  virtual int32_t SetAudioFocusMode(int32_t /*mode*/) { return -1; }
  virtual int32_t SetProcessPriority(int32_t /*priority*/) { return -1; }

  // ---- event switches: where an event manager is attached they reach it
  // rather than the device.
  virtual int32_t EnableDeviceChangeEvents(bool /*enable*/) { return -1; }
  virtual int32_t EnableRoutingEvents(bool /*enable*/) { return -1; }
  virtual int32_t EnableVolumeEvents(bool /*enable*/) { return -1; }
  virtual int32_t FlushEvents() { return 0; }

  // ---- statistics
  virtual AudioDeviceStats GetDeviceStats() const { return {}; }
  virtual AudioDeviceStats GetCachedDeviceStats() const { return {}; }
  virtual int32_t ResetDeviceStats() { return -1; }
  virtual int32_t DumpDeviceState(int32_t /*level*/) { return -1; }
  virtual int32_t EnableAudioDevice(bool /*enable*/) { return -1; }
  virtual int32_t ReleaseUnusedResources() { return 0; }
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H
