// Generation 1's jitter buffer: its component types and NetEqImpl.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_IMPL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_IMPL_H

#include "webrtc/modules/audio_coding/neteq-new/accelerate.h"
#include "webrtc/modules/audio_coding/neteq-new/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq-new/background_noise.h"
#include "webrtc/modules/audio_coding/neteq-new/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq-new/expand.h"
#include "webrtc/modules/audio_coding/neteq-new/merge.h"
#include "webrtc/modules/audio_coding/neteq-new/nack_tracker.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_controller_factory.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_operations.h"
#include "webrtc/modules/audio_coding/neteq-new/normal.h"
#include "webrtc/modules/audio_coding/neteq-new/packet_buffer.h"
#include "webrtc/modules/audio_coding/neteq-new/post_decode_vad.h"
#include "webrtc/modules/audio_coding/neteq-new/red_payload_splitter.h"
#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq-new/sync_buffer.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl_base.h"

namespace webrtc::neteq1 {

// A compile-time bundle of types, with no data and no behaviour: it is the template argument
// through which the shared jitter buffer gets its components. The alias names are the contract
// with that template, so renaming one breaks the build, while pointing one at another class swaps
// that component for the whole jitter buffer. The aliases qualify their targets with neteq1
// because the alias hides the outer name inside the struct.
struct Generation {
  static constexpr int kVersion = 1;
  using Operations = neteq1::Operations;
  using Modes = neteq1::Modes;
  using AudioMultiVector = neteq1::AudioMultiVector;
  using SyncBuffer = neteq1::SyncBuffer;
  using BackgroundNoise = neteq1::BackgroundNoise;
  using Expand = neteq1::Expand;
  using ExpandFactory = neteq1::ExpandFactory;
  using Merge = neteq1::Merge;
  using Normal = neteq1::Normal;
  using Accelerate = neteq1::Accelerate;
  using AccelerateFactory = neteq1::AccelerateFactory;
  using PreemptiveExpand = neteq1::PreemptiveExpand;
  using PreemptiveExpandFactory = neteq1::PreemptiveExpandFactory;
  using PacketBuffer = neteq1::PacketBuffer;
  using DecoderDatabase = neteq1::DecoderDatabase;
  using StatisticsCalculator = neteq1::StatisticsCalculator;
  using PostDecodeVad = neteq1::PostDecodeVad;
  using NackTracker = neteq1::NackTracker;
  using RedPayloadSplitter = neteq1::RedPayloadSplitter;
  using ControllerFactory = neteq1::NetEqControllerFactory;
};

// Inherits the shared constructors and adds no members, so behaviour changes belong in the
// template or in a component named by Generation.
class NetEqImpl : public neteq_shared::NetEqImplT<Generation> {
 public:
  using NetEqImplT::NetEqImplT;
};

}  // namespace webrtc::neteq1

namespace webrtc::neteq_shared {
// The matching instantiation is in neteq_impl.cpp, which also includes the template's inline
// definitions; files that use only this header link against it. It stands in neteq_shared because
// an explicit instantiation must be declared in a namespace that encloses the template.
extern template class NetEqImplT<neteq1::Generation>;
}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_IMPL_H
