#include "audio/tracks/local_audio_track_encoded_frame_impl.h"

#include <utility>

#include "audio/tracks/track_audio_transport.h"

namespace zorva::audio {

LocalAudioTrackEncodedFrameImpl::LocalAudioTrackEncodedFrameImpl(
    zorva_refptr<rtc::IAudioEncodedFrameSender> sender)
    : network_filter_(std::make_unique<AudioNetworkFilter>(std::move(sender))) {}

LocalAudioTrackEncodedFrameImpl::~LocalAudioTrackEncodedFrameImpl() {
  runOnMainSync("~LocalAudioTrackEncodedFrameImpl", [this] {
    detach(rtc::DetachReason::kTrackDestroyed);
    network_filter_.reset();
  });
}

void LocalAudioTrackEncodedFrameImpl::attach(std::shared_ptr<ITrackAudioState> state,
                                             std::shared_ptr<AudioNodeBase> node,
                                             uint32_t source_id) {
  LocalAudioTrackImpl::attach(state, std::move(node), source_id);
  auto* source = dynamic_cast<ITrackAudioTransportSource*>(state.get());
  if (network_filter_) {
    network_filter_->setTransport(source != nullptr ? source->trackAudioTransport() : nullptr);
  }
  published_ = true;
}

void LocalAudioTrackEncodedFrameImpl::detach(rtc::DetachReason reason) {
  if (!published_) return;
  published_ = false;
  LocalAudioTrackImpl::detach(reason);
}

}  // namespace zorva::audio
