/*
 * Compiles the shared jitter buffer template with generation 1's components.
 */
#include "webrtc/modules/audio_coding/neteq-new/neteq_impl.h"

#include "webrtc/modules/audio_coding/neteq/neteq_impl_base_inl.h"

namespace webrtc::neteq_shared {
template class NetEqImplT<neteq1::Generation>;
}  // namespace webrtc::neteq_shared
