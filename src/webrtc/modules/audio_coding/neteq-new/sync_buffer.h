// Generation 1's sync buffer: no trace scope around the output read.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_SYNC_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_SYNC_BUFFER_H

#include "webrtc/modules/audio_coding/neteq-new/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer_base.h"

namespace webrtc::neteq_shared {
extern template class SyncBufferT<neteq1::AudioMultiVector, false>;
}  // namespace webrtc::neteq_shared

namespace webrtc::neteq1 {

class SyncBuffer : public neteq_shared::SyncBufferT<AudioMultiVector, false> {
 public:
  using SyncBufferT::SyncBufferT;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_SYNC_BUFFER_H
