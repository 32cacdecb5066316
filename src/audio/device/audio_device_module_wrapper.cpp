/*
 * Puts one object between the engine and an audio device module that may be absent: plain calls go
 * straight to inner_, and without one they return a fixed fallback. Other calls carry state of
 * their own: transports are counted so that several users can share one device, the event observer
 * is registered again after a reconfiguration, and the last statistics are cached. Terminate()
 * acts only after Init(), and it drops the event manager. The null variant at the end answers some
 * start-up calls with success instead of the fallback.
 */
#include "audio/device/audio_device_module_wrapper.h"

#include "audio/device/audio_device_event_manager.h"
#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr char kTag[] = "[ADMW]";

}  // namespace

// Every plain operation: the inner module's answer, or the default without one.
#define ZP_ADMW_FORWARD(fallback, call) return inner_ ? inner_->call : (fallback)
// Expands to a bare `if`, so an `else` written after it would attach to that `if`. Without an
// inner module the call is dropped with no log line and no sign to the caller.
#define ZP_ADMW_FORWARD_VOID(call) \
  if (inner_) inner_->call

// Ignores the requested layer and always yields null after a warning, so a caller has to be ready
// for a missing module. A wrapper built around that null answers with its fallbacks.
std::shared_ptr<webrtc::AudioDeviceModule> createInternalAudioDeviceModule(int /*audio_layer*/) {
  base::log(base::kLogWarning, "%s: rtc_include_internal_audio_device is closed.", kTag);
  return nullptr;
}

std::shared_ptr<AudioDeviceModuleWrapper> AudioDeviceModuleWrapper::CreateForTest(
    std::shared_ptr<webrtc::AudioDeviceModule> inner, Config config) {
  return std::make_shared<AudioDeviceModuleWrapper>(std::move(inner), config);
}

// A null `inner` is allowed. The event manager is built from inner_ because the parameter has been
// moved from and is empty by this point.
AudioDeviceModuleWrapper::AudioDeviceModuleWrapper(std::shared_ptr<webrtc::AudioDeviceModule> inner, Config config)
    : inner_(std::move(inner)), config_(config) {
  base::log(base::kLogInfo, "AudioDeviceModuleWrapper:: AudioDeviceModuleWrapper: ctor %p",
            static_cast<const void*>(this));
  event_manager_ = std::make_shared<AudioDeviceEventManager>(inner_);
}

AudioDeviceModuleWrapper::~AudioDeviceModuleWrapper() {
  base::log(base::kLogInfo, "AudioDeviceModuleWrapper:: ~AudioDeviceModuleWrapper: %p", static_cast<const void*>(this));
  // Shuts the device down if the owner has not done so; after an earlier Terminate() this only
  // logs the bypass. The reset that follows is for a wrapper that was never initialized, where
  // DoTerminate() leaves the event manager in place.
  DoTerminate();
  event_manager_.reset();
}

// Differs from the lifecycle variant below only in punctuation, "[ADMW] X failed: no adm" against
// "[ADMW]: X failed: no adm.", which matters to anyone searching the logs.
void AudioDeviceModuleWrapper::logNoDevice(const char* operation) const {
  base::log(base::kLogWarning, "%s %s failed: no adm", kTag, operation);
}

void AudioDeviceModuleWrapper::logLifecycleNoDevice(const char* operation) const {
  base::log(base::kLogWarning, "%s: %s failed: no adm.", kTag, operation);
}

// Shared path of the playout and recording init, start and stop calls. Unlike the forwarding macro
// it logs the operation's name before answering -1. `fn` is called at once with a reference to the
// inner module and is not kept.
template <typename Fn>
int32_t AudioDeviceModuleWrapper::lifecycle(const char* operation, Fn&& fn) {
  if (!inner_) {
    logLifecycleNoDevice(operation);
    return -1;
  }
  return fn(*inner_);
}

// Acts once per Init(): the flag is cleared at the end, so a second call returns 0 without
// reaching the device. The transport is withdrawn before the inner Terminate(), directly on inner_
// and whatever the registration count says, so the device shuts down without one. Dropping the
// event manager makes the three event switches further down return -1 from then on.
int32_t AudioDeviceModuleWrapper::DoTerminate() {
  if (!initialized_) {
    base::log(base::kLogWarning, "%s: DoTerminate is bypass for not init.", kTag);
    return 0;
  }
  int32_t result = 0;
  if (inner_) {
    inner_->RegisterAudioCallback(nullptr);
    result = inner_->Terminate();
  }
  event_manager_.reset();
  initialized_ = false;
  return result;
}

// Attaches the event manager's observer to the inner module again after a reconfiguration. After
// DoTerminate() there is no event manager, and nothing is registered.
void AudioDeviceModuleWrapper::reRegisterObserver() {
  if (inner_ && event_manager_) inner_->RegisterAudioDeviceEventObserver(event_manager_->observer());
}

// Reads into a local, so the inner module gets a valid pointer even when the caller passes null.
// On failure a non-null `delay_ms` is set to 0 and never keeps a stale value. RecordingDelay()
// works the same way.
int32_t AudioDeviceModuleWrapper::PlayoutDelay(uint16_t* delay_ms) const {
  uint16_t delay = 0;
  if (!inner_ || inner_->PlayoutDelay(&delay) != 0) {
    if (delay_ms) *delay_ms = 0;
    return -1;
  }
  if (delay_ms) *delay_ms = delay;
  return 0;
}

int32_t AudioDeviceModuleWrapper::RecordingDelay(uint16_t* delay_ms) const {
  uint16_t delay = 0;
  if (!inner_ || inner_->RecordingDelay(&delay) != 0) {
    if (delay_ms) *delay_ms = 0;
    return -1;
  }
  if (delay_ms) *delay_ms = delay;
  return 0;
}

int32_t AudioDeviceModuleWrapper::Reconfigure(int32_t recording_rate_hz, int32_t playout_rate_hz) {
  if (!inner_) {
    logLifecycleNoDevice("Reconfigure");
    return -1;
  }
  const int32_t result = inner_->Reconfigure(recording_rate_hz, playout_rate_hz);
  // The observer is registered again whether or not the reconfiguration succeeded, and the caller
  // gets the reconfiguration's result, not the registration's.
  reRegisterObserver();
  return result;
}

int32_t AudioDeviceModuleWrapper::Reconfigure(int32_t recording_rate_hz, int32_t playout_rate_hz, bool restart) {
  if (!inner_) {
    logLifecycleNoDevice("Reconfigure");
    return -1;
  }
  const int32_t result = inner_->Reconfigure(recording_rate_hz, playout_rate_hz, restart);
  reRegisterObserver();
  return result;
}

int32_t AudioDeviceModuleWrapper::ActiveAudioLayer(int32_t* layer) const { ZP_ADMW_FORWARD(-1, ActiveAudioLayer(layer)); }

// A non-null transport registers and null withdraws; only the first one in and the last one out
// reach the device. With two registrations the count goes 0, 1, 2 and the second returns 0 without
// being forwarded. The first withdrawal brings it to 1 and returns 0, the second brings it to 0
// and disconnects the device.
int32_t AudioDeviceModuleWrapper::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  if (!inner_) return -1;
  if (transport != nullptr) {
    if (registrations_.fetch_add(1) == 0) return inner_->RegisterAudioCallback(transport);
    return 0;
  }
  // A withdrawal without a registration would drive the count below zero and
  // keep the next transport from ever reaching the device.
  int32_t count = registrations_.load();
  // A failed exchange reloads `count`, so the zero test is repeated on the fresh value. On success
  // `count` still holds the old value, which is why the new one is written as count - 1 below.
  do {
    if (count <= 0) return 0;
  } while (!registrations_.compare_exchange_weak(count, count - 1));
  if (count - 1 > 0) return 0;
  // The streams are stopped before the transport is taken away, so they do not run on without one.
  // The results of the stops are ignored; the caller gets that of the withdrawal.
  if (Playing()) StopPlayout();
  if (Recording()) StopRecording();
  return inner_->RegisterAudioCallback(nullptr);
}

int32_t AudioDeviceModuleWrapper::RegisterLoopbackCallback(webrtc::AudioLoopbackTransport* transport) {
  ZP_ADMW_FORWARD(-1, RegisterLoopbackCallback(transport));
}

int32_t AudioDeviceModuleWrapper::RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) {
  if (!inner_) {
    logNoDevice("RegisterAudioDeviceEventObserver");
    return -1;
  }
  return inner_->RegisterAudioDeviceEventObserver(observer);
}

void AudioDeviceModuleWrapper::AudioDeviceMalfunctionCheck() {
  if (!inner_) {
    logNoDevice("AudioDeviceMalfunctionCheck");
    return;
  }
  inner_->AudioDeviceMalfunctionCheck();
}

int32_t AudioDeviceModuleWrapper::Init() {
  if (!inner_) {
    logLifecycleNoDevice("Init");
    return -1;
  }
  // Set before the inner call, so DoTerminate() also shuts the device down after an Init() that
  // failed. Without an inner module the flag stays false.
  initialized_ = true;
  return inner_->Init();
}

int32_t AudioDeviceModuleWrapper::Terminate() { return DoTerminate(); }

bool AudioDeviceModuleWrapper::Initialized() const { ZP_ADMW_FORWARD(false, Initialized()); }
int32_t AudioDeviceModuleWrapper::EnableExternalPlayout(bool enable) { ZP_ADMW_FORWARD(-1, EnableExternalPlayout(enable)); }
int32_t AudioDeviceModuleWrapper::EnableExternalRecording(bool enable) {
  ZP_ADMW_FORWARD(-1, EnableExternalRecording(enable));
}
int32_t AudioDeviceModuleWrapper::EnableEarMonitoring(bool enable) { ZP_ADMW_FORWARD(-1, EnableEarMonitoring(enable)); }
int32_t AudioDeviceModuleWrapper::RestartDevices() { ZP_ADMW_FORWARD(-1, RestartDevices()); }
// The fallback is spelled int16_t so that both branches of the conditional have the method's
// return type. A missing module gives -1, which is not the same answer as 0 devices.
int16_t AudioDeviceModuleWrapper::PlayoutDevices() { ZP_ADMW_FORWARD(int16_t{-1}, PlayoutDevices()); }
int16_t AudioDeviceModuleWrapper::RecordingDevices() { ZP_ADMW_FORWARD(int16_t{-1}, RecordingDevices()); }
int32_t AudioDeviceModuleWrapper::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  ZP_ADMW_FORWARD(-1, PlayoutDeviceName(index, name, guid));
}
int32_t AudioDeviceModuleWrapper::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  ZP_ADMW_FORWARD(-1, RecordingDeviceName(index, name, guid));
}
int32_t AudioDeviceModuleWrapper::SetPlayoutDeviceById(const char* device_id) {
  ZP_ADMW_FORWARD(-1, SetPlayoutDeviceById(device_id));
}
int32_t AudioDeviceModuleWrapper::SetRecordingDeviceById(const char* device_id) {
  ZP_ADMW_FORWARD(-1, SetRecordingDeviceById(device_id));
}
int32_t AudioDeviceModuleWrapper::CurrentPlayoutDevice(char* device_id) { ZP_ADMW_FORWARD(-1, CurrentPlayoutDevice(device_id)); }
int32_t AudioDeviceModuleWrapper::CurrentRecordingDevice(char* device_id) {
  ZP_ADMW_FORWARD(-1, CurrentRecordingDevice(device_id));
}
int32_t AudioDeviceModuleWrapper::SetPlayoutDevice(DeviceSelector device) { ZP_ADMW_FORWARD(-1, SetPlayoutDevice(device)); }
int32_t AudioDeviceModuleWrapper::SetRecordingDevice(DeviceSelector device) { ZP_ADMW_FORWARD(-1, SetRecordingDevice(device)); }
int32_t AudioDeviceModuleWrapper::SetPlayoutDeviceType(int32_t type) { ZP_ADMW_FORWARD(-1, SetPlayoutDeviceType(type)); }
int32_t AudioDeviceModuleWrapper::SetRecordingDeviceType(int32_t type) { ZP_ADMW_FORWARD(-1, SetRecordingDeviceType(type)); }
int32_t AudioDeviceModuleWrapper::PlayoutDeviceType(int32_t* type) const { ZP_ADMW_FORWARD(-1, PlayoutDeviceType(type)); }
int32_t AudioDeviceModuleWrapper::RecordingDeviceType(int32_t* type) const { ZP_ADMW_FORWARD(-1, RecordingDeviceType(type)); }

int32_t AudioDeviceModuleWrapper::InitPlayout() {
  return lifecycle("InitPlayout", [](webrtc::AudioDeviceModule& d) { return d.InitPlayout(); });
}

int32_t AudioDeviceModuleWrapper::InitPlayout(bool low_latency) {
  return lifecycle("InitPlayout", [low_latency](webrtc::AudioDeviceModule& d) { return d.InitPlayout(low_latency); });
}

bool AudioDeviceModuleWrapper::PlayoutIsInitialized() const { ZP_ADMW_FORWARD(false, PlayoutIsInitialized()); }

int32_t AudioDeviceModuleWrapper::InitRecording() {
  return lifecycle("InitRecording", [](webrtc::AudioDeviceModule& d) { return d.InitRecording(); });
}

bool AudioDeviceModuleWrapper::RecordingIsInitialized() const { ZP_ADMW_FORWARD(false, RecordingIsInitialized()); }

int32_t AudioDeviceModuleWrapper::StartPlayout() {
  return lifecycle("StartPlayout", [](webrtc::AudioDeviceModule& d) { return d.StartPlayout(); });
}

int32_t AudioDeviceModuleWrapper::StopPlayout() {
  return lifecycle("StopPlayout", [](webrtc::AudioDeviceModule& d) { return d.StopPlayout(); });
}

bool AudioDeviceModuleWrapper::Playing() const { ZP_ADMW_FORWARD(false, Playing()); }

int32_t AudioDeviceModuleWrapper::StartRecording() {
  return lifecycle("StartRecording", [](webrtc::AudioDeviceModule& d) { return d.StartRecording(); });
}

int32_t AudioDeviceModuleWrapper::StopRecording() {
  return lifecycle("StopRecording", [](webrtc::AudioDeviceModule& d) { return d.StopRecording(); });
}

bool AudioDeviceModuleWrapper::Recording() const { ZP_ADMW_FORWARD(false, Recording()); }
// The loopback calls use the plain forwarding macro, so a missing module gives the same -1 as
// InitRecording() but no log line.
int32_t AudioDeviceModuleWrapper::InitLoopbackRecording() { ZP_ADMW_FORWARD(-1, InitLoopbackRecording()); }
int32_t AudioDeviceModuleWrapper::StartLoopbackRecording() { ZP_ADMW_FORWARD(-1, StartLoopbackRecording()); }
int32_t AudioDeviceModuleWrapper::StopLoopbackRecording() { ZP_ADMW_FORWARD(-1, StopLoopbackRecording()); }
int32_t AudioDeviceModuleWrapper::SetLoopbackDevice(const char* device_id) { ZP_ADMW_FORWARD(-1, SetLoopbackDevice(device_id)); }
void AudioDeviceModuleWrapper::SetCaptureBypass(bool capture, bool playout) {
  ZP_ADMW_FORWARD_VOID(SetCaptureBypass(capture, playout));
}
int32_t AudioDeviceModuleWrapper::PausePlayout() { ZP_ADMW_FORWARD(-1, PausePlayout()); }
int32_t AudioDeviceModuleWrapper::ResumePlayout() { ZP_ADMW_FORWARD(-1, ResumePlayout()); }
void AudioDeviceModuleWrapper::ResetPlayoutStats() { ZP_ADMW_FORWARD_VOID(ResetPlayoutStats()); }
void AudioDeviceModuleWrapper::ResetRecordingStats() { ZP_ADMW_FORWARD_VOID(ResetRecordingStats()); }
void AudioDeviceModuleWrapper::ClearDeviceCache() { ZP_ADMW_FORWARD_VOID(ClearDeviceCache()); }
int32_t AudioDeviceModuleWrapper::InitSpeaker() { ZP_ADMW_FORWARD(-1, InitSpeaker()); }
bool AudioDeviceModuleWrapper::SpeakerIsInitialized() const { ZP_ADMW_FORWARD(false, SpeakerIsInitialized()); }
int32_t AudioDeviceModuleWrapper::InitMicrophone() { ZP_ADMW_FORWARD(-1, InitMicrophone()); }
bool AudioDeviceModuleWrapper::MicrophoneIsInitialized() const { ZP_ADMW_FORWARD(false, MicrophoneIsInitialized()); }
// Takes four separate readings. Each field is set only if its own read returns 0 and otherwise
// keeps the default of a new reading, so a missing module gives back an untouched one.
stats::AudioDeviceModuleReading AudioDeviceModuleWrapper::readAudioDeviceModuleState() {
  stats::AudioDeviceModuleReading r;
  uint32_t volume = 0;
  bool muted = false;
  // Only the low 8 bits are kept: 255 stays 255, while 300 (0x12C) would become 44 (0x2C).
  if (MicrophoneVolume(&volume) == 0) r.value_a = volume & 0xFFu;
  if (MicrophoneMute(&muted) == 0) r.flag_a = muted;
  if (SpeakerVolume(&volume) == 0) r.value_b = volume & 0xFFu;
  if (SpeakerMute(&muted) == 0) r.flag_b = muted;
  return r;
}

int32_t AudioDeviceModuleWrapper::SpeakerVolumeIsAvailable(bool* available) {
  ZP_ADMW_FORWARD(-1, SpeakerVolumeIsAvailable(available));
}
int32_t AudioDeviceModuleWrapper::SetSpeakerVolume(uint32_t volume) { ZP_ADMW_FORWARD(-1, SetSpeakerVolume(volume)); }
int32_t AudioDeviceModuleWrapper::SpeakerVolume(uint32_t* volume) const { ZP_ADMW_FORWARD(-1, SpeakerVolume(volume)); }
int32_t AudioDeviceModuleWrapper::MaxSpeakerVolume(uint32_t* volume) const { ZP_ADMW_FORWARD(-1, MaxSpeakerVolume(volume)); }
int32_t AudioDeviceModuleWrapper::MinSpeakerVolume(uint32_t* volume) const { ZP_ADMW_FORWARD(-1, MinSpeakerVolume(volume)); }
int32_t AudioDeviceModuleWrapper::MicrophoneVolumeIsAvailable(bool* available) {
  ZP_ADMW_FORWARD(-1, MicrophoneVolumeIsAvailable(available));
}
int32_t AudioDeviceModuleWrapper::SetMicrophoneVolume(uint32_t volume) { ZP_ADMW_FORWARD(-1, SetMicrophoneVolume(volume)); }
int32_t AudioDeviceModuleWrapper::MicrophoneVolume(uint32_t* volume) const { ZP_ADMW_FORWARD(-1, MicrophoneVolume(volume)); }
int32_t AudioDeviceModuleWrapper::MaxMicrophoneVolume(uint32_t* volume) const {
  ZP_ADMW_FORWARD(-1, MaxMicrophoneVolume(volume));
}
int32_t AudioDeviceModuleWrapper::MinMicrophoneVolume(uint32_t* volume) const {
  ZP_ADMW_FORWARD(-1, MinMicrophoneVolume(volume));
}
int32_t AudioDeviceModuleWrapper::SpeakerMuteIsAvailable(bool* available) {
  ZP_ADMW_FORWARD(-1, SpeakerMuteIsAvailable(available));
}
int32_t AudioDeviceModuleWrapper::SetSpeakerMute(bool enable) { ZP_ADMW_FORWARD(-1, SetSpeakerMute(enable)); }
int32_t AudioDeviceModuleWrapper::SpeakerMute(bool* enabled) const { ZP_ADMW_FORWARD(-1, SpeakerMute(enabled)); }
int32_t AudioDeviceModuleWrapper::MicrophoneMuteIsAvailable(bool* available) {
  ZP_ADMW_FORWARD(-1, MicrophoneMuteIsAvailable(available));
}
int32_t AudioDeviceModuleWrapper::SetMicrophoneMute(bool enable) { ZP_ADMW_FORWARD(-1, SetMicrophoneMute(enable)); }
int32_t AudioDeviceModuleWrapper::MicrophoneMute(bool* enabled) const { ZP_ADMW_FORWARD(-1, MicrophoneMute(enabled)); }
int32_t AudioDeviceModuleWrapper::SetLoopbackVolume(uint32_t volume) { ZP_ADMW_FORWARD(-1, SetLoopbackVolume(volume)); }
int32_t AudioDeviceModuleWrapper::LoopbackVolume(uint32_t* volume) const { ZP_ADMW_FORWARD(-1, LoopbackVolume(volume)); }
int32_t AudioDeviceModuleWrapper::LoopbackMuteIsAvailable(bool* available) {
  ZP_ADMW_FORWARD(-1, LoopbackMuteIsAvailable(available));
}
int32_t AudioDeviceModuleWrapper::LoopbackMute(bool* enabled) const { ZP_ADMW_FORWARD(-1, LoopbackMute(enabled)); }
int32_t AudioDeviceModuleWrapper::SetLoopbackMute(bool enable) { ZP_ADMW_FORWARD(-1, SetLoopbackMute(enable)); }
int32_t AudioDeviceModuleWrapper::SpeakerphoneIsOn(bool* on) const { ZP_ADMW_FORWARD(-1, SpeakerphoneIsOn(on)); }

// A device that fails after writing true must not count as available, so `available` is true only
// if the call also returned 0. Null is accepted for `available`, and the result is returned either
// way. StereoRecordingIsAvailable() follows the same rule.
int32_t AudioDeviceModuleWrapper::StereoPlayoutIsAvailable(bool* available) const {
  bool value = false;
  const int32_t result = inner_ ? inner_->StereoPlayoutIsAvailable(&value) : -1;
  if (available) *available = result == 0 && value;
  return result;
}

int32_t AudioDeviceModuleWrapper::SetStereoPlayout(bool enable) { ZP_ADMW_FORWARD(-1, SetStereoPlayout(enable)); }
int32_t AudioDeviceModuleWrapper::StereoPlayout(bool* enabled) const { ZP_ADMW_FORWARD(-1, StereoPlayout(enabled)); }

int32_t AudioDeviceModuleWrapper::StereoRecordingIsAvailable(bool* available) const {
  bool value = false;
  const int32_t result = inner_ ? inner_->StereoRecordingIsAvailable(&value) : -1;
  if (available) *available = result == 0 && value;
  return result;
}

int32_t AudioDeviceModuleWrapper::SetStereoRecording(bool enable) { ZP_ADMW_FORWARD(-1, SetStereoRecording(enable)); }
int32_t AudioDeviceModuleWrapper::StereoRecording(bool* enabled) const { ZP_ADMW_FORWARD(-1, StereoRecording(enabled)); }
int32_t AudioDeviceModuleWrapper::SetPlayoutBufferMode(bool fixed) { ZP_ADMW_FORWARD(-1, SetPlayoutBufferMode(fixed)); }
bool AudioDeviceModuleWrapper::BuiltInAECIsAvailable() const { ZP_ADMW_FORWARD(false, BuiltInAECIsAvailable()); }
bool AudioDeviceModuleWrapper::BuiltInAGCIsAvailable() const { ZP_ADMW_FORWARD(false, BuiltInAGCIsAvailable()); }
int32_t AudioDeviceModuleWrapper::EnableBuiltInAEC(bool enable) { ZP_ADMW_FORWARD(-1, EnableBuiltInAEC(enable)); }
int32_t AudioDeviceModuleWrapper::SetAudioMode(int32_t mode) { ZP_ADMW_FORWARD(-1, SetAudioMode(mode)); }
int32_t AudioDeviceModuleWrapper::EnableBuiltInNS(bool enable) { ZP_ADMW_FORWARD(-1, EnableBuiltInNS(enable)); }
bool AudioDeviceModuleWrapper::BuiltInNSIsAvailable() const { ZP_ADMW_FORWARD(false, BuiltInNSIsAvailable()); }
int32_t AudioDeviceModuleWrapper::SetBuiltInAGCLevel(int32_t level) { ZP_ADMW_FORWARD(-1, SetBuiltInAGCLevel(level)); }
int32_t AudioDeviceModuleWrapper::PlayoutSampleRate(uint32_t* rate_hz) const { ZP_ADMW_FORWARD(-1, PlayoutSampleRate(rate_hz)); }
int32_t AudioDeviceModuleWrapper::RecordingSampleRate(uint32_t* rate_hz) const {
  ZP_ADMW_FORWARD(-1, RecordingSampleRate(rate_hz));
}
// Falls back to true, unlike the other bool queries forwarded here, so a wrapper without a module
// reports automatic switching and, in the next method, following the system default.
bool AudioDeviceModuleWrapper::AutomaticDeviceSwitching() const { ZP_ADMW_FORWARD(true, AutomaticDeviceSwitching()); }
bool AudioDeviceModuleWrapper::FollowsSystemDefault() const { ZP_ADMW_FORWARD(true, FollowsSystemDefault()); }
int32_t AudioDeviceModuleWrapper::SetAudioSessionCategory(int32_t category) {
  ZP_ADMW_FORWARD(-1, SetAudioSessionCategory(category));
}
int32_t AudioDeviceModuleWrapper::SetAudioSessionMode(int32_t mode) { ZP_ADMW_FORWARD(-1, SetAudioSessionMode(mode)); }
int32_t AudioDeviceModuleWrapper::SetPlayoutRoute(int32_t route) { ZP_ADMW_FORWARD(-1, SetPlayoutRoute(route)); }
int32_t AudioDeviceModuleWrapper::PlayoutRoute(int32_t* route) const { ZP_ADMW_FORWARD(-1, PlayoutRoute(route)); }
int32_t AudioDeviceModuleWrapper::SetRecordingPreset(bool voice_communication) {
  ZP_ADMW_FORWARD(-1, SetRecordingPreset(voice_communication));
}
int32_t AudioDeviceModuleWrapper::SetKeepRecordingInBackground(bool keep) {
  ZP_ADMW_FORWARD(-1, SetKeepRecordingInBackground(keep));
}
int32_t AudioDeviceModuleWrapper::SetBluetoothRecording(bool enable) { ZP_ADMW_FORWARD(-1, SetBluetoothRecording(enable)); }
int32_t AudioDeviceModuleWrapper::SetPlayoutStreamType(int32_t type) { ZP_ADMW_FORWARD(-1, SetPlayoutStreamType(type)); }
int32_t AudioDeviceModuleWrapper::SetRecordingSource(int32_t source) { ZP_ADMW_FORWARD(-1, SetRecordingSource(source)); }
int32_t AudioDeviceModuleWrapper::EnableHardwareEarMonitor(bool enable) {
  ZP_ADMW_FORWARD(-1, EnableHardwareEarMonitor(enable));
}
int32_t AudioDeviceModuleWrapper::EnableLowLatencyRecording(bool enable) {
  ZP_ADMW_FORWARD(-1, EnableLowLatencyRecording(enable));
}
int32_t AudioDeviceModuleWrapper::SetEarMonitorVolume(uint32_t volume) { ZP_ADMW_FORWARD(-1, SetEarMonitorVolume(volume)); }
int32_t AudioDeviceModuleWrapper::SetPlayoutBufferSize(uint32_t frames) { ZP_ADMW_FORWARD(-1, SetPlayoutBufferSize(frames)); }
int32_t AudioDeviceModuleWrapper::SetRecordingBufferSize(uint32_t frames) {
  ZP_ADMW_FORWARD(-1, SetRecordingBufferSize(frames));
}
int32_t AudioDeviceModuleWrapper::SetPlayoutVolumeScale(uint32_t percent) {
  ZP_ADMW_FORWARD(-1, SetPlayoutVolumeScale(percent));
}
int32_t AudioDeviceModuleWrapper::SetRecordingVolumeScale(uint32_t percent) {
  ZP_ADMW_FORWARD(-1, SetRecordingVolumeScale(percent));
}
int32_t AudioDeviceModuleWrapper::SetPlayoutMute(bool mute) { ZP_ADMW_FORWARD(-1, SetPlayoutMute(mute)); }
int32_t AudioDeviceModuleWrapper::SetAudioFocusMode(int32_t mode) { ZP_ADMW_FORWARD(-1, SetAudioFocusMode(mode)); }
int32_t AudioDeviceModuleWrapper::SetProcessPriority(int32_t priority) { ZP_ADMW_FORWARD(-1, SetProcessPriority(priority)); }

// Goes to the event manager and not to inner_. It is therefore also passed on in a wrapper built
// without a module, whose constructor makes an event manager all the same, and gives -1 once
// DoTerminate() has dropped it.
int32_t AudioDeviceModuleWrapper::EnableDeviceChangeEvents(bool enable) {
  return event_manager_ ? event_manager_->EnableDeviceChangeEvents(enable) : -1;
}

int32_t AudioDeviceModuleWrapper::EnableRoutingEvents(bool enable) {
  return event_manager_ ? event_manager_->EnableRoutingEvents(enable) : -1;
}

int32_t AudioDeviceModuleWrapper::EnableVolumeEvents(bool enable) {
  return event_manager_ ? event_manager_->EnableVolumeEvents(enable) : -1;
}

// Without a module there is nothing to flush, so the fallback is 0 and not the usual -1;
// ReleaseUnusedResources() does likewise.
int32_t AudioDeviceModuleWrapper::FlushEvents() { ZP_ADMW_FORWARD(0, FlushEvents()); }

// The inner module is asked before the lock is taken, so a slow device does not hold up readers of
// the cache. Without a module the default statistics are returned and also replace what was
// cached.
webrtc::AudioDeviceStats AudioDeviceModuleWrapper::GetDeviceStats() const {
  webrtc::AudioDeviceStats stats;
  if (inner_) stats = inner_->GetDeviceStats();
  std::lock_guard<std::mutex> lock(stats_mu_);
  stats_cache_ = stats;
  return stats;
}

// Gives the result of the last GetDeviceStats() call without touching the device. The copy is made
// under the lock, so it is never a mix of two updates.
webrtc::AudioDeviceStats AudioDeviceModuleWrapper::GetCachedDeviceStats() const {
  std::lock_guard<std::mutex> lock(stats_mu_);
  return stats_cache_;
}

// Passes the reset to the device only; the cached copy keeps its values until GetDeviceStats()
// runs again.
int32_t AudioDeviceModuleWrapper::ResetDeviceStats() { ZP_ADMW_FORWARD(-1, ResetDeviceStats()); }
int32_t AudioDeviceModuleWrapper::DumpDeviceState(int32_t level) { ZP_ADMW_FORWARD(-1, DumpDeviceState(level)); }
int32_t AudioDeviceModuleWrapper::EnableAudioDevice(bool enable) { ZP_ADMW_FORWARD(-1, EnableAudioDevice(enable)); }
int32_t AudioDeviceModuleWrapper::ReleaseUnusedResources() { ZP_ADMW_FORWARD(0, ReleaseUnusedResources()); }

#undef ZP_ADMW_FORWARD
#undef ZP_ADMW_FORWARD_VOID

// ---- NullAudioDeviceModuleWrapper

std::shared_ptr<NullAudioDeviceModuleWrapper> NullAudioDeviceModuleWrapper::Create() {
  return std::make_shared<NullAudioDeviceModuleWrapper>();
}

// The base gets no inner module, so its forwarding methods give their fallbacks unless overridden.
// The base constructor still makes an event manager, from a null module.
NullAudioDeviceModuleWrapper::NullAudioDeviceModuleWrapper() : AudioDeviceModuleWrapper(nullptr) {}

NullAudioDeviceModuleWrapper::~NullAudioDeviceModuleWrapper() = default;

// Stores the observer and reports success, where the base would log the missing module and return
// -1.
int32_t NullAudioDeviceModuleWrapper::RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) {
  observer_ = observer;
  return 0;
}

// Succeeds without setting initialized_, so DoTerminate() in the base destructor takes its bypass
// and only logs.
int32_t NullAudioDeviceModuleWrapper::Init() { return 0; }
int32_t NullAudioDeviceModuleWrapper::InitPlayout() { return 0; }
int32_t NullAudioDeviceModuleWrapper::InitRecording() { return 0; }
bool NullAudioDeviceModuleWrapper::RecordingIsInitialized() const { return true; }

// Reports a delay of 0 as a success, where the base without a module writes 0 but returns -1. A
// null pointer is an error here, although the base accepts it when a module answers.
int32_t NullAudioDeviceModuleWrapper::PlayoutDelay(uint16_t* delay_ms) const {
  if (delay_ms == nullptr) return -1;
  *delay_ms = 0;
  return 0;
}

}  // namespace zorva::audio
