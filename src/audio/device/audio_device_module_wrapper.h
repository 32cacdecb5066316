// The engine's audio device module: every operation of the voice engine's
// device module interface, forwarded to an inner module or, without one,
// answered with a fixed default. On top it counts audio callback
// registrations (the first transport stays in force until the last one is
// withdrawn), owns the device event manager, re-registers that manager after
// a reconfiguration, caches the device statistics and lets Terminate act
// only after an Init that reached a device.
//
// The system has no internal device: createInternalAudioDeviceModule gives
// none, and an engine without a device runs on NullAudioDeviceModuleWrapper,
// whose start-up operations succeed so that the audio state can drive its
// own clock.
//
// Threading: the main queue, except the statistics reads of the audio
// transport (GetDeviceStats, GetCachedDeviceStats) and the delay queries of
// the channels. The counters are atomic; the wrapper has no lock.
#ifndef ZP_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_WRAPPER_H
#define ZP_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_WRAPPER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "commons/stats/stats_sources.h"
#include "webrtc/modules/audio_device/audio_device.h"

namespace zorva::audio {

class AudioDeviceEventManager;

// The internal device module: the system has none, so this logs
// "rtc_include_internal_audio_device is closed." and returns null. The
// arguments (audio layer and device options) are those the engine passes.
std::shared_ptr<webrtc::AudioDeviceModule> createInternalAudioDeviceModule(int audio_layer);

// Also the statistics collector's audio device module source (registered by
// the audio engine that made it): its device state record.
class AudioDeviceModuleWrapper : public webrtc::AudioDeviceModule, public stats::IAudioDeviceModuleStatsSource {
 public:
  // The configuration record of the device module.
  struct Config {
    std::optional<int> recording_delay_mode;
  };

  // A wrapper over a device made by the caller (tests run the stand-in
  // device this way). Null `inner`: the defaults.
  static std::shared_ptr<AudioDeviceModuleWrapper> CreateForTest(std::shared_ptr<webrtc::AudioDeviceModule> inner,
                                                                 Config config = {});

  // Null `inner`: every operation answers its default.
  explicit AudioDeviceModuleWrapper(std::shared_ptr<webrtc::AudioDeviceModule> inner, Config config = {});
  // Terminates (when initialised), then releases the inner module and the
  // event manager.
  ~AudioDeviceModuleWrapper() override;
  AudioDeviceModuleWrapper(const AudioDeviceModuleWrapper&) = delete;
  AudioDeviceModuleWrapper& operator=(const AudioDeviceModuleWrapper&) = delete;

  Config config() const { return config_; }

  // ---- stats::IAudioDeviceModuleStatsSource: value and flag A are the
  // microphone's volume (its low 8 bits) and mute, B the speaker's; each is
  // absent while the device cannot tell. Any thread.
  stats::AudioDeviceModuleReading readAudioDeviceModuleState() override;
  // The event manager, null after Terminate.
  const std::shared_ptr<AudioDeviceEventManager>& eventManager() const { return event_manager_; }
  bool initializedForTest() const { return initialized_; }
  int registrationsForTest() const { return registrations_.load(); }

  // ---- ChannelAudioDevice. -1 (and 0 written) when the device cannot tell.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  std::optional<int> RecordingDelayMode() const override { return config_.recording_delay_mode; }

  // ---- AudioDeviceModule
  int32_t Reconfigure(int32_t recording_rate_hz, int32_t playout_rate_hz) override;
  int32_t Reconfigure(int32_t recording_rate_hz, int32_t playout_rate_hz, bool restart) override;
  int32_t ActiveAudioLayer(int32_t* layer) const override;
  // Counted: the first transport reaches the device; later ones return 0
  // and leave it in force. Null withdraws one registration; the last one
  // stops playout and recording and withdraws the transport from the device.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t RegisterLoopbackCallback(webrtc::AudioLoopbackTransport* transport) override;
  int32_t RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) override;
  void AudioDeviceMalfunctionCheck() override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int32_t EnableExternalPlayout(bool enable) override;
  int32_t EnableExternalRecording(bool enable) override;
  int32_t EnableEarMonitoring(bool enable) override;
  int32_t RestartDevices() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t SetPlayoutDeviceById(const char* device_id) override;
  int32_t SetRecordingDeviceById(const char* device_id) override;
  int32_t CurrentPlayoutDevice(char* device_id) override;
  int32_t CurrentRecordingDevice(char* device_id) override;
  int32_t SetPlayoutDevice(DeviceSelector device) override;
  int32_t SetRecordingDevice(DeviceSelector device) override;
  int32_t SetPlayoutDeviceType(int32_t type) override;
  int32_t SetRecordingDeviceType(int32_t type) override;
  int32_t PlayoutDeviceType(int32_t* type) const override;
  int32_t RecordingDeviceType(int32_t* type) const override;
  int32_t InitPlayout() override;
  int32_t InitPlayout(bool low_latency) override;
  bool PlayoutIsInitialized() const override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitLoopbackRecording() override;
  int32_t StartLoopbackRecording() override;
  int32_t StopLoopbackRecording() override;
  int32_t SetLoopbackDevice(const char* device_id) override;
  void SetCaptureBypass(bool capture, bool playout) override;
  int32_t PausePlayout() override;
  int32_t ResumePlayout() override;
  void ResetPlayoutStats() override;
  void ResetRecordingStats() override;
  void ClearDeviceCache() override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* volume) const override;
  int32_t MinSpeakerVolume(uint32_t* volume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* volume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t SetLoopbackVolume(uint32_t volume) override;
  int32_t LoopbackVolume(uint32_t* volume) const override;
  int32_t LoopbackMuteIsAvailable(bool* available) override;
  int32_t LoopbackMute(bool* enabled) const override;
  int32_t SetLoopbackMute(bool enable) override;
  int32_t SpeakerphoneIsOn(bool* on) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetPlayoutBufferMode(bool fixed) override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t SetAudioMode(int32_t mode) override;
  int32_t EnableBuiltInNS(bool enable) override;
  bool BuiltInNSIsAvailable() const override;
  int32_t SetBuiltInAGCLevel(int32_t level) override;
  int32_t PlayoutSampleRate(uint32_t* rate_hz) const override;
  int32_t RecordingSampleRate(uint32_t* rate_hz) const override;
  bool AutomaticDeviceSwitching() const override;
  bool FollowsSystemDefault() const override;
  int32_t SetAudioSessionCategory(int32_t category) override;
  int32_t SetAudioSessionMode(int32_t mode) override;
  int32_t SetPlayoutRoute(int32_t route) override;
  int32_t PlayoutRoute(int32_t* route) const override;
  int32_t SetRecordingPreset(bool voice_communication) override;
  int32_t SetKeepRecordingInBackground(bool keep) override;
  int32_t SetBluetoothRecording(bool enable) override;
  int32_t SetPlayoutStreamType(int32_t type) override;
  int32_t SetRecordingSource(int32_t source) override;
  int32_t EnableHardwareEarMonitor(bool enable) override;
  int32_t EnableLowLatencyRecording(bool enable) override;
  int32_t SetEarMonitorVolume(uint32_t volume) override;
  int32_t SetPlayoutBufferSize(uint32_t frames) override;
  int32_t SetRecordingBufferSize(uint32_t frames) override;
  int32_t SetPlayoutVolumeScale(uint32_t percent) override;
  int32_t SetRecordingVolumeScale(uint32_t percent) override;
  int32_t SetPlayoutMute(bool mute) override;
  int32_t SetAudioFocusMode(int32_t mode) override;
  int32_t SetProcessPriority(int32_t priority) override;
  // The three event switches reach the event manager, not the device: 0
  // with a manager, -1 without.
  int32_t EnableDeviceChangeEvents(bool enable) override;
  int32_t EnableRoutingEvents(bool enable) override;
  int32_t EnableVolumeEvents(bool enable) override;
  int32_t FlushEvents() override;
  // The device's record (all absent without a device), kept as the cache.
  webrtc::AudioDeviceStats GetDeviceStats() const override;
  // The last GetDeviceStats result; the device is not asked.
  webrtc::AudioDeviceStats GetCachedDeviceStats() const override;
  int32_t ResetDeviceStats() override;
  int32_t DumpDeviceState(int32_t level) override;
  int32_t EnableAudioDevice(bool enable) override;
  int32_t ReleaseUnusedResources() override;

 protected:
  // "%s %s failed: no adm" for the named operation.
  void logNoDevice(const char* operation) const;
  // "%s: <operation> failed: no adm." for the named lifecycle operation.
  void logLifecycleNoDevice(const char* operation) const;

 private:
  // The inner module's answer, or -1 with the lifecycle warning without one.
  template <typename Fn>
  int32_t lifecycle(const char* operation, Fn&& fn);
  int32_t DoTerminate();
  void reRegisterObserver();

  // Fixed after construction.
  const std::shared_ptr<webrtc::AudioDeviceModule> inner_;
  const Config config_;

  // Main queue.
  bool initialized_ = false;
  std::atomic<int32_t> registrations_{0};
  std::shared_ptr<AudioDeviceEventManager> event_manager_;

  mutable std::mutex stats_mu_;
  mutable webrtc::AudioDeviceStats stats_cache_;  // guarded by stats_mu_
};

// The wrapper of an engine whose audio device is disabled: no inner module;
// Init, InitPlayout(), InitRecording and the playout delay succeed, the
// recording-initialised query is true and the event observer is kept.
class NullAudioDeviceModuleWrapper final : public AudioDeviceModuleWrapper {
 public:
  static std::shared_ptr<NullAudioDeviceModuleWrapper> Create();
  NullAudioDeviceModuleWrapper();
  ~NullAudioDeviceModuleWrapper() override;

  webrtc::AudioDeviceEventCallback* eventObserver() const { return observer_; }

  int32_t RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) override;
  int32_t Init() override;
  using AudioDeviceModuleWrapper::InitPlayout;
  int32_t InitPlayout() override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  // 0 written, 0; -1 for a null pointer.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;

 private:
  webrtc::AudioDeviceEventCallback* observer_ = nullptr;  // not owned
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_WRAPPER_H
