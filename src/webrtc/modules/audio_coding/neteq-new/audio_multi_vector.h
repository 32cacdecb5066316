// Generation 1's multi-channel audio: PushBackInterleaved is an ordinary
// member.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_AUDIO_MULTI_VECTOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_AUDIO_MULTI_VECTOR_H

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"

namespace webrtc::neteq1 {

using neteq_shared::AudioVector;

class AudioMultiVector : public neteq_shared::AudioMultiVectorBase {
 public:
  using AudioMultiVectorBase::AudioMultiVectorBase;
  // Appends channel-interleaved samples (a whole number of sample frames).
  void PushBackInterleaved(std::span<const int16_t> append_this) {
    AppendInterleaved(append_this);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_AUDIO_MULTI_VECTOR_H
