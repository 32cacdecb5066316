#include "webrtc/audio/call_audio_state.h"

#include <algorithm>
#include <vector>

#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/modules/audio_device/audio_device.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

// What the mixer pulls for one receive stream; made once per stream and
// added to the mixer once per registration.
class CallAudioState::MixerSource final : public AudioMixer::Source {
 public:
  explicit MixerSource(internal::AudioReceiveStream* stream) : stream_(stream) {}
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) override {
    switch (stream_->GetAudioFrameWithInfo(sample_rate_hz, frame)) {
      case 0:
        return AudioFrameInfo::kNormal;
      case 1:
        return AudioFrameInfo::kMuted;
      default:
        return AudioFrameInfo::kError;
    }
  }
  int Ssrc() const override { return static_cast<int>(stream_->Ssrc()); }
  int PreferredSampleRate() const override { return stream_->PreferredSampleRate(); }
  int registrations = 0;

 private:
  internal::AudioReceiveStream* const stream_;
};

CallAudioState::CallAudioState(Config config)
    : config_(std::move(config)), audio_transport_(std::weak_ptr<AudioMixerImpl>(config_.audio_mixer)) {
  receiving_streams_.max_load_factor(1.0f);
}

CallAudioState::~CallAudioState() {
  if (config_.audio_device_module && config_.audio_device_module->Playing()) {
    config_.audio_device_module->StopPlayout();
  }
  if (config_.audio_mixer) {
    for (auto& [stream, source] : receiving_streams_) {
      for (int i = 0; i < source->registrations; ++i) config_.audio_mixer->RemoveSource(source.get());
    }
  }
}

voe::ChannelAudioDevice* CallAudioState::audio_device() { return config_.audio_device_module.get(); }

voe::ChannelAudioProcessing* CallAudioState::GetSharedProcessing() { return config_.audio_processing.get(); }

void CallAudioState::AddSendingStream(AudioSendStream* stream, int sample_rate_hz, size_t channels) {
  sending_streams_[stream] = {sample_rate_hz, channels};
  UpdateAudioTransportWithSendingStreams();
}

void CallAudioState::RemoveSendingStream(AudioSendStream* stream) {
  sending_streams_.erase(stream);
  UpdateAudioTransportWithSendingStreams();
}

void CallAudioState::AddReceivingStream(AudioReceiveStream* stream) {
  if (stream == nullptr) return;
  auto& source = receiving_streams_[stream];
  // Every receive stream comes from a call, which makes only its own kind.
  if (!source) source = std::make_unique<MixerSource>(static_cast<internal::AudioReceiveStream*>(stream));
  if (config_.audio_mixer && config_.audio_mixer->AddSource(source.get())) ++source->registrations;
}

void CallAudioState::RemoveReceivingStream(AudioReceiveStream* stream) {
  auto it = receiving_streams_.find(stream);
  if (it == receiving_streams_.end()) return;
  // Every registration goes: the source dies with the entry, and the mixer
  // must not pull it afterwards.
  if (config_.audio_mixer) {
    for (int i = 0; i < it->second->registrations; ++i) config_.audio_mixer->RemoveSource(it->second.get());
  }
  receiving_streams_.erase(it);
}

void CallAudioState::UpdateAudioTransportWithSendingStreams() {
  std::vector<AudioSendStream*> streams;
  streams.reserve(sending_streams_.size());
  size_t channels = 1;
  int rate = sending_streams_.empty() ? 48000 : 8000;
  for (const auto& [stream, format] : sending_streams_) {
    streams.push_back(stream);
    // The one rate every stream is fed at: the highest any asked for, so
    // that none is fed below its own rate.
    rate = std::max(rate, format.first);
    channels = std::max(channels, format.second);
  }
  audio_transport_.UpdateSendingStreams(std::move(streams), rate, channels);
}

void CallAudioState::SetPlayout(bool enabled, bool force) {
  RTC_LOG(Info, "SetPlayout(", enabled, ")");
  AudioDeviceModule* device = config_.audio_device_module.get();
  if (enabled) {
    const int before = playout_started_count_++;
    if (before == 0 || force) {
      RTC_LOG(Info, "really start playout, playout_started_count: ", playout_started_count_, " force: ", force);
      if (device == nullptr) return;
      if (!device->PlayoutIsInitialized()) {
        if (device->InitPlayout() == 0) device->StartPlayout();
      } else if (!device->Playing()) {
        device->StartPlayout();
      }
    }
    return;
  }
  const int before = playout_started_count_;
  // Never below 0: a disable without an enable leaves nothing to undo.
  playout_started_count_ = std::max(0, playout_started_count_ - 1);
  if (before < 2 || force) {
    RTC_LOG(Info, "really stop playout, playout_started_count: ", playout_started_count_, " force: ", force);
    if (device != nullptr) device->StopPlayout();
    playout_started_count_ = 0;
  }
}

void CallAudioState::SetRecording(bool enabled) {
  RTC_LOG(Info, "SetRecording(", enabled, ")");
  AudioDeviceModule* device = config_.audio_device_module.get();
  if (device == nullptr) return;
  if (!enabled) {
    device->StopRecording();
    return;
  }
  if (device->RecordingIsInitialized() && device->Recording()) return;
  if (!device->RecordingIsInitialized() && device->InitRecording() != 0) return;
  device->StartRecording();
}

CallAudioState::AudioLevelStats CallAudioState::GetAudioInputStats() const {
  const AudioLevel& level = audio_transport_.GetLevelMeter(true);
  return {level.Level(), audio_transport_.GetSmoothedLevel(true), level.TotalEnergy(), level.TotalDuration()};
}

CallAudioState::AudioLevelStats CallAudioState::GetAudioOutputStats() const {
  const AudioLevel& level = audio_transport_.GetLevelMeter(false);
  return {level.Level(), audio_transport_.GetSmoothedLevel(false), level.TotalEnergy(), level.TotalDuration()};
}

void CallAudioState::SetStereoChannelSwapping(bool enable) { audio_transport_.uplink().SetStereoChannelSwapping(enable); }

}  // namespace webrtc
