// Generation 0's sync buffer: traces each output read.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_H

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer_base.h"

namespace webrtc::neteq_shared {
extern template class SyncBufferT<neteq0::AudioMultiVector, true>;
}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {

class SyncBuffer : public neteq_shared::SyncBufferT<AudioMultiVector, true> {
 public:
  using SyncBufferT::SyncBufferT;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_H
