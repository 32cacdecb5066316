// The audio stream manager's spatial audio and sound position switches, the
// per-user voice positions and spatial parameters that wait for a user's
// track, the remote tracks' filters addressed by uid, and the mix of this
// connection's playout into the engine's main playback. Main queue, except
// applyStoredSpatial, which runs where a track is made.
#include <string>
#include <utility>

#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_frame_processor.h"
#include "base/log/log.h"
#include "rtc/audio_stream_manager.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace zorva::rtc {
namespace {

// Every remote-track filter call of the manager acts at the remote playback
// position.
constexpr audio::RemoteAudioTrackImpl::AudioFilterPosition kRemotePlayback =
    audio::RemoteAudioTrackImpl::kRemotePlaybackPosition;

}  // namespace

// Both the spatial audio and the sound position switch drive this one mode, 1 for on and 0 for
// off, so the last call decides it. Without a mixer in record_ the call does nothing.
void AudioStreamManager::setMixerMode(bool on) {
  if (record_.mixer) record_.mixer->SetMixingMode(on ? 1 : 0);
}

// Spatial audio and sound position indication exclude each other, and turning one on forces the
// other off. The call does not return early when the flag already has the requested value, so
// repeating it applies the switch to the current tracks again; applyStoredSpatial depends on that.
void AudioStreamManager::enableSpatialAudio(bool enabled) {
  base::log(base::kLogInfo, "%s: enableSpatialAudio enabled: %d", kTag, enabled ? 1 : 0);
  spatialAudio_.exchange(enabled);
  if (spatialAudio_.load() && soundPositionIndication_.load()) {
    base::log(base::kLogInfo, "%s: enableSpatialAudio, force disable sound position indication", kTag);
    // The nested call gets false, so it cannot switch back and the recursion ends one level down.
    soundPositionIndication_.store(false);
    enableSoundPositionIndication(false);
  }
  const bool now = spatialAudio_.load();
  for (auto& [uid, track] : remoteTracksCopy()) track->enableSpatialAudioLLApiInternal(now);
  // This has to come after the nested switch-off. With sound position on, enabling spatial audio
  // first sets the mixer to 0 inside enableSoundPositionIndication(false), and this line then
  // brings it to 1.
  setMixerMode(enabled);
}

void AudioStreamManager::enableSoundPositionIndication(bool enabled) {
  base::log(base::kLogInfo, "%s: enableSoundPositionIndication enabled: %d", kTag, enabled ? 1 : 0);
  soundPositionIndication_.store(enabled);
  if (enabled && spatialAudio_.load()) {
    base::log(base::kLogInfo, "%s: enableSoundPositionIndication, force disable spatial audio", kTag);
    // Clearing the flag first makes the load below pass false, so the nested call turns the
    // tracks' spatial audio off and skips its own exclusion branch. It also leaves the mixer at 0,
    // which the setMixerMode call at the end raises to 1 again.
    spatialAudio_.store(false);
    enableSpatialAudio(spatialAudio_.load());
  }
  // A track has no sound position of its own to switch: the mixer's mode is
  // what changes.
  setMixerMode(enabled);
}

// Returns -2 for a null account. If the user has no track yet, the result is 0 and the position
// waits in stored_ until applyStoredSpatial hands it over. It is kept as doubles and narrowed to
// float only on the way to a track.
int AudioStreamManager::setRemoteVoicePosition(const char* userAccount, double pan, double gain) {
  if (userAccount == nullptr) {
    base::log(base::kLogError, "%s: setRemoteVoicePosition, invalid userId.", kTag);
    return -2;
  }
  const RemoteTrack track =
      storeForUser(stored_.voicePosition, uidOfAccount(userAccount), std::make_pair(pan, gain));
  if (!track) return 0;
  return track->setRemoteVoicePositionLLApiInternal(static_cast<float>(pan), static_cast<float>(gain));
}

int AudioStreamManager::setRemoteUserSpatialAudioParams(const char* userAccount, const SpatialAudioParams& params) {
  if (userAccount == nullptr) {
    base::log(base::kLogError, "%s: setRemoteUserSpatialAudioParams, invalid userId.", kTag);
    return -2;
  }
  const uint32_t uid = uidOfAccount(userAccount);
  // This check precedes the store, so parameters given while spatial audio is off are refused with
  // -8 and are not kept for later. A voice position has no such condition.
  if (!spatialAudio_.load()) {
    base::log(base::kLogError, "%s: setRemoteUserSpatialAudioParams invalid state, spatial audio is not enable.",
              kTag);
    return -8;
  }
  const RemoteTrack track = storeForUser(stored_.spatialParams, uid, params);
  if (track) return track->setRemoteUserSpatialAudioParamsLLApiInternal(params);
  // The cast prints uids above 2147483647 as negative numbers: 4294967295 appears as -1 here, but
  // unsigned in the list below. Tracks 5 and 7 are listed as "[5, 7, ]". A missing track is still
  // a success, since the parameters are already stored.
  base::log(base::kLogWarning, "%s: No such remote user uid %d to  setRemoteUserSpatialAudioParams", kTag,
            static_cast<int>(uid));
  std::string uids = "[";
  for (const auto& [trackUid, unused] : remoteTracksCopy()) uids += std::to_string(trackUid) + ", ";
  uids += "]";
  base::log(base::kLogInfo, "%s: Current remote tracks: %s", kTag, uids.c_str());
  return 0;
}

// Replays what was set before the track existed: position, then the spatial switch, then the
// parameters, so that these reach the track after the switch. The entries are read without being
// erased, so a later track of the same uid receives them again.
void AudioStreamManager::applyStoredSpatial(uint32_t uid, const RemoteTrack& track) {
  if (auto it = stored_.voicePosition.find(uid); it != stored_.voicePosition.end()) {
    track->setRemoteVoicePositionLLApiInternal(static_cast<float>(it->second.first),
                                               static_cast<float>(it->second.second));
  }
  if (spatialAudio_.load()) {
    base::log(base::kLogInfo, "%s: enableSpatialAudio for uid %d as stored value.", kTag, static_cast<int>(uid));
    // This goes through the manager's whole switch, not just the given track: it covers every
    // track in the current copy and sets the mixer mode again.
    enableSpatialAudio(true);
  }
  if (auto it = stored_.spatialParams.find(uid); it != stored_.spatialParams.end()) {
    track->setRemoteUserSpatialAudioParamsLLApiInternal(it->second);
  }
}

int AudioStreamManager::enableRemoteAudioTrackFilter(uint32_t uid, const char* id, bool enable) {
  base::log(base::kLogInfo, "%s: enable remote track audio filter uid %d, id %s, enable %d.", kTag,
            static_cast<int>(uid), id != nullptr ? id : "", enable ? 1 : 0);
  // Uid 0 addresses all remote tracks. The result is 0 even when there are none, and what the
  // individual tracks return is dropped.
  if (uid == 0) {
    for (auto& [trackUid, track] : remoteTracksCopy()) track->enableAudioFilterLLApiInternal(id, enable, kRemotePlayback);
    return 0;
  }
  const RemoteTrack track = remoteTrack(uid);
  if (!track) {
    base::log(base::kLogWarning, "%s: failed to enableRemoteAudioTrackFilter because cannot find remote track", kTag);
    return -1;
  }
  track->enableAudioFilterLLApiInternal(id, enable, kRemotePlayback);
  return 0;
}

// As with the enable call, uid 0 reaches all tracks and -1 means that the uid has no track. A 0
// says that the call was passed on, not that the filter accepted the value.
int AudioStreamManager::setRemoteAudioTrackFilterProperty(uint32_t uid, const char* id, const char* key,
                                                          const char* jsonValue) {
  base::log(base::kLogInfo, "%s: set remote track filter property uid %d, id %s, key %s, jsonValue %s .", kTag,
            static_cast<int>(uid), id != nullptr ? id : "", key != nullptr ? key : "",
            jsonValue != nullptr ? jsonValue : "");
  if (uid == 0) {
    for (auto& [trackUid, track] : remoteTracksCopy()) {
      track->setFilterPropertyLLApiInternal(id, key, jsonValue, kRemotePlayback);
    }
    return 0;
  }
  const RemoteTrack track = remoteTrack(uid);
  if (!track) {
    base::log(base::kLogWarning, "%s: failed to setRemoteAudioTrackFilterProperty because cannot find remote track",
              kTag);
    return -1;
  }
  track->setFilterPropertyLLApiInternal(id, key, jsonValue, kRemotePlayback);
  return 0;
}

// Uid 0 has no broadcast meaning here, because one buffer cannot hold several answers; it is
// looked up like any other uid. A missing track gives -2, where the setters give -1. The buffer is
// logged as a pointer since its contents are output.
int AudioStreamManager::getRemoteAudioTrackFilterProperty(uint32_t uid, const char* id, const char* key,
                                                          char* jsonValue, size_t bufSize) {
  base::log(base::kLogInfo, "%s: get remote track filter property uid %d, id %s, key %s, jsonValue %p, bufSize %zu.",
            kTag, static_cast<int>(uid), id != nullptr ? id : "", key != nullptr ? key : "",
            static_cast<void*>(jsonValue), bufSize);
  const RemoteTrack track = remoteTrack(uid);
  if (!track) return -2;
  return track->getFilterPropertyLLApiInternal(id, key, jsonValue, bufSize, kRemotePlayback);
}

// Returns a copy made under the lock, so the caller can use it after the lock is gone. An empty
// result means nothing is stored, which differs from a stored position of 0, 0.
std::optional<std::pair<double, double>> AudioStreamManager::storedVoicePositionForTest(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = stored_.voicePosition.find(uid);
  if (it == stored_.voicePosition.end()) return std::nullopt;
  return it->second;
}

std::optional<SpatialAudioParams> AudioStreamManager::storedSpatialParamsForTest(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = stored_.spatialParams.find(uid);
  if (it == stored_.spatialParams.end()) return std::nullopt;
  return it->second;
}

// ---- external sink mix ---------------------------------------------------------

namespace {

// The engine's own audio state, whose playback the application pulls.
audio::AudioState* mainAudioState() {
  IMediaEngineManager* engine = service::serviceGlobals().mediaEngine();
  return engine != nullptr ? dynamic_cast<audio::AudioState*>(engine->audioState()) : nullptr;
}

}  // namespace

int AudioStreamManager::setExternalAudioSinkMix(bool enabled) {
  base::log(base::kLogInfo, "%s: setExternalAudioSinkMix enabled: %d", kTag, enabled ? 1 : 0);
  audio::AudioState* main = mainAudioState();
  // With no main state, or when this connection already plays through it, there is nothing to mix
  // in and the call counts as a success.
  if (main == nullptr || main == record_.audioState.get()) return 0;
  const std::shared_ptr<audio::DownlinkAudioFrameProcessor> downlink = main->downlinkProcessor();
  if (!enabled) {
    releaseSinkMix();
    return 0;
  }
  // A repeated enable keeps the first node, so the same playout is not added twice.
  if (mixedPlayout_) return 0;
  std::shared_ptr<audio::PlayoutSourceNode> node;
  if (record_.audioState && record_.audioState->transportWrapper() != nullptr) {
    node = record_.audioState->transportWrapper()->playoutSourceNode();
  }
  // The source is added only once both node and processor exist. On failure the members stay
  // empty, so a later enable can try again.
  if (!node || !downlink || !downlink->addAudioSource(node.get())) {
    base::log(base::kLogWarning, "%s: add extra source to playback_processing fail.", kTag);
    return -1;
  }
  // The processor borrows the node: it is held here until it is removed.
  mixedPlayout_ = std::move(node);
  // Kept so that the removal goes to the processor that took the node, whatever the main state
  // returns by then.
  mixedInto_ = downlink;
  return 0;
}

void AudioStreamManager::releaseSinkMix() {
  // The processor has only a raw pointer, so the node must be removed before the reset drops this
  // reference. A second call finds both members empty and does nothing.
  if (mixedPlayout_ && mixedInto_) mixedInto_->removeAudioSource(mixedPlayout_.get());
  mixedPlayout_.reset();
  mixedInto_.reset();
}

}  // namespace zorva::rtc
