// Single-precision FFT, real (N reals to N/2 + 1 packed bins) and complex (N
// values), forward and backward, unnormalised, on 4-lane vectors. The
// complex work is split into four interleaved sub-transforms, one per lane,
// run over radices 4, 2, 3 and 5 and joined by a final radix-4 step.
//
// Packed layouts (canonical order):
//   real, frequency domain: [0] bin 0, [1] bin N/2 (both real), then
//     [2k], [2k + 1] real and imaginary part of bin k, k = 1 .. N/2 - 1;
//   complex, both domains: interleaved real and imaginary parts.
// Forward uses exp(-2 pi i k n / N), backward exp(+...); neither divides by
// N. An object is created once per size and kind; `transform` may run on
// several threads at once when each gives its own buffers, `transformOrdered`
// uses the object's scratch and may not.
#ifndef ZP_COMMON_AUDIO_FFT_SIMD_FFT_H
#define ZP_COMMON_AUDIO_FFT_SIMD_FFT_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

// 64-byte-aligned allocation; null when the allocation fails or `size` is 0.
// Free with fftAlignedFree (null does nothing).
void* fftAlignedAlloc(size_t size);
void fftAlignedFree(void* block);

class SimdFft {
 public:
  enum Kind : int32_t { kReal = 0, kComplex = 1 };
  enum Direction : int32_t { kForward = 0, kBackward = 1 };
  static constexpr int kMaxSize = 16384;
  static constexpr int kMaxFactors = 15;

  // Null unless the size suits the 4-lane layout: complex N with N / 4, or
  // real N with N / 8, a product of 2, 3, 4 and 5 (and N at most kMaxSize).
  static SimdFft* create(int n, int kind);
  static void destroy(SimdFft* fft);

  // Canonical-order transform. `input` and `output` are distinct arrays of
  // N (real) or 2N (complex) floats; `work`, when given, is an aligned
  // array of that size, otherwise stack space is used.
  void transform(const float* input, float* output, float* work, int direction);
  // As transform for any alignment, through the object's scratch buffers;
  // a backward real transform is scaled by 0.5 (round trip N / 2).
  void transformOrdered(const float* input, float* output, int direction);

  int size() const { return n_; }
  int kind() const { return kind_; }

 private:
  SimdFft() = default;
  ~SimdFft() = default;

  // Complex transform of `n_vectors_ * 4` values from canonical `src` to
  // canonical `dst`; `a` and `b` are scratch of 8 floats per vector and
  // distinct from `src` and `dst`.
  void complexTransform(const float* src, float* dst, float* a, float* b, bool backward) const;

  int32_t n_ = 0;
  int32_t n_vectors_ = 0;  // complex values per lane
  int32_t factors_[kMaxFactors + 2] = {};  // n_vectors_, count, radices
  int32_t kind_ = kReal;
  float* data_ = nullptr;
  float* e_ = nullptr;        // per-lane join twiddles, then the real split twiddles
  float* twiddles_ = nullptr; // per-stage twiddles
  float* scratch_in_ = nullptr;
  float* scratch_out_ = nullptr;
  float* scratch_work_ = nullptr;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_FFT_SIMD_FFT_H
