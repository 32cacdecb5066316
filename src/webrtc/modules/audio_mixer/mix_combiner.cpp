/*
 * Turns the sources' preferred rates into one output rate, and the chosen frames into one 10 ms
 * output frame. Combine first leaves the output silent, then takes its metadata from the first
 * frame, brings the frames to the output's channel layout and counts those that fit. One fitting
 * frame is copied as it is; two or more are summed in the float buffer, limited if a limiter was
 * made, and converted to 16 bits. The buffer and limiter are reused from call to call, so calls
 * must not overlap.
 */
#include "webrtc/modules/audio_mixer/mix_combiner.h"

#include <algorithm>
#include <cstring>

#include "common_audio/audio_util.h"
#include "common_audio/gain/fixed_gain_controller.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"

namespace webrtc {

namespace {
constexpr size_t kMixBufferSamples = MixCombiner::kMaxChannels * MixCombiner::kMaxSamplesPerChannel;
}  // namespace

int DefaultOutputRateCalculator::CalculateOutputRate(const std::vector<int>& preferred) {
  if (preferred.empty()) return 16000;
  const int highest = *std::max_element(preferred.begin(), preferred.end());
  // The list must stay ascending: the first rate not below the highest preference wins, so 24000
  // gives 32000, and anything above 48000 falls through to 48000.
  for (int rate : {8000, 16000, 32000, 48000}) {
    if (rate >= highest) return rate;
  }
  return 48000;
}

MixCombiner::MixCombiner(bool use_limiter)
    : mix_buffer_(std::make_unique<float[]>(kMixBufferSamples)) {
  if (use_limiter) {
    limiter_ = std::make_unique<FixedGainController>("AudioMixer");
    limiter_->SetGain(0.f);
  }
}

MixCombiner::~MixCombiner() = default;

void MixCombiner::Combine(const std::vector<AudioFrame*>& frames, size_t channels,
                          int sample_rate_hz, size_t number_of_frames, AudioFrame* output) {
  const size_t samples_per_channel = sample_rate_hz > 0 ? static_cast<size_t>(sample_rate_hz / 100) : 0;
  output->ResetHeader();
  output->timestamp_ = 0;
  output->samples_per_channel_ = samples_per_channel;
  output->sample_rate_hz_ = sample_rate_hz;
  output->speech_type_ = AudioFrame::kUndefined;
  output->vad_activity_ = AudioFrame::kVadUnknown;
  output->num_channels_ = channels;
  // Muted up front, so a return before samples are written leaves silence.
  output->Mute();

  number_of_frames = std::min(number_of_frames, frames.size());
  if (number_of_frames == 0) {
    output->elapsed_time_ms_ = -1;
    return;
  }
  output->timestamp_ = frames[0]->timestamp_;
  output->elapsed_time_ms_ = frames[0]->elapsed_time_ms_;
  output->frame_info_ = frames[0]->frame_info_;

  const size_t length = samples_per_channel * channels;
  if (length == 0 || length > AudioFrame::kMaxDataSizeSamples) return;

  // Only frames that match the output after the layout change are summed:
  // a source that returned a different length must not be read past its
  // samples or leave the output half-written.
  size_t usable = 0;
  const AudioFrame* single = nullptr;
  int32_t handle_word = 0;
  for (size_t k = 0; k < number_of_frames; ++k) {
    AudioFrame* frame = frames[k];
    AudioFrameOperations::convertChannelLayout(channels, *frame);
    // Taken before the fit test, so a frame left out of the sum still adds its bits.
    handle_word |= frame->extra_value_c_;
    if (frame->num_channels_ != channels || frame->samples_per_channel_ != samples_per_channel) {
      continue;
    }
    ++usable;
    single = frame;
  }
  output->extra_value_c_ = handle_word;
  if (usable == 0) return;

  // A lone frame skips the float buffer and the limiter, so its samples pass through unchanged and
  // the buffer's channel and length caps don't apply. If it is muted, the output stays muted.
  if (usable == 1) {
    if (!single->muted()) {
      std::memcpy(output->mutable_data(), single->data(), length * sizeof(int16_t));
    }
    return;
  }
  if (channels > kMaxChannels || samples_per_channel > kMaxSamplesPerChannel) return;

  // Channel-major, as the limiter takes it.
  float* buffer = mix_buffer_.get();
  std::memset(buffer, 0, kMixBufferSamples * sizeof(float));
  for (size_t k = 0; k < number_of_frames; ++k) {
    const AudioFrame* frame = frames[k];
    // Repeats the counting loop's test on the converted frames; muted frames counted as usable
    // there but add nothing here.
    if (frame->num_channels_ != channels || frame->samples_per_channel_ != samples_per_channel ||
        frame->muted()) {
      continue;
    }
    const int16_t* data = frame->data();
    for (size_t i = 0; i < samples_per_channel; ++i) {
      for (size_t ch = 0; ch < channels; ++ch) {
        // Interleaved to channel-major: in stereo, sample 2 of channel 1 goes from data[5] to
        // buffer[482].
        buffer[ch * kMaxSamplesPerChannel + i] += data[i * channels + ch];
      }
    }
  }
  if (limiter_) {
    float* channel_ptrs[kMaxChannels];
    for (size_t ch = 0; ch < channels; ++ch) channel_ptrs[ch] = buffer + ch * kMaxSamplesPerChannel;
    limiter_->SetSampleRate(sample_rate_hz);
    limiter_->Process(AudioFrameView{channel_ptrs, channels, samples_per_channel});
  }
  int16_t* out = output->mutable_data();
  for (size_t i = 0; i < samples_per_channel; ++i) {
    for (size_t ch = 0; ch < channels; ++ch) {
      out[i * channels + ch] = FloatS16ToS16(buffer[ch * kMaxSamplesPerChannel + i]);
    }
  }
}

}  // namespace webrtc
