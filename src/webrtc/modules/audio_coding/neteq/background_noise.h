// Generation 0's background-noise estimate: Update returns nothing and runs
// in a trace scope; the noise itself is generated through Expand.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_H

#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"
#include "webrtc/modules/audio_coding/neteq/post_decode_vad.h"

namespace webrtc::neteq0 {

class BackgroundNoise : public neteq_shared::BackgroundNoiseBase {
 public:
  explicit BackgroundNoise(size_t num_channels) : BackgroundNoiseBase(num_channels, false) {}
  void Update(const neteq_shared::AudioMultiVectorBase& sync_buffer, const PostDecodeVad& vad);
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_BACKGROUND_NOISE_H
