// One channel of audio between any two rates: a 32-tap windowed-sinc kernel
// whose sub-sample position is interpolated between 33 precomputed kernels.
// Input is pulled through a callback, one request at a time.
#ifndef ZP_COMMON_AUDIO_RESAMPLER_SINC_RESAMPLER_H
#define ZP_COMMON_AUDIO_RESAMPLER_SINC_RESAMPLER_H

#include <cstddef>

namespace webrtc {

class SincResamplerCallback {
 public:
  virtual ~SincResamplerCallback() = default;
  // Fills `frames` floats at `destination`.
  virtual void ProvideInput(size_t frames, float* destination) = 0;
};

class SincResampler {
 public:
  static constexpr size_t kKernelSize = 32;
  static constexpr size_t kKernelOffsetCount = 32;

  // `io_sample_rate_ratio` is source / destination rate; `request_frames`
  // (above the kernel size) are asked of `read_cb` per refill. The callback
  // must outlive the resampler.
  SincResampler(double io_sample_rate_ratio, size_t request_frames,
                SincResamplerCallback* read_cb);
  virtual ~SincResampler();
  SincResampler(const SincResampler&) = delete;
  SincResampler& operator=(const SincResampler&) = delete;

  // Writes exactly `frames` outputs, pulling input as needed.
  void Resample(size_t frames, float* destination);

  // Outputs one refill yields.
  size_t ChunkSize() const;
  size_t request_frames() const { return request_frames_; }

 private:
  void InitializeKernel();
  void UpdateRegions(bool second_load);
  float Convolve(const float* input, const float* k1, const float* k2, double factor) const;

  const double io_sample_rate_ratio_;
  double virtual_source_idx_ = 0;
  bool buffer_primed_ = false;
  SincResamplerCallback* const read_cb_;
  const size_t request_frames_;
  size_t block_size_ = 0;
  const size_t input_buffer_size_;
  float* kernel_storage_;  // (offsets + 1) x taps, 16-byte aligned
  float* input_buffer_;    // 16-byte aligned
  float* r0_ = nullptr;
  float* const r1_;
  float* const r2_;
  float* r3_ = nullptr;
  float* r4_ = nullptr;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_RESAMPLER_SINC_RESAMPLER_H
