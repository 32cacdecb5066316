// The audio engine's device side in one object: the device module, the
// transport wrapper and its two tees, the uplink and downlink frame
// processors, the processing modules, the codec factories, the voice
// engine's mixer and the fake device, around the voice engine's own audio
// state, which it creates and forwards the usual operations to.
//
// There is no sound card. The fake device clocks capture exactly while at
// least one audio source is attached and no microphone track is connected
// (a connected microphone track always wins), and the application pulls
// playout through the external audio sink in its own format.
//
// Threading: the public operations arrive on the main queue, except
// pullPlaybackAudioPcmData (the application's thread, at its own pace) and
// enableExternalAudioSink (any thread through the service). One mutex
// guards the fake-device handle and every call into the fake device; the
// transport wrapper is never called with it held. A second mutex serialises
// whole external-sink switches. The microphone-track and external-sink
// flags are atomic.
//
// Lifetime: counted; the last Release deletes the state at once. Made by
// create() from a configuration, or, for a caller that only wants local
// statistics, from a processing module alone.
#ifndef ZP_AUDIO_AUDIO_STATE_H
#define ZP_AUDIO_AUDIO_STATE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "audio/audio_processing_module.h"
#include "audio/device/audio_transport_wrapper.h"
#include "commons/stats/stats_sources.h"
#include "service/service_media.h"
#include "webrtc/audio/call_audio_state.h"
#include "zorva/zorva_refptr.h"

namespace webrtc {
class AudioDecoderFactory;
class AudioDeviceModule;
class AudioEncoderFactory;
class AudioMixerImpl;
class AudioTransportImpl;
}  // namespace webrtc

namespace zorva::rtc {
class IAudioFilter;
}  // namespace zorva::rtc

namespace zorva::audio {

class DownlinkAudioFrameProcessor;
class FakeAudioDeviceModule;
class UplinkAudioFrameProcessor;

struct AudioStateConfig {
  std::shared_ptr<webrtc::AudioDeviceModule> audio_device_module;
  zorva_refptr<AudioTransportWrapper> transport_wrapper;
  // "real_adm_audio_transport_wrapper_tee", need-more-play-data enabled.
  zorva_refptr<AudioTransportWrapperTee> real_tee;
  // "fake_adm_audio_transport_wrapper_tee", need-more-play-data disabled.
  zorva_refptr<AudioTransportWrapperTee> fake_tee;
  std::shared_ptr<webrtc::AudioMixerImpl> mixer;
  std::shared_ptr<DownlinkAudioFrameProcessor> downlink_processor;
  // Added at position 0 of the downlink processor for the state's life.
  zorva_refptr<rtc::IAudioFilter> downlink_filter;
  std::shared_ptr<UplinkAudioFrameProcessor> uplink_processor;
  std::shared_ptr<AudioProcessingModule> processing_modules[3];
  // Modules installed by index 0..3.
  std::map<int, std::shared_ptr<AudioProcessingModule>> processing_map;
  std::shared_ptr<webrtc::AudioEncoderFactory> encoder_factory;
  std::shared_ptr<webrtc::AudioDecoderFactory> decoder_factory;
  // May be empty: then nothing clocks capture and nothing can be pulled.
  std::shared_ptr<FakeAudioDeviceModule> fake_device;
  bool flag = false;
};

// Also the statistics collector's audio state source (registered by the
// audio engine for its own state and by a local user for a state of its
// own): the local statistics, read from any thread.
class AudioState : public service::IAudioState, public RefCountInterface, public stats::IAudioStateStatsSource {
 public:
  // A new state with one reference held by the result.
  static zorva_refptr<AudioState> create(AudioStateConfig config);

  // A state around a processing module alone (may be null): no device side,
  // no internal state; only its local statistics mean something.
  explicit AudioState(std::shared_ptr<AudioProcessingModule> apm);
  explicit AudioState(AudioStateConfig config);
  ~AudioState() override;
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  // ---- RefCountInterface
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // ---- the voice engine's audio state, forwarded; without an internal
  // state each logs "[audio] no audio_state!" and answers empty.
  std::shared_ptr<AudioProcessingModule> audio_processing();
  // The recording callback and playout source of the wrapper; null without
  // an internal state.
  webrtc::AudioTransportImpl* audio_transport();
  // Refused (logged) while the external audio sink is enabled.
  void SetPlayout(bool enabled);
  void SetRecording(bool enabled);
  // Without an internal state the level is -1 and the rest 0.
  webrtc::CallAudioState::AudioLevelStats GetAudioInputStats();
  webrtc::CallAudioState::AudioLevelStats GetAudioOutputStats();
  void SetStereoChannelSwapping(bool enable);
  std::shared_ptr<webrtc::AudioDeviceModule> audio_device_module() const { return config_.audio_device_module; }
  std::shared_ptr<webrtc::AudioEncoderFactory> encoder_factory() const { return config_.encoder_factory; }
  std::shared_ptr<webrtc::AudioDecoderFactory> decoder_factory() const { return config_.decoder_factory; }
  std::shared_ptr<webrtc::CallAudioState> internal_audio_state() const { return internal_; }

  // The module at `index`, or empty for an index outside 0..3 or nothing
  // installed there.
  std::shared_ptr<AudioProcessingModule> getAudioProcessing(int index) const;
  // Inserts or replaces; any index is kept.
  void setAudioProcessing(int index, std::shared_ptr<AudioProcessingModule> module);
  // Every installed module at 0..3, in that order, forgets its capture state.
  void resetAudioProcessings();

  // `source` is borrowed until removed. The first source (without a
  // microphone track) starts the fake capture clock; the last one's removal
  // stops it. False (logged) for a source refused by the uplink.
  bool addAudioSource(webrtc::AudioMixer::Source* source);
  void removeAudioSource(webrtc::AudioMixer::Source* source);
  // 0, or -1 when already in that state.
  int connectMicrophoneTrack();
  int disconnectMicrophoneTrack();
  // 0 always.
  int startFakeAdmTimerDriving();
  int stopFakeAdmTimerDriving();
  bool fakeAdmTimerDriving() const;

  // ---- service::IAudioState
  // 0; -2 for a rate below 1 or channels other than 1 and 2, which leaves
  // the previous state (sink and SetPlayout) as it was.
  int enableExternalAudioSink(bool enabled, int sampleRate, int channels) override;
  // The fake device's pull result; -1 without a fake device.
  int pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) override;
  bool externalAudioSinkEnabled() const { return external_sink_enabled_.load(); }

  // The wrapper's record; without a wrapper, the processing statistics of
  // module 0 only.
  void getLocalAudioStats(LocalAudioStats& stats) const;
  // ---- stats::IAudioStateStatsSource: the local statistics as the
  // collector reads them.
  stats::AudioStateReading readAudioStateStats() override;
  static stats::AudioStateReading audioStateReadingOf(const LocalAudioStats& stats);
  // Processing module 0, borrowed.
  AudioProcessingModule* audioProcessing() const { return config_.processing_modules[0].get(); }
  AudioTransportWrapper* transportWrapper() const { return config_.transport_wrapper.get(); }
  // The mixer every remote stream of the state plays through; may be null.
  const std::shared_ptr<webrtc::AudioMixerImpl>& mixer() const { return config_.mixer; }
  // The frame processors the state was built with; empty without them.
  std::shared_ptr<UplinkAudioFrameProcessor> uplinkProcessor() const { return config_.uplink_processor; }
  std::shared_ptr<DownlinkAudioFrameProcessor> downlinkProcessor() const { return config_.downlink_processor; }
  AudioStateConfig& configForTest() { return config_; }

 private:
  void construct();
  void attachDownlinkProcessing();
  void attachUplinkProcessing();
  void detachAll();
  void disableExternalAudioSinkLocked();
  int uplinkSourceCount() const;

  AudioStateConfig config_;
  std::shared_ptr<webrtc::CallAudioState> internal_;
  mutable std::atomic<int> refs_{0};
  std::atomic<bool> connected_to_microphone_track_{false};
  std::atomic<bool> external_sink_enabled_{false};
  mutable std::mutex fake_mu_;  // guards config_.fake_device and calls into it
  std::mutex external_mu_;      // one external-sink switch at a time
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_STATE_H
