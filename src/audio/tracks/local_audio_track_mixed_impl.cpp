/*
 * Publishes a mixer's output as a PCM track and keeps the mixer's inputs in step with the track's
 * state. The PCM base reads from the mixer's node, while the add and remove calls reach the same
 * mixer object through a second cast. Local tracks the mixer accepts are also remembered here, so
 * that disabling can take them out again. Attaching needs an engine and a state other than the
 * engine's default one.
 */
#include "audio/tracks/local_audio_track_mixed_impl.h"

#include <utility>

#include "audio/tracks/audio_mixer_source_impl.h"
#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatmiTag = "[LATMI]";

// The mixer's node output, kept alive by the counted mixer it belongs to.
std::shared_ptr<AudioNodeBase> mixedNodeOf(const zorva_refptr<rtc::IRemoteAudioMixerSource>& mixer) {
  auto* node = dynamic_cast<AudioNodeBase*>(mixer.get());
  if (node == nullptr) return nullptr;
  // The deleter frees nothing: it only holds a counted reference to the mixer, so the node stays
  // valid for as long as this pointer is shared.
  return std::shared_ptr<AudioNodeBase>(node, [keep = mixer](AudioNodeBase*) {});
}

AudioMixerSourceImpl* mixedMixerImplOf(const zorva_refptr<rtc::IRemoteAudioMixerSource>& mixer) {
  // Null for a null mixer as well as for another implementation; callers turn both into -1 or skip
  // the mixer work.
  return dynamic_cast<AudioMixerSourceImpl*>(mixer.get());
}

}  // namespace

// The base is initialised before the members, so mixedNodeOf copies its reference while `mixer` is
// still set; the move into mixer_source_ comes after.
LocalAudioTrackMixedImpl::LocalAudioTrackMixedImpl(zorva_refptr<rtc::IRemoteAudioMixerSource> mixer)
    : LocalAudioTrackPcmImpl(mixedNodeOf(mixer), "mixed_track"),
      mixed_ref_(new base::XpalRefObject()),
      mixer_source_(std::move(mixer)) {
  setMaxBufferedAudioFrameNumber(max_buffered_default_);
  base::log(base::kLogInfo, "%s: %s ctor", kLatmiTag, "LocalAudioTrackMixedImpl");
}

LocalAudioTrackMixedImpl::~LocalAudioTrackMixedImpl() {
  // setEnabled queues its body, which captures a bare `this`, under this reference, so it goes
  // before the teardown starts.
  mixed_ref_.reset();
  base::log(base::kLogInfo, "%s: %s dtor", kLatmiTag, "~LocalAudioTrackMixedImpl");
  runOnMainSync("~LocalAudioTrackMixedImpl", [this] {
    if (published_) detach(rtc::DetachReason::kTrackDestroyed);
    default_audio_state_.reset();
    sink_audio_state_.reset();
  });
  // The PCM teardown still unhooks from the mixer's node, which the node's
  // holder keeps alive until then.
}

int LocalAudioTrackMixedImpl::setEnabled(bool enable, xpal_ref_t ares) {
  base::log(base::kLogInfo, "%s: %s(%d)", kLatmiTag, "setEnabled", enable ? 1 : 0);
  return postAsync(mixed_ref_.get(), "setEnabled", ares,
                   [this, enable] { return setEnabledLLApiInternal(enable); });
}

int LocalAudioTrackMixedImpl::setEnabledLLApiInternal(bool enable) {
  base::log(base::kLogInfo, "%s: %s(%d)", kLatmiTag, "setEnabledLLApiInternal", enable ? 1 : 0);
  // Disabling empties the mix of the remembered local tracks before the PCM body runs. Enabling
  // puts none back; they must be added again. Remote tracks from addRemoteTrackToMix are not in
  // the set and stay in the mixer.
  if (!enable) {
    if (AudioMixerSourceImpl* mixer = mixedMixerImplOf(mixer_source_)) {
      for (rtc::ILocalAudioTrack* track : mixed_tracks_) {
        mixer->removeAudioTrackInternal(zorva_refptr<rtc::IAudioTrack>(track), false);
      }
    }
    mixed_tracks_.clear();
  }
  return LocalAudioTrackPcmImpl::setEnabledLLApiInternal(enable);
}

void LocalAudioTrackMixedImpl::attach(std::shared_ptr<ITrackAudioState> state,
                                      std::shared_ptr<AudioNodeBase> node, uint32_t source_id) {
  std::shared_ptr<ITrackEngine> engine = trackEngine();
  if (!engine) {
    base::log(base::kLogError, "%s: invalid engine_manager.", kLatmiTag);
    return;
  }
  default_audio_state_ = engine->defaultAudioState();
  base::log(base::kLogError, "%s default audio state: %p, sink audio state: %p ", kLatmiTag,
            static_cast<void*>(default_audio_state_.get()), static_cast<void*>(state.get()));
  // Compared by pointer. A refused attach returns before attached_ or the PCM pipeline is touched.
  if (state == default_audio_state_) {
    base::log(base::kLogError, "%s could not attach mixed track to default connection", kLatmiTag);
    return;
  }
  // Copied here because the call below moves `state` away.
  sink_audio_state_ = state;
  attached_ = true;
  LocalAudioTrackPcmImpl::attach(std::move(state), std::move(node), source_id);
  setAudioFrameSendDelayMs(send_delay_ms_);
}

void LocalAudioTrackMixedImpl::detach(rtc::DetachReason reason) {
  attached_ = false;
  LocalAudioTrackPcmImpl::detach(reason);
}

int LocalAudioTrackMixedImpl::addAudioTrackToMix(const zorva_refptr<rtc::ILocalAudioTrack>& track,
                                                 bool isRemote) {
  AudioMixerSourceImpl* mixer = mixedMixerImplOf(mixer_source_);
  if (mixer == nullptr) return -1;
  // Only a track the mixer took (result 0) is remembered; the caller gets 0 either way.
  if (mixer->addAudioTrackInternal(zorva_refptr<rtc::IAudioTrack>(track.get()), isRemote) == 0) {
    mixed_tracks_.insert(track.get());
  }
  return 0;
}

int LocalAudioTrackMixedImpl::removeAudioTrackFromMix(
    const zorva_refptr<rtc::ILocalAudioTrack>& track, bool isRemote) {
  AudioMixerSourceImpl* mixer = mixedMixerImplOf(mixer_source_);
  if (mixer == nullptr) return -1;
  mixer->removeAudioTrackInternal(zorva_refptr<rtc::IAudioTrack>(track.get()), isRemote);
  mixed_tracks_.erase(track.get());
  return 0;
}

int LocalAudioTrackMixedImpl::addRemoteTrackToMix(const zorva_refptr<rtc::IAudioTrack>& track) {
  AudioMixerSourceImpl* mixer = mixedMixerImplOf(mixer_source_);
  if (mixer == nullptr) return -1;
  // Not recorded in mixed_tracks_, so it leaves only through removeRemoteTrackFromMix.
  mixer->addAudioTrackInternal(track, true);
  return 0;
}

int LocalAudioTrackMixedImpl::removeRemoteTrackFromMix(const zorva_refptr<rtc::IAudioTrack>& track) {
  AudioMixerSourceImpl* mixer = mixedMixerImplOf(mixer_source_);
  if (mixer == nullptr) return -1;
  mixer->removeAudioTrackInternal(track, true);
  return 0;
}

}  // namespace zorva::audio
