// Generation 0's jitter buffer: its component types and NetEqImpl.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_H

#include "webrtc/modules/audio_coding/neteq/accelerate.h"
#include "webrtc/modules/audio_coding/neteq/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/expand.h"
#include "webrtc/modules/audio_coding/neteq/merge.h"
#include "webrtc/modules/audio_coding/neteq/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl_base.h"
#include "webrtc/modules/audio_coding/neteq/neteq_operations.h"
#include "webrtc/modules/audio_coding/neteq/normal.h"
#include "webrtc/modules/audio_coding/neteq/packet_buffer.h"
#include "webrtc/modules/audio_coding/neteq/post_decode_vad.h"
#include "webrtc/modules/audio_coding/neteq/red_payload_splitter.h"
#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

namespace webrtc::neteq0 {

// Generation 0 has no controller; the slot in the dependencies stays empty.
struct NoControllerFactory {};

// A compile-time table that NetEqImplT reads as its Gen parameter: it holds type names and a
// version but no data. The template looks the types up by these exact names, so a renamed alias
// breaks its instantiation, and a replacement type must offer the interface the shared code uses.
struct Generation {
  // Makes NetEqImplT::kGen0 true, which selects this generation's branches in the shared code.
  static constexpr int kVersion = 0;
  using Operations = neteq0::Operations;
  using Modes = neteq0::Modes;
  using AudioMultiVector = neteq0::AudioMultiVector;
  using SyncBuffer = neteq0::SyncBuffer;
  using BackgroundNoise = neteq0::BackgroundNoise;
  using Expand = neteq0::Expand;
  using ExpandFactory = neteq0::ExpandFactory;
  using Merge = neteq0::Merge;
  using Normal = neteq0::Normal;
  using Accelerate = neteq0::Accelerate;
  using AccelerateFactory = neteq0::AccelerateFactory;
  using PreemptiveExpand = neteq0::PreemptiveExpand;
  using PreemptiveExpandFactory = neteq0::PreemptiveExpandFactory;
  using PacketBuffer = neteq0::PacketBuffer;
  using DecoderDatabase = neteq0::DecoderDatabase;
  using StatisticsCalculator = neteq0::StatisticsCalculator;
  using PostDecodeVad = neteq0::PostDecodeVad;
  using NackTracker = neteq0::NackTracker;
  using RedPayloadSplitter = neteq0::RedPayloadSplitter;
  using ControllerFactory = NoControllerFactory;
};

// Adds no state or behaviour. The inherited constructors take the same config and Dependencies,
// and the protected virtual creation methods stay open to a further subclass.
class NetEqImpl : public neteq_shared::NetEqImplT<Generation> {
 public:
  using NetEqImplT::NetEqImplT;
};

}  // namespace webrtc::neteq0

namespace webrtc::neteq_shared {
// Stops each including source file from instantiating the template's non-inline members itself.
// One source file must therefore hold the matching explicit instantiation, or linking fails. The
// declaration has to stand in the template's own namespace, hence the reopened one here.
extern template class NetEqImplT<neteq0::Generation>;
}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_H
