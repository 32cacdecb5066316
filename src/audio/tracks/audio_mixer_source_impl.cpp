/*
 * Queues add and remove requests onto the main queue, where each track gets an entry holding an
 * intake node wired to a mixer input. Frames pass from the track to the intake, through a counted
 * sink for a local track or an observer registration for a remote one, then to the input and the
 * mixer set. The set hands the mix back to this object, which is registered as its sink. lock_
 * guards the entry map and the set pointer, and is not held while a track is hooked or unhooked.
 * The first entry starts the mixer and the removal of the last one stops it.
 */
#include "audio/tracks/audio_mixer_source_impl.h"

#include <atomic>
#include <utility>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/nodes/audio_node_mixer_source_set.h"
#include "audio/tracks/remote_audio_frame_source.h"
#include "base/log/log.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kTrackMixerTag = "[AMS]";
// The source id of every input of the mixer of tracks.
constexpr int kMixerInputSsrc = 3;

}  // namespace

// What a local track holds of the mixer: a counted sink that hands each frame
// to the track's intake node. The track may keep it after the mixer is gone,
// so it keeps the intake node alive itself. Its last release deletes it on
// the main queue.
class MixerTrackSink final : public rtc::IAudioSinkBase {
 public:
  explicit MixerTrackSink(std::shared_ptr<AudioFrameObserverNode> intake)
      : intake_(std::move(intake)) {}

  // Repacks the frame's fields and passes them on in the calling thread; a nonzero result from the
  // node is reported to the track as false.
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    DecodedAudioFrame decoded;
    decoded.buffer = frame.data_;
    decoded.samples_per_channel = frame.samples_per_channel_;
    decoded.sample_rate_hz = frame.sample_rate_hz_;
    decoded.channels = frame.num_channels_;
    decoded.timestamp = static_cast<int>(frame.capture_timestamp);
    return intake_->onFrame(decoded) == 0;
  }

  // Relaxed order is enough, since a new reference is taken through one that already keeps the
  // sink alive.
  void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() const override {
    // fetch_sub yields the count before the decrement: 2 means one holder remains, 1 means this
    // was the last. The acquire-release order makes the other holders' writes visible before the
    // deletion.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
    auto* self = const_cast<MixerTrackSink*>(this);
    const int rc = base::runOnQueue(xpal_mpq_main(), 0, "operator()",
                                    [self](uint64_t, void*) { delete self; });
    // If the task could not be queued nothing else would delete the sink, so it goes on the
    // releasing thread.
    if (rc < 0) delete self;
    return false;
  }
  bool HasOneRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  // Private, so that holders can end the sink only through Release.
  ~MixerTrackSink() override = default;

  std::shared_ptr<AudioFrameObserverNode> intake_;
  // Starts at zero; the first zorva_refptr wrapped around the new sink brings it to one. Mutable
  // because AddRef and Release are const.
  mutable std::atomic<int> count_{0};
};

AudioMixerSourceImpl::AudioMixerSourceImpl() : ref_(new base::XpalRefObject()) {
  base::log(base::kLogInfo, "%s AudioMixerSourceImpl ctor", kTrackMixerTag);
  mixer_set_ = AudioNodeMixerSourceSet::create();
  mixer_set_->AddAudioSink(this, AudioSinkWants{});
}

// Detaches everything in the reverse sense of adding: the clock stops first, then each track loses
// its hook and its input, and only then are the entries released.
AudioMixerSourceImpl::~AudioMixerSourceImpl() {
  std::shared_ptr<AudioNodeMixerSourceSet> set;
  std::map<rtc::IAudioTrack*, TrackEntry> tracks;
  {
    // The entries and the set are taken out under the lock and handled after it is released, so no
    // call into a track or the mixer is made while holding it.
    std::lock_guard<std::mutex> guard(lock_);
    set = mixer_set_;
    tracks.swap(tracks_);
  }
  if (set) set->stopMix();
  for (auto& [track, entry] : tracks) {
    unhook(entry);
    if (set) set->removeSource(entry.source.get());
  }
  tracks.clear();
  // Tasks still queued under this ref id then run free-only and leave `this` alone.
  ref_.reset();
  std::lock_guard<std::mutex> guard(lock_);
  // Another holder of the set, such as a caller of mixerSetForTest, may outlive this object, so
  // the raw sink pointer is withdrawn before the set is let go.
  if (mixer_set_) mixer_set_->RemoveAudioSink(this);
  mixer_set_.reset();
}

// Follows entry.remote, the flag stored when the track was hooked. It needs no lock and does not
// look at the map, so a failed add can use it on an entry that was never stored.
void AudioMixerSourceImpl::unhook(const TrackEntry& entry) {
  if (entry.remote) {
    if (auto* remote = dynamic_cast<IRemoteAudioFrameSource*>(entry.track.get())) {
      remote->unregisterAudioFrameObserver(entry.intake.get());
    }
  } else {
    entry.track->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(entry.sink.get()), 0);
  }
  // The track's feed is cut first, then the link from the intake to the input, while the entry
  // still owns both ends.
  entry.intake->output().RemoveAudioSink(entry.source.get());
}

// The return value covers only the queueing; the outcome of the add reaches the caller through
// `ares`, when that is positive. Adding one track twice can return 0 both times, with the second
// `ares` completed with -1.
int AudioMixerSourceImpl::addAudioTrack(zorva_refptr<rtc::IAudioTrack> track, bool is_remote,
                                        xpal_ref_t ares) {
  tracer::ApiLogger api(
      "virtual int zorva::rtc::AudioMixerSourceImpl::addAudioTrack(zorva_refptr<IAudioTrack>, "
      "bool, xpal_ref_t)",
      this, "%s track: %p", kTrackMixerTag, static_cast<void*>(track.get()));
  if (!track) return -2;
  // Done before queueing, so a failure here leaves nothing posted.
  if (ares > 0 && xpal_ref_set_scope(ares, ref_->refId()) < 0) return -1;
  const int rc = base::runOnQueue(
      xpal_mpq_main(), ref_->refId(), "addAudioTrack",
      [this, track = std::move(track), is_remote, ares](uint64_t, void* robj) {
        // A free-only run may come after the object is gone, so it must return before using
        // `this`; the captured track reference is dropped with the task.
        if (base::isFreeOnly(robj)) return;
        const int result = addAudioTrackInternal(track, is_remote);
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  return rc < 0 ? -1 : 0;
}

// Same protocol as addAudioTrack: 0 means queued, and the -1 for a track that was not added
// arrives through `ares`.
int AudioMixerSourceImpl::removeAudioTrack(zorva_refptr<rtc::IAudioTrack> track, bool is_remote,
                                           xpal_ref_t ares) {
  tracer::ApiLogger api(
      "virtual int zorva::rtc::AudioMixerSourceImpl::removeAudioTrack(zorva_refptr<IAudioTrack>, "
      "bool, xpal_ref_t)",
      this, "%s track: %p is_remote %d ", kTrackMixerTag, static_cast<void*>(track.get()),
      is_remote ? 1 : 0);
  if (!track) return -2;
  if (ares > 0 && xpal_ref_set_scope(ares, ref_->refId()) < 0) return -1;
  const int rc = base::runOnQueue(
      xpal_mpq_main(), ref_->refId(), "removeAudioTrack",
      [this, track = std::move(track), is_remote, ares](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        const int result = removeAudioTrackInternal(track, is_remote);
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  return rc < 0 ? -1 : 0;
}

// Builds and hooks a complete entry first and stores it only once the mixer has accepted its
// input, so a failed add leaves the map as it was.
int AudioMixerSourceImpl::addAudioTrackInternal(const zorva_refptr<rtc::IAudioTrack>& track,
                                                bool is_remote) {
  if (!track) return -2;
  {
    // The lock is dropped between this check and the insert below; running all adds on the main
    // queue is what keeps a duplicate from slipping in between.
    std::lock_guard<std::mutex> guard(lock_);
    if (tracks_.count(track.get()) != 0) {
      base::log(base::kLogWarning, "%s %p already exists", kTrackMixerTag, static_cast<void*>(track.get()));
      return -1;
    }
  }
  TrackEntry entry;
  entry.track = track;
  entry.remote = is_remote;
  entry.source =
      std::make_shared<AudioNodeMixerSource>(is_remote ? "remote_audio_mixer" : "local_audio_mixer");
  entry.source->setSsrc(kMixerInputSsrc);
  entry.intake = std::make_shared<AudioFrameObserverNode>(false);
  entry.sink = zorva_refptr<MixerTrackSink>(new MixerTrackSink(entry.intake));
  // Connected before the track is hooked, so that the first frame already has a way through to the
  // input.
  entry.intake->output().AddAudioSink(entry.source.get(), AudioSinkWants{});

  bool hooked = true;
  if (is_remote) {
    // A track that cannot lend its decoded frames would never feed the mix.
    auto* remote = dynamic_cast<IRemoteAudioFrameSource*>(track.get());
    if (remote != nullptr) {
      remote->registerAudioFrameObserver(entry.intake.get());
    } else {
      hooked = false;
    }
  } else {
    track->addAudioSink(zorva_refptr<rtc::IAudioSinkBase>(entry.sink.get()), rtc::AudioSinkWants{},
                        0);
  }

  std::shared_ptr<AudioNodeMixerSourceSet> set;
  {
    std::lock_guard<std::mutex> guard(lock_);
    set = mixer_set_;
  }
  // The order matters: the mixer is offered the input only if the track was hooked and a set
  // exists.
  if (!hooked || !set || !set->addSource(entry.source.get())) {
    base::log(base::kLogWarning, "%s add source:%p to audio mixer fail", kTrackMixerTag,
              static_cast<void*>(entry.source.get()));
    if (hooked) unhook(entry);
    return -1;
  }
  size_t size;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The raw key stays valid because the entry holds a reference to the same track.
    tracks_.emplace(track.get(), std::move(entry));
    size = tracks_.size();
  }
  base::log(base::kLogInfo, "%s addTrack success, tracklist size %zu", kTrackMixerTag, size);
  // Called after the guard above has ended, since startMixing takes lock_ itself and std::mutex is
  // not recursive.
  startMixing();
  return 0;
}

int AudioMixerSourceImpl::removeAudioTrackInternal(const zorva_refptr<rtc::IAudioTrack>& track,
                                                   bool is_remote) {
  if (!track) return -2;
  TrackEntry entry;
  std::shared_ptr<AudioNodeMixerSourceSet> set;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = tracks_.find(track.get());
    if (it == tracks_.end()) {
      base::log(base::kLogWarning, "%s %p does not exist", kTrackMixerTag, static_cast<void*>(track.get()));
      return -1;
    }
    // A copy, so that the track, nodes and sink stay alive through the unlocked steps below while
    // the map still lists the entry.
    entry = it->second;
    set = mixer_set_;
  }
  // The input leaves the mixer before its feed is cut and its last owner lets it go.
  if (set) set->removeSource(entry.source.get());
  if (entry.remote != is_remote) {
    base::log(base::kLogWarning, "%s %p was added with is_remote %d", kTrackMixerTag,
              static_cast<void*>(track.get()), entry.remote ? 1 : 0);
  }
  unhook(entry);
  {
    std::lock_guard<std::mutex> guard(lock_);
    tracks_.erase(track.get());
  }
  stopMixing();
  return 0;
}

// Acts only on the change from idle to mixing: the first track starts the set, a second one finds
// it running and returns early.
void AudioMixerSourceImpl::startMixing() {
  std::lock_guard<std::mutex> guard(lock_);
  if (tracks_.empty() || !mixer_set_ || mixer_set_->isMixing()) return;
  // Inputs are reset before the clock starts; a track that joins a running mixer skips this.
  for (auto& [track, entry] : tracks_) {
    entry.source->pre_start_limit.exchange(3);
    entry.source->clear();
  }
  mixer_set_->startMix();
}

// With two tracks, removing one leaves the map non-empty and the mixer running; removing the other
// stops it. The entry must be erased before this call.
void AudioMixerSourceImpl::stopMixing() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!tracks_.empty() || !mixer_set_ || !mixer_set_->isMixing()) return;
  base::log(base::kLogWarning, "%s stop mixint as no track active", kTrackMixerTag);
  mixer_set_->stopMix();
}

size_t AudioMixerSourceImpl::trackCountForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return tracks_.size();
}

bool AudioMixerSourceImpl::isMixingForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return mixer_set_ && mixer_set_->isMixing();
}

std::shared_ptr<AudioNodeMixerSourceSet> AudioMixerSourceImpl::mixerSetForTest() {
  std::lock_guard<std::mutex> guard(lock_);
  return mixer_set_;
}

// Moves only the sink registration to the new set. Inputs of tracks already added stay with the
// old one, and the new set is not started here.
void AudioMixerSourceImpl::setMixerSetForTest(std::shared_ptr<AudioNodeMixerSourceSet> set) {
  std::lock_guard<std::mutex> guard(lock_);
  if (mixer_set_) mixer_set_->RemoveAudioSink(this);
  mixer_set_ = std::move(set);
  if (mixer_set_) mixer_set_->AddAudioSink(this, AudioSinkWants{});
}

}  // namespace zorva::audio
