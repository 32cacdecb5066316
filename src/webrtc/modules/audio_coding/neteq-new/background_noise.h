// Generation 1's background-noise estimate: Update tells whether a channel's
// model was saved, and the noise is generated here.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BACKGROUND_NOISE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BACKGROUND_NOISE_H

#include "webrtc/modules/audio_coding/neteq-new/post_decode_vad.h"
#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"

namespace webrtc::neteq1 {

class BackgroundNoise : public neteq_shared::BackgroundNoiseBase {
 public:
  explicit BackgroundNoise(size_t num_channels) : BackgroundNoiseBase(num_channels, true) {}
  bool Update(const neteq_shared::AudioMultiVectorBase& sync_buffer, const PostDecodeVad& vad) {
    return UpdateImpl(sync_buffer, vad);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_BACKGROUND_NOISE_H
