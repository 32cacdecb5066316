#include "webrtc/modules/audio_coding/neteq/merge.h"

#include "webrtc/modules/audio_coding/neteq/merge_impl.h"

namespace webrtc::neteq_shared {
template class MergeT<neteq0::SyncBuffer>;
}  // namespace webrtc::neteq_shared
