// Generation 1's merge: empty input returns 0 and changes nothing.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_MERGE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_MERGE_H

#include "webrtc/modules/audio_coding/neteq-new/expand.h"
#include "webrtc/modules/audio_coding/neteq-new/sync_buffer.h"
#include "webrtc/modules/audio_coding/neteq/merge_base.h"

namespace webrtc::neteq_shared {
// Keeps files that include this header from instantiating the template's non-inline members
// themselves; merge.cpp supplies them, and the two lines must name the same type.
extern template class MergeT<neteq1::SyncBuffer>;
}  // namespace webrtc::neteq_shared

namespace webrtc::neteq1 {

// Adds no state of its own; it fixes the sync buffer type and accepts only generation 1's Expand.
class Merge : public neteq_shared::MergeT<SyncBuffer> {
 public:
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
      : MergeT(fs_hz, num_channels, expand, sync_buffer, true) {}
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_MERGE_H
