#include "webrtc/audio/audio_transport_impl.h"

#include <algorithm>

#include "commons/diag/trace_event.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
constexpr int kTraceCategory = 0x20;
}  // namespace

AudioTransportImpl::AudioTransportImpl(std::weak_ptr<AudioMixerImpl> mixer) : downlink_(std::move(mixer)) {}

AudioTransportImpl::~AudioTransportImpl() = default;

int32_t AudioTransportImpl::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                    size_t bytes_per_sample, size_t channels, uint32_t sample_rate_hz,
                                                    uint32_t total_delay_ms, int32_t clock_drift, uint32_t mic_level,
                                                    bool key_pressed, int64_t capture_time,
                                                    const AudioFrameInfo* info) {
  return uplink_.RecordedDataIsAvailable(samples, samples_per_channel, bytes_per_sample, channels, sample_rate_hz,
                                         total_delay_ms, clock_drift, mic_level, key_pressed, capture_time, info);
}

uint32_t AudioTransportImpl::SuggestedMicLevel() { return uplink_.micLevel(); }

int32_t AudioTransportImpl::NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                                             uint32_t sample_rate_hz, void* samples, size_t& samples_out,
                                             int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  zorva::commons::ScopedTraceEvent trace(
      kTraceCategory,
      "int32_t webrtc::AudioTransportImpl::NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t&, "
      "int64_t*, int64_t*)");
  return downlink_.NeedMorePlayData(samples_per_channel, bytes_per_sample, channels, sample_rate_hz,
                                    static_cast<int16_t*>(samples), &samples_out, elapsed_time_ms, ntp_time_ms,
                                    false);
}

void AudioTransportImpl::PullRenderData(int /*bits_per_sample*/, int sample_rate_hz, size_t channels,
                                        size_t /*frames*/, void* audio_data, int64_t* elapsed_time_ms,
                                        int64_t* ntp_time_ms) {
  zorva::commons::ScopedTraceEvent trace(
      kTraceCategory,
      "void webrtc::AudioTransportImpl::PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*)");
  downlink_.PullRenderData(sample_rate_hz, channels, static_cast<int16_t*>(audio_data), elapsed_time_ms,
                           ntp_time_ms);
}

int AudioTransportImpl::SendEncodedData(const uint8_t* data, size_t length, int payload_type, bool speech,
                                        int64_t capture_time_ms, uint32_t rtp_timestamp,
                                        size_t samples_per_packet, size_t channels) {
  uplink_.SendEncodedFrame(data, length, payload_type, speech, capture_time_ms, rtp_timestamp, samples_per_packet,
                           channels);
  return 0;
}

void AudioTransportImpl::SetRecordedDataExtraProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref) {
  uplink_.SetExtraAudioProcessing(processing, ref);
}

void AudioTransportImpl::SetPlaybackDataExtraProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref) {
  RTC_LOG(Info, "SetPlaybackDataExtraProcessing processing = ", static_cast<const void*>(processing));
  downlink_.SetExtraAudioProcessing(processing, ref);
}

void AudioTransportImpl::SetUplinkAudioProcessingEnable(bool enable) {
  RTC_LOG(Info, "SetUplinkAudioProcessingEnable enable = ", enable);
  uplink_.RequestUplinkProcessing(enable);
}

int AudioTransportImpl::AdjustRecordingVolume(int volume) {
  uplink_.SetRecordingVolume(volume);
  return 0;
}

int AudioTransportImpl::GetRecordingVolume(int* volume) const {
  if (volume) *volume = uplink_.recordingVolume();
  return 0;
}

int AudioTransportImpl::AdjustPlaybackVolume(int volume) {
  downlink_.AdjustPlaybackVolume(volume);
  return 0;
}

int AudioTransportImpl::GetPlaybackVolume(int* volume) const {
  if (volume) *volume = downlink_.playoutVolume();
  return 0;
}

std::pair<int, int> AudioTransportImpl::GetMicrophoneLevels() const {
  const std::pair<float, float> levels = uplink_.micLevels();
  return {static_cast<int>(levels.first), static_cast<int>(levels.second)};
}

}  // namespace webrtc
