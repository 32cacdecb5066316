#include "audio/tracks/local_audio_track_direct_impl.h"

#include <mutex>
#include <utility>

#include "audio/nodes/audio_filter_composite.h"
#include "audio/tracks/track_audio_transport.h"
#include "base/log/log.h"
#include "webrtc/api/audio/audio_frame.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatdiTag = "[LATDI]";

std::shared_ptr<ITrackAudioTransport> directTransportOf(ITrackAudioState* state) {
  auto* source = dynamic_cast<ITrackAudioTransportSource*>(state);
  return source != nullptr ? source->trackAudioTransport() : nullptr;
}

}  // namespace

// Hands each frame to the transport's recorded-data entry.
class DirectSendSink : public IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_ ? transport_->recordedData(frame) : 0;
  }
  void setTransport(std::shared_ptr<ITrackAudioTransport> transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_ = std::move(transport);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ITrackAudioTransport> transport_;  // guarded by mutex_
};

LocalAudioTrackDirectImpl::LocalAudioTrackDirectImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender,
                                                     bool enable_uplink_processing)
    : LocalAudioTrackPcmImpl(std::move(sender)),
      enable_uplink_processing_(enable_uplink_processing) {}

LocalAudioTrackDirectImpl::~LocalAudioTrackDirectImpl() {
  runOnMainSync("~LocalAudioTrackDirectImpl", [this] {
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    direct_sink_.reset();
  });
}

int LocalAudioTrackDirectImpl::doAttach() {
  base::log(base::kLogInfo, "%s: doAttach direct track", kLatdiTag);
  if (!direct_sink_) direct_sink_ = std::make_shared<DirectSendSink>();
  std::shared_ptr<ITrackAudioTransport> transport = directTransportOf(audio_state_.get());
  if (transport && enable_uplink_processing_) transport->setUplinkAudioProcessingEnable(true);
  direct_sink_->setTransport(transport);
  if (pcm_filter_node_) pcm_filter_node_->AddAudioSink(direct_sink_.get(), AudioSinkWants{});
  published_ = true;
  return 0;
}

int LocalAudioTrackDirectImpl::doDetach() {
  base::log(base::kLogInfo, "%s: doDetach direct track", kLatdiTag);
  if (direct_sink_) {
    std::shared_ptr<ITrackAudioTransport> transport = directTransportOf(audio_state_.get());
    if (transport && enable_uplink_processing_) transport->setUplinkAudioProcessingEnable(false);
    if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(direct_sink_.get());
    direct_sink_->setTransport(nullptr);
    published_ = false;
  }
  return 0;
}

}  // namespace zorva::audio
