/*
 * Forwards an application's ready media packets from a source node to the node given at attach and
 * to a network sink. The source node exists only when the track was built with a sender, so each
 * use of it is guarded. Detaching cuts both outputs, and destruction does the same on the main
 * queue before the node and the sender are released.
 */
#include "audio/tracks/local_audio_track_packet_impl.h"

#include <utility>

#include "audio/nodes/audio_node_base.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"

namespace zorva::audio {
namespace {

constexpr const char* kLapTag = "[LAP]";

}  // namespace

LocalAudioTrackPacketImpl::LocalAudioTrackPacketImpl(zorva_refptr<rtc::IMediaPacketSender> sender)
    : packet_sender_(std::move(sender)), packet_ref_(new base::XpalRefObject()) {
  // With a null sender no node is made: the track still accepts attach and detach, but forwards
  // nothing.
  if (packet_sender_) packet_source_node_ = std::make_unique<MediaPacketSourceNode>(packet_sender_);
  if (!packet_source_node_) {
    base::log(base::kLogCritical, "%s: failed: create media packet source failed", kLapTag);
  }
}

LocalAudioTrackPacketImpl::~LocalAudioTrackPacketImpl() {
  // Dropped before the teardown, since setEnabled and isEnabled queue their bodies under it.
  packet_ref_.reset();
  runOnMainSync("~LocalAudioTrackPacketImpl", [this] {
    // Detach still uses the source node, so it comes before the node's reset; the sender is
    // released last. It is harmless on a track that was never attached.
    detach(rtc::DetachReason::kTrackDestroyed);
    packet_source_node_.reset();
    packet_sender_ = nullptr;
  });
}

int LocalAudioTrackPacketImpl::setEnabled(bool enable, xpal_ref_t ares) {
  return postAsync(packet_ref_.get(), "setEnabled", ares,
                   [this, enable] { return setEnabledLLApiInternal(enable); });
}

bool LocalAudioTrackPacketImpl::isEnabled() {
  // The answer stays false if the body does not run. The 0 returned inside is the call's status,
  // not the flag.
  bool out = false;
  callSync(
      packet_ref_.get(), "isEnabled",
      [&] {
        out = isEnabledLLApiInternal();
        return 0;
      },
      nullptr);
  return out;
}

int LocalAudioTrackPacketImpl::setEnabledLLApiInternal(bool enable) {
  packet_enabled_.store(enable);
  return 0;
}

int LocalAudioTrackPacketImpl::registerTrackObserver(rtc::ILocalAudioTrackObserver* observer,
                                                     xpal_ref_t) {
  constexpr const char* kSig =
      "virtual int zorva::rtc::LocalAudioTrackPacketImpl::registerTrackObserver("
      "ILocalAudioTrackObserver*, xpal_ref_t)";
  commons::ScopedTraceEvent trace(0x80000, kSig);
  tracer::ApiLogger api(kSig, this, "observer:%p", static_cast<void*>(observer));
  // Refused at once after the trace and log: the observer is not kept and nothing is queued.
  return -4;
}

int LocalAudioTrackPacketImpl::unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) {
  constexpr const char* kSig =
      "virtual int zorva::rtc::LocalAudioTrackPacketImpl::unregisterTrackObserver("
      "ILocalAudioTrackObserver*)";
  commons::ScopedTraceEvent trace(0x80000, kSig);
  tracer::ApiLogger api(kSig, this, "observer:%p", static_cast<void*>(observer));
  return -4;
}

void LocalAudioTrackPacketImpl::attach(std::shared_ptr<ITrackAudioState>,
                                       std::shared_ptr<AudioNodeBase> node, uint32_t) {
  // `node` is empty after this move, so the member is what gets passed on. A second attach
  // replaces the first downstream.
  downstream_node_ = std::move(node);
  if (packet_source_node_) packet_source_node_->setDownstream(downstream_node_);
}

void LocalAudioTrackPacketImpl::detach(rtc::DetachReason) {
  if (packet_source_node_) {
    packet_source_node_->setDownstream(nullptr);
    // The sink goes too, so a later attach needs setNetworkSink again before packets leave through
    // it.
    packet_source_node_->setSink(nullptr);
  }
  downstream_node_.reset();
}

void LocalAudioTrackPacketImpl::setNetworkSink(std::shared_ptr<IMediaDataSink> sink) {
  if (packet_source_node_) packet_source_node_->setSink(std::move(sink));
}

bool LocalAudioTrackPacketImpl::getPacketSendStats(void* out) {
  auto* source = dynamic_cast<IMediaPacketSendStatsSource*>(packet_sender_.get());
  // The cast also gives null for a null sender. `out` is untyped, so the caller must pass a
  // MediaPacketSendStats; nothing here can check it.
  if (source == nullptr || out == nullptr) return false;
  return source->packetSendStats(*static_cast<MediaPacketSendStats*>(out));
}

}  // namespace zorva::audio
