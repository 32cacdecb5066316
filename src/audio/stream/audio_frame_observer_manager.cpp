/*
 * Keeps one format record per kind of observed audio and turns it into live taps on the audio
 * state's processors, the transport wrapper or the remote tracks. The setters store a format, take
 * off taps built from an older one and build again; registering an observer builds taps from the
 * records already stored. All taps deliver through one shared observer set, so they can be built
 * before an observer exists. The build methods keep a tap that is already there, which is why a
 * changed format has to remove it first. Removal must use the same stage and track as the
 * attachment did.
 */
#include "audio/stream/audio_frame_observer_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_node_mixer_source_set.h"
#include "audio/nodes/frame_length_convert_filter.h"
#include "audio/tracks/remote_audio_frame_source.h"
#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr int kReadWriteMode = media::RAW_AUDIO_FRAME_OP_MODE_READ_WRITE;
// Stages of the engine objects the taps attach to.
constexpr int kUplinkMainStage = 1;
constexpr int kDownlinkMainStage = 1;
constexpr int kEarMonitorStage = 1;
// Shared by the read-only playback sink and the playout source of the mix.
constexpr int kPlayoutStage = 2;
constexpr uint32_t kMixRateStep = 16000;
constexpr uint32_t kMaxMixRate = 48000;

// The rate the two mixed signals are brought to: the mixer works on
// multiples of 16 kHz up to 48 kHz.
uint32_t mixingRate(uint32_t rate) {
  // Rounds up to the next step: 44100 / 16000 is 2, so the rate becomes 3 * 16000 = 48000, and
  // 8000 becomes 16000. A rate of 96000 is already a multiple and is only cut to 48000 by the
  // limit below.
  if (rate % kMixRateStep != 0) rate = (rate / kMixRateStep + 1) * kMixRateStep;
  return std::min(rate, kMaxMixRate);
}

AudioSinkWants formatOf(const AudioFrameParameters& p) {
  return AudioSinkWants{static_cast<int32_t>(p.sampleRateHz), p.numberOfChannels};
}

IRemoteAudioFrameSource* frameSourceOf(const zorva_refptr<rtc::IAudioTrack>& track) {
  // Gives null both for a null track and for a track of another type, so callers must test the
  // result before using it.
  return dynamic_cast<IRemoteAudioFrameSource*>(track.get());
}

}  // namespace

AudioFrameObserverManager::AudioFrameObserverManager(std::shared_ptr<AudioState> state)
    : audioState_(std::move(state)),
      observers_(std::make_shared<AudioFrameObserverSet>()),
      playoutMixSource_(std::make_unique<AudioNodeMixerSource>("observer_playout_source")),
      recordingMixSource_(std::make_unique<AudioNodeMixerSource>("observer_recording_source")),
      mixSourceSet_(AudioNodeMixerSourceSet::create(nullptr, -1)) {
  // Both sources stay in the set for the manager's whole life; mixing starts only when a mixed tap
  // is built.
  mixSourceSet_->addSource(playoutMixSource_.get());
  mixSourceSet_->addSource(recordingMixSource_.get());
}

AudioFrameObserverManager::~AudioFrameObserverManager() {
  for (ObservedFrameKind kind : {ObservedFrameKind::kPlayback, ObservedFrameKind::kRecording,
                                 ObservedFrameKind::kEarMonitoring}) {
    removeTaps(kind);
  }
  // The mixed tap goes before its sources leave the set, because removing it stops the mix that
  // reads from them.
  removeMixedTap();
  mixSourceSet_->removeSource(recordingMixSource_.get());
  mixSourceSet_->removeSource(playoutMixSource_.get());
  mixSourceSet_.reset();
  // Must run before the tracks are cleared: each node is unregistered through the track found in
  // remoteTracks_.
  removeAllBeforeMixingTaps();
  remoteTracks_.clear();
}

// ---- setters ---------------------------------------------------------------------------------

const AudioFrameParameters* AudioFrameObserverManager::find(ObservedFrameKind kind) const {
  // Unlike stored(), this does not insert an empty record for a kind that was never set.
  const auto it = parameters_.find(static_cast<int>(kind));
  return it == parameters_.end() ? nullptr : &it->second;
}

bool AudioFrameObserverManager::storeIfChanged(ObservedFrameKind kind,
                                               const AudioFrameParameters& p) {
  // The first access creates a zeroed record, so any first format with a non-zero channel count,
  // rate or chunk length counts as a change.
  AudioFrameParameters& current = stored(kind);
  // Only the values that shape a tap are compared. A call that differs just in bytesPerSample or
  // mode returns false and leaves the whole old record in place.
  if (current.numberOfChannels == p.numberOfChannels && current.sampleRateHz == p.sampleRateHz &&
      current.samplesPerCall == p.samplesPerCall) {
    return false;
  }
  // The build methods return early when a tap exists, so without this removal the old tap would go
  // on delivering in the old format, for example 480 samples per call after 960 was requested.
  removeTaps(kind);
  current = p;
  return true;
}

void AudioFrameObserverManager::setPlaybackParameters(size_t bytesPerSample,
                                                      size_t numberOfChannels,
                                                      uint32_t sampleRateHz, int mode,
                                                      int samplesPerCall) {
  base::log(base::kLogInfo,
            "%s: Set playback audio frame parameters for %p, bytesPerSample %zu, numberOfChannels "
            "%zu, mode %d, "
            "sampleRateHz %u, samplesPerCall %d",
            kTag, static_cast<void*>(this), bytesPerSample, numberOfChannels, mode, sampleRateHz,
            samplesPerCall);
  storeIfChanged(ObservedFrameKind::kPlayback,
                 {bytesPerSample, numberOfChannels, sampleRateHz, samplesPerCall, mode});
  // Takes the mode from the argument and not from the record, because an unchanged format leaves
  // the record's mode as it was.
  buildTap(ObservedFrameKind::kPlayback, mode);
}

void AudioFrameObserverManager::setRecordingParameters(size_t bytesPerSample,
                                                       size_t numberOfChannels,
                                                       uint32_t sampleRateHz, int mode,
                                                       int samplesPerCall) {
  base::log(base::kLogInfo,
            "%s: Set recording audio frame parameters for %p, bytesPerSample %zu, numberOfChannels "
            "%zu, mode %d, "
            "sampleRateHz %u, samplesPerCall %d",
            kTag, static_cast<void*>(this), bytesPerSample, numberOfChannels, mode, sampleRateHz,
            samplesPerCall);
  storeIfChanged(ObservedFrameKind::kRecording,
                 {bytesPerSample, numberOfChannels, sampleRateHz, samplesPerCall, mode});
  buildTap(ObservedFrameKind::kRecording, mode);
}

void AudioFrameObserverManager::setEarMonitoringParameters(bool enabled, size_t bytesPerSample,
                                                           size_t numberOfChannels,
                                                           uint32_t sampleRateHz, int mode,
                                                           int samplesPerCall) {
  base::log(base::kLogInfo,
            "%s: Set ear monitoring audio frame parameters for %p, enabled %d bytesPerSample %zu, "
            "numberOfChannels %zu, sampleRateHz %u, mode %d, samplesPerCall %d",
            kTag, static_cast<void*>(this), enabled ? 1 : 0, bytesPerSample, numberOfChannels,
            sampleRateHz, mode, samplesPerCall);
  storeIfChanged(ObservedFrameKind::kEarMonitoring,
                 {bytesPerSample, numberOfChannels, sampleRateHz, samplesPerCall, mode});
  if (enabled) {
    buildTap(ObservedFrameKind::kEarMonitoring, mode);
  } else {
    // Removes both forms, since the mode passed with a disabling call need not match the form that
    // is live.
    removeTaps(ObservedFrameKind::kEarMonitoring);
  }
}

void AudioFrameObserverManager::setMixedParameters(size_t bytesPerSample, size_t numberOfChannels,
                                                   uint32_t sampleRateHz, int samplesPerCall,
                                                   bool withExternalSource) {
  base::log(base::kLogInfo,
            "%s: Set mixed audio frame parameters for %p, bytesPerSample %zu, numberOfChannels "
            "%zu, sampleRateHz "
            "%u, samplesPerCall %d, withExternaSource %d",
            kTag, static_cast<void*>(this), bytesPerSample, numberOfChannels, sampleRateHz,
            samplesPerCall, withExternalSource ? 1 : 0);
  // Set before the build, which reads it. If the format is unchanged and the tap is live, the
  // build returns early: a source attached at 0 stays there although this now says 2, and
  // recordingSourceAttachedAt_ still holds 0 for its removal.
  recordingSourcePosition_ =
      withExternalSource ? kRecordingSourcePositionWithExternalSource : kRecordingSourcePosition;
  AudioFrameParameters& current = stored(ObservedFrameKind::kMixed);
  if (current.numberOfChannels != numberOfChannels || current.sampleRateHz != sampleRateHz ||
      current.samplesPerCall != samplesPerCall) {
    // Taking the tap down leaves parameters_ alone, so the reference obtained above can still be
    // written afterwards.
    removeMixedTap();
    current = {bytesPerSample, numberOfChannels, sampleRateHz, samplesPerCall, 0};
  }
  buildMixedTap();
}

void AudioFrameObserverManager::setBeforeMixingParameters(size_t bytesPerSample,
                                                          size_t numberOfChannels,
                                                          uint32_t sampleRateHz) {
  base::log(base::kLogInfo,
            "%s: Set playback audio frame before mixing parameters for %p, bytesPerSample %zu, "
            "numberOfChannels "
            "%zu, sampleRateHz %u",
            kTag, static_cast<void*>(this), bytesPerSample, numberOfChannels, sampleRateHz);
  AudioFrameParameters& current = stored(ObservedFrameKind::kPlaybackBeforeMixing);
  // The chunk length needs no comparison here, as it follows from the rate and the channel count.
  if (current.numberOfChannels != numberOfChannels || current.sampleRateHz != sampleRateHz) {
    removeAllBeforeMixingTaps();
    // Samples of one 10 ms frame over all channels: 48000 Hz stereo gives 48000 / 100 * 2 = 960.
    // The division comes first and drops any remainder per channel, so 11025 Hz stereo gives 110 *
    // 2 = 220.
    const int perCall = static_cast<int>(sampleRateHz / kFramesPerSecond * numberOfChannels);
    current = {bytesPerSample, numberOfChannels, sampleRateHz, perCall, 0};
  }
  buildAllBeforeMixingTaps();
}

// ---- registration ----------------------------------------------------------------------------

bool AudioFrameObserverManager::registerFrameObserver(media::IAudioFrameObserverBase* observer) {
  if (observer == nullptr) return false;
  observers_->remove(nullptr);
  const int count = observers_->add(observer);
  // Building is harmless for kinds whose tap is already live in the stored mode: it is kept, and
  // the new observer is reached through the shared set. Kinds without a usable format are skipped
  // and get their tap when their setter is called.
  for (ObservedFrameKind kind : {ObservedFrameKind::kPlayback, ObservedFrameKind::kRecording}) {
    const AudioFrameParameters* p = find(kind);
    if (p != nullptr && p->valid()) buildTap(kind, p->mode);
  }
  if (const AudioFrameParameters* p = find(ObservedFrameKind::kMixed); p != nullptr && p->valid()) {
    buildMixedTap();
  }
  if (const AudioFrameParameters* p = find(ObservedFrameKind::kEarMonitoring);
      p != nullptr && p->valid()) {
    buildTap(ObservedFrameKind::kEarMonitoring, p->mode);
  }
  if (const AudioFrameParameters* p = find(ObservedFrameKind::kPlaybackBeforeMixing);
      p != nullptr && p->valid()) {
    buildAllBeforeMixingTaps();
  }
  // The taps are built before the count is examined, so they are in place whichever result is
  // returned.
  if (count > 0) return true;
  base::log(base::kLogWarning, "%s Audio frame observer is replaced by %p.", kTag,
            static_cast<void*>(observer));
  return false;
}

bool AudioFrameObserverManager::unregisterFrameObserver(media::IAudioFrameObserverBase* observer) {
  if (observer == nullptr) return false;
  // Tap removal reads the sink and filter members, the remembered uplink position and the remote
  // tracks, never these records, so they can go first. A later registration builds nothing until a
  // setter has stored a format again. The remote tracks are kept, so a new before-mixing format
  // reaches users who are already known.
  parameters_.clear();
  // The set's write lock waits for running callbacks: once this returns no
  // tap calls the observer again.
  observers_->remove(observer);
  for (ObservedFrameKind kind : {ObservedFrameKind::kPlayback, ObservedFrameKind::kRecording,
                                 ObservedFrameKind::kEarMonitoring}) {
    removeTaps(kind);
  }
  removeMixedTap();
  removeAllBeforeMixingTaps();
  return true;
}

// ---- playback, recording and ear-monitoring taps ---------------------------------------------

std::unique_ptr<AudioFrameObserverSink>& AudioFrameObserverManager::sinkOf(ObservedFrameKind kind) {
  switch (kind) {
    case ObservedFrameKind::kPlayback:
      return playbackSink_;
    case ObservedFrameKind::kRecording:
      return recordingSink_;
    // Every other kind ends up at the ear-monitoring slot, including mixed and before mixing.
    // Callers must handle those two themselves before asking for a slot.
    default:
      return earMonitoringSink_;
  }
}

zorva_refptr<FrameLengthConvertFilter>& AudioFrameObserverManager::filterOf(
    ObservedFrameKind kind) {
  switch (kind) {
    case ObservedFrameKind::kPlayback:
      return playbackFilter_;
    case ObservedFrameKind::kRecording:
      return recordingFilter_;
    default:
      return earMonitoringFilter_;
  }
}

// The opposite form is removed before the wanted one is built, so the observer does not get the
// same audio from a sink and a filter at once. Repeating the current mode changes nothing, because
// the removal finds nothing and the build returns early.
void AudioFrameObserverManager::buildTap(ObservedFrameKind kind, int mode) {
  if (mode == kReadWriteMode) {
    removeSink(kind);
    buildFilter(kind);
  } else {
    removeFilter(kind);
    buildSink(kind);
  }
}

void AudioFrameObserverManager::buildSink(ObservedFrameKind kind) {
  std::unique_ptr<AudioFrameObserverSink>& sink = sinkOf(kind);
  // A live sink keeps the format it was built with; a new format takes effect only after
  // removeTaps.
  if (sink) return;
  const AudioFrameParameters& p = stored(kind);
  sink = std::make_unique<AudioFrameObserverSink>(observers_, kind, p.samplesPerCall);
  // The sink is kept even without an audio state, so later builds still see the tap as present.
  if (!audioState_) return;
  const AudioSinkWants format = formatOf(p);
  // Recording is tapped on the uplink, playback and ear monitoring on the transport wrapper at
  // different stages. removeSink repeats this choice, and the two must stay in step, or a stage
  // would keep a pointer to a destroyed sink.
  if (kind == ObservedFrameKind::kRecording) {
    if (auto uplink = audioState_->uplinkProcessor())
      uplink->AddOrUpdateSink(sink.get(), format, kUplinkMainStage);
  } else if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
    wrapper->AddOrUpdateSink(
        sink.get(), format,
        kind == ObservedFrameKind::kPlayback ? kPlayoutStage : kEarMonitorStage);
  }
}

void AudioFrameObserverManager::removeSink(ObservedFrameKind kind) {
  std::unique_ptr<AudioFrameObserverSink>& sink = sinkOf(kind);
  if (!sink) return;
  if (audioState_) {
    if (kind == ObservedFrameKind::kRecording) {
      if (auto uplink = audioState_->uplinkProcessor())
        uplink->RemoveSink(sink.get(), kUplinkMainStage);
    } else if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
      wrapper->RemoveSink(sink.get(),
                          kind == ObservedFrameKind::kPlayback ? kPlayoutStage : kEarMonitorStage);
    }
  }
  // Taken off its stage under the stage's lock: no frame is inside it now.
  sink.reset();
}

void AudioFrameObserverManager::buildFilter(ObservedFrameKind kind) {
  zorva_refptr<FrameLengthConvertFilter>& filter = filterOf(kind);
  if (filter) return;
  const AudioFrameParameters& p = stored(kind);
  // The filter holds the set, not the manager: the chain may still hold the
  // filter for a moment after the manager is gone.
  filter = zorva_refptr<FrameLengthConvertFilter>(new FrameLengthConvertFilter(
      [observers = observers_, kind](int16_t* samples, int sampleRateHz, size_t channels,
                                     size_t samplesPerChannel, int64_t renderTimeMs) {
        deliverObservedChunk(*observers, kind, samples, sampleRateHz, channels, samplesPerChannel,
                             renderTimeMs);
      }));
  // Stays disabled until it has both its format and its place in the chain, so that audio threads
  // do not run it half set up.
  filter->setEnabled(false);
  filter->configure(p.numberOfChannels, static_cast<int>(p.sampleRateHz), p.samplesPerCall);
  if (audioState_) {
    const zorva_refptr<rtc::IAudioFilter> asFilter(filter.get());
    // Playback goes to the downlink processor here, not to the wrapper as its read-only sink does.
    // removeFilter follows the same three routes and has to change together with this.
    if (kind == ObservedFrameKind::kRecording) {
      if (auto uplink = audioState_->uplinkProcessor())
        uplink->AddAudioFilter(asFilter, kUplinkMainStage);
    } else if (kind == ObservedFrameKind::kPlayback) {
      if (auto downlink = audioState_->downlinkProcessor())
        downlink->AddAudioFilter(asFilter, kDownlinkMainStage);
    } else if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
      wrapper->addEarMonitorFilter(asFilter);
    }
  }
  filter->setEnabled(true);
}

void AudioFrameObserverManager::removeFilter(ObservedFrameKind kind) {
  zorva_refptr<FrameLengthConvertFilter>& filter = filterOf(kind);
  if (!filter) return;
  if (audioState_) {
    const zorva_refptr<rtc::IAudioFilter> asFilter(filter.get());
    if (kind == ObservedFrameKind::kRecording) {
      if (auto uplink = audioState_->uplinkProcessor())
        uplink->RemoveAudioFilter(asFilter, kUplinkMainStage);
    } else if (kind == ObservedFrameKind::kPlayback) {
      if (auto downlink = audioState_->downlinkProcessor()) {
        downlink->RemoveAudioFilter(asFilter, kDownlinkMainStage);
      }
    } else if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
      wrapper->removeEarMonitorFilter(asFilter);
    }
  }
  // Drops only the manager's reference; the filter lives on while another holder has one, and its
  // callback then still owns the observer set.
  filter = nullptr;
}

// ---- the mixed tap ---------------------------------------------------------------------------

void AudioFrameObserverManager::buildMixedTap() {
  // A live mix is left untouched, with its format and its recording position, until removeMixedTap
  // has run.
  if (mixedSink_) return;
  const AudioFrameParameters& p = stored(ObservedFrameKind::kMixed);
  mixedSink_ = std::make_unique<AudioFrameObserverSink>(observers_, ObservedFrameKind::kMixed,
                                                        p.samplesPerCall);
  // The sink asks for the observer's own format, while the sources below are fed at the mixing
  // rate. A request for 44100 Hz is therefore mixed at 48000 and handed out at 44100.
  mixSourceSet_->AddAudioSink(mixedSink_.get(), formatOf(p));
  mixingFormat_ =
      AudioSinkWants{static_cast<int32_t>(mixingRate(p.sampleRateHz)), p.numberOfChannels};
  // Drops samples left from an earlier mix, so that old audio does not open the new one.
  playoutMixSource_->clear();
  recordingMixSource_->clear();
  if (audioState_) {
    if (auto uplink = audioState_->uplinkProcessor()) {
      uplink->AddOrUpdateSink(recordingMixSource_.get(), mixingFormat_, recordingSourcePosition_);
      // Recorded only when an uplink was there to attach to; otherwise it stays -1 and removal
      // skips the uplink.
      recordingSourceAttachedAt_ = recordingSourcePosition_;
    }
    if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
      wrapper->AddOrUpdateSink(playoutMixSource_.get(), mixingFormat_, kPlayoutStage);
    }
  }
  // Started last, when the sink and both sources have been connected.
  if (!mixSourceSet_->isMixing()) mixSourceSet_->startMix();
}

void AudioFrameObserverManager::removeMixedTap() {
  if (!mixedSink_) return;
  // The mix is stopped before its sink and sources are detached, in reverse of the build, so no
  // mixing pass runs on a partly dismantled tap.
  if (mixSourceSet_->isMixing()) mixSourceSet_->stopMix();
  mixSourceSet_->RemoveAudioSink(mixedSink_.get());
  if (audioState_) {
    if (AudioTransportWrapper* wrapper = audioState_->transportWrapper()) {
      wrapper->RemoveSink(playoutMixSource_.get(), kPlayoutStage);
    }
    if (recordingSourceAttachedAt_ >= 0) {
      if (auto uplink = audioState_->uplinkProcessor()) {
        // Uses the remembered position, because setMixedParameters may already have changed
        // recordingSourcePosition_ for the next build.
        uplink->RemoveSink(recordingMixSource_.get(), recordingSourceAttachedAt_);
      }
    }
  }
  recordingSourceAttachedAt_ = -1;
  mixedSink_.reset();
  playoutMixSource_->clear();
  recordingMixSource_->clear();
}

// ---- before-mixing taps ----------------------------------------------------------------------

void AudioFrameObserverManager::buildBeforeMixingTap(uint32_t uid) {
  const auto entry = remoteTracks_.find(uid);
  // Does nothing for an unknown user or one already tapped, so the method can be called for all
  // users again after every format call.
  if (entry == remoteTracks_.end() || beforeMixingTaps_.count(uid) != 0) return;
  const AudioFrameParameters& p = stored(ObservedFrameKind::kPlaybackBeforeMixing);
  BeforeMixingTap tap;
  tap.tap = std::make_unique<AudioFrameObserverNode>(false);
  tap.sink = std::make_unique<UserAudioFrameObserverSink>(observers_, entry->second.userId);
  // The sink is connected before the node is registered with the track, so the first delivered
  // frame already has somewhere to go.
  tap.tap->output().AddAudioSink(tap.sink.get(), formatOf(p));
  // A track that cannot lend its frames still gets an entry in the map, but nothing feeds its
  // node.
  if (IRemoteAudioFrameSource* source = frameSourceOf(entry->second.track)) {
    source->registerAudioFrameObserver(tap.tap.get());
  }
  // Moving the tap moves only the owning pointers; the node and sink stay at their addresses, so
  // the raw pointers given out above remain valid.
  beforeMixingTaps_.emplace(uid, std::move(tap));
}

void AudioFrameObserverManager::removeBeforeMixingTap(uint32_t uid) {
  const auto it = beforeMixingTaps_.find(uid);
  if (it == beforeMixingTaps_.end()) return;
  // The track is needed to unregister the node, so callers must remove the tap before they erase
  // or replace the user's entry in remoteTracks_.
  if (const auto entry = remoteTracks_.find(uid); entry != remoteTracks_.end()) {
    // Waits for a frame being delivered: the node is not called after this.
    if (IRemoteAudioFrameSource* source = frameSourceOf(entry->second.track)) {
      source->unregisterAudioFrameObserver(it->second.tap.get());
    }
  }
  // Members are destroyed in reverse order, the sink before the node, so the node's output must
  // let go of the sink before the entry is erased.
  it->second.tap->output().RemoveAudioSink(it->second.sink.get());
  beforeMixingTaps_.erase(it);
}

void AudioFrameObserverManager::buildAllBeforeMixingTaps() {
  // Building adds to beforeMixingTaps_ only, so remoteTracks_ can be iterated directly.
  for (const auto& [uid, entry] : remoteTracks_) buildBeforeMixingTap(uid);
}

void AudioFrameObserverManager::removeAllBeforeMixingTaps() {
  // The uids are copied first because each removal erases from beforeMixingTaps_, which would
  // invalidate the iterator of a loop running over it.
  std::vector<uint32_t> uids;
  uids.reserve(beforeMixingTaps_.size());
  for (const auto& [uid, tap] : beforeMixingTaps_) uids.push_back(uid);
  for (uint32_t uid : uids) removeBeforeMixingTap(uid);
}

void AudioFrameObserverManager::onRemoteTrackAdded(uint32_t uid, const std::string& userId,
                                                   uint32_t ssrc,
                                                   zorva_refptr<rtc::IAudioTrack> track) {
  // Handles a uid that is added again: the old node is unregistered from the old track while that
  // track is still on record, and only then does the new entry take its place.
  removeBeforeMixingTap(uid);
  remoteTracks_.erase(uid);
  remoteTracks_.emplace(uid, RemoteTrackEntry{uid, userId, ssrc, std::move(track)});
  // Without a stored format only the track is remembered; setBeforeMixingParameters or a later
  // registration then builds the tap.
  if (const AudioFrameParameters* p = find(ObservedFrameKind::kPlaybackBeforeMixing);
      p != nullptr && p->valid()) {
    buildBeforeMixingTap(uid);
  }
}

void AudioFrameObserverManager::onRemoteTrackRemoved(uint32_t uid) {
  // Has to precede the erase, which drops the track reference needed for unregistering.
  removeBeforeMixingTap(uid);
  remoteTracks_.erase(uid);
}

// ---- what tests look at ----------------------------------------------------------------------

const AudioFrameParameters* AudioFrameObserverManager::parametersForTest(
    ObservedFrameKind kind) const {
  return find(kind);
}

int AudioFrameObserverManager::tapWaysForTest(ObservedFrameKind kind) const {
  // sinkOf and filterOf are non-const because the build methods assign through them; here their
  // results are only read.
  auto* self = const_cast<AudioFrameObserverManager*>(this);
  if (kind == ObservedFrameKind::kMixed) return mixedSink_ ? 1 : 0;
  if (kind == ObservedFrameKind::kPlaybackBeforeMixing) return beforeMixingTaps_.empty() ? 0 : 1;
  // The two forms are separate bits, so a sink and a filter present together would show as 3
  // instead of hiding one another.
  return (self->sinkOf(kind) ? 1 : 0) | (self->filterOf(kind) ? 2 : 0);
}

const void* AudioFrameObserverManager::tapObjectForTest(ObservedFrameKind kind) const {
  auto* self = const_cast<AudioFrameObserverManager*>(this);
  if (kind == ObservedFrameKind::kMixed) return mixedSink_.get();
  // There is one node per user for this kind, so no single object could stand for the tap.
  if (kind == ObservedFrameKind::kPlaybackBeforeMixing) return nullptr;
  if (const auto& sink = self->sinkOf(kind)) return sink.get();
  return self->filterOf(kind).get();
}

int AudioFrameObserverManager::samplesPerCallOfTapForTest(ObservedFrameKind kind) const {
  auto* self = const_cast<AudioFrameObserverManager*>(this);
  if (kind == ObservedFrameKind::kMixed) return mixedSink_ ? mixedSink_->samplesPerCall() : 0;
  if (kind == ObservedFrameKind::kPlaybackBeforeMixing) return 0;
  // Reads the chunk length from the live tap and not from the stored record, which shows whether
  // the tap was really rebuilt after a format change; 0 means no tap.
  if (const auto& sink = self->sinkOf(kind)) return sink->samplesPerCall();
  if (const auto& filter = self->filterOf(kind)) return filter->samplesPerCallForTest();
  return 0;
}

}  // namespace zorva::audio
