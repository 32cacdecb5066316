/*
 * Converts one 10 ms block to another sample rate through a PushResampler, and falls back to a
 * plain copy that leaves the resampler untouched when both rates are equal.
 */
#include "webrtc/modules/audio_coding/acm2/acm_resampler.h"

#include <cstring>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace acm2 {

ACMResampler::ACMResampler() = default;
ACMResampler::~ACMResampler() = default;

int ACMResampler::resample10ms(const int16_t* in_audio, int in_freq_hz, int out_freq_hz,
                               size_t num_channels, size_t out_capacity_samples,
                               int16_t* out_audio) {
  if (in_freq_hz <= 0 || out_freq_hz <= 0 || num_channels == 0) {
    RTC_LOG(Error, "InitializeIfNeeded(", in_freq_hz, ", ", out_freq_hz, ", ", num_channels,
            ") failed.");
    return -1;
  }
  // Counts the samples of all channels together: 48000 Hz stereo gives 48000 x 2 / 100 = 960. The
  // return value is divided by the channel count again, so the caller gets 480.
  const size_t in_length = static_cast<size_t>(in_freq_hz) * num_channels / 100;
  if (in_freq_hz == out_freq_hz) {
    if (out_capacity_samples < in_length) return -1;
    // memmove, unlike memcpy, allows the input and output to overlap or be the same buffer.
    std::memmove(out_audio, in_audio, in_length * sizeof(int16_t));
    return static_cast<int>(in_length / num_channels);
  }
  // Runs before each conversion, so rates and channel count may differ from one block to the next.
  if (resampler_.InitializeIfNeeded(in_freq_hz, out_freq_hz, num_channels, "ACMResampler") != 0) {
    RTC_LOG(Error, "InitializeIfNeeded(", in_freq_hz, ", ", out_freq_hz, ", ", num_channels,
            ") failed.");
    return -1;
  }
  // The push resampler writes nothing and answers 0 when the block does not
  // fit; a 10 ms block at a positive rate never yields 0 samples otherwise.
  const size_t out_length =
      resampler_.Resample(in_audio, in_length, out_audio, out_capacity_samples);
  if (out_length == 0) {
    RTC_LOG(Error, "Resample(", static_cast<const void*>(in_audio), ", ", in_length, ", ",
            static_cast<const void*>(out_audio), ", ", out_capacity_samples, ") failed.");
    return -1;
  }
  return static_cast<int>(out_length / num_channels);
}

}  // namespace acm2
}  // namespace webrtc
