// The audio coding module's 10 ms resampler: the send path brings input
// frames to the encoder's rate with it, the receive path brings decoded
// audio to the rate the playout side asks for. One owner, one thread.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RESAMPLER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RESAMPLER_H

#include <cstddef>
#include <cstdint>

#include "common_audio/resampler/push_resampler.h"

namespace webrtc {
namespace acm2 {

class ACMResampler {
 public:
  ACMResampler();
  ~ACMResampler();
  ACMResampler(const ACMResampler&) = delete;
  ACMResampler& operator=(const ACMResampler&) = delete;

  // Resamples one 10 ms block of `num_channels` interleaved channels
  // (in_freq_hz x num_channels / 100 samples from `in_audio`) into
  // `out_audio`, which holds `out_capacity_samples`. Returns the samples per
  // channel written, or -1 (after an error line) when the output does not
  // fit or the rates or channel count are refused. Equal rates copy.
  int resample10ms(const int16_t* in_audio, int in_freq_hz, int out_freq_hz, size_t num_channels,
                   size_t out_capacity_samples, int16_t* out_audio);

 private:
  PushResampler resampler_;
};

}  // namespace acm2
}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RESAMPLER_H
