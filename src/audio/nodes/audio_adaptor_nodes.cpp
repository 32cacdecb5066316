#include "audio/nodes/audio_adaptor_nodes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/nodes/audio_frame_utils.h"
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

// ---- frame observer sinks ------------------------------------------------------------------

void deliverObservedFrame(AudioFrameObserverSet& observers, ObservedFrameKind kind,
                          media::ObserverAudioFrame& frame) {
  switch (kind) {
    case ObservedFrameKind::kPlayback:
      observers.forEach([&](media::IAudioFrameObserverBase* o) { o->onPlaybackFrame(nullptr, frame); });
      return;
    case ObservedFrameKind::kRecording:
      observers.forEach([&](media::IAudioFrameObserverBase* o) { o->onRecordingFrame(nullptr, frame); });
      return;
    case ObservedFrameKind::kMixed:
      observers.forEach([&](media::IAudioFrameObserverBase* o) { o->onMixedFrame(nullptr, frame); });
      return;
    case ObservedFrameKind::kEarMonitoring:
      observers.forEach([&](media::IAudioFrameObserverBase* o) { o->onEarMonitoringFrame(frame); });
      return;
    case ObservedFrameKind::kPlaybackBeforeMixing:
      return;
  }
}

namespace {

// A chunk of 16-bit samples as an observer sees it.
media::ObserverAudioFrame observedChunk(int16_t* samples, int sampleRateHz, size_t channels,
                                        size_t samplesPerChannel, int64_t renderTimeMs) {
  media::ObserverAudioFrame frame;
  frame.type = 0;
  frame.samplesPerChannel = static_cast<int32_t>(samplesPerChannel);
  frame.bytesPerSample = 2;
  frame.channels = static_cast<int32_t>(channels);
  frame.samplesPerSec = sampleRateHz;
  frame.buffer = samples;
  frame.renderTimeMs = renderTimeMs;
  frame.avsync_type = -1;
  return frame;
}

}  // namespace

void deliverObservedChunk(AudioFrameObserverSet& observers, ObservedFrameKind kind, int16_t* samples,
                          int sampleRateHz, size_t channels, size_t samplesPerChannel,
                          int64_t renderTimeMs) {
  media::ObserverAudioFrame frame =
      observedChunk(samples, sampleRateHz, channels, samplesPerChannel, renderTimeMs);
  deliverObservedFrame(observers, kind, frame);
}

// What a chunk carries over from the frame it was cut from.
struct AudioFrameObserverSink::Pass {
  AudioFrameObserverSink* sink;
  int64_t render_time_ms;
  uint64_t presentation_ms;
  uint32_t rtp_timestamp;
};

AudioFrameObserverSink::AudioFrameObserverSink(std::shared_ptr<AudioFrameObserverSet> observers,
                                               ObservedFrameKind kind, int samples_per_call)
    : observers_(std::move(observers)),
      kind_(kind),
      samples_per_call_(samples_per_call),
      sink_([](const int16_t* samples, int sample_rate_hz, size_t channels, size_t samples_per_channel,
               void* user) {
        const auto* pass = static_cast<const Pass*>(user);
        // The transformer's buffer is not read again before the next chunk
        // is cut, so a read-only observer that writes anyway harms nothing.
        media::ObserverAudioFrame chunk = observedChunk(const_cast<int16_t*>(samples), sample_rate_hz,
                                                        channels, samples_per_channel, pass->render_time_ms);
        chunk.presentationMs = static_cast<int64_t>(pass->presentation_ms);
        chunk.rtpTimestamp = pass->rtp_timestamp;
        deliverObservedFrame(*pass->sink->observers_, pass->sink->kind_, chunk);
      }) {}

AudioFrameObserverSink::~AudioFrameObserverSink() = default;

int AudioFrameObserverSink::OnFrame(const webrtc::AudioFrame& frame) {
  if (!observers_) return 0;
  if (!configured_) {
    transformer_.configure(frame.num_channels_, frame.sample_rate_hz_, samples_per_call_);
    configured_ = true;
  }
  Pass pass{this, static_cast<int64_t>(commons::currentTimeMs()), frame.extra_value_b_, frame.timestamp_};
  transformer_.transform(frame.data(), frame.num_channels_, frame.sample_rate_hz_, frame.samples_per_channel_,
                         &pass, sink_);
  return 0;
}

UserAudioFrameObserverSink::UserAudioFrameObserverSink(std::shared_ptr<AudioFrameObserverSet> observers,
                                                       std::string user_id)
    : observers_(std::move(observers)), user_id_(std::move(user_id)) {
  samples_.resize(webrtc::AudioFrame::kMaxDataSizeSamples);
}

int UserAudioFrameObserverSink::OnFrame(const webrtc::AudioFrame& frame) {
  const size_t count = frame.samples_per_channel_ * frame.num_channels_;
  if (!observers_ || count == 0 || count > samples_.size()) return 0;
  // The observer gets a copy it may write: the frame is the sender's, and a
  // muted one points at the shared zeros.
  std::copy(frame.data(), frame.data() + count, samples_.begin());
  media::ObserverAudioFrame out;
  out.type = 0;
  out.samplesPerChannel = static_cast<int32_t>(frame.samples_per_channel_);
  out.bytesPerSample = 2;
  out.channels = static_cast<int32_t>(frame.num_channels_);
  out.samplesPerSec = frame.sample_rate_hz_;
  out.buffer = samples_.data();
  out.renderTimeMs = frame.elapsed_time_ms_;
  out.avsync_type = 0;
  out.presentationMs = static_cast<int64_t>(frame.extra_value_b_);
  out.rtpTimestamp = frame.timestamp_;
  const char* user = user_id_.c_str();
  observers_->forEach(
      [&](media::IAudioFrameObserverBase* o) { o->onPlaybackFrameBeforeMixing(nullptr, user, out); });
  return 0;
}

// ---- AudioSinkAdaptor

AudioSinkAdaptor::AudioSinkAdaptor(zorva_refptr<rtc::IAudioSinkBase> sink)
    : sink_(std::move(sink)), record_(std::make_unique<rtc::AudioPcmFrame>()) {}

AudioSinkAdaptor::~AudioSinkAdaptor() = default;

int AudioSinkAdaptor::OnFrame(const webrtc::AudioFrame& frame) {
  if (!sink_) return 0;
  rtc::AudioPcmFrame& record = *record_;
  record.bytes_per_sample = 2;
  convertAudioFrame(frame, record);
  const size_t filled = record.samples_per_channel_ * record.num_channels_;
  // What a longer earlier frame left behind the samples is zeroed again.
  if (filled_ > filled) std::memset(record.data_ + filled, 0, (filled_ - filled) * sizeof(int16_t));
  filled_ = filled;
  sink_->onAudioFrame(record);
  return 0;
}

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
