/*
 * Instantiates the sync buffer template here, matching the header's extern declaration.
 */
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

#include "webrtc/modules/audio_coding/neteq/sync_buffer_impl.h"

namespace webrtc::neteq_shared {
template class SyncBufferT<neteq0::AudioMultiVector, true>;
}  // namespace webrtc::neteq_shared
