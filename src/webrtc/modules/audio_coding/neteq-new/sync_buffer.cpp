#include "webrtc/modules/audio_coding/neteq-new/sync_buffer.h"

#include "webrtc/modules/audio_coding/neteq/sync_buffer_impl.h"

namespace webrtc::neteq_shared {
template class SyncBufferT<neteq1::AudioMultiVector, false>;
}  // namespace webrtc::neteq_shared
