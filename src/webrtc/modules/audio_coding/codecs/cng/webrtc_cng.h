// The comfort-noise generator: it turns the noise level and spectral shape
// of received SID frames (RFC 3389: a level byte, then quantised reflection
// coefficients) into noise of that level and shape. Owned by one jitter
// buffer; no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_WEBRTC_CNG_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_WEBRTC_CNG_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc {

class ComfortNoiseDecoder {
 public:
  static constexpr size_t kMaxOutputSamples = 640;
  static constexpr size_t kMaxLpcOrder = 12;

  ComfortNoiseDecoder();

  // Seed 7777, energies, coefficients and filter states zero, order 5.
  void Reset();
  // Stores the level and up to 12 reflection coefficients of a SID payload;
  // missing coefficients become 0. An empty payload changes nothing.
  void UpdateSid(std::span<const uint8_t> sid);
  // Fills `out` with noise; a new period restarts the smoothing towards the
  // stored SID. False, with `out` untouched, for more than 640 samples.
  bool Generate(std::span<int16_t> out, bool new_period);

  // The energy the last SID asked for (its table level x 5/8).
  int32_t target_energy_for_test() const { return target_energy_; }
  int16_t target_reflection_coefficient_for_test(size_t i) const { return target_refl_[i]; }
  size_t order_for_test() const { return order_; }

 private:
  uint32_t seed_;
  int32_t target_energy_;
  int32_t used_energy_;
  int16_t target_refl_[kMaxLpcOrder + 1];
  int16_t used_refl_[kMaxLpcOrder + 1];
  int16_t filter_state_[kMaxLpcOrder + 1];
  int16_t filter_state_low_[kMaxLpcOrder + 1];
  size_t order_;
  int16_t target_scale_factor_;
  int16_t used_scale_factor_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_WEBRTC_CNG_H
