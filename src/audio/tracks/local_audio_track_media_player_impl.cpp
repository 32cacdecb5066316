#include "audio/tracks/local_audio_track_media_player_impl.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "audio/audio_processing_module.h"
#include "audio/builtin/builtin_audio_filters.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_pcm_source.h"
#include "audio/nodes/main_queue_release.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatmpTag = "[LATMP]";
constexpr int kLatmpTraceCategory = 0x80000;

#define ZP_LATMP_API(sig, ...)                                       \
  commons::ScopedTraceEvent traceScope_(kLatmpTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

int clampPlayerVolume(int volume) { return std::clamp(volume, 0, 100); }

// The playback processing's biquad filter: the playback thread may drop its
// last reference, so it is deleted on the main queue, where the processing's
// filter list is walked.
class PlaybackBiquadFilter final : public BiquadEqualizerFilter {
 public:
  using BiquadEqualizerFilter::BiquadEqualizerFilter;
  void AddRef() const override { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const override { return releaseOnMainQueue(refs_, this); }
  bool HasOneRef() const override { return refs_.load(std::memory_order_acquire) == 1; }
  // Public for the main-queue release only; references end it.
  ~PlaybackBiquadFilter() override = default;

 private:
  mutable std::atomic<int> refs_{0};
};

ITrackPlaybackProcessing* playerDefaultPlayback(const std::shared_ptr<ITrackEngine>& engine,
                                          std::shared_ptr<ITrackAudioState>* state) {
  *state = engine ? engine->defaultAudioState() : nullptr;
  return *state ? (*state)->playbackProcessing() : nullptr;
}

}  // namespace

// ---- callbacks ----

DrainedAudioFrameCallback::DrainedAudioFrameCallback(LocalAudioTrackMediaPlayerImpl* track)
    : track_(track), ref_(new base::XpalRefObject()) {}

DrainedAudioFrameCallback::~DrainedAudioFrameCallback() { ref_.reset(); }

void DrainedAudioFrameCallback::onPublishDrainedAudioFrame() {
  commons::ScopedTraceEvent trace(kLatmpTraceCategory,
                                  "void zorva::rtc::DrainedAudioFrameCallback::onPublishDrainedAudioFrame()");
  base::log(base::kLogInfo, "%s: media player track publish eof is fired", kLatmpTag);
  std::shared_ptr<DrainedAudioFrameCallback> self = shared_from_this();
  postTrackBody(ref_.get(), "onPublishDrainedAudioFrame", 0, [self] {
    std::lock_guard<std::mutex> guard(self->mutex_);
    if (self->track_ != nullptr) self->track_->onPublishDrained();
    return 0;
  });
}

void DrainedAudioFrameCallback::onLocalPlaybackDrainedAudioFrame() {
  commons::ScopedTraceEvent trace(
      kLatmpTraceCategory, "void zorva::rtc::DrainedAudioFrameCallback::onLocalPlaybackDrainedAudioFrame()");
  base::log(base::kLogInfo, "%s: media player track local playback eof is fired", kLatmpTag);
  std::shared_ptr<DrainedAudioFrameCallback> self = shared_from_this();
  postTrackBody(ref_.get(), "onLocalPlaybackDrainedAudioFrame", 0, [self] {
    std::lock_guard<std::mutex> guard(self->mutex_);
    if (self->track_ != nullptr) self->track_->onLocalPlaybackDrained();
    return 0;
  });
}

void DrainedAudioFrameCallback::clearTrack() {
  std::lock_guard<std::mutex> guard(mutex_);
  track_ = nullptr;
}

ApmDelayChangeCallback::ApmDelayChangeCallback(LocalAudioTrackMediaPlayerImpl* track)
    : track_(track), ref_(new base::XpalRefObject()) {}

ApmDelayChangeCallback::~ApmDelayChangeCallback() { ref_.reset(); }

void ApmDelayChangeCallback::onApmDelayChange(int delay_ms) {
  base::log(base::kLogInfo, "%s: media player track apm delay change to %d ms", kLatmpTag, delay_ms);
  std::shared_ptr<ApmDelayChangeCallback> self = shared_from_this();
  postTrackBody(ref_.get(), "onApmDelayChange", 0, [self] {
    std::lock_guard<std::mutex> guard(self->mutex_);
    // The reported delay is only logged: the delays applied are fixed.
    if (self->track_ != nullptr) self->track_->applySendDelays();
    return 0;
  });
}

void ApmDelayChangeCallback::clearTrack() {
  std::lock_guard<std::mutex> guard(mutex_);
  track_ = nullptr;
}

// ---- construction and destruction ----

LocalAudioTrackMediaPlayerImpl::LocalAudioTrackMediaPlayerImpl(
    zorva_refptr<rtc::IMediaPlayerAudioOutput> output) {
  player_ref_.reset(new base::XpalRefObject());
  addComposite(kPcmSourcePosition, "pcm_source_composites", 10003);
  addComposite(kSendingPosition, "pcm_source_sending_composites", 10004);
  addComposite(kLocalPlaybackPosition, "pcm_source_local_playback_composites", 10005);
  installPlaybackBiquadFilter();
  drained_callback_ = std::make_shared<DrainedAudioFrameCallback>(this);
  apm_delay_callback_ = std::make_shared<ApmDelayChangeCallback>(this);
  media_player_source_ = std::move(output);
  pcm_source_ = std::make_shared<AudioPcmSource>(false);
  if (media_player_source_) media_player_source_->addReceiver(pcm_source_.get());
  auto source_composite = composite(kPcmSourcePosition);
  if (!source_composite) {
    base::log(base::kLogError, "%s: PcmSource audio filter composite was not found", kLatmpTag);
    return;
  }
  pcm_filter_node_ = std::make_shared<AudioFilterNode>(
      zorva_refptr<rtc::IAudioFilter>(source_composite.get()), false);
  // The player's thread only copies the frame; the level is taken on the
  // node's own task.
  pcm_filter_node_->EnableLevelMetering(true, false);
  pcm_source_->AddAudioSink(pcm_filter_node_.get(), AudioSinkWants{});
}

void LocalAudioTrackMediaPlayerImpl::installPlaybackBiquadFilter() {
  auto engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatmpTag);
    return;
  }
  std::shared_ptr<ITrackAudioState> state;
  ITrackPlaybackProcessing* playback = playerDefaultPlayback(engine, &state);
  if (playback == nullptr) {
    base::log(base::kLogError, "%s: invalid playback_processing.", kLatmpTag);
    return;
  }
  if (playback->getAudioFilter(kPlaybackBiquadFilterName, kPlaybackBiquadFilterPosition)) return;
  zorva_refptr<rtc::IAudioFilter> filter(new PlaybackBiquadFilter(kPlaybackBiquadFilterName));
  playback->addAudioFilter(filter, kPlaybackBiquadFilterPosition);
}

LocalAudioTrackMediaPlayerImpl::~LocalAudioTrackMediaPlayerImpl() {
  player_ref_.reset();
  runOnMainSync("~LocalAudioTrackMediaPlayerImpl", [this] {
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    enableLocalPlaybackLLApiInternal(false, true);
    if (media_player_source_) media_player_source_->removeReceiver(pcm_source_.get());
    media_player_source_ = nullptr;
    if (pcm_filter_node_) {
      for (auto& [sink, adapter] : sinks_) pcm_filter_node_->RemoveAudioSink(adapter.get());
    }
    sinks_.clear();
    if (pcm_filter_node_) pcm_source_->RemoveAudioSink(pcm_filter_node_.get());
    pcm_source_.reset();
    if (local_playback_source_) destroyLocalPlaybackPipeline();
    if (send_source_) destroyPublishPipeline();
    // A pipeline the engine could not take down still holds its source.
    local_playback_source_.reset();
    send_source_.reset();
    pcm_filter_node_.reset();
    drained_callback_->clearTrack();
    apm_delay_callback_->clearTrack();
    drained_callback_.reset();
    apm_delay_callback_.reset();
  });
}

// ---- public operations ----

int LocalAudioTrackMediaPlayerImpl::setEnabled(bool enable, xpal_ref_t ares) {
  ZP_LATMP_API("virtual int zorva::rtc::LocalAudioTrackMediaPlayerImpl::setEnabled(bool, xpal_ref_t)",
               "enable:%d", enable ? 1 : 0);
  return postAsync(player_ref_.get(), "setEnabled", ares,
                   [this, enable] { return setEnabledLLApiInternal(enable); });
}

int LocalAudioTrackMediaPlayerImpl::adjustPlayoutVolume(int volume, xpal_ref_t ares) {
  ZP_LATMP_API(
      "virtual int zorva::rtc::LocalAudioTrackMediaPlayerImpl::adjustPlayoutVolume(int, xpal_ref_t)",
      "volume:%d", volume);
  const int v = clampPlayerVolume(volume);
  playout_volume_.store(v);
  return postAsync(player_ref_.get(), "adjustPlayoutVolume", ares,
                   [this, v] { return adjustPlayoutVolumeLLApiInternal(v); });
}

int LocalAudioTrackMediaPlayerImpl::adjustPublishVolume(int volume, xpal_ref_t ares) {
  ZP_LATMP_API(
      "virtual int zorva::rtc::LocalAudioTrackMediaPlayerImpl::adjustPublishVolume(int, xpal_ref_t)",
      "volume:%d", volume);
  const int v = clampPlayerVolume(volume);
  return postAsync(player_ref_.get(), "adjustPublishVolume", ares,
                   [this, v] { return adjustPublishVolumeLLApiInternal(v); });
}

int LocalAudioTrackMediaPlayerImpl::getPlayoutVolume(int* volume) {
  if (volume == nullptr) return -8;
  int result = -1;
  const int rc = callSync(player_ref_.get(), "getPlayoutVolume",
                          [this, volume] { return getPlayoutVolumeLLApiInternal(volume); }, &result);
  return rc == 0 ? result : -1;
}

int LocalAudioTrackMediaPlayerImpl::getPublishVolume(int* volume) {
  if (volume == nullptr) return -8;
  int result = -1;
  const int rc = callSync(player_ref_.get(), "getPublishVolume",
                          [this, volume] { return getPublishVolumeLLApiInternal(volume); }, &result);
  return rc == 0 ? result : -1;
}

int LocalAudioTrackMediaPlayerImpl::enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) {
  ZP_LATMP_API(
      "virtual int zorva::rtc::LocalAudioTrackMediaPlayerImpl::enableLocalPlayback(bool, bool, "
      "xpal_ref_t)",
      "enable:%d, sync:%d", enable ? 1 : 0, sync ? 1 : 0);
  return postAsync(player_ref_.get(), "enableLocalPlayback", ares,
                   [this, enable, sync] { return enableLocalPlaybackLLApiInternal(enable, sync); });
}

bool LocalAudioTrackMediaPlayerImpl::addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink,
                                                  const rtc::AudioSinkWants& wants, xpal_ref_t ares) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: add audio sink fail. sink is nullptr", kLatmpTag);
    return false;
  }
  ZP_LATMP_API(
      "virtual bool zorva::rtc::LocalAudioTrackMediaPlayerImpl::addAudioSink(zorva_refptr<"
      "IAudioSinkBase>, const AudioSinkWants&, xpal_ref_t)",
      "sink:%p samplesPerSec:%d channels:%zu", static_cast<void*>(sink.get()), wants.samplesPerSec,
      wants.channels);
  return postAsync(player_ref_.get(), "addAudioSink", ares, [this, sink, wants] {
           return addAudioSinkLLApiInternal(sink, wants) ? 0 : -1;
         }) == 0;
}

bool LocalAudioTrackMediaPlayerImpl::removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink,
                                                     xpal_ref_t ares) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: remove audio sink fail. sink is nullptr", kLatmpTag);
    return false;
  }
  ZP_LATMP_API(
      "virtual bool zorva::rtc::LocalAudioTrackMediaPlayerImpl::removeAudioSink(zorva_refptr<"
      "IAudioSinkBase>, xpal_ref_t)",
      "sink:%p", static_cast<void*>(sink.get()));
  return postAsync(player_ref_.get(), "removeAudioSink", ares, [this, sink] {
           return removeAudioSinkLLApiInternal(sink) ? 0 : -1;
         }) == 0;
}

rtc::LocalAudioTrackStats LocalAudioTrackMediaPlayerImpl::GetStats() {
  rtc::LocalAudioTrackStats out;
  callSync(
      player_ref_.get(), "GetStats",
      [&] {
        out = GetStatsLLApiInternal();
        return 0;
      },
      nullptr);
  return out;
}

void LocalAudioTrackMediaPlayerImpl::setMaxBufferedAudioFrameNumber(int number) {
  ZP_LATMP_API(
      "virtual void zorva::rtc::LocalAudioTrackMediaPlayerImpl::setMaxBufferedAudioFrameNumber(int)",
      "number:%d", number);
  max_buffered_frames_.store(number);
  // A count below 1 is kept for the next pipeline but sizes no queue now.
  if (number < 1) return;
  if (send_source_) send_source_->setMaxBufferedFrames(number, true);
  if (local_playback_source_) local_playback_source_->setMaxBufferedFrames(number, true);
}

int LocalAudioTrackMediaPlayerImpl::enableMusicMode(bool enable) {
  std::lock_guard<std::mutex> guard(music_mutex_);
  if (enable == music_mode_) return 0;
  int rc = 0;
  auto engine = trackEngine();
  std::shared_ptr<ITrackAudioState> state;
  ITrackPlaybackProcessing* playback = playerDefaultPlayback(engine, &state);
  AudioProcessingModule* apm = state ? state->audioProcessing() : nullptr;
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatmpTag);
    rc = -8;
  } else if (playback == nullptr) {
    base::log(base::kLogError, "%s: invalid playback_processing.", kLatmpTag);
    rc = -8;
  } else if (apm == nullptr) {
    base::log(base::kLogError, "%s: invalid audio_processing.", kLatmpTag);
    rc = -8;
  } else {
    AudioProcessingConfig config = apm->GetConfig();
    // The echo canceller has a music mode only while its AI stage runs.
    if (config.echo_cancellation.nlp_working_mode > 0) {
      config.aec_music_mode = enable ? 1 : 0;
      apm->ApplyConfig(config);
      base::log(base::kLogInfo,
                enable ? "%s: set aec to music mode as start local music playback."
                       : "%s: set aec to speech mode as stop local music playback.",
                kLatmpTag);
    }
  }
  if (rc != 0) {
    base::log(base::kLogError, "%s: enable music mode fail, retval: %d.", kLatmpTag, rc);
    return rc;
  }
  music_mode_ = enable;
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::setDetachOption(const rtc::DetachOption& option) {
  if (!option.sync_destroy.present) return 0;
  sync_destroy_.store(option.sync_destroy.value);
  detach_option_given_.store(true);
  base::log(base::kLogInfo, "%s: setDetachOption sync_destroy: %d.", kLatmpTag,
            option.sync_destroy.value ? 1 : 0);
  return 0;
}

// ---- publishing ----

void LocalAudioTrackMediaPlayerImpl::attach(std::shared_ptr<ITrackAudioState> state,
                                            std::shared_ptr<AudioNodeBase> node, uint32_t source_id) {
  if (published_) {
    base::log(base::kLogWarning, "%s: Local audio pcm track has been published", kLatmpTag);
    return;
  }
  LocalAudioTrackImpl::attach(state, std::move(node), source_id);
  audio_state_ = std::move(state);
  send_source_id_ = source_id;
  publish_pending_ = false;
  createPublishPipeline();
  // Published even when the audio state refused the send source: the next
  // detach takes down what was built.
  publish_pending_ = true;
  publish_on_ = true;
  published_ = true;
}

int LocalAudioTrackMediaPlayerImpl::createPublishPipeline() {
  if (send_source_) {
    base::log(base::kLogInfo, "%s: send_source_ is still active, release first.", kLatmpTag);
    if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(send_source_.get());
    if (audio_state_) audio_state_->removeAudioSource(send_source_.get());
    send_source_->setAudioFilter(nullptr);
    send_source_->setDrainCallback(nullptr);
    send_source_.reset();
  }
  send_source_ = std::make_shared<AudioNodeMixerSource>("pcm_source_" + std::to_string(send_source_id_));
  std::weak_ptr<DrainedAudioFrameCallback> drained = drained_callback_;
  send_source_->setDrainCallback([drained] {
    if (auto callback = drained.lock()) callback->onPublishDrainedAudioFrame();
  });
  AudioProcessingModule* apm = audio_state_ ? audio_state_->audioProcessing() : nullptr;
  if (apm != nullptr) {
    std::weak_ptr<ApmDelayChangeCallback> delay = apm_delay_callback_;
    apm->SetDelayChangeObserver([delay](int delay_ms) {
      if (auto callback = delay.lock()) callback->onApmDelayChange(delay_ms);
    });
  }
  send_source_->setVolume(static_cast<float>(publish_volume_.load()) / 100.0f);
  send_source_->setAudioTrackNumber(send_frame_filter_);
  const int64_t max = max_buffered_frames_.load();
  if (max != kBufferLimitUnset) send_source_->setMaxBufferedFrames(static_cast<int>(max), true);
  applySendDelays();
  send_source_->setSsrc(static_cast<int>(send_source_id_));
  if (!audio_state_ || !audio_state_->addAudioSource(send_source_)) {
    base::log(base::kLogWarning, "%s: Add mixer pcm source failed", kLatmpTag);
    LocalAudioTrackImpl::detach(rtc::DetachReason::kPipelineGone);
    return -1;
  }
  send_source_->setAudioFilter(zorva_refptr<rtc::IAudioFilter>(composite(kSendingPosition).get()));
  if (pcm_filter_node_) pcm_filter_node_->AddAudioSink(send_source_.get(), AudioSinkWants{});
  return 0;
}

void LocalAudioTrackMediaPlayerImpl::applySendDelays() {
  if (!send_source_ || !trackEngine()) return;
  send_source_->setSendDelayMs(local_playback_delay_ms_ + send_extra_delay_ms_);
  if (local_playback_source_) local_playback_source_->setSendDelayMs(local_playback_delay_ms_);
}

void LocalAudioTrackMediaPlayerImpl::detach(rtc::DetachReason reason) {
  if (!published_) {
    base::log(base::kLogWarning, "%s: Local audio pcm track has not been published", kLatmpTag);
    return;
  }
  base::log(base::kLogInfo, "%s: detaching with reason %d", kLatmpTag, static_cast<int>(reason));
  publish_pending_ = false;
  if (detach_option_given_.load() && !sync_destroy_.load()) {
    // The send source stays in the audio state and sends what it holds; the
    // player's later frames no longer reach it. Its drained report ends it.
    detach_option_given_.store(false);
    if (send_source_ && pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(send_source_.get());
  } else {
    destroyPublishPipeline();
  }
  publish_pending_ = true;
  publish_on_ = false;
  published_ = false;
  LocalAudioTrackImpl::detach(reason);
}

int LocalAudioTrackMediaPlayerImpl::destroyPublishPipeline() {
  if (!send_source_) {
    base::log(base::kLogError, "%s: invalid send_source in destroyPublishPipeline", kLatmpTag);
    return -1;
  }
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(send_source_.get());
  if (audio_state_) {
    audio_state_->removeAudioSource(send_source_.get());
    if (AudioProcessingModule* apm = audio_state_->audioProcessing()) apm->SetDelayChangeObserver({});
  }
  send_source_->setAudioFilter(nullptr);
  send_source_->setDrainCallback(nullptr);
  send_source_.reset();
  audio_state_.reset();
  return 0;
}

void LocalAudioTrackMediaPlayerImpl::onPublishDrained() {
  if (publish_pending_ && !publish_on_ && send_source_) {
    destroyPublishPipeline();
    publish_pending_ = false;
  }
}

// ---- local playback ----

int LocalAudioTrackMediaPlayerImpl::enableLocalPlaybackLLApiInternal(bool enable, bool sync) {
  if (!trackEngine()) return -1;
  LocalAudioTrackImpl::enableLocalPlayback(enable, sync, 0);
  enableLocalPlaybackInternal(enable, sync);
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::enableLocalPlaybackInternal(bool enable, bool sync) {
  commons::ScopedTraceEvent trace(
      kLatmpTraceCategory,
      "int zorva::rtc::LocalAudioTrackMediaPlayerImpl::enableLocalPlaybackInternal(bool, bool)");
  base::log(base::kLogInfo, "%s: enable = %d", kLatmpTag, enable ? 1 : 0);
  if (enable) {
    if (local_playback_pending_ && local_playback_on_) {
      base::log(base::kLogInfo, "%s: local playback has been enabled.", kLatmpTag);
      return 0;
    }
    local_playback_pending_ = false;
    if (local_playback_source_) destroyLocalPlaybackPipeline();
    const int rc = createLocalPlaybackPipeline();
    local_playback_pending_ = true;
    if (rc != 0) {
      base::log(base::kLogError, "%s: createLocalPlaybackPipeline faild, reason is %d.", kLatmpTag, rc);
      local_playback_on_ = false;
      return rc;
    }
    local_playback_on_ = true;
    return 0;
  }
  if (local_playback_pending_ && !local_playback_on_) {
    base::log(base::kLogInfo, "%s: local playback has been disabled.", kLatmpTag);
    return 0;
  }
  local_playback_pending_ = false;
  if (sync && local_playback_source_) destroyLocalPlaybackPipeline();
  // Without sync the source plays out what it holds; its drained report
  // ends it.
  if (local_playback_source_ && pcm_filter_node_) {
    pcm_filter_node_->RemoveAudioSink(local_playback_source_.get());
  }
  local_playback_pending_ = true;
  local_playback_on_ = false;
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::createLocalPlaybackPipeline() {
  local_playback_source_ = std::make_shared<AudioNodeMixerSource>("pcm_local_playback_source");
  const std::optional<int32_t> dump = commons::getConfigInt32("kwo.audio.dump");
  if (dump && *dump != 0) {
    base::log(base::kLogInfo, "%s: enable source dump for kwo", kLatmpTag);
    local_playback_source_->setDumpEnabled(true);
  }
  std::weak_ptr<DrainedAudioFrameCallback> drained = drained_callback_;
  local_playback_source_->setDrainCallback([drained] {
    if (auto callback = drained.lock()) callback->onLocalPlaybackDrainedAudioFrame();
  });
  local_playback_source_->setSsrc(static_cast<int>(send_source_id_));
  local_playback_source_->setVolume(static_cast<float>(playout_volume_.load()) / 100.0f);
  local_playback_source_->setAudioTrackNumber(local_playback_frame_filter_);
  local_playback_source_->setAudioFilter(
      zorva_refptr<rtc::IAudioFilter>(composite(kLocalPlaybackPosition).get()));
  auto engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatmpTag);
    return -8;
  }
  std::shared_ptr<ITrackAudioState> state;
  ITrackPlaybackProcessing* playback = playerDefaultPlayback(engine, &state);
  if (playback == nullptr) {
    base::log(base::kLogError, "%s: invalid playback_processing.", kLatmpTag);
    return -8;
  }
  if (!playback->addSource(local_playback_source_)) {
    base::log(base::kLogWarning, "%s: add extra source to playback_processing fail.", kLatmpTag);
  }
  base::log(base::kLogInfo, "%s: playback_processing current source count is %d.", kLatmpTag,
            playback->sourceCount());
  if (pcm_filter_node_) pcm_filter_node_->AddAudioSink(local_playback_source_.get(), AudioSinkWants{});
  state->setPlayout(true, false);
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::destroyLocalPlaybackPipeline() {
  if (!local_playback_source_) {
    base::log(base::kLogError, "%s: invalid local_playback_source_.", kLatmpTag);
    return -1;
  }
  auto engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatmpTag);
    return -8;
  }
  std::shared_ptr<ITrackAudioState> state;
  ITrackPlaybackProcessing* playback = playerDefaultPlayback(engine, &state);
  if (playback == nullptr) {
    base::log(base::kLogError, "%s: invalid playback_processing.", kLatmpTag);
    return -8;
  }
  playback->removeSource(local_playback_source_.get());
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(local_playback_source_.get());
  local_playback_source_->setAudioFilter(nullptr);
  local_playback_source_->setDrainCallback(nullptr);
  local_playback_source_.reset();
  base::log(base::kLogInfo, "%s: playback_processing current source count is %d.", kLatmpTag,
            playback->sourceCount());
  state->setPlayout(false, false);
  return 0;
}

void LocalAudioTrackMediaPlayerImpl::onLocalPlaybackDrained() {
  if (local_playback_pending_ && !local_playback_on_ && local_playback_source_) {
    destroyLocalPlaybackPipeline();
    local_playback_pending_ = false;
  }
}

// ---- bodies ----

int LocalAudioTrackMediaPlayerImpl::setEnabledLLApiInternal(bool enable) {
  if (enable == enabled_) return 0;
  LocalAudioTrackImpl::setEnabledLLApiInternal(enable);
  if (!enable) enableLocalPlaybackInternal(false, false);
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::adjustPlayoutVolumeLLApiInternal(int volume) {
  const int v = clampPlayerVolume(volume);
  playout_volume_.store(v);
  if (local_playback_source_) local_playback_source_->setVolume(static_cast<float>(v) / 100.0f);
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::adjustPublishVolumeLLApiInternal(int volume) {
  const int v = clampPlayerVolume(volume);
  publish_volume_.store(v);
  if (send_source_) send_source_->setVolume(static_cast<float>(v) / 100.0f);
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::getPlayoutVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) return -8;
  *volume = playout_volume_.load();
  return 0;
}

int LocalAudioTrackMediaPlayerImpl::getPublishVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) return -8;
  *volume = publish_volume_.load();
  return 0;
}

bool LocalAudioTrackMediaPlayerImpl::addAudioSinkLLApiInternal(
    const zorva_refptr<rtc::IAudioSinkBase>& sink, const rtc::AudioSinkWants& wants) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: add audio sink fail. sink is nullptr", kLatmpTag);
    return false;
  }
  base::log(base::kLogInfo, "%s: Add audio sink %p samplesPerSec:%d channels:%zu", kLatmpTag,
            static_cast<void*>(sink.get()), wants.samplesPerSec, wants.channels);
  if (sinks_.count(sink.get()) != 0) {
    base::log(base::kLogWarning, "%s: sink:%p already exists", kLatmpTag,
              static_cast<void*>(sink.get()));
    return true;
  }
  auto adapter = std::make_shared<AudioSinkAdaptor>(sink);
  sinks_[sink.get()] = adapter;
  if (pcm_filter_node_) {
    pcm_filter_node_->AddAudioSink(adapter.get(), AudioSinkWants{wants.samplesPerSec, wants.channels});
  }
  return true;
}

bool LocalAudioTrackMediaPlayerImpl::removeAudioSinkLLApiInternal(
    const zorva_refptr<rtc::IAudioSinkBase>& sink) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: remove audio sink fail. sink is nullptr", kLatmpTag);
    return false;
  }
  base::log(base::kLogInfo, "%s: remove audio sink %p ", kLatmpTag, static_cast<void*>(sink.get()));
  const auto it = sinks_.find(sink.get());
  if (it == sinks_.end()) {
    base::log(base::kLogInfo, "%s: not audio sink %p ", kLatmpTag, static_cast<void*>(sink.get()));
    return false;
  }
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(it->second.get());
  sinks_.erase(it);
  return true;
}

rtc::LocalAudioTrackStats LocalAudioTrackMediaPlayerImpl::GetStatsLLApiInternal() {
  rtc::LocalAudioTrackStats stats;
  if (local_playback_source_) {
    const auto s = local_playback_source_->getStats();
    stats.playout_audio_frames = s.sent;
    stats.enabled = enabled_;
    stats.audio_level = s.level;
  }
  if (send_source_) {
    const auto s = send_source_->getStats();
    stats.enabled = true;
    stats.source_id = send_source_id_;
    stats.buffered_pcm_data_list_size = s.queued;
    stats.missed_audio_frames = s.missed;
    stats.sent_audio_frames = s.sent;
    stats.pushed_audio_frames = s.pushed;
    stats.dropped_audio_frames = s.dropped;
    stats.audio_level = s.level;
  }
  return stats;
}

}  // namespace zorva::audio

#undef ZP_LATMP_API
