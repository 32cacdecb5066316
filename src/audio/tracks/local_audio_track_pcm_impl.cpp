/*
 * Feeds one AudioPcmSource from whichever input the constructor was given and passes its output
 * through pcm_filter_node_ to the publishing, local playback and application sinks. attach()
 * creates or reuses send_source_, registers it with the audio state and only then joins it to the
 * filter node; detach() undoes this but keeps the source for the next attach. Local playback
 * follows the same pattern with local_playback_source_, which exists from construction on. Nodes
 * are linked by raw pointers, so the destructor unlinks them before it releases their owners.
 */
#include "audio/tracks/local_audio_track_pcm_impl.h"

#include <utility>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_pcm_source.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatpTag = "[LATP]";
constexpr int kLatpTraceCategory = 0x80000;

// Declares two locals that last until the end of the calling method, so it fits once per scope,
// and only in a member function because it passes `this`.
#define ZP_LATP_API(sig, ...)                                       \
  commons::ScopedTraceEvent traceScope_(kLatpTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

const PcmFedTrackForms kPcmTrackForms =
    ZP_PCM_FED_TRACK_FORMS("LocalAudioTrackPcmImpl", kLatpTag, "addAudioSink_", "removeAudioSink_",
                           false, true);

}  // namespace

LocalAudioTrackPcmImpl::LocalAudioTrackPcmImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender)
    : PcmFedLocalAudioTrack(kPcmTrackForms) {
  constructCommon();
  pcm_data_sender_ = std::move(sender);
  pcm_source_ = std::make_shared<AudioPcmSource>(false);
  // The sender gets a raw pointer, so the destructor removes the receiver before it releases
  // pcm_source_. A null sender is accepted and gives a track without input.
  if (pcm_data_sender_) pcm_data_sender_->addReceiver(pcm_source_.get());
  buildPcmFilterNode(true);
}

LocalAudioTrackPcmImpl::LocalAudioTrackPcmImpl(zorva_refptr<rtc::IRemoteAudioMixerSource> mixer)
    : PcmFedLocalAudioTrack(kPcmTrackForms) {
  constructCommon();
  mixer_source_node_ = std::move(mixer);
  pcm_source_ = std::make_shared<AudioPcmSource>(false);
  // A null mixer also yields null here. feed_node_ owns nothing: mixer_source_node_ keeps the
  // object alive, and the destructor uses feed_node_ to unlink before it drops that reference.
  feed_node_ = dynamic_cast<AudioNodeBase*>(mixer_source_node_.get());
  if (feed_node_ != nullptr) feed_node_->AddAudioSink(pcm_source_.get(), AudioSinkWants{});
  buildPcmFilterNode(true);
}

LocalAudioTrackPcmImpl::LocalAudioTrackPcmImpl(std::shared_ptr<AudioNodeBase> node,
                                               std::string name)
    : PcmFedLocalAudioTrack(kPcmTrackForms) {
  constructCommon();
  base::log(base::kLogInfo, "%s: initialize track for mixer source, this %p, source %s", kLatpTag,
            static_cast<void*>(this), name.c_str());
  named_node_ = std::move(node);
  source_name_ = std::move(name);
  pcm_source_ = std::make_shared<AudioPcmSource>(false);
  feed_node_ = named_node_.get();
  if (feed_node_ != nullptr) feed_node_->AddAudioSink(pcm_source_.get(), AudioSinkWants{});
  buildPcmFilterNode(true);
}

void LocalAudioTrackPcmImpl::constructCommon() {
  local_playback_source_ = std::make_shared<AudioNodeMixerSource>("pcm_local_playback_source");
  addComposite(kPcmSourcePosition, "pcm_source_composites", 10003);
  addComposite(kSendingPosition, "pcm_source_sending_composites", 10004);
  addComposite(kLocalPlaybackPosition, "pcm_source_local_playback_composites", 10005);
}

LocalAudioTrackPcmImpl::~LocalAudioTrackPcmImpl() {
  pcm_ref_.reset();
  // The lambda works on the members through a bare this, so it must have finished before the
  // destructor returns and the members are destroyed.
  runOnMainSync("~LocalAudioTrackPcmImpl", [this] {
    // Inside a destructor virtual calls stop at this class, so detach() reaches the doDetach()
    // defined here and not an override in a derived class.
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    enableLocalPlaybackLLApiInternal(false, true);
    if (pcm_data_sender_) pcm_data_sender_->removeReceiver(pcm_source_.get());
    if (feed_node_ != nullptr) feed_node_->RemoveAudioSink(pcm_source_.get());
    pcm_data_sender_ = nullptr;
    mixer_source_node_ = nullptr;
    named_node_.reset();
    feed_node_ = nullptr;
    if (pcm_filter_node_) {
      // The node knows the adapters by raw pointer, so they leave it before sinks_.clear()
      // destroys them.
      for (auto& [sink, adapter] : sinks_) pcm_filter_node_->RemoveAudioSink(adapter.get());
      pcm_filter_node_->RemoveAudioSink(local_playback_source_.get());
      if (send_source_) pcm_filter_node_->RemoveAudioSink(send_source_.get());
    }
    sinks_.clear();
    if (pcm_filter_node_) pcm_source_->RemoveAudioSink(pcm_filter_node_.get());
    local_playback_source_.reset();
    pcm_source_.reset();
    pcm_filter_node_.reset();
    send_source_.reset();
    audio_state_.reset();
  });
}

// ---- public operations ----

void LocalAudioTrackPcmImpl::setAudioFrameSendDelayMs(int32_t delay_ms) {
  ZP_LATP_API("void zorva::rtc::LocalAudioTrackPcmImpl::setAudioFrameSendDelayMs(int32_t)",
              "delay_ms:%d", delay_ms);
  // The value goes straight to the sources and is not stored in the track, so the next
  // applySendDelays() that gets through replaces it.
  if (send_source_) send_source_->setSendDelayMs(delay_ms);
  if (local_playback_source_) local_playback_source_->setSendDelayMs(delay_ms);
}

// ---- publishing ----

void LocalAudioTrackPcmImpl::attach(std::shared_ptr<ITrackAudioState> state,
                                    std::shared_ptr<AudioNodeBase> node, uint32_t source_id) {
  if (published_) {
    base::log(base::kLogWarning, "%s: Local audio pcm track has been published", kLatpTag);
    return;
  }
  // The base gets a copy of the state because the pointer is still needed for audio_state_, which
  // doAttach() reads.
  LocalAudioTrackImpl::attach(state, std::move(node), source_id);
  audio_state_ = std::move(state);
  send_source_id_ = source_id;
  doAttach();
}

int LocalAudioTrackPcmImpl::doAttach() {
  base::log(base::kLogInfo, "%s: doAttach pcm track %p", kLatpTag, static_cast<void*>(this));
  createAudioPcmSourceIfNeeded();
  send_source_->setSsrc(static_cast<int>(send_source_id_));
  // Registration comes before the filter and the sink are connected, so after a refusal only the
  // base attach has to be undone. published_ is still false then, and a later attach() may try
  // again.
  if (!audio_state_ || !audio_state_->addAudioSource(send_source_)) {
    base::log(base::kLogWarning, "%s: Add mixer pcm source failed", kLatpTag);
    LocalAudioTrackImpl::detach(rtc::DetachReason::kPipelineGone);
    return -1;
  }
  // The sending composite is in place before the source joins the filter node and receives its
  // first frame.
  send_source_->setAudioFilter(zorva_refptr<rtc::IAudioFilter>(composite(kSendingPosition).get()));
  if (pcm_filter_node_) pcm_filter_node_->AddAudioSink(send_source_.get(), AudioSinkWants{});
  published_ = true;
  return 0;
}

void LocalAudioTrackPcmImpl::createAudioPcmSourceIfNeeded() {
  base::log(base::kLogInfo, "%s: createAudioPcmSourceIfNeeded %p ", kLatpTag,
            static_cast<void*>(this));
  // The name is fixed at first creation: a first attach with id 7 gives "pcm_source_7", and a
  // later attach with id 9 changes the ssrc but not the name. With a named node the suffix is
  // source_name_ instead.
  if (!send_source_) {
    const std::string name =
        "pcm_source_" + (named_node_ ? source_name_ : std::to_string(send_source_id_));
    send_source_ = std::make_shared<AudioNodeMixerSource>(name);
    base::log(base::kLogInfo, "%s: createAudioPcmSource %p, id %s", kLatpTag,
              static_cast<void*>(send_source_.get()), name.c_str());
  }
  // The settings are applied again on each attach, since the source is reused. Volume is a
  // percentage, so 50 becomes a gain of 0.5.
  send_source_->setVolume(static_cast<float>(publish_volume_.load()) / 100.0f);
  const int64_t max = max_buffered_frames_.load();
  if (max > 0) send_source_->setMaxBufferedFrames(static_cast<int>(max), true);
  send_source_->clear();
  applySendDelays();
}

void LocalAudioTrackPcmImpl::applySendDelays() {
  // Sending waits for both delays, playback only for its own: with 20 ms and 30 ms extra, the send
  // source gets 50 and the playback source 20. If a send source exists but the engine is gone,
  // neither is changed.
  if (send_source_) {
    if (!trackEngine()) return;
    send_source_->setSendDelayMs(local_playback_delay_ms_ + send_extra_delay_ms_);
  }
  if (local_playback_source_) local_playback_source_->setSendDelayMs(local_playback_delay_ms_);
}

void LocalAudioTrackPcmImpl::detach(rtc::DetachReason reason) {
  if (!published_) {
    base::log(base::kLogWarning, "%s: Local audio pcm track has not been published", kLatpTag);
    return;
  }
  base::log(base::kLogInfo, "%s: detaching with reason %d", kLatpTag, static_cast<int>(reason));
  // Needs audio_state_ to take the send source out of the mixer, which is why that pointer is
  // reset last.
  doDetach();
  LocalAudioTrackImpl::detach(reason);
  audio_state_.reset();
}

int LocalAudioTrackPcmImpl::doDetach() {
  base::log(base::kLogInfo, "%s: doDetach pcm track ", kLatpTag);
  if (send_source_) {
    // The feed is cut first, so no new frames reach the source from the node while it leaves the
    // audio state and loses its filter.
    if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(send_source_.get());
    if (audio_state_) audio_state_->removeAudioSource(send_source_.get());
    send_source_->setAudioFilter(nullptr);
  }
  published_ = false;
  return 0;
}

// ---- bodies ----

int LocalAudioTrackPcmImpl::setEnabledLLApiInternal(bool enable) {
  if (enable == enabled_) return 0;
  LocalAudioTrackImpl::setEnabledLLApiInternal(enable);
  // Disabling the track also ends local playback. Enabling it again does not bring playback back;
  // that takes a new enable call.
  if (!enable) {
    disableLocalPlayback();
    destroyLocalPlaybackPipeline();
  }
  return 0;
}

int LocalAudioTrackPcmImpl::enableLocalPlaybackLLApiInternal(bool enable, bool sync) {
  auto engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatpTag);
    return -1;
  }
  if (!engine->hasDeviceModule()) return -8;
  LocalAudioTrackImpl::enableLocalPlayback(enable, sync, 0);
  if (enable) return enableLocalPlaybackOn();
  disableLocalPlayback();
  return 0;
}

int LocalAudioTrackPcmImpl::enableLocalPlaybackOn() {
  if (local_playback_enabled_) {
    base::log(base::kLogInfo, "%s: local playback has been enabled.", kLatpTag);
    return 0;
  }
  // The source is fully configured before the pipeline is created and before frames arrive. The
  // enabled flag is set only at the end, so a failed attempt can be repeated.
  local_playback_source_->setSsrc(static_cast<int>(send_source_id_));
  local_playback_source_->setVolume(static_cast<float>(playout_volume_.load()) / 100.0f);
  const int64_t max = max_buffered_frames_.load();
  if (max > 0) local_playback_source_->setMaxBufferedFrames(static_cast<int>(max), true);
  local_playback_source_->clear();
  const int rc = createLocalPlaybackPipeline();
  if (rc != 0) {
    base::log(base::kLogError, "%s: createLocalPlaybackPipeline faild, reason is %d.", kLatpTag, rc);
    return rc;
  }
  if (pcm_filter_node_) {
    pcm_filter_node_->AddAudioSink(local_playback_source_.get(), AudioSinkWants{});
  }
  local_playback_enabled_ = true;
  return 0;
}

int LocalAudioTrackPcmImpl::createLocalPlaybackPipeline() {
  if (local_playback_enabled_) {
    base::log(base::kLogInfo, "%s: local playback has been enabled.", kLatpTag);
    return 0;
  }
  local_playback_source_->setAudioFilter(
      zorva_refptr<rtc::IAudioFilter>(composite(kLocalPlaybackPosition).get()));
  std::shared_ptr<ITrackAudioState> state;
  // Also fills `state`, which is used below without a check of its own: a non-null result has to
  // come with a valid state.
  ITrackPlaybackProcessing* playback = defaultPlaybackProcessing(&state);
  if (playback == nullptr) return -8;
  if (!playback->addSource(local_playback_source_)) {
    base::log(base::kLogWarning, "%s: add extra source to playback_processing fail.", kLatpTag);
  }
  base::log(base::kLogInfo, "%s: playback_processing current source count is %d.", kLatpTag,
            playback->sourceCount());
  state->setPlayout(true, false);
  return 0;
}

int LocalAudioTrackPcmImpl::disableLocalPlayback() {
  if (!local_playback_enabled_) {
    base::log(base::kLogInfo, "%s: local playback has been disabled.", kLatpTag);
    return 0;
  }
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(local_playback_source_.get());
  // Must run while local_playback_enabled_ is still true, because it returns early once the flag
  // is cleared.
  destroyLocalPlaybackPipeline();
  local_playback_enabled_ = false;
  return 0;
}

int LocalAudioTrackPcmImpl::destroyLocalPlaybackPipeline() {
  if (!local_playback_enabled_) {
    base::log(base::kLogInfo, "%s: local playback has been disabled.", kLatpTag);
    return 0;
  }
  std::shared_ptr<ITrackAudioState> state;
  ITrackPlaybackProcessing* playback = defaultPlaybackProcessing(&state);
  if (playback == nullptr) return -8;
  playback->removeSource(local_playback_source_.get());
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(local_playback_source_.get());
  local_playback_source_->setAudioFilter(nullptr);
  base::log(base::kLogInfo, "%s: playback_processing current source count is %d.", kLatpTag,
            playback->sourceCount());
  state->setPlayout(false, false);
  return 0;
}

rtc::LocalAudioTrackStats LocalAudioTrackPcmImpl::GetStatsLLApiInternal() {
  rtc::LocalAudioTrackStats stats;
  // Both readers write into the same object, one after the other.
  readSendSourceStats(stats);
  readLocalPlaybackStats(stats);
  return stats;
}

}  // namespace zorva::audio

#undef ZP_LATP_API
