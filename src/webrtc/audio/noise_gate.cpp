/*
 * Gates a frame sample by sample: each interleaved sample is compared with the threshold, the gain
 * holds or moves towards 1 or 0, and the scaled samples are written back unless the frame is
 * muted. Hold counters and the first gain entry carry state across frames, so the frames of a
 * stream must come in order.
 */
#include "webrtc/audio/noise_gate.h"

#include <cmath>

#include "common_audio/audio_util.h"
#include "webrtc/api/audio/audio_frame.h"

namespace webrtc {

namespace {
// ln 9: the time constant is the 10 %-90 % rise time.
constexpr double kGateLn9 = 2.1972245773362196;
}  // namespace

// One gain entry more than samples, for the carried gain; Process grows both vectors for longer
// frames.
NoiseGate::NoiseGate() : target_(960, 0.f), gain_(961, 0.f) {
  updateCoefficients(sample_rate_hz_);
}

void NoiseGate::updateCoefficients(int sample_rate_hz) {
  sample_rate_hz_ = sample_rate_hz;
  sample_rate_ = static_cast<float>(sample_rate_hz);
  // With 1 ms at 48000 Hz the coefficient is about 0.955, so each attack step covers about 4.5
  // percent of the gap to the target.
  attack_coefficient_ = static_cast<float>(std::exp(-kGateLn9 / (sample_rate_ * attack_time_s_)));
  release_coefficient_ = static_cast<float>(std::exp(-kGateLn9 / (sample_rate_ * release_time_s_)));
  open_hold_length_ = static_cast<size_t>(open_hold_time_s_ * sample_rate_);
  close_hold_length_ = static_cast<size_t>(close_hold_time_s_ * sample_rate_);
}

void NoiseGate::Process(AudioFrame& frame) {
  if (!enabled_) return;
  const size_t length = frame.samples_per_channel_ * frame.num_channels_;
  if (length == 0 || length > AudioFrame::kMaxDataSizeSamples || frame.sample_rate_hz_ <= 0) {
    return;
  }
  if (frame.sample_rate_hz_ != sample_rate_hz_) updateCoefficients(frame.sample_rate_hz_);
  if (target_.size() < length) target_.resize(length);
  if (gain_.size() < length + 1) gain_.resize(length + 1);
  // The frame's own samples in int16 scale; muted frames are silence and
  // still move the gate towards closing.
  const int16_t* in = frame.data();
  for (size_t i = 0; i < length; ++i) target_[i] = S16ToFloatS16(in[i]);

  for (size_t i = 0; i < length; ++i) {
    const float target = std::fabs(target_[i]) > threshold_ ? 1.f : 0.f;
    float g = gain_[i];
    if (target > g) {
      close_hold_counter_ = 0;
      if (open_hold_counter_ < open_hold_length_) {
        ++open_hold_counter_;
      } else {
        g = (1.f - attack_coefficient_) * target + attack_coefficient_ * g;
      }
    } else if (target < g) {
      open_hold_counter_ = 0;
      // The gain stays put until the hold is used up: 0.1 s at 48000 Hz is 4800 samples.
      if (close_hold_counter_ < close_hold_length_) {
        ++close_hold_counter_;
      } else {
        g = (1.f - release_coefficient_) * target + release_coefficient_ * g;
      }
    }
    gain_[i + 1] = g;
    // The sample takes the gain from before its own decision.
    target_[i] = S16ToFloatS16(in[i]) * gain_[i];
  }
  // Taken at length, not at the vector's end, which may stem from an earlier, longer frame.
  gain_[0] = gain_[length];
  if (frame.muted()) return;
  FloatS16ToS16(target_.data(), length, frame.mutable_data());
}

}  // namespace webrtc
