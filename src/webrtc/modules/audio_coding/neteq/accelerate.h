// Generation 0's accelerate and preemptive expand, with the threshold
// parameter (100 - the acceleration or deceleration percentage) at creation
// and on every call, and their factories.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ACCELERATE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ACCELERATE_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/time_stretch.h"

namespace webrtc::neteq0 {

using neteq_shared::TimeStretch;

class Accelerate : public neteq_shared::AccelerateBase {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
             int threshold_param)
      : AccelerateBase(sample_rate_hz, num_channels, background_noise, false, threshold_param) {}
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                      AudioMultiVector* output, size_t* length_change_samples,
                      int threshold_param) {
    return ProcessAccelerate(input, input_length, fast_accelerate, output, length_change_samples,
                             threshold_param);
  }
};

class AccelerateFactory {
 public:
  virtual ~AccelerateFactory() = default;
  virtual std::unique_ptr<Accelerate> Create(int sample_rate_hz, size_t num_channels,
                                             const BackgroundNoise& background_noise,
                                             int threshold_param) const {
    return std::make_unique<Accelerate>(sample_rate_hz, num_channels, background_noise,
                                        threshold_param);
  }
};

class PreemptiveExpand : public neteq_shared::PreemptiveExpandBase {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels,
                   const BackgroundNoise& background_noise, size_t overlap_samples,
                   int threshold_param)
      : PreemptiveExpandBase(sample_rate_hz, num_channels, background_noise, overlap_samples,
                             false, threshold_param) {}
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                      AudioMultiVector* output, size_t* length_change_samples,
                      int threshold_param) {
    return ProcessPreemptiveExpand(input, input_length, old_data_length, output,
                                   length_change_samples, threshold_param);
  }
};

class PreemptiveExpandFactory {
 public:
  virtual ~PreemptiveExpandFactory() = default;
  virtual std::unique_ptr<PreemptiveExpand> Create(int sample_rate_hz, size_t num_channels,
                                                   const BackgroundNoise& background_noise,
                                                   size_t overlap_samples,
                                                   int threshold_param) const {
    return std::make_unique<PreemptiveExpand>(sample_rate_hz, num_channels, background_noise,
                                              overlap_samples, threshold_param);
  }
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ACCELERATE_H
