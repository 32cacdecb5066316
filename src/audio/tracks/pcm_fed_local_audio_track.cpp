/*
 * Turns the public track calls into tasks queued under pcm_ref_ and carries out their volume, sink
 * and statistics bodies. Setters post and return at once, while getters wait for their body and
 * hand back its result. Volumes and the buffer limit live in atomics, so they persist when no
 * mixer source exists; the sources receive them only while present. Application sinks are kept in
 * sinks_ through adapters and hang on the filter node, which has to be built after pcm_source_.
 */
#include "audio/tracks/pcm_fed_local_audio_track.h"

#include <algorithm>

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

constexpr int kPcmFedTraceCategory = 0x80000;

// Declares two locals that last until the end of the enclosing scope, so use it once per scope and
// as a full statement, never as the body of an unbraced if.
#define ZP_PCM_FED_API(sig, ...)                                      \
  commons::ScopedTraceEvent traceScope_(kPcmFedTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// Out-of-range volumes are pulled to the nearest end, not refused: 150 becomes 100 and -5 becomes
// 0.
int clampPcmFedVolume(int volume) { return std::clamp(volume, 0, 100); }

}  // namespace

PcmFedLocalAudioTrack::PcmFedLocalAudioTrack(const PcmFedTrackForms& forms)
    : forms_(forms), pcm_ref_(new base::XpalRefObject()) {}

PcmFedLocalAudioTrack::~PcmFedLocalAudioTrack() = default;

// ---- public operations ----

int PcmFedLocalAudioTrack::setEnabled(bool enable, xpal_ref_t ares) {
  ZP_PCM_FED_API(forms_.setEnabled, "enable:%d", enable ? 1 : 0);
  return postAsync(pcm_ref_.get(), "setEnabled", ares,
                   [this, enable] { return setEnabledLLApiInternal(enable); });
}

int PcmFedLocalAudioTrack::adjustPlayoutVolume(int volume, xpal_ref_t ares) {
  ZP_PCM_FED_API(forms_.adjustPlayoutVolume, "volume:%d", volume);
  const int v = clampPcmFedVolume(volume);
  // The clamped value is stored, so a call with 150 makes 100 visible at once; the queued body
  // stores it again and also sets the playback source.
  if (forms_.storePlayoutVolumeOnCall) playout_volume_.store(v);
  return postAsync(pcm_ref_.get(), "adjustPlayoutVolume", ares,
                   [this, v] { return adjustPlayoutVolumeLLApiInternal(v); });
}

int PcmFedLocalAudioTrack::adjustPublishVolume(int volume, xpal_ref_t ares) {
  ZP_PCM_FED_API(forms_.adjustPublishVolume, "volume:%d", volume);
  const int v = clampPcmFedVolume(volume);
  return postAsync(pcm_ref_.get(), "adjustPublishVolume", ares,
                   [this, v] { return adjustPublishVolumeLLApiInternal(v); });
}

int PcmFedLocalAudioTrack::getPlayoutVolume(int* volume) {
  // A null pointer is answered here, before anything is queued.
  if (volume == nullptr) return -8;
  int result = -1;
  // The body writes through the caller's pointer and into a local, which relies on callSync
  // returning only after the body is done. If the call itself fails, the answer is -1 whatever
  // result holds.
  const int rc = callSync(pcm_ref_.get(), "getPlayoutVolume",
                          [this, volume] { return getPlayoutVolumeLLApiInternal(volume); }, &result);
  return rc == 0 ? result : -1;
}

int PcmFedLocalAudioTrack::getPublishVolume(int* volume) {
  if (volume == nullptr) return -8;
  int result = -1;
  const int rc = callSync(pcm_ref_.get(), "getPublishVolume",
                          [this, volume] { return getPublishVolumeLLApiInternal(volume); }, &result);
  return rc == 0 ? result : -1;
}

int PcmFedLocalAudioTrack::enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) {
  ZP_PCM_FED_API(forms_.enableLocalPlayback, "enable:%d, sync:%d", enable ? 1 : 0, sync ? 1 : 0);
  return postAsync(pcm_ref_.get(), "enableLocalPlayback", ares,
                   [this, enable, sync] { return enableLocalPlaybackLLApiInternal(enable, sync); });
}

bool PcmFedLocalAudioTrack::addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink,
                                         const rtc::AudioSinkWants& wants, xpal_ref_t ares) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: add audio sink fail. sink is nullptr", forms_.tag);
    return false;
  }
  ZP_PCM_FED_API(forms_.addAudioSink, "sink:%p samplesPerSec:%d channels:%zu",
                 static_cast<void*>(sink.get()), wants.samplesPerSec, wants.channels);
  // The returned bool reflects only what postAsync answered; whether the sink was added is the
  // task's own result, 0 or -1. The lambda captures the refptr by value, so the sink stays alive
  // until the task has run.
  return postAsync(pcm_ref_.get(), forms_.addSinkTask, ares, [this, sink, wants] {
           return addAudioSinkLLApiInternal(sink, wants) ? 0 : -1;
         }) == 0;
}

bool PcmFedLocalAudioTrack::removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink,
                                            xpal_ref_t ares) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: remove audio sink fail. sink is nullptr", forms_.tag);
    return false;
  }
  ZP_PCM_FED_API(forms_.removeAudioSink, "sink:%p", static_cast<void*>(sink.get()));
  return postAsync(pcm_ref_.get(), forms_.removeSinkTask, ares, [this, sink] {
           return removeAudioSinkLLApiInternal(sink) ? 0 : -1;
         }) == 0;
}

rtc::LocalAudioTrackStats PcmFedLocalAudioTrack::GetStats() {
  rtc::LocalAudioTrackStats out;
  // The result pointer is null because the body answers through out. If the body does not run, the
  // caller gets default-constructed statistics.
  callSync(
      pcm_ref_.get(), "GetStats",
      [&] {
        out = GetStatsLLApiInternal();
        return 0;
      },
      nullptr);
  return out;
}

void PcmFedLocalAudioTrack::setMaxBufferedAudioFrameNumber(int number) {
  ZP_PCM_FED_API(forms_.setMaxBufferedAudioFrameNumber, "number:%d", number);
  // The limit is stored before the range check. After 30 and then 0, the stored limit is 0 while
  // existing sources still queue up to 30 frames.
  max_buffered_frames_.store(number);
  if (number < 1) return;
  if (send_source_) send_source_->setMaxBufferedFrames(number, true);
  if (local_playback_source_) local_playback_source_->setMaxBufferedFrames(number, true);
}

// ---- bodies ----

int PcmFedLocalAudioTrack::adjustPlayoutVolumeLLApiInternal(int volume) {
  // Clamped again because this body can also be called directly, without the public form.
  const int v = clampPcmFedVolume(volume);
  playout_volume_.store(v);
  // The source takes a gain, not a percentage: volume 35 becomes 0.35. Without a source the volume
  // is only stored.
  if (local_playback_source_) local_playback_source_->setVolume(static_cast<float>(v) / 100.0f);
  return 0;
}

int PcmFedLocalAudioTrack::adjustPublishVolumeLLApiInternal(int volume) {
  const int v = clampPcmFedVolume(volume);
  publish_volume_.store(v);
  if (send_source_) send_source_->setVolume(static_cast<float>(v) / 100.0f);
  return 0;
}

int PcmFedLocalAudioTrack::getPlayoutVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) return -8;
  *volume = playout_volume_.load();
  return 0;
}

int PcmFedLocalAudioTrack::getPublishVolumeLLApiInternal(int* volume) {
  if (volume == nullptr) return -8;
  *volume = publish_volume_.load();
  return 0;
}

bool PcmFedLocalAudioTrack::addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                                      const rtc::AudioSinkWants& wants) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: add audio sink fail. sink is nullptr", forms_.tag);
    return false;
  }
  base::log(base::kLogInfo, "%s: Add audio sink %p samplesPerSec:%d channels:%zu", forms_.tag,
            static_cast<void*>(sink.get()), wants.samplesPerSec, wants.channels);
  // Sinks are identified by address. Adding one again succeeds but keeps the wants of the first
  // call; to change them, remove the sink and add it anew.
  if (sinks_.count(sink.get()) != 0) {
    base::log(base::kLogWarning, "%s: sink:%p already exists", forms_.tag,
              static_cast<void*>(sink.get()));
    return true;
  }
  auto adapter = std::make_shared<AudioSinkAdaptor>(sink);
  sinks_[sink.get()] = adapter;
  // Without a filter node the adapter is only recorded in sinks_ and receives no frames from here.
  if (pcm_filter_node_) {
    pcm_filter_node_->AddAudioSink(adapter.get(), AudioSinkWants{wants.samplesPerSec, wants.channels});
  }
  return true;
}

bool PcmFedLocalAudioTrack::removeAudioSinkLLApiInternal(
    const zorva_refptr<rtc::IAudioSinkBase>& sink) {
  if (!sink) {
    base::log(base::kLogWarning, "%s: remove audio sink fail. sink is nullptr", forms_.tag);
    return false;
  }
  base::log(base::kLogInfo, "%s: remove audio sink %p ", forms_.tag, static_cast<void*>(sink.get()));
  const auto it = sinks_.find(sink.get());
  if (it == sinks_.end()) {
    base::log(base::kLogInfo, "%s: not audio sink %p ", forms_.tag, static_cast<void*>(sink.get()));
    // The track class picks this answer: true makes the queued removal end with 0, false with -1.
    return forms_.unknownSinkRemoved;
  }
  // The node was given the adapter as a raw pointer, so it must let go before erase drops the
  // map's reference.
  if (pcm_filter_node_) pcm_filter_node_->RemoveAudioSink(it->second.get());
  sinks_.erase(it);
  return true;
}

// ---- statistics ----

void PcmFedLocalAudioTrack::readSendSourceStats(rtc::LocalAudioTrackStats& stats) const {
  if (!send_source_) return;
  const auto s = send_source_->getStats();
  // Having a send source counts as enabled here, whatever enabled_ says. If readLocalPlaybackStats
  // runs afterwards on a disabled track that also has a playback source, the final value is false.
  stats.enabled = true;
  stats.source_id = send_source_id_;
  stats.buffered_pcm_data_list_size = s.queued;
  stats.missed_audio_frames = s.missed;
  stats.sent_audio_frames = s.sent;
  stats.pushed_audio_frames = s.pushed;
  stats.dropped_audio_frames = s.dropped;
  stats.audio_level = s.level;
}

void PcmFedLocalAudioTrack::readLocalPlaybackStats(rtc::LocalAudioTrackStats& stats) const {
  if (!local_playback_source_) return;
  const auto s = local_playback_source_->getStats();
  // Frames the playback source has sent are the played ones, so its sent counter goes here and
  // leaves sent_audio_frames to the send source.
  stats.playout_audio_frames = s.sent;
  stats.enabled = enabled_;
  stats.audio_level = s.level;
}

// ---- pipelines ----

void PcmFedLocalAudioTrack::buildPcmFilterNode(bool computeLevelInline) {
  // On failure pcm_filter_node_ is left as it was, so callers must check it before linking further
  // nodes.
  auto source_composite = composite(kPcmSourcePosition);
  if (!source_composite) {
    base::log(base::kLogError, "%s: PcmSource audio filter composite was not found", forms_.tag);
    return;
  }
  pcm_filter_node_ = std::make_shared<AudioFilterNode>(
      zorva_refptr<rtc::IAudioFilter>(source_composite.get()), false);
  // Metering is configured before the node is linked to the source, so the first frame it receives
  // is already metered. pcm_source_ must be set by now, as it is used unchecked.
  pcm_filter_node_->EnableLevelMetering(true, computeLevelInline);
  pcm_source_->AddAudioSink(pcm_filter_node_.get(), AudioSinkWants{});
}

// The returned pointer belongs to the audio state, so the caller must hold on to *state for as
// long as it uses the pointer. Without an engine *state is left untouched; without the processing
// it is still set although null is returned.
ITrackPlaybackProcessing* PcmFedLocalAudioTrack::defaultPlaybackProcessing(
    std::shared_ptr<ITrackAudioState>* state) const {
  auto engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", forms_.tag);
    return nullptr;
  }
  *state = engine->defaultAudioState();
  ITrackPlaybackProcessing* playback = *state ? (*state)->playbackProcessing() : nullptr;
  if (playback == nullptr) base::log(base::kLogError, "%s: invalid playback_processing.", forms_.tag);
  return playback;
}

}  // namespace zorva::audio

#undef ZP_PCM_FED_API
