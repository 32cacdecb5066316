/*
 * Compiles the shared merge template for generation 1's sync buffer.
 */
#include "webrtc/modules/audio_coding/neteq-new/merge.h"

#include "webrtc/modules/audio_coding/neteq/merge_impl.h"

namespace webrtc::neteq_shared {
template class MergeT<neteq1::SyncBuffer>;
}  // namespace webrtc::neteq_shared
