// A 256-bin power spectrum in dB of 10 ms blocks of 16-bit audio of any
// rate and channel count: each block is brought to 48 kHz mono, zero-padded
// to 512 points without a window, and transformed. One object per monitored
// stream, used by one thread; all buffers are made at construction.
#ifndef ZP_COMMON_AUDIO_AUDIO_POWER_BINS_H
#define ZP_COMMON_AUDIO_AUDIO_POWER_BINS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/resampler/push_resampler.h"

namespace webrtc {

class SimdFft;

class ComputeSpectrum {
 public:
  static constexpr size_t kBins = 256;
  static constexpr int kAnalysisRate = 48000;

  ComputeSpectrum();
  ~ComputeSpectrum();
  ComputeSpectrum(const ComputeSpectrum&) = delete;
  ComputeSpectrum& operator=(const ComputeSpectrum&) = delete;

  // Updates the spectrum from one interleaved 10 ms block. A block that
  // cannot be resampled (0 channels, rate 0, a wrong length) is logged and
  // leaves the previous spectrum in place.
  void Process(const int16_t* samples, size_t samples_per_channel, size_t channels,
               int sample_rate_hz);
  // The latest bins, in dB; valid for the object's life. Undefined until the
  // first successful block.
  const float* Spectrum() const { return spectrum_; }
  size_t Bins() const { return kBins; }

 private:
  static constexpr size_t kFftSize = 512;

  int16_t resampled_[kFftSize] = {};
  float spectrum_[kBins] = {};
  float* time_buffer_ = nullptr;
  float* fft_buffer_ = nullptr;
  SimdFft* fft_ = nullptr;
  std::unique_ptr<PushResampler> resampler_;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_AUDIO_POWER_BINS_H
