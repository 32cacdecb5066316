/*
 * Edits audio frames in place, converting between mono and stereo, muting, fading and ramping
 * gain, and also measures energy and spreads raw samples over wider interleaved buffers. The frame
 * operations test the muted flag before they ask for sample data, so a muted frame can change its
 * channel count without its samples being touched. The fade and the ramp both check the frame
 * against its capacity first and share one truncating, saturating conversion.
 */
#include "webrtc/audio/audio_frame_operations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common_audio/audio_util.h"
#include "common_audio/channel_remix.h"
#include "webrtc/api/audio/audio_frame.h"

namespace webrtc {

namespace {

constexpr size_t kMuteFadeFrames = 128;
constexpr float kMuteFadeInc = 1.0f / kMuteFadeFrames;

// Truncation toward zero, held to the int16 range (a gain above one could
// otherwise leave it).
int16_t opsTruncateToS16(float v) {
  // The limits are tested before the cast because converting a float outside the int16 range is
  // undefined behaviour.
  if (v >= 32767.f) return 32767;
  if (v <= -32768.f) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

int AudioFrameOperations::monoToStereo(AudioFrame& frame) {
  if (frame.num_channels_ != 1) return -1;
  if (2 * frame.samples_per_channel_ >= AudioFrame::kMaxDataSizeSamples) return -1;
  if (!frame.muted()) {
    int16_t* data = frame.mutable_data();
    UpmixMonoToStereo(data, frame.samples_per_channel_, data);
  }
  frame.num_channels_ = 2;
  return 0;
}

int AudioFrameOperations::stereoToMono(AudioFrame& frame) {
  if (frame.num_channels_ != 2) return -1;
  if (2 * frame.samples_per_channel_ > AudioFrame::kMaxDataSizeSamples) return -1;
  if (!frame.muted()) {
    int16_t* data = frame.mutable_data();
    DownmixStereoToMono(data, frame.samples_per_channel_, data);
  }
  frame.num_channels_ = 1;
  return 0;
}

// The return value has two meanings: 0 or -1 when a conversion was tried, otherwise the unchanged
// channel count. A stereo frame asked for 2 channels returns 2, so a positive result is not an
// error.
int AudioFrameOperations::convertChannelLayout(size_t channels, AudioFrame& frame) {
  if (channels == 2 && frame.num_channels_ == 1) return monoToStereo(frame);
  if (channels == 1 && frame.num_channels_ == 2) return stereoToMono(frame);
  return static_cast<int>(frame.num_channels_);
}

void AudioFrameOperations::muteFrame(AudioFrame& frame) { frame.Mute(); }

void AudioFrameOperations::fadeOnMuteChange(AudioFrame& frame, bool previous_frame_muted,
                                            bool current_frame_muted) {
  if (!previous_frame_muted && !current_frame_muted) return;
  if (previous_frame_muted && current_frame_muted) {
    muteFrame(frame);
    return;
  }
  if (frame.muted()) return;
  const size_t channels = frame.num_channels_;
  const size_t n = frame.samples_per_channel_;
  if (channels == 0 || n * channels > AudioFrame::kMaxDataSizeSamples) return;
  const size_t fade = std::min(n, kMuteFadeFrames);
  // A frame shorter than 128 samples per channel fades over its whole length, so the gain still
  // covers the full range. With n = 0 the step is infinite but unused, since the loop below has no
  // samples to visit.
  const float step = n >= kMuteFadeFrames ? kMuteFadeInc : 1.0f / static_cast<float>(n);
  int16_t* data = frame.mutable_data();
  size_t start = 0;
  size_t end = fade;
  float gain = 0.f;
  float inc = step;
  if (current_frame_muted) {
    // Fade out over the tail, ending on silence.
    start = n - fade;
    end = n;
    gain = 1.f;
    inc = -step;
  }
  for (size_t ch = 0; ch < channels; ++ch) {
    float g = gain;
    for (size_t i = start; i < end; ++i) {
      // The gain moves before it is applied: over 128 samples a fade-in runs from 1/128 to 1, and
      // a fade-out from 127/128 to 0.
      g += inc;
      int16_t& s = data[i * channels + ch];
      s = opsTruncateToS16(g * s);
    }
  }
}

void AudioFrameOperations::rampGain(AudioFrame& frame, float start_gain, float target_gain) {
  if (start_gain == target_gain || frame.muted()) return;
  const size_t channels = frame.num_channels_;
  const size_t n = frame.samples_per_channel_;
  if (n == 0 || channels == 0 || n * channels > AudioFrame::kMaxDataSizeSamples) return;
  // Dividing by n leaves the last sample one step short of the target: 0 to 1 over 480 samples
  // ends at 479/480, and a following ramp can start at exactly 1.
  const float step = (target_gain - start_gain) / static_cast<float>(n);
  int16_t* data = frame.mutable_data();
  for (size_t i = 0; i < n; ++i) {
    const float g = start_gain + static_cast<float>(i) * step;
    for (size_t ch = 0; ch < channels; ++ch) {
      int16_t& s = data[i * channels + ch];
      s = opsTruncateToS16(g * s);
    }
  }
}

uint64_t AudioFrameOperations::frameEnergy(const AudioFrame& frame) {
  if (frame.muted() || frame.num_channels_ == 0) return 0;
  const size_t n = std::min(frame.samples_per_channel_, AudioFrame::kMaxDataSizeSamples);
  float samples[AudioFrame::kMaxDataSizeSamples];
  S16ToFloatS16(frame.data(), n, samples);
  float energy = 0.f;
  DotProduct(samples, samples, &energy, n);
  return static_cast<uint64_t>(energy) / frame.num_channels_;
}

void AudioFrameOperations::monoIntoChannels(const int16_t* mono, size_t count, size_t channels,
                                            int16_t* output) {
  if (channels == 0) return;
  // The clear comes before the input is read, so `output` must not overlap `mono`. It also leaves
  // channels from the third on silent.
  std::memset(output, 0, count * channels * sizeof(int16_t));
  for (size_t i = 0; i < count; ++i) {
    output[i * channels] = mono[i];
    if (channels > 1) output[i * channels + 1] = mono[i];
  }
}

void AudioFrameOperations::stereoIntoChannels(const int16_t* stereo, size_t count,
                                              size_t channels, int16_t* output) {
  if (channels == 0) return;
  std::memset(output, 0, count * channels * sizeof(int16_t));
  for (size_t i = 0; i < count; ++i) {
    output[i * channels] = stereo[2 * i];
    if (channels > 1) output[i * channels + 1] = stereo[2 * i + 1];
  }
}

}  // namespace webrtc
