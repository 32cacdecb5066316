/*
 * Analyze accumulates squared samples until TakeLevels turns them into decibel levels and clears
 * them, so a report covers the frames since the previous one or the last length change.
 */
#include "webrtc/voice_engine/sampled_level_meter.h"

#include <algorithm>
#include <cmath>

namespace webrtc {

namespace {

// 0..127 for a mean square of 16-bit samples; 2^-30 is 1 / 32768^2.
int32_t levelOfMeanSquare(float mean_square) {
  if (mean_square <= 0.00021423966f) return 0;
  const float db = 10.f * std::log10(mean_square * 9.313226e-10f) + 127.f;
  // Adding 0.5 before the cast rounds to nearest: a constant sample of 1000 gives about -30.3 dB,
  // so 96.7 becomes 97.
  return static_cast<int32_t>(std::max(0.f, db) + 0.5f);
}

}  // namespace

void SampledLevelMeter::Analyze(const int16_t* samples, size_t length) {
  if (samples == nullptr || length == 0) return;
  if (!started_ || length != frame_length_) {
    sum_of_squares_ = 0.f;
    picked_ = 0;
    peak_ = 0.f;
    started_ = true;
    frame_length_ = length;
  }
  // Frames shorter than 23 samples pick the first sample repeatedly.
  const size_t step = length / kPicked;
  float sum = 0.f;
  for (size_t i = 0; i < kPicked; ++i) {
    // For 960 samples the step is 41 and the last index read is 902.
    const float v = samples[i * step];
    sum += v * v;
  }
  sum_of_squares_ += sum;
  picked_ += kPicked;
  peak_ = std::max(peak_, sum);
}

std::pair<int32_t, int32_t> SampledLevelMeter::TakeLevels() {
  std::pair<int32_t, int32_t> levels{0, 0};
  // Without frames this keeps both divisors from being zero.
  if (sum_of_squares_ >= 0.001f && picked_ > 0) {
    levels.first = levelOfMeanSquare(sum_of_squares_ / static_cast<float>(picked_));
    levels.second = levelOfMeanSquare(peak_ / static_cast<float>(frame_length_));
  }
  sum_of_squares_ = 0.f;
  picked_ = 0;
  peak_ = 0.f;
  started_ = false;
  return levels;
}

}  // namespace webrtc
