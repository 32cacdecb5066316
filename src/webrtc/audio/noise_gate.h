// A noise gate for 10 ms frames: samples above the threshold open it, and it
// closes after a hold of silence, with exponential attack and release. The
// gain runs one sample behind the decision and carries over between frames.
// Used by one audio thread.
#ifndef ZP_WEBRTC_AUDIO_NOISE_GATE_H
#define ZP_WEBRTC_AUDIO_NOISE_GATE_H

#include <cstddef>
#include <vector>

namespace webrtc {

class AudioFrame;

class NoiseGate {
 public:
  NoiseGate();

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // In the int16 sample scale: a sample opens the gate when its magnitude
  // is above it.
  void SetThreshold(float threshold) { threshold_ = threshold; }
  // Nothing when disabled, or for a frame of no sample, more than
  // AudioFrame::kMaxDataSizeSamples, or a rate that is not positive.
  void Process(AudioFrame& frame);

  float gainForTest() const { return gain_[0]; }

 private:
  void updateCoefficients(int sample_rate_hz);

  bool enabled_ = false;
  int sample_rate_hz_ = 48000;
  float sample_rate_ = 48000.f;
  float threshold_ = 0.f;
  size_t open_hold_counter_ = 0;
  size_t close_hold_counter_ = 0;
  float attack_coefficient_ = 0.f;
  float release_coefficient_ = 0.f;
  size_t open_hold_length_ = 0;
  size_t close_hold_length_ = 0;
  float attack_time_s_ = 0.001f;
  float open_hold_time_s_ = 0.f;
  float release_time_s_ = 0.1f;
  float close_hold_time_s_ = 0.1f;
  std::vector<float> target_;
  // Entry 0 is the gain carried from the previous frame.
  std::vector<float> gain_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_NOISE_GATE_H
