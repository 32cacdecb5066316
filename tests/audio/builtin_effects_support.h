// Helpers of the built-in effect tests: running a signal through a filter
// in 10 ms frames and measuring what came out.
#ifndef ZP_TESTS_AUDIO_BUILTIN_EFFECTS_SUPPORT_H
#define ZP_TESTS_AUDIO_BUILTIN_EFFECTS_SUPPORT_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

namespace zorva::audio::testing {

using rtc::AudioPcmFrame;

inline std::unique_ptr<AudioPcmFrame> makeFrame(const int16_t* samples, size_t per_channel,
                                                size_t channels, int rate) {
  auto frame = std::make_unique<AudioPcmFrame>();
  frame->samples_per_channel_ = per_channel;
  frame->num_channels_ = channels;
  frame->sample_rate_hz_ = rate;
  for (size_t i = 0; i < per_channel * channels && i < AudioPcmFrame::kMaxDataSizeSamples; ++i) {
    frame->data_[i] = samples[i];
  }
  return frame;
}

struct FilterRun {
  std::vector<int16_t> out;  // interleaved, output channels
  size_t out_channels = 0;
  int failures = 0;           // frames the filter answered false for
};

// Feeds `interleaved` (channels) through `filter` in frames of `per_frame`
// samples per channel (default rate / 100); out arrives as a copy of in, as
// the composites hand it.
inline FilterRun runFilter(rtc::IAudioFilter& filter, const std::vector<int16_t>& interleaved,
                           int rate, size_t channels, size_t per_frame = 0) {
  if (per_frame == 0) per_frame = static_cast<size_t>(rate / 100);
  FilterRun run;
  auto in = std::make_unique<AudioPcmFrame>();
  auto out = std::make_unique<AudioPcmFrame>();
  const size_t frames = interleaved.size() / channels / per_frame;
  for (size_t f = 0; f < frames; ++f) {
    in->samples_per_channel_ = per_frame;
    in->num_channels_ = channels;
    in->sample_rate_hz_ = rate;
    std::copy(interleaved.begin() + f * per_frame * channels,
              interleaved.begin() + (f + 1) * per_frame * channels, in->data_);
    out->CopyFrom(*in);
    if (!filter.processFrame(*in, *out)) ++run.failures;
    run.out_channels = out->num_channels_;
    run.out.insert(run.out.end(), out->data_, out->data_ + out->samples_per_channel_ * out->num_channels_);
  }
  return run;
}

// setProperty with a text value (its length as the size); a null value
// passes size 0.
inline int setText(rtc::IAudioFilter& f, const char* key, const char* value) {
  return f.setProperty(key, value, value != nullptr ? static_cast<int>(std::strlen(value)) : 0);
}

// Interleaves equal-length channels.
inline std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels) {
  std::vector<int16_t> out;
  const size_t n = channels.front().size();
  out.reserve(n * channels.size());
  for (size_t i = 0; i < n; ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

// RMS level in dB of samples [from, from + count) of channel `c`.
inline double levelDb(const std::vector<int16_t>& interleaved, size_t channels, size_t c,
                      size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count; ++i) {
    const double v = interleaved[i * channels + c];
    sum += v * v;
  }
  return 10.0 * std::log10(sum / static_cast<double>(count) + 1e-30);
}

// |H(e^jw)| in dB of one direct-form section at `hz` for rate `fs`.
inline double sectionDb(double b0, double b1, double b2, double a1, double a2, double hz,
                        double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / fs);
  const std::complex<double> z2 = z1 * z1;
  return 20.0 * std::log10(std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
}

}  // namespace zorva::audio::testing

#endif  // ZP_TESTS_AUDIO_BUILTIN_EFFECTS_SUPPORT_H
