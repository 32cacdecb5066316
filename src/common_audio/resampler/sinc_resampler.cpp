/*
 * Slides a fractional read position over a buffer of float samples and produces each output by
 * convolving 32 of them with two neighbouring kernels. The constructor lays out the buffer and
 * computes the kernels; Resample then pulls input through the callback whenever a block is used
 * up. The last 32 samples move to the front before each refill, so the convolution runs on across
 * block borders. Read position and buffer contents persist between calls, which may ask for any
 * number of frames.
 */
#include "common_audio/resampler/sinc_resampler.h"

#include <cmath>
#include <cstring>

#include "common_audio/audio_util.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

namespace {

constexpr double kSincPi = 3.14159265358979323846;
constexpr size_t kSincAlignment = 16;

float* sincAllocFloats(size_t count) {
  auto* p = static_cast<float*>(AlignedMalloc(count * sizeof(float), kSincAlignment));
  // Running out of memory is fatal here, so callers need no null check.
  RTC_CHECK(p != nullptr);
  return p;
}

}  // namespace

SincResampler::SincResampler(double io_sample_rate_ratio, size_t request_frames,
                             SincResamplerCallback* read_cb)
    : io_sample_rate_ratio_(io_sample_rate_ratio),
      read_cb_(read_cb),
      request_frames_(request_frames),
      input_buffer_size_(request_frames + kKernelSize),
      kernel_storage_(sincAllocFloats(kKernelSize * (kKernelOffsetCount + 1))),
      input_buffer_(sincAllocFloats(request_frames + kKernelSize)),
      r1_(input_buffer_),
      r2_(input_buffer_ + kKernelSize / 2) {
  // The regions below overlap the buffer's ends for shorter requests.
  RTC_CHECK_GT(request_frames_, kKernelSize);
  // The first request is loaded 16 samples in, so these zeros act as the silence before the
  // stream.
  std::memset(input_buffer_, 0, input_buffer_size_ * sizeof(float));
  std::memset(kernel_storage_, 0, kKernelSize * (kKernelOffsetCount + 1) * sizeof(float));
  UpdateRegions(false);
  InitializeKernel();
}

SincResampler::~SincResampler() {
  AlignedFree(kernel_storage_);
  AlignedFree(input_buffer_);
}

// With 480 request frames the first load has r0_ at 16, r3_ at 464 and a block of 464; later loads
// have 32, 480 and 480. In both, r3_ lies block_size_ samples after r1_.
void SincResampler::UpdateRegions(bool second_load) {
  r0_ = input_buffer_ + (second_load ? kKernelSize : kKernelSize / 2);
  r3_ = r0_ + request_frames_ - kKernelSize;
  r4_ = r0_ + request_frames_ - kKernelSize / 2;
  block_size_ = static_cast<size_t>(r4_ - r2_);
}

void SincResampler::InitializeKernel() {
  // Down-sampling narrows the pass band with the ratio.
  const double scale = 0.9 * (io_sample_rate_ratio_ > 1.0 ? 1.0 / io_sample_rate_ratio_ : 1.0);
  // The loop includes the last offset because Resample also reads the row after the chosen one,
  // which for row 31 is row 32.
  for (size_t o = 0; o <= kKernelOffsetCount; ++o) {
    const float s = static_cast<float>(o) / kKernelOffsetCount;
    for (size_t i = 0; i < kKernelSize; ++i) {
      const size_t idx = o * kKernelSize + i;
      const float pre = static_cast<float>(
          kSincPi * (static_cast<double>(i) - static_cast<double>(kKernelSize / 2) - s));
      const double x = (static_cast<double>(i) - s) / kKernelSize;
      const float window = static_cast<float>(0.42 - 0.5 * std::cos(2.0 * kSincPi * x) +
                                              0.08 * std::cos(4.0 * kSincPi * x));
      // At the centre tap sin(scale * pre) / pre would be 0 / 0; its limit is scale.
      const double sinc = pre == 0.0f ? scale : std::sin(scale * pre) / pre;
      kernel_storage_[idx] = static_cast<float>(window * sinc);
    }
  }
}

// Grows once the second load enlarges the block: at ratio 2 and 480 request frames it is 232, then
// 240.
size_t SincResampler::ChunkSize() const {
  return static_cast<size_t>(static_cast<double>(block_size_) / io_sample_rate_ratio_);
}

float SincResampler::Convolve(const float* input, const float* k1, const float* k2,
                              double factor) const {
  float sum1 = 0.f;
  float sum2 = 0.f;
  for (size_t i = 0; i < kKernelSize; ++i) {
    sum1 += input[i] * k1[i];
    sum2 += input[i] * k2[i];
  }
  return static_cast<float>((1.0 - factor) * sum1 + factor * sum2);
}

void SincResampler::Resample(size_t frames, float* destination) {
  size_t remaining = frames;
  if (!buffer_primed_ && remaining > 0) {
    read_cb_->ProvideInput(request_frames_, r0_);
    buffer_primed_ = true;
  }
  while (remaining > 0) {
    // Counts the outputs that start inside this block: 464 samples at ratio 3 give 155, the last
    // at 462. It is zero or less when the position is already past the block, and the code goes
    // straight to the refill.
    const double steps =
        std::ceil((static_cast<double>(block_size_) - virtual_source_idx_) / io_sample_rate_ratio_);
    for (long i = steps > 0 ? static_cast<long>(steps) : 0; i > 0; --i) {
      // Position 10.27 gives sample 10, offset 8.64, hence kernels 8 and 9 with 0.64 of the weight
      // on the second.
      const size_t source_idx = static_cast<size_t>(virtual_source_idx_);
      const double fraction = virtual_source_idx_ - static_cast<double>(source_idx);
      const double virtual_offset = fraction * kKernelOffsetCount;
      const size_t offset_idx = static_cast<size_t>(virtual_offset);
      const double factor = virtual_offset - static_cast<double>(offset_idx);
      const float* k1 = kernel_storage_ + offset_idx * kKernelSize;
      *destination++ = Convolve(r1_ + source_idx, k1, k1 + kKernelSize, factor);
      virtual_source_idx_ += io_sample_rate_ratio_;
      if (--remaining == 0) return;
    }
    // Position and samples move back by the same distance. Both steps need the old block_size_ and
    // r3_, so they come before UpdateRegions.
    virtual_source_idx_ -= static_cast<double>(block_size_);
    std::memcpy(r1_, r3_, kKernelSize * sizeof(float));
    // True only after the first load; from then on new input lands right behind the 32 carried
    // samples.
    if (r0_ == r2_) UpdateRegions(true);
    read_cb_->ProvideInput(request_frames_, r0_);
  }
}

}  // namespace webrtc
