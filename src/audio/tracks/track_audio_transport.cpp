#include "audio/tracks/track_audio_transport.h"

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_transport_impl.h"

namespace zorva::audio {

int AudioTransportTrackAdapter::sendEncodedData(const uint8_t* data, size_t length,
                                                int payload_type, bool speech,
                                                int64_t capture_time_ms, uint32_t rtp_timestamp,
                                                size_t sample_rate_hz, size_t channels) {
  if (transport_ == nullptr) return -1;
  return transport_->SendEncodedData(data, length, payload_type, speech, capture_time_ms,
                                     rtp_timestamp, sample_rate_hz, channels);
}

int AudioTransportTrackAdapter::recordedData(const webrtc::AudioFrame& frame) {
  if (transport_ == nullptr) return -1;
  return transport_->RecordedDataIsAvailable(frame.data(), frame.samples_per_channel_, 2,
                                             frame.num_channels_,
                                             static_cast<uint32_t>(frame.sample_rate_hz_), 0, 0,
                                             0, false, frame.elapsed_time_ms_, nullptr);
}

void AudioTransportTrackAdapter::setUplinkAudioProcessingEnable(bool enable) {
  if (transport_ != nullptr) transport_->SetUplinkAudioProcessingEnable(enable);
}

}  // namespace zorva::audio
