/*
 * Turns a frame into a stereo frame with the sound moved sideways. adapt copies the frame, mixes
 * it down to mono in work_ and lets render write the result over out's samples. render applies the
 * gain first, then either two channel gains or, at 16 kHz, a pair of direction filters. Those
 * filters look back past the start of the frame, so history_ carries the last scaled samples over
 * to the next call.
 */
#include "audio/builtin/sound_position_processor.h"

#include <algorithm>
#include <cmath>

#include "audio/builtin/sound_position_table.h"
#include "commons/clock.h"

namespace zorva::audio {

namespace {

int16_t saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// Truncated toward zero and saturated; a NaN product gives 0.
int16_t scaleSampleTruncating(int16_t x, float gain) {
  const float v = static_cast<float>(x) * gain;
  if (!(v == v)) return 0;
  if (v >= 32767.f) return INT16_MAX;
  if (v <= -32768.f) return INT16_MIN;
  return static_cast<int16_t>(v);
}

// The table row of a pan value: -1 gives 90 (left), 0.5 gives 315, 1 gives 270.
int azimuthOf(float pan) {
  // Fractions are cut: -0.25 gives 22.5 and so row 22. With pan clamped to -1..1 by the caller,
  // the result stays within the table's 0..359.
  const double a = pan <= 0 ? -90.0 * pan : 270.0 + 90.0 * (1.0 - pan);
  int az = static_cast<int>(a) % 360;
  if (az < 0) az += 360;
  return az;
}

}  // namespace

void SoundPositionProcessor::setParameters(float pan, float gain) {
  // One lock for both values, so adapt cannot pair a new pan with an old gain.
  std::lock_guard<std::mutex> lock(mutex_);
  pan_ = pan;
  gain_ = gain;
}

int SoundPositionProcessor::adapt(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out.CopyFrom(in);
  // A mono frame stays mono on this path, while rendered frames leave as stereo.
  if (pan_ == 0.f && gain_ > 0.99f && gain_ < 1.01f) return 0;
  const size_t channels = out.num_channels_;
  if (channels == 0) return 0;
  // Keeps 2 * n samples within out.data_, which render clears and overwrites; that is why the
  // input moves to work_ first.
  const size_t n = std::min(out.samples_per_channel_, kMaxFrames);
  // Down-mix into the work buffer: a stereo pair as (L + R) >> 1, more
  // channels as their mean.
  for (size_t i = 0; i < n; ++i) {
    const int16_t* frame = out.data_ + i * channels;
    if (channels == 1) {
      work_[i] = frame[0];
    } else if (channels == 2) {
      work_[i] = static_cast<int16_t>((frame[0] + frame[1]) >> 1);
    } else {
      int32_t sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += frame[c];
      work_[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
    }
  }
  render(work_, n, out.sample_rate_hz_, out.data_);
  out.num_channels_ = 2;
  out.samples_per_channel_ = n;
  out.capture_timestamp = static_cast<int64_t>(commons::currentTimeMs());
  return 0;
}

void SoundPositionProcessor::render(int16_t* mono, size_t n, int sample_rate, int16_t* stereo) {
  filter_mode_ = sample_rate == 16000;
  for (size_t i = 0; i < n; ++i) mono[i] = scaleSampleTruncating(mono[i], gain_);
  std::fill(stereo, stereo + 2 * n, int16_t{0});
  const float pan = pan_;
  // Pan 0.5 gives left 0.5 and right 1. At pan 1 the left gain stops at 0.1 instead of reaching 0.
  if (!filter_mode_) {
    // NaN pans fall through the comparisons to unit gains.
    const float left = std::max(0.1f, pan < 0 ? 1.f : 1.f - pan);
    const float right = std::max(0.1f, pan < 0 ? 1.f + pan : 1.f);
    for (size_t i = 0; i < n; ++i) {
      stereo[2 * i] = scaleSampleTruncating(mono[i], left);
      stereo[2 * i + 1] = scaleSampleTruncating(mono[i], right);
    }
    return;
  }
  // Written as a negation so that a NaN pan lands here and never becomes a table index.
  if (!(std::fabs(pan) > 0.01f)) {
    for (size_t i = 0; i < n; ++i) {
      stereo[2 * i] = mono[i];
      stereo[2 * i + 1] = mono[i];
    }
  } else {
    const int az = azimuthOf(std::clamp(pan, -1.f, 1.f));
    for (int ear = 0; ear < 2; ++ear) {
      const int16_t* h = kSoundPositionFilters[az][ear];
      for (size_t k = 0; k < n; ++k) {
        int64_t acc = 0;
        for (int t = 0; t < kSoundPositionTaps; ++t) {
          // x[k - t], with samples before the frame from the history.
          const long idx = static_cast<long>(k) - t;
          // Index -1 is history_[23], the newest sample, and -24 is history_[0], so kHistory must
          // cover the tap count less one.
          const int16_t x = idx >= 0 ? mono[idx] : history_[kHistory + idx];
          acc += static_cast<int64_t>(h[t]) * x;
        }
        // Drops the 16 fraction bits, then doubles: a lone tap of 16384 on a sample of 1000 gives
        // 250, then 500.
        const int16_t y = saturate16(acc >> 16);
        const int16_t doubled = saturate16(2 * static_cast<int64_t>(y));
        stereo[2 * k + ear] = saturate16(static_cast<int64_t>(stereo[2 * k + ear]) + doubled);
      }
    }
  }
  // The last 24 input samples feed the next frame's filters.
  if (n >= static_cast<size_t>(kHistory)) {
    std::copy(mono + n - kHistory, mono + n, history_);
  } else {
    // With n = 10, the newest 14 old samples slide to the front and the new ones fill slots 14 to
    // 23.
    std::move(history_ + n, history_ + kHistory, history_);
    std::copy(mono, mono + n, history_ + kHistory - n);
  }
}

float SoundPositionProcessor::panForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pan_;
}

float SoundPositionProcessor::gainForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gain_;
}

bool SoundPositionProcessor::filterModeForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filter_mode_;
}

}  // namespace zorva::audio
