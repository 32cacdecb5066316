/*
 * Turns 16-bit frames into float work buffers, derives a gain in dB from each side-chain sample,
 * smooths it and multiplies it into the signal before converting back. The smoothed gain of each
 * channel lives on between frames, so frames must arrive in order. A change of rate or channel
 * count recomputes the coefficients and restarts the smoothing.
 */
#include "webrtc/audio/audio_compressor.h"

#include <algorithm>
#include <cmath>

#include "common_audio/audio_util.h"
#include "webrtc/api/audio/audio_frame.h"

namespace webrtc {

namespace {

// An exponential step takes ln 9 time constants to go from 10 % to 90 %, so attack and release
// times are measured over that stretch.
constexpr float kLn9 = 2.1972246f;
// 10 ms at 48 kHz. Frames up to this length need no allocation in Process.
constexpr size_t kWorkSamples = 480;

// NaN becomes the lower bound.
float compressorClamp(float v, float lo, float hi) {
  // Written as a negation because a comparison with NaN is false; v < lo would let NaN through.
  if (!(v >= lo)) return lo;
  return std::min(v, hi);
}

}  // namespace

AudioCompressor::AudioCompressor(int sample_rate_hz, size_t channels, float threshold_db,
                                 float ratio, float knee_db, float attack_s, float release_s,
                                 float makeup_db)
    : threshold_db_(compressorClamp(threshold_db, -50.f, 0.f)),
      ratio_(compressorClamp(ratio, 1.f, 50.f)),
      knee_db_(compressorClamp(knee_db, 0.f, 20.f)),
      attack_s_(compressorClamp(attack_s, 0.f, 4.f)),
      release_s_(compressorClamp(release_s, 0.f, 4.f)),
      makeup_db_(compressorClamp(makeup_db, -10.f, 24.f)),
      sample_rate_hz_(sample_rate_hz),
      channels_(channels) {
  for (size_t ch = 0; ch < 2; ++ch) {
    work_[ch].resize(kWorkSamples);
    side_work_[ch].resize(kWorkSamples);
  }
  computeCoefficients();
}

void AudioCompressor::computeCoefficients() {
  // A time of 0 (or no rate) gives a coefficient of 0: the gain follows at
  // once.
  const float rate = static_cast<float>(std::max(sample_rate_hz_, 0));
  // With 48000 Hz and 0.05 s the product is 2400 samples, giving exp(-2.197 / 2400), about
  // 0.99908.
  attack_coefficient_ = rate * attack_s_ > 0.f ? std::exp(-kLn9 / (rate * attack_s_)) : 0.f;
  release_coefficient_ = rate * release_s_ > 0.f ? std::exp(-kLn9 / (rate * release_s_)) : 0.f;
  first_sample_ = true;
}

// Returns the compressed level minus the input level, so the result is 0 or negative. With
// threshold -10, ratio 5 and no knee, a full-scale sample (0 dB) maps to -10 + 10 / 5 = -8, a gain
// of -8 dB. The added 1e-9 keeps the logarithm finite: digital silence reads as -180 dB.
float AudioCompressor::staticGainDb(float side_sample) const {
  const float level = 20.f * std::log10(std::fabs(side_sample) + 1e-9f);
  const float t = threshold_db_;
  const float w = knee_db_;
  const float r = ratio_;
  float out;
  if (2.f * (level - t) < -w) {
    out = level;
  } else if (2.f * (level - t) > w) {
    out = t + (level - t) / r;
  } else if (w > 0.f) {
    // A parabola that joins both straight parts at the knee's ends. With threshold -10, ratio 5
    // and knee 10, a level of -10 gives x = 5 and a gain of -0.8 * 25 / 20 = -1 dB.
    const float x = level - t + w / 2.f;
    out = level + (1.f / r - 1.f) * x * x / (2.f * w);
  } else {
    // A hard knee exactly at the threshold: the two sides meet there.
    out = level;
  }
  return out - level;
}

void AudioCompressor::processChannel(float* samples, const float* side, size_t n,
                                     size_t channel) {
  float& state = state_db_[channel];
  for (size_t i = 0; i < n; ++i) {
    const float g = staticGainDb(side[i]);
    // The first gain is taken as it is, so smoothing does not glide from a state left by earlier
    // settings.
    if (first_sample_) {
      state = g;
      first_sample_ = false;
    } else {
      // A falling gain means more reduction and uses the attack time; a rising gain uses the
      // release time.
      const float c = g <= state ? attack_coefficient_ : release_coefficient_;
      state = (1.f - c) * g + c * state;
    }
    samples[i] *= std::pow(10.f, (state + makeup_db_) / 20.f);
  }
}

void AudioCompressor::Process(AudioFrame& frame, const AudioFrame& side_chain) {
  if (!enabled_) return;
  const size_t channels = frame.num_channels_;
  const size_t n = frame.samples_per_channel_;
  if (channels != 1 && channels != 2) return;
  if (n == 0 || n * channels > AudioFrame::kMaxDataSizeSamples || frame.sample_rate_hz_ <= 0) {
    return;
  }
  const size_t side_channels = side_chain.num_channels_;
  if (side_chain.samples_per_channel_ != n || (side_channels != 1 && side_channels != channels)) {
    return;
  }
  if (frame.sample_rate_hz_ != sample_rate_hz_ || channels != channels_) {
    sample_rate_hz_ = frame.sample_rate_hz_;
    channels_ = channels;
    computeCoefficients();
  }
  for (size_t ch = 0; ch < 2; ++ch) {
    // Buffers only grow, so a longer frame allocates once.
    if (work_[ch].size() < n) work_[ch].resize(n);
    if (side_work_[ch].size() < n) side_work_[ch].resize(n);
  }
  const int16_t* in = frame.data();
  const int16_t* side = side_chain.data();
  for (size_t ch = 0; ch < channels; ++ch) {
    const size_t side_ch = side_channels == 1 ? 0 : ch;
    for (size_t i = 0; i < n; ++i) {
      work_[ch][i] = S16ToFloat(in[i * channels + ch]);
      side_work_[ch][i] = S16ToFloat(side[i * side_channels + side_ch]);
    }
  }
  // The first-sample flag belongs to the whole frame: each channel's state
  // starts from its own first gain after a coefficient change.
  const bool first = first_sample_;
  for (size_t ch = 0; ch < channels; ++ch) {
    first_sample_ = first;
    processChannel(work_[ch].data(), side_work_[ch].data(), n, ch);
  }
  // Silence stays silence; a muted frame only moves the gain state.
  if (frame.muted()) return;
  int16_t* out = frame.mutable_data();
  for (size_t ch = 0; ch < channels; ++ch) {
    for (size_t i = 0; i < n; ++i) out[i * channels + ch] = FloatToS16(work_[ch][i]);
  }
}

}  // namespace webrtc
