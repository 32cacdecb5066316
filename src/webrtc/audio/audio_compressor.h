// A feed-forward compressor with a side-chain input for 10 ms frames: the
// side chain's level drives a soft-knee gain computer whose gain is smoothed
// with separate attack and release times. Mono and stereo only; other
// layouts pass unchanged. Used by one audio thread.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_COMPRESSOR_H
#define ZP_WEBRTC_AUDIO_AUDIO_COMPRESSOR_H

#include <array>
#include <cstddef>
#include <vector>

namespace webrtc {

class AudioFrame;

class AudioCompressor {
 public:
  // Parameters out of range are clamped: threshold -50..0 dB, ratio 1..50,
  // knee 0..20 dB, attack and release 0..4 s, make-up -10..24 dB.
  AudioCompressor(int sample_rate_hz, size_t channels, float threshold_db = -10.f,
                  float ratio = 5.f, float knee_db = 0.f, float attack_s = 0.05f,
                  float release_s = 0.2f, float makeup_db = 0.f);

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // Compresses `frame` by the level of `side_chain`, which must have the
  // frame's samples per channel and either its channel count or one channel
  // (that then drives both). Nothing when disabled, for a frame the side
  // chain does not cover, or a rate that is not positive.
  void Process(AudioFrame& frame, const AudioFrame& side_chain);

  float thresholdDb() const { return threshold_db_; }
  float ratio() const { return ratio_; }
  float kneeDb() const { return knee_db_; }
  float attackS() const { return attack_s_; }
  float releaseS() const { return release_s_; }
  float makeupDb() const { return makeup_db_; }
  float attackCoefficient() const { return attack_coefficient_; }
  float releaseCoefficient() const { return release_coefficient_; }

 private:
  void computeCoefficients();
  // Gain in dB for one side-chain sample in [-1, 1].
  float staticGainDb(float side_sample) const;
  void processChannel(float* samples, const float* side, size_t n, size_t channel);

  bool enabled_ = false;
  float threshold_db_;
  float ratio_;
  float knee_db_;
  float attack_s_;
  float release_s_;
  float makeup_db_;
  bool first_sample_ = true;
  float attack_coefficient_ = 0.9f;
  float release_coefficient_ = 0.9f;
  int sample_rate_hz_;
  size_t channels_;
  std::array<std::vector<float>, 2> work_;
  std::array<std::vector<float>, 2> side_work_;
  std::array<float, 2> state_db_{};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_COMPRESSOR_H
