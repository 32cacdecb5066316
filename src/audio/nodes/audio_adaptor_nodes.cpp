#include "audio/nodes/audio_adaptor_nodes.h"

#include "commons/clock.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_transport.h"
#include "webrtc/rtc_base/random.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

uint32_t drawPlayoutSsrc() {
  webrtc::Random random(static_cast<uint64_t>(xpal_time_ms() / 1000));
  return random.RandUnsigned(1, 2147483647);
}

}  // namespace

// ---- AudioFrameObserverNode ---------------------------------------------------------------

AudioFrameObserverNode::AudioFrameObserverNode(bool keep_last_frame)
    : scratch_(std::make_unique<webrtc::AudioFrame>()) {
  node_.SetKeepLastFrame(keep_last_frame);
}

AudioFrameObserverNode::~AudioFrameObserverNode() = default;

int AudioFrameObserverNode::onFrame(const DecodedAudioFrame& frame) {
  // The frame's own copy would stop the program on an oversized record.
  if (frame.buffer == nullptr || frame.channels == 0 ||
      frame.samples_per_channel > webrtc::AudioFrame::kMaxDataSizeSamples / frame.channels) {
    return -2;
  }
  scratch_->UpdateFrame(static_cast<uint32_t>(frame.timestamp), frame.buffer,
                        frame.samples_per_channel, frame.sample_rate_hz,
                        webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                        frame.channels, nullptr, frame.time_value, nullptr, 0);
  scratch_->elapsed_time_ms_ = static_cast<int64_t>(commons::currentTimeMs());
  return node_.OnFrame(*scratch_);
}

// ---- PlayoutSourceNode ------------------------------------------------------------------------

PlayoutSourceNode::PlayoutSourceNode(webrtc::AudioTransport* transport)
    : transport_(transport), ssrc_(drawPlayoutSsrc()) {}

int PlayoutSourceNode::GetAudioFrame(int sample_rate_hz, webrtc::AudioFrame* frame) {
  if (transport_ == nullptr || frame == nullptr || sample_rate_hz < 100) return 1;
  const size_t channels = channels_ != 0 ? channels_ : default_channels_;
  const size_t samples = static_cast<size_t>(sample_rate_hz / 100);
  if (samples > webrtc::AudioFrame::kMaxDataSizeSamples / channels) return 1;
  size_t produced = 0;
  const int32_t result = transport_->NeedMorePlayData(
      samples, channels * 2, channels, static_cast<uint32_t>(sample_rate_hz), frame->mutable_data(),
      produced, &frame->elapsed_time_ms_, &frame->ntp_time_ms_);
  if (result != 0 || produced != channels * samples) return 1;
  frame->samples_per_channel_ = produced / channels;
  frame->sample_rate_hz_ = sample_rate_hz;
  frame->num_channels_ = channels;
  return 0;
}

int PlayoutSourceNode::GetPreferredSampleRate() const {
  const int rate = upstreamPreferredSampleRate();
  return rate > 0 ? rate : sample_rate_hz_;
}

// ---- RecordingCallbackSink ------------------------------------------------------------------

int RecordingCallbackSink::OnFrame(const webrtc::AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (transport_ == nullptr) return 0;
  const auto bytes = static_cast<uint32_t>(2 * frame.num_channels_);
  if (parameters_.bytes_per_sample != bytes) parameters_.bytes_per_sample = bytes;
  return transport_->RecordedDataIsAvailable(
      frame.data(), frame.samples_per_channel_, parameters_.bytes_per_sample, frame.num_channels_,
      static_cast<uint32_t>(frame.sample_rate_hz_), parameters_.total_delay_ms,
      parameters_.clock_drift, parameters_.mic_level, parameters_.key_pressed,
      static_cast<int64_t>(frame.extra_value_a_), &frame.frame_info_);
}

void RecordingCallbackSink::setCaptureParameters(const CaptureParameters* parameters) {
  if (parameters == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  parameters_ = *parameters;
}

uint32_t RecordingCallbackSink::getMicLevel() {
  return transport_ != nullptr ? transport_->SuggestedMicLevel() : 0;
}

}  // namespace zorva::audio
