// The playback and recording volume stage: attenuation by plain scaling,
// amplification through a soft clipper so that loud input bends instead of
// wrapping. Used by one audio thread; the gain may be set from another
// thread only under the owner's lock.
#ifndef ZP_WEBRTC_AUDIO_VOLUME_GAIN_H
#define ZP_WEBRTC_AUDIO_VOLUME_GAIN_H

#include <array>

#include "webrtc/api/audio/audio_frame.h"

namespace webrtc {

class VolumeGain {
 public:
  static constexpr int kSoftClipEntries = 129;
  // Fraction by which a sample of magnitude |c| (at 1.0 = full scale) is
  // reduced, indexed by 32 x |c| for |c| in 0..4.
  static const std::array<float, kSoftClipEntries>& softClipTable();

  // Stores `factor` clamped to [0, 4]; 1 is unity.
  void SetGain(float factor);
  float gain() const { return gain_; }
  // Nothing within 0.02 of unity and for a muted frame.
  void Apply(AudioFrame& frame);

 private:
  float gain_ = 1.0f;
  std::array<float, AudioFrame::kMaxDataSizeSamples> work_{};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_VOLUME_GAIN_H
