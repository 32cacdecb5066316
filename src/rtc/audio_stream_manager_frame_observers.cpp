// The audio stream manager's frame observer side: the formats the
// application's frame observer asks for, checked here and handed to the
// connection's frame observer taps, the observer's registration, and the
// local mixed track's switch. Main queue.
#include <memory>
#include <string>
#include <utility>

#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/options/audio_options.h"
#include "audio/stream/audio_frame_observer_manager.h"
#include "audio/tracks/local_audio_track_mixed_impl.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/audio_stream_manager.h"

namespace zorva::rtc {
namespace {

// Frame formats come in through the setters here, pass one shared check, and are handed to a tap
// manager that is made on first use. Setting a playback or before-mixing format may also start the
// wrapper's own playout driver, and it raises a flag that later lets an observer register where
// device audio is off. Remote tracks reach the taps by two paths: a replay when the tap manager is
// made, and tellFrameObservers after that. The local mixed track is filled in the same two steps:
// enabling it adds the tracks that exist, and the two mix methods follow later changes.
constexpr size_t kBytesPerSample = 2;
constexpr uint32_t kMinFrameRate = 8000;
constexpr uint32_t kMaxFrameRate = 96000;

// One 10 ms frame's samples over all channels.
int tenMsSamples(size_t channels, uint32_t rate) { return static_cast<int>(rate / 100 * channels); }

}  // namespace

// Made on first use: its mixer owns a task and a timer, which a manager
// made where no queues run (in tests) cannot have. It learns the remote
// tracks that came before it.
audio::AudioFrameObserverManager& AudioStreamManager::frameObservers() {
  // The replay in this block makes up for tellFrameObservers, which drops its news while the
  // pointer is still null.
  if (!frameObservers_) {
    frameObservers_ = std::make_unique<audio::AudioFrameObserverManager>(record_.audioState);
    for (auto& [uid, track] : remoteTracksCopy()) {
      frameObservers_->onRemoteTrackAdded(uid, accountOf(uid), remoteSsrc(uid),
                                          zorva_refptr<IAudioTrack>(track.get()));
    }
  }
  return *frameObservers_;
}

// A samplesPerCall of 0 passes and means that the caller picks one 10 ms frame. Any other count
// must hold at least that much: stereo at 48000 Hz gives 48000 / 100 * 2 = 960, so 960 passes and
// 959 is refused. Both rate limits are themselves allowed.
bool AudioStreamManager::checkFrameParameters(size_t channels, uint32_t rate,
                                              int samplesPerCall) const {
  if (channels != 1 && channels != 2) {
    base::log(base::kLogWarning, "%s: Invalid numberOfChannels %zu", kTag, channels);
    return false;
  }
  if (rate < kMinFrameRate || rate > kMaxFrameRate) return false;
  return samplesPerCall == 0 || samplesPerCall >= tenMsSamples(channels, rate);
}

// A connection that neither records nor plays has no device pulling its
// playout: the wrapper's own driver pulls it so that the playback taps run.
// The first playback format sets the driver's.
void AudioStreamManager::startInternalPlayoutIfAlone(size_t channels, uint32_t rate) {
  // Both callers raise their flag only after this call, so the first of them still finds both
  // false here. Raising the flag earlier would keep the driver from starting, and with either flag
  // up a later format leaves the driver's format as it is.
  if (beforeMixingParametersSet_ || playbackParametersSet_) return;
  if (record_.enableAudioRecordingOrPlayout || !record_.audioState) return;
  if (audio::AudioTransportWrapper* wrapper = record_.audioState->transportWrapper()) {
    wrapper->startInternalPlayout(static_cast<int>(rate), static_cast<int>(channels));
  }
}

// Needs no device audio, unlike the recording and mixed setters, because the internal driver can
// pull the playout instead. Returns -2 for a refused format and changes nothing in that case.
int AudioStreamManager::setPlaybackAudioFrameParameters(size_t channels, uint32_t rate, int mode,
                                                        int samplesPerCall) {
  if (!checkFrameParameters(channels, rate, samplesPerCall)) return -2;
  frameObservers().setPlaybackParameters(
      kBytesPerSample, channels, rate, mode,
      samplesPerCall != 0 ? samplesPerCall : tenMsSamples(channels, rate));
  startInternalPlayoutIfAlone(channels, rate);
  playbackParametersSet_ = true;
  return 0;
}

int AudioStreamManager::setRecordingAudioFrameParameters(size_t channels, uint32_t rate, int mode,
                                                         int samplesPerCall) {
  // Where device audio is off, even a valid format gets -2, and the taps are left untouched.
  if (!checkFrameParameters(channels, rate, samplesPerCall) ||
      !record_.enableAudioRecordingOrPlayout)
    return -2;
  frameObservers().setRecordingParameters(
      kBytesPerSample, channels, rate, mode,
      samplesPerCall != 0 ? samplesPerCall : tenMsSamples(channels, rate));
  return 0;
}

int AudioStreamManager::setMixedAudioFrameParameters(size_t channels, uint32_t rate,
                                                     int samplesPerCall) {
  if (!checkFrameParameters(channels, rate, samplesPerCall) ||
      !record_.enableAudioRecordingOrPlayout)
    return -2;
  audio::AudioOptions options;
  // Options that cannot be copied, or that leave the value unset, count as no external source.
  const bool withExternalSource = copyAudioOptions(&options) == 0 &&
                                  options.onmix_callback_with_external_source.value_or(false);
  frameObservers().setMixedParameters(
      kBytesPerSample, channels, rate,
      samplesPerCall != 0 ? samplesPerCall : tenMsSamples(channels, rate), withExternalSource);
  return 0;
}

int AudioStreamManager::setEarMonitoringAudioFrameParameters(bool enabled, size_t channels,
                                                             uint32_t rate, int mode,
                                                             int samplesPerCall) {
  // Switching the tap off skips the check, so any format is accepted then. A samplesPerCall of 0
  // also goes on as 0 here, where the other setters replace it with the 10 ms count.
  if (enabled && !checkFrameParameters(channels, rate, samplesPerCall)) return -2;
  // Passed on as given: a disabled tap stores its format for a later
  // registration.
  frameObservers().setEarMonitoringParameters(enabled, kBytesPerSample, channels, rate, mode,
                                              samplesPerCall);
  return 0;
}

int AudioStreamManager::setPlaybackAudioFrameBeforeMixingParameters(size_t channels,
                                                                    uint32_t rate) {
  // This tap takes no sample count, and the 0 makes the check look at channels and rate alone.
  if (!checkFrameParameters(channels, rate, 0)) return -2;
  frameObservers().setBeforeMixingParameters(kBytesPerSample, channels, rate);
  startInternalPlayoutIfAlone(channels, rate);
  // From here on frameObserverAllowed lets observers in even where device audio is off.
  beforeMixingParametersSet_ = true;
  return 0;
}

// One of the three conditions is enough. A recording or mixed format needs no flag of its own,
// since its setter succeeds only with device audio on.
bool AudioStreamManager::frameObserverAllowed(
    const media::IAudioFrameObserverBase* observer) const {
  if (observer == nullptr) return false;
  return record_.enableAudioRecordingOrPlayout || beforeMixingParametersSet_ ||
         playbackParametersSet_;
}

int AudioStreamManager::registerAudioFrameObserver(media::IAudioFrameObserverBase* observer) {
  if (!frameObserverAllowed(observer)) {
    base::log(base::kLogWarning,
              "%s: Register audio frame observer failed: enable audio recording or playoput "
              "%d,user audio data "
              "observed %d, observer %p",
              kTag, record_.enableAudioRecordingOrPlayout ? 1 : 0,
              beforeMixingParametersSet_ ? 1 : 0, static_cast<const void*>(observer));
    return -1;
  }
  // This may be the call that makes the tap manager, which then learns the present remote tracks
  // before it sees the observer.
  if (!frameObservers().registerFrameObserver(observer)) {
    base::log(base::kLogError, "%s: Register audio frame observer failed.", kTag);
    return -1;
  }
  base::log(base::kLogInfo, "%s: Register audio frame observer completed.", kTag);
  return 0;
}

int AudioStreamManager::unregisterAudioFrameObserver(media::IAudioFrameObserverBase* observer) {
  // The same gate as for registration, so a null observer gets -1 and does not cause a tap manager
  // to be made.
  if (!frameObserverAllowed(observer)) return -1;
  frameObservers().unregisterFrameObserver(observer);
  return 0;
}

void AudioStreamManager::tellFrameObservers(uint32_t uid, const RemoteTrack& track, bool added) {
  // Nothing is lost by returning: frameObservers() replays the tracks present when it makes the
  // manager.
  if (!frameObservers_) return;
  if (added) {
    frameObservers_->onRemoteTrackAdded(uid, accountOf(uid), remoteSsrc(uid),
                                        zorva_refptr<IAudioTrack>(track.get()));
  } else {
    frameObservers_->onRemoteTrackRemoved(uid);
  }
}

// ---- the local mixed track ----------------------------------------------------------------------

int AudioStreamManager::enableLocalMixedAudioTrack(const zorva_refptr<ILocalAudioTrack>& track,
                                                   bool enable, bool mixLocal, bool mixRemote) {
  // Switching off ignores the other arguments. The two mix flags keep their old values, which
  // mixPublishedTrack and mixRemoteTrack do not read while there is no mixed track.
  if (!enable) {
    mixedTrack_ = nullptr;
    return 0;
  }
  // A null track, or one of another class, casts to null: there is then nothing to fill, and the
  // call still returns 0.
  mixedTrack_ = zorva_refptr<audio::LocalAudioTrackMixedImpl>(
      dynamic_cast<audio::LocalAudioTrackMixedImpl*>(track.get()));
  mixLocal_ = mixLocal;
  mixRemote_ = mixRemote;
  if (!mixedTrack_) return 0;
  if (mixLocal_) {
    for (const PublishedEntry& entry : published_) {
      // The mixed track may itself be published, and adding it here would feed its output back
      // into its own mix.
      if (entry.track.get() == mixedTrack_.get()) continue;
      mixedTrack_->addAudioTrackToMix(zorva_refptr<ILocalAudioTrack>(entry.track.get()), false);
    }
  }
  if (mixRemote_) {
    for (auto& [uid, remote] : remoteTracksCopy()) {
      mixedTrack_->addRemoteTrackToMix(zorva_refptr<IAudioTrack>(remote.get()));
    }
  }
  return 0;
}

void AudioStreamManager::mixPublishedTrack(const LocalTrack& track, bool published) {
  if (!mixedTrack_ || track.get() == mixedTrack_.get()) return;
  const zorva_refptr<ILocalAudioTrack> local(track.get());
  // Removal does not ask mixLocal_, only adding does, so an unpublished track is taken out
  // whatever the flag says.
  if (!published) {
    mixedTrack_->removeAudioTrackFromMix(local, false);
  } else if (mixLocal_) {
    mixedTrack_->addAudioTrackToMix(local, false);
  }
}

void AudioStreamManager::mixRemoteTrack(const RemoteTrack& track, bool added) {
  if (!mixedTrack_ || !track) return;
  const zorva_refptr<IAudioTrack> remote(track.get());
  // As with local tracks, the flag guards only the adding, and a track that goes is taken out in
  // either case.
  if (!added) {
    mixedTrack_->removeRemoteTrackFromMix(remote);
  } else if (mixRemote_) {
    mixedTrack_->addRemoteTrackToMix(remote);
  }
}

}  // namespace zorva::rtc
