// Generation 1's accelerate and preemptive expand (fixed threshold 0.9) and
// their factories.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_ACCELERATE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_ACCELERATE_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq-new/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq-new/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/time_stretch.h"

namespace webrtc::neteq1 {

using neteq_shared::TimeStretch;

// Holds no state of its own. The constructor and Process pass everything to the shared base and
// fill in the arguments this generation fixes, so a change to the algorithm itself belongs in
// AccelerateBase and a change for this generation alone belongs here.
class Accelerate : public neteq_shared::AccelerateBase {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : AccelerateBase(sample_rate_hz, num_channels, background_noise, true, 0) {}
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                      AudioMultiVector* output, size_t* length_change_samples) {
    return ProcessAccelerate(input, input_length, fast_accelerate, output, length_change_samples,
                             0);
  }
};

class AccelerateFactory {
 public:
  // Virtual because Create is meant to be overridable: a derived factory can then be deleted
  // through a pointer to this type.
  virtual ~AccelerateFactory() = default;
  // The caller owns the result; the factory keeps nothing and can be called repeatedly.
  virtual std::unique_ptr<Accelerate> Create(int sample_rate_hz, size_t num_channels,
                                             const BackgroundNoise& background_noise) const {
    return std::make_unique<Accelerate>(sample_rate_hz, num_channels, background_noise);
  }
};

// The mirror of Accelerate over PreemptiveExpandBase. The overlap is fixed for the life of the
// object, while the length of the old data comes with each Process call.
class PreemptiveExpand : public neteq_shared::PreemptiveExpandBase {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels,
                   const BackgroundNoise& background_noise, size_t overlap_samples)
      : PreemptiveExpandBase(sample_rate_hz, num_channels, background_noise, overlap_samples,
                             true, 0) {}
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                      AudioMultiVector* output, size_t* length_change_samples) {
    return ProcessPreemptiveExpand(input, input_length, old_data_length, output,
                                   length_change_samples, 0);
  }
};

class PreemptiveExpandFactory {
 public:
  virtual ~PreemptiveExpandFactory() = default;
  // Takes the overlap as well, since it is a constructor argument; a different overlap therefore
  // needs a new object.
  virtual std::unique_ptr<PreemptiveExpand> Create(int sample_rate_hz, size_t num_channels,
                                                   const BackgroundNoise& background_noise,
                                                   size_t overlap_samples) const {
    return std::make_unique<PreemptiveExpand>(sample_rate_hz, num_channels, background_noise,
                                              overlap_samples);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_ACCELERATE_H
