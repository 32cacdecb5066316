// One-call resampling with channel reduction before and expansion after,
// over a caller-owned PushResampler, and the fixed mono conversions to 8 kHz
// of the voice activity detector.
#ifndef ZP_COMMON_AUDIO_RESAMPLER_SIMPLE_RESAMPLER_H
#define ZP_COMMON_AUDIO_RESAMPLER_SIMPLE_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common_audio/resampler/push_resampler.h"

namespace webrtc {

class SimpleResampler {
 public:
  // Resamples one 10 ms block. 22050 and 11025 Hz sources are taken as
  // 22000 and 11000 Hz blocks of 220 and 110 samples. The destination holds
  // dst_samples x dst_channels. Returns the output samples per channel, or
  // -1 (no resampler), -2 (a rate or channel count of 0), -3 (the resampler
  // refused the set-up), -4 (nothing came out: a block of the wrong length),
  // each with a log line naming `module`.
  static int ProcessResample(const int16_t* src, size_t src_samples, size_t src_channels,
                             size_t src_rate_hz, int16_t* dst, size_t dst_samples,
                             size_t dst_channels, size_t dst_rate_hz, PushResampler* resampler,
                             const std::string& module);
};

// One mono block of 160, 320 or 480 samples to 80 samples at 8 kHz.
void ResampleMono16kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module);
void ResampleMono32kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module);
void ResampleMono48kTo8k(PushResampler* resampler, const int16_t* src, int16_t* dst,
                         const char* module);

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_RESAMPLER_SIMPLE_RESAMPLER_H
