/*
 * Turns each audio block into decibel bins in one pass: resample, scale to unit range, transform,
 * then take the log of each bin's power. The buffers and the resampler are reused from block to
 * block, so calls on one object must not overlap.
 */
#include "common_audio/audio_power_bins.h"

#include <cmath>
#include <cstring>

#include "common_audio/audio_log.h"
#include "common_audio/fft/simd_fft.h"
#include "common_audio/resampler/simple_resampler.h"

namespace webrtc {

namespace {
constexpr const char kComputeSpectrumFile[] = "compute_spectrum";
}  // namespace

// Allocation results are not checked here; Process tests the buffers and the transform before
// using them.
ComputeSpectrum::ComputeSpectrum()
    : time_buffer_(static_cast<float*>(fftAlignedAlloc(kFftSize * sizeof(float)))),
      fft_buffer_(static_cast<float*>(fftAlignedAlloc(kFftSize * sizeof(float)))),
      fft_(SimdFft::create(static_cast<int>(kFftSize), SimdFft::kReal)),
      resampler_(std::make_unique<PushResampler>()) {}

ComputeSpectrum::~ComputeSpectrum() {
  fftAlignedFree(time_buffer_);
  fftAlignedFree(fft_buffer_);
  SimdFft::destroy(fft_);
}

void ComputeSpectrum::Process(const int16_t* samples, size_t samples_per_channel,
                              size_t channels, int sample_rate_hz) {
  // A negative rate becomes 0 rather than wrapping to a huge size_t.
  const size_t rate = sample_rate_hz > 0 ? static_cast<size_t>(sample_rate_hz) : 0;
  // A null block, or one longer than the caller says it is 10 ms of, is
  // refused like a block the resampler cannot take.
  const bool usable = samples != nullptr && time_buffer_ != nullptr &&
                      fft_buffer_ != nullptr && fft_ != nullptr;
  const int produced =
      usable ? SimpleResampler::ProcessResample(samples, samples_per_channel, channels, rate,
                                                resampled_, 480, 1, kAnalysisRate,
                                                resampler_.get(), "AudioSpectrum")
             : -1;
  if (produced < 0) {
    AudioLogLine(kComputeSpectrumFile, sizeof(kComputeSpectrumFile) - 1, 58, 4)
        << "SimpleResampler::ProcessResample failed, samples_per_channel_: "
        << static_cast<unsigned long>(samples_per_channel)
        << ", num_channels_: " << static_cast<unsigned long>(channels);
    return;
  }
  // Only 480 samples (10 ms at 48 kHz) are filled in below, so this keeps slots 480 to 511 zero as
  // padding.
  std::memset(time_buffer_, 0, kFftSize * sizeof(float));
  for (size_t i = 0; i < 480; ++i) time_buffer_[i] = resampled_[i] * (1.f / 32768.f);
  fft_->transformOrdered(time_buffer_, fft_buffer_, SimdFft::kForward);
  for (size_t i = 0; i < kFftSize; ++i) fft_buffer_[i] *= 1.f / 512.f;
  // Bin 0 uses slot 0 alone, and slot 1 enters no bin. Bin k then reads slots 2k and 2k+1, up to
  // 510 and 511 for bin 255. Bins lie 48000 / 512 = 93.75 Hz apart.
  float power = fft_buffer_[0] * fft_buffer_[0];
  // The 1e-7 keeps log10 away from zero, so digital silence reads about -70 dB.
  spectrum_[0] = 10.f * std::log10(power + 1e-7f);
  for (size_t k = 1; k < kBins; ++k) {
    const float re = fft_buffer_[2 * k], im = fft_buffer_[2 * k + 1];
    power = re * re + im * im;
    spectrum_[k] = 10.f * std::log10(power + 1e-7f);
  }
}

}  // namespace webrtc
