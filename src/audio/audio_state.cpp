/*
 * Wires the device module, the transport wrapper with its tees, the frame processors and the
 * processing modules around a webrtc::CallAudioState, and undoes that wiring on destruction.
 * Capture is clocked by the fake device, which starts and stops as audio sources come and go and
 * as the microphone track connects. Playout moves between the real tee and the fake tee when the
 * external sink is switched, and pulls then go to the fake device. Operations forwarded to the
 * internal state test it first, since a state built from a processing module alone has none.
 * external_mu_ is taken before fake_mu_ where both are needed.
 */
#include "audio/audio_state.h"

#include "audio/device/fake_audio_device_module.h"
#include "audio/nodes/audio_frame_processor.h"
#include "base/log/log.h"
#include "webrtc/audio/audio_transport_impl.h"
#include "webrtc/modules/audio_device/audio_device.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace zorva::audio {

namespace {
constexpr const char* kAudioStateTag = "[AS]";

void logNoInternalState() { base::log(base::kLogError, "[audio] no audio_state!"); }
}  // namespace

zorva_refptr<AudioState> AudioState::create(AudioStateConfig config) {
  return zorva_refptr<AudioState>(new AudioState(std::move(config)));
}

// Leaves internal_ null, which the forwarding methods and the destructor test for. The module is
// copied into slot 0 before it is moved into the map; a null module adds no map entry.
AudioState::AudioState(std::shared_ptr<AudioProcessingModule> apm) {
  config_.processing_modules[0] = apm;
  if (apm) config_.processing_map[0] = std::move(apm);
}

AudioState::AudioState(AudioStateConfig config) : config_(std::move(config)) { construct(); }

// The internal state has to exist before the two attach calls, because both go through its audio
// transport. The tee is registered with the device module last, so the device gets its callback
// only once the processors and the wrapper are in place.
void AudioState::construct() {
  webrtc::CallAudioState::Config internal;
  internal.audio_mixer = config_.mixer;
  internal.audio_device_module = config_.audio_device_module;
  internal_ = std::make_shared<webrtc::CallAudioState>(std::move(internal));
  attachDownlinkProcessing();
  attachUplinkProcessing();
  if (config_.transport_wrapper) {
    config_.transport_wrapper->setAudioDeviceModule(config_.audio_device_module);
    // The wrapper receives processing_modules[0] here and is not told again when
    // setAudioProcessing later changes the map.
    config_.transport_wrapper->setAudioProcessing(config_.processing_modules[0]);
  }
  if (config_.audio_device_module && config_.real_tee) {
    config_.audio_device_module->RegisterAudioCallback(config_.real_tee.get());
  }
}

void AudioState::attachDownlinkProcessing() {
  if (config_.downlink_processor) {
    // The filter goes in before the processor is handed to the transport, so playback processing
    // starts with the filter present.
    if (config_.downlink_filter) config_.downlink_processor->AddAudioFilter(config_.downlink_filter, 0);
    // The transport gets a raw pointer while config_ keeps the processor alive; detachAll must
    // clear it before the destructor drops that ownership.
    internal_->audio_transport()->SetPlaybackDataExtraProcessing(
        static_cast<webrtc::ExtraAudioProcessing*>(config_.downlink_processor.get()),
        config_.downlink_processor->refId());
  }
  if (config_.transport_wrapper) {
    config_.transport_wrapper->setPlayoutSource(internal_->audio_transport());
    // Paired with releasePlayoutSource in detachAll: set then retain here, release then clear
    // there.
    config_.transport_wrapper->retainPlayoutSource();
  }
}

void AudioState::attachUplinkProcessing() {
  if (!config_.uplink_processor) return;
  internal_->audio_transport()->SetRecordedDataExtraProcessing(
      static_cast<webrtc::ExtraAudioProcessing*>(config_.uplink_processor.get()),
      config_.uplink_processor->refId());
}

AudioState::~AudioState() {
  // Detaching needs the internal transport, so a state without one skips it. All the links are cut
  // before any owner below is released.
  if (internal_) detachAll();
  config_.audio_device_module.reset();
  std::shared_ptr<FakeAudioDeviceModule> fake;
  {
    std::lock_guard<std::mutex> lock(fake_mu_);
    // The handle is moved out under the lock but dropped after it, so if this is the last
    // reference the fake device's destructor does not run with fake_mu_ held.
    fake = std::move(config_.fake_device);
  }
  fake.reset();
  config_.transport_wrapper = nullptr;
  config_.uplink_processor.reset();
  config_.downlink_processor.reset();
  config_ = AudioStateConfig();
  // Released after the wrapper and the processors, because the transport it owns was their playout
  // source and their host.
  internal_.reset();
}

void AudioState::detachAll() {
  // The sources of callbacks are silenced first, the real device and then the fake one, before the
  // wrapper and the transport lose the objects those callbacks lead to.
  if (config_.audio_device_module) config_.audio_device_module->RegisterAudioCallback(nullptr);
  {
    std::lock_guard<std::mutex> lock(fake_mu_);
    if (config_.fake_device) {
      config_.fake_device->StopTimer();
      config_.fake_device->StopPlayout();
      config_.fake_device->RegisterPlayoutCallback(nullptr);
      config_.fake_device->RegisterRecordingCallback(nullptr);
    }
  }
  // Wrapper calls start only after the block above has released fake_mu_, in keeping with the rule
  // that the wrapper is never called under that lock.
  AudioTransportWrapper* wrapper = config_.transport_wrapper.get();
  if (wrapper) {
    wrapper->setRecordingCallback(nullptr);
    wrapper->setAudioDeviceModule(nullptr);
    wrapper->setAudioProcessing(nullptr);
  }
  // Downlink.
  if (config_.downlink_processor) {
    if (config_.downlink_filter) config_.downlink_processor->RemoveAudioFilter(config_.downlink_filter, 0);
    internal_->audio_transport()->SetPlaybackDataExtraProcessing(nullptr, 0);
  }
  if (wrapper) {
    wrapper->releasePlayoutSource();
    wrapper->clearPlayoutSource(internal_->audio_transport());
  }
  // Uplink.
  if (config_.uplink_processor) internal_->audio_transport()->SetRecordedDataExtraProcessing(nullptr, 0);
}

void AudioState::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

// True means references remain; false means this call deleted the object, which must not be
// touched afterwards. The acquire-release decrement makes writes done by other holders before
// their release visible to the thread that deletes.
bool AudioState::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  delete this;
  return false;
}

bool AudioState::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

std::shared_ptr<AudioProcessingModule> AudioState::audio_processing() {
  if (!internal_) {
    logNoInternalState();
    return nullptr;
  }
  return config_.processing_modules[0];
}

webrtc::AudioTransportImpl* AudioState::audio_transport() {
  if (!internal_) {
    logNoInternalState();
    return nullptr;
  }
  return internal_->audio_transport();
}

// While the external sink is on, both true and false are refused, so the internal playout state
// stays as it was before the call.
void AudioState::SetPlayout(bool enabled) {
  if (!internal_) {
    logNoInternalState();
    return;
  }
  if (external_sink_enabled_.load()) {
    base::log(base::kLogWarning, "[audio] external audio sink is enabled, not allow set playout!");
    return;
  }
  internal_->SetPlayout(enabled, false);
}

void AudioState::SetRecording(bool enabled) {
  if (!internal_) {
    logNoInternalState();
    return;
  }
  internal_->SetRecording(enabled);
}

webrtc::CallAudioState::AudioLevelStats AudioState::GetAudioInputStats() {
  if (!internal_) {
    logNoInternalState();
    webrtc::CallAudioState::AudioLevelStats none;
    // A level of -1 lets a caller tell a missing internal state from a level of 0.
    none.audio_level = -1;
    return none;
  }
  return internal_->GetAudioInputStats();
}

webrtc::CallAudioState::AudioLevelStats AudioState::GetAudioOutputStats() {
  if (!internal_) {
    logNoInternalState();
    webrtc::CallAudioState::AudioLevelStats none;
    none.audio_level = -1;
    return none;
  }
  return internal_->GetAudioOutputStats();
}

void AudioState::SetStereoChannelSwapping(bool enable) {
  if (!internal_) {
    logNoInternalState();
    return;
  }
  internal_->SetStereoChannelSwapping(enable);
}

std::shared_ptr<AudioProcessingModule> AudioState::getAudioProcessing(int index) const {
  // The unsigned cast rejects both ends with one comparison: -1 becomes 4294967295, which is not
  // below 4.
  if (static_cast<unsigned>(index) >= 4u) return nullptr;
  auto it = config_.processing_map.find(index);
  return it != config_.processing_map.end() ? it->second : nullptr;
}

// Changes only the map. audio_processing(), audioProcessing() and the wrapperless statistics keep
// using processing_modules[0], even for index 0. An index such as 7 is stored, but
// getAudioProcessing and resetAudioProcessings do not reach it.
void AudioState::setAudioProcessing(int index, std::shared_ptr<AudioProcessingModule> module) {
  config_.processing_map[index] = std::move(module);
}

void AudioState::resetAudioProcessings() {
  for (int index = 0; index < 4; ++index) {
    // Uses find rather than operator[], which would insert empty entries for the unused indexes.
    auto it = config_.processing_map.find(index);
    if (it != config_.processing_map.end() && it->second) it->second->ResetCaptureState();
  }
}

int AudioState::uplinkSourceCount() const {
  return config_.uplink_processor ? config_.uplink_processor->GetSourceCount() : 0;
}

bool AudioState::addAudioSource(webrtc::AudioMixer::Source* source) {
  // Without an uplink processor every source is refused, and the count logged below is 0.
  if (!config_.uplink_processor || !config_.uplink_processor->addAudioSource(source)) {
    base::log(base::kLogWarning, "%s: Add audio source %p fail, number of sources %d", kAudioStateTag,
              static_cast<void*>(source), uplinkSourceCount());
    return false;
  }
  // The count is read after the add, so the first source already starts the clock. Later sources
  // get here too, but startFakeAdmTimerDriving returns early once the device is started.
  if (!connected_to_microphone_track_.load() && uplinkSourceCount() > 0) startFakeAdmTimerDriving();
  return true;
}

void AudioState::removeAudioSource(webrtc::AudioMixer::Source* source) {
  if (config_.uplink_processor) config_.uplink_processor->removeAudioSource(source);
  // With a microphone track connected the fake clock is already stopped, so this call then changes
  // nothing.
  if (uplinkSourceCount() == 0) stopFakeAdmTimerDriving();
}

int AudioState::connectMicrophoneTrack() {
  // The exchange tests and sets in one step: of two overlapping calls one gets 0 and the other -1,
  // and the wrapper is told once. The flag is up before the fake clock stops, so a source added
  // from then on does not restart it.
  if (connected_to_microphone_track_.exchange(true)) {
    base::log(base::kLogInfo, "%s: set connected_to_microphone_track_ to true fail", kAudioStateTag);
    return -1;
  }
  if (config_.transport_wrapper) config_.transport_wrapper->setMicrophoneTrackConnected(1);
  stopFakeAdmTimerDriving();
  return 0;
}

int AudioState::disconnectMicrophoneTrack() {
  if (!connected_to_microphone_track_.exchange(false)) return -1;
  if (config_.transport_wrapper) config_.transport_wrapper->setMicrophoneTrackConnected(0);
  // Sources attached while the microphone had priority need the fake clock again; with none
  // attached capture stays unclocked until addAudioSource.
  if (uplinkSourceCount() > 0) startFakeAdmTimerDriving();
  return 0;
}

// Switches capture from the real device to the fake clock. The real device is disabled and both
// recording callbacks are set before StartTimer, so the first tick already has somewhere to go.
int AudioState::startFakeAdmTimerDriving() {
  std::unique_lock<std::mutex> lock(fake_mu_);
  if (!config_.fake_device) {
    base::log(base::kLogInfo, "%s: fake_adm is invalid.", kAudioStateTag);
    return 0;
  }
  if (config_.fake_device->started()) return 0;
  if (config_.audio_device_module) config_.audio_device_module->EnableAudioDevice(false);
  config_.fake_device->RegisterRecordingCallback(config_.fake_tee.get());
  // fake_mu_ is dropped for the wrapper call and taken again afterwards. The handle may have been
  // moved out in between, hence the second test before StartTimer.
  lock.unlock();
  if (config_.transport_wrapper) config_.transport_wrapper->setRecordingCallback(audio_transport());
  lock.lock();
  if (config_.fake_device) config_.fake_device->StartTimer();
  lock.unlock();
  base::log(base::kLogInfo, "%s: start fake adm timer driving.", kAudioStateTag);
  return 0;
}

// Gives capture back to the real device, and does nothing when the fake clock is not running. The
// wrapper's recording callback is cleared before the timer stops, with fake_mu_ released around
// that call as in the start path.
int AudioState::stopFakeAdmTimerDriving() {
  std::unique_lock<std::mutex> lock(fake_mu_);
  if (!config_.fake_device) {
    base::log(base::kLogInfo, "%s: fake_adm is invalid.", kAudioStateTag);
    return 0;
  }
  if (!config_.fake_device->started()) return 0;
  if (config_.audio_device_module) config_.audio_device_module->EnableAudioDevice(true);
  lock.unlock();
  if (config_.transport_wrapper) config_.transport_wrapper->setRecordingCallback(nullptr);
  lock.lock();
  if (config_.fake_device) {
    config_.fake_device->StopTimer();
    config_.fake_device->RegisterRecordingCallback(nullptr);
  }
  lock.unlock();
  base::log(base::kLogInfo, "%s: stop fake adm timer driving.", kAudioStateTag);
  return 0;
}

bool AudioState::fakeAdmTimerDriving() const {
  std::lock_guard<std::mutex> lock(fake_mu_);
  return config_.fake_device && config_.fake_device->started();
}

// Each switch runs whole under external_mu_. Enabling goes through the disable path first, so a
// sink already running at 48000 Hz stereo is stopped before it restarts at, say, 16000 Hz mono.
int AudioState::enableExternalAudioSink(bool enabled, int sampleRate, int channels) {
  std::lock_guard<std::mutex> external(external_mu_);
  if (!enabled) {
    external_sink_enabled_.store(false);
    disableExternalAudioSinkLocked();
    return 0;
  }
  // A refused enable leaves the previous state, flag included.
  if (sampleRate < 1 || (channels != 1 && channels != 2)) {
    base::log(base::kLogWarning, "%s: Invalid enable external audio sink parameter, sampleRate %d, channels %d",
              kAudioStateTag, sampleRate, channels);
    return -2;
  }
  // Raised before the device is looked up: without a fake device the call still returns 0 and
  // SetPlayout stays refused until a disable.
  external_sink_enabled_.store(true);
  disableExternalAudioSinkLocked();
  {
    std::lock_guard<std::mutex> lock(fake_mu_);
    if (!config_.fake_device) {
      base::log(base::kLogInfo, "%s: fake_adm is invalid.", kAudioStateTag);
      return 0;
    }
  }
  // Hands the pulling of play data from the real tee to the fake one, outside fake_mu_. The format
  // and the callback are set before StartPlayout so that playout begins with both in place.
  if (config_.real_tee) config_.real_tee->setEnableNeedMorePlayData(false);
  if (config_.fake_tee) config_.fake_tee->setEnableNeedMorePlayData(true);
  std::lock_guard<std::mutex> lock(fake_mu_);
  if (config_.fake_device) {
    config_.fake_device->SetPlayoutParameters(sampleRate, channels);
    config_.fake_device->RegisterPlayoutCallback(config_.fake_tee.get());
    config_.fake_device->StartPlayout();
  }
  return 0;
}

// The caller holds external_mu_. fake_mu_ must not be held, because this takes it itself and
// std::mutex is not recursive.
void AudioState::disableExternalAudioSinkLocked() {
  {
    std::lock_guard<std::mutex> lock(fake_mu_);
    if (!config_.fake_device) {
      base::log(base::kLogInfo, "%s: fake_adm is invalid.", kAudioStateTag);
      return;
    }
  }
  if (config_.real_tee) config_.real_tee->setEnableNeedMorePlayData(true);
  if (config_.fake_tee) config_.fake_tee->setEnableNeedMorePlayData(false);
  std::lock_guard<std::mutex> lock(fake_mu_);
  if (config_.fake_device) {
    config_.fake_device->StopPlayout();
    config_.fake_device->RegisterPlayoutCallback(nullptr);
  }
}

int AudioState::pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) {
  // Held for the whole pull, so the device cannot be stopped or released halfway through. In turn,
  // starting or stopping the fake device waits for a running pull.
  std::lock_guard<std::mutex> lock(fake_mu_);
  if (!config_.fake_device) {
    base::log(base::kLogError, "%s: Can't pull playback audio pcm data, fake playout adm is nullptr",
              kAudioStateTag);
    return -1;
  }
  return config_.fake_device->PullPlayoutData(static_cast<int16_t*>(payload), info);
}

void AudioState::getLocalAudioStats(LocalAudioStats& stats) const {
  if (config_.transport_wrapper) {
    config_.transport_wrapper->getLocalAudioStats(stats);
    return;
  }
  // Only apm_stats is written on this path; the other fields keep what the caller passed in.
  if (config_.processing_modules[0]) stats.apm_stats = config_.processing_modules[0]->GetStatistics();
}

stats::AudioStateReading AudioState::readAudioStateStats() {
  // A fresh record for each reading, so fields that are not filled in keep their defaults instead
  // of values from an earlier reading.
  LocalAudioStats local;
  getLocalAudioStats(local);
  return audioStateReadingOf(local);
}

// Every recorded buffer passes the uplink processing, so both counts are the
// capture count; the playout side counts pulls.
stats::AudioStateReading AudioState::audioStateReadingOf(const LocalAudioStats& s) {
  stats::AudioStateReading r;
  r.record_frequency_khz = s.capture_rate;
  r.playback_frequency_khz = s.playout_rate;
  r.further_value = s.mode_word;
  r.played_total_audio_frames = s.playout_count;
  r.recorded_audio_frames = static_cast<int64_t>(s.capture_count);
  r.uplink_processing_audio_frames = static_cast<int64_t>(s.capture_count);
  r.played_audio_frames = static_cast<int64_t>(s.playout_count);
  r.uplink_processing_pickup_time = s.processing_value;
  r.downlink_processing_time = s.downlink_value;
  r.uplink_processing_time = s.uplink_values[0];
  r.further = {s.processing_status, s.uplink_value_c};
  r.adm_recorded_mic1_signal_level = s.uplink_level_a;
  r.adm_recorded_mic2_signal_level = s.uplink_level_b;
  const ApmOptional<int32_t>& delay = s.apm_stats.s1[kApmStatsDelay];
  // An absent delay reads as 0, the same as a reported delay of 0.
  r.apm_algorithm_delay = delay.has_value() ? delay.value() : 0;
  // Falls back only when the module reported nothing. With uplink_value_c at 40, an absent near-in
  // level gives 40, while a reported 0 stays 0. The near levels fall back to the uplink value and
  // the far level to the downlink one.
  auto levelOr = [&](int index, int32_t fallback) {
    const ApmOptional<int32_t>& level = s.apm_stats.s1[index];
    return level.has_value() ? level.value() : fallback;
  };
  r.near_in_level = levelOr(kApmStatsNearIn, s.uplink_value_c);
  r.near_out_level = levelOr(kApmStatsNearOut, s.uplink_value_c);
  r.far_in_level = levelOr(kApmStatsFarIn, s.downlink_value_c);
  r.record_signal_volume = s.recording_volume;
  r.playout_signal_volume = s.playback_volume;
  r.space_ids = s.space_ids;
  return r;
}

}  // namespace zorva::audio
