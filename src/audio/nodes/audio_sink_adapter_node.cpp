/*
 * Copies each frame into one reused record and passes that to the sink, turning its yes or no into
 * a result code.
 */
#include "audio/nodes/audio_sink_adapter_node.h"

#include <cstring>
#include <utility>

namespace zorva::audio {

AudioSinkAdapterNode::AudioSinkAdapterNode(zorva_refptr<rtc::IAudioSinkBase> sink)
    : sink_(std::move(sink)), scratch_(std::make_unique<rtc::AudioPcmFrame>()) {}

AudioSinkAdapterNode::~AudioSinkAdapterNode() = default;

int AudioSinkAdapterNode::OnFrame(const webrtc::AudioFrame& frame) {
  // A missing sink gives the same result as a refusal.
  if (!sink_) return -1;
  const size_t count = frame.samples_per_channel_ * frame.num_channels_;
  // The size limit keeps the memcpy below inside data_.
  if (frame.num_channels_ == 0 || count > rtc::AudioPcmFrame::kMaxDataSizeSamples) return -2;
  scratch_->capture_timestamp = frame.timestamp_;
  scratch_->samples_per_channel_ = frame.samples_per_channel_;
  scratch_->sample_rate_hz_ = frame.sample_rate_hz_;
  scratch_->num_channels_ = frame.num_channels_;
  scratch_->bytes_per_sample = 2;
  // Samples past count are left from earlier frames, so the record's sample and channel counts
  // tell how much is valid.
  std::memcpy(scratch_->data_, frame.data(), count * sizeof(int16_t));
  return sink_->onAudioFrame(*scratch_) ? 0 : -1;
}

}  // namespace zorva::audio
