// Comfort noise as RFC 3389 carries it: a SID frame is a noise level byte
// (dB below full scale) followed by quantised reflection coefficients.
// The encoder turns silent 10 ms blocks into rare SID frames; the generator
// turns the level and spectral shape of received SID frames into noise of
// that level and shape. Each object belongs to one encoder or jitter buffer;
// no lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_WEBRTC_CNG_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_WEBRTC_CNG_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc {

class ComfortNoiseEncoder {
 public:
  static constexpr size_t kMaxSamples = 640;
  static constexpr size_t kMaxCoefficients = 12;

  // `sample_rate_hz` above 0 and `coefficients` 1 to 12, else a fatal
  // check; a SID goes out at most every `sid_interval_ms` unless forced.
  ComfortNoiseEncoder(int sample_rate_hz, int sid_interval_ms, int coefficients);

  // Starts over with the given settings (as the constructor) and no
  // smoothed history.
  void Reset(int sample_rate_hz, int sid_interval_ms, int coefficients);

  // Analyses one block of at most 640 samples (more is a fatal check) and
  // appends a SID to `output` when the interval has passed or `force_sid`
  // is set. Returns the bytes appended: 0, or coefficients + 1.
  size_t Encode(std::span<const int16_t> speech, bool force_sid, rtc::Buffer* output);

 private:
  int sample_rate_hz_;
  int sid_interval_ms_;
  size_t coefficients_;
  uint16_t ms_since_sid_;
  int32_t energy_;
  int16_t reflection_[kMaxCoefficients];
  // The analysis window of the last block length; its mirror image fills
  // the second half.
  size_t window_size_ = 0;
  int16_t window_[kMaxSamples];
};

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
