// Fixed-point helpers of the jitter buffer's signal processing, shared by
// concealment, merging and time stretching: decimation to 4 kHz, peak
// picking refined by a parabolic fit, the distortion search, gain ramps and
// cross-fades. Both generations use them unchanged, except the scale rule of
// the auto-shifting cross-correlation, which the caller names.
//
// Gains are Q14 (16384 = 1.0) and ramp increments Q20 per sample. 16-bit
// sums and 32-bit products wrap (computed in unsigned types). Lengths and
// pointers are trusted: every caller sizes its buffers. Stateless; any
// thread.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DSP_UTIL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DSP_UTIL_H

#include <cstddef>
#include <cstdint>

namespace webrtc::neteq_shared {

// Two's-complement wrap-around arithmetic without signed overflow.
inline int16_t DspWrapAdd16(int32_t a, int32_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}
inline int32_t DspWrapMul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t DspWrapAdd32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// a shifted left for positive n, right (arithmetic) for negative n.
inline int32_t DspShiftW32(int32_t a, int n) {
  if (n >= 0) return static_cast<int32_t>(static_cast<uint32_t>(a) << (n > 31 ? 31 : n));
  return a >> (-n > 31 ? 31 : -n);
}

class DspUtil {
 public:
  // Q15 start and step of the fading-out and fading-in windows that blend a
  // new signal into the last overlap samples of the output, per rate.
  struct OverlapWindow {
    int16_t mute_start;
    int16_t mute_step;
    int16_t unmute_start;
    int16_t unmute_step;
  };
  static OverlapWindow OverlapWindowFor(int fs_hz);

  // Decimation filters to 4 kHz (Q12) and their factors per rate;
  // false for an unsupported rate.
  // Zeroed until DecimatorFor fills it, so that no caller reads stack bytes.
  struct Decimator {
    const int16_t* coefficients = nullptr;
    size_t taps = 0;
    int factor = 0;
    size_t compensated_delay = 0;
  };
  static bool DecimatorFor(int fs_hz, Decimator* decimator);

  // out = in x factor (Q14), the factor moving by `increment` (Q20) per
  // sample, never below 0 nor above 16384. Returns the final factor.
  static int RampSignal(const int16_t* input, size_t length, int factor, int increment,
                        int16_t* output);
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);

  // Finds `num_peaks` maxima of data[0 .. data_length - 1] (one peak reads
  // data[data_length] too, which the caller keeps zero), refines each with
  // ParabolicFit and reports full-rate indexes (2 x fs_mult per input step)
  // and values. The neighbourhood of every peak but the last is zeroed.
  static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                            size_t* peak_index, int16_t* peak_value);
  // Refines a peak at signal_points[1] from its two neighbours to the
  // full-rate index (*peak_index is the 4 kHz index on entry).
  static void ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index,
                           int16_t* peak_value);
  // The lag in [min_lag, max_lag] with the smallest sum of |x[j] - x[j - lag]|
  // over j < length (the first such lag); signal[-max_lag] must be readable.
  // An empty range yields lag 0 and distortion 2^31 - 1.
  static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion);
  // out = in1 x f + in2 x (1 - f), f starting at *mix_factor (Q14) and
  // falling by `factor_decrement` per sample; *mix_factor gets the end value.
  static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                        int16_t* mix_factor, int16_t factor_decrement, int16_t* output);
  // RampSignal with the factor taken from and written back to *factor.
  static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                           int16_t* output);
  // Ramps the signal down from 1.0 by `mute_slope` (Q20) per sample.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);
  // Decimates input[taps - 1 ..] to `output_length` samples at 4 kHz; the
  // filter delay of the rate when compensate_delay. -1 for an unsupported
  // rate or an input too short for the output; else 0.
  static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                              int input_rate_hz, bool compensate_delay, int16_t* output);
};

// correlation[i] = sum_j s1[j] x s2[j + i x step] >> shift for i below
// `correlation_length`, with the shift that keeps the sums in 32 bits;
// returns it. s2[step x (correlation_length - 1)] must be readable.
// `generation1_scale` selects generation 1's rule (the signed extremes and a
// 64-bit product) over generation 0's (the magnitudes and a 32-bit
// quotient).
int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t correlation_length,
                                  int step_seq_2, int32_t* cross_correlation,
                                  bool generation1_scale);

// The same with the rule fixed, for each generation's name.
template <bool kGeneration1Scale>
int CrossCorrelationWithAutoShiftFor(const int16_t* sequence_1, const int16_t* sequence_2,
                                     size_t sequence_1_length, size_t correlation_length,
                                     int step_seq_2, int32_t* cross_correlation) {
  return CrossCorrelationWithAutoShift(sequence_1, sequence_2, sequence_1_length,
                                       correlation_length, step_seq_2, cross_correlation,
                                       kGeneration1Scale);
}

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::DspUtil;
inline constexpr auto CrossCorrelationWithAutoShift =
    &neteq_shared::CrossCorrelationWithAutoShiftFor<false>;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DSP_UTIL_H
