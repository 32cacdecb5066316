// Generation 0's merge: empty input still generates concealment and
// returns the join offset.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_H

#include "webrtc/modules/audio_coding/neteq/expand.h"
#include "webrtc/modules/audio_coding/neteq/merge_base.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

namespace webrtc::neteq_shared {
extern template class MergeT<neteq0::SyncBuffer>;
}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {

class Merge : public neteq_shared::MergeT<SyncBuffer> {
 public:
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
      : MergeT(fs_hz, num_channels, expand, sync_buffer, false) {}
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_H
