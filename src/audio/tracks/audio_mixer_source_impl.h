// Mixes any number of local and remote audio tracks into one stream of
// frames, which leaves through this object's own node output (so a local
// track can be built on it). Each added track feeds an intake node, whose
// frames queue in a buffered mixer input; the inputs belong to one mixer
// source set, which pulls, mixes and hands the result to this node on its
// 10 ms clock. Mixing runs while at least one track is added.
#ifndef ZP_AUDIO_TRACKS_AUDIO_MIXER_SOURCE_IMPL_H
#define ZP_AUDIO_TRACKS_AUDIO_MIXER_SOURCE_IMPL_H

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "audio/nodes/audio_node_base.h"
#include "base/xpal_wrappers.h"
#include "zorva/audio_track.h"

namespace zorva::audio {

class AudioFrameObserverNode;
class AudioNodeMixerSource;
class AudioNodeMixerSourceSet;
class MixerTrackSink;

// Counted by the wrapper that creates it (RefCountedObject). The public
// operations may be called on any thread; their bodies run on the main
// queue. Frames reach the intake nodes on the tracks' threads.
class AudioMixerSourceImpl : public rtc::IRemoteAudioMixerSource, public AudioNodeBase {
 public:
  AudioMixerSourceImpl();
  ~AudioMixerSourceImpl() override;

  // IRemoteAudioMixerSource
  int addAudioTrack(zorva_refptr<rtc::IAudioTrack> track, bool is_remote,
                    xpal_ref_t ares) override;
  int removeAudioTrack(zorva_refptr<rtc::IAudioTrack> track, bool is_remote,
                       xpal_ref_t ares) override;

  // The bodies, on the main queue. Add: 0; -2 for a null track; -1 for a
  // track already added, a remote track that cannot lend its frames, or an
  // input the mixer refuses (the track is then left unhooked). Remove: 0;
  // -2 for null; -1 for a track not added. A removed track is unhooked the
  // way it was hooked; `is_remote` is only logged.
  int addAudioTrackInternal(const zorva_refptr<rtc::IAudioTrack>& track, bool is_remote);
  int removeAudioTrackInternal(const zorva_refptr<rtc::IAudioTrack>& track, bool is_remote);

  size_t trackCountForTest();
  bool isMixingForTest();
  // The mixer set, for tests that replace its limits; null once gone.
  std::shared_ptr<AudioNodeMixerSourceSet> mixerSetForTest();
  void setMixerSetForTest(std::shared_ptr<AudioNodeMixerSourceSet> set);

 private:
  struct TrackEntry {
    // Kept so that the track can be unhooked whenever the entry goes.
    zorva_refptr<rtc::IAudioTrack> track;
    std::shared_ptr<AudioFrameObserverNode> intake;
    std::shared_ptr<AudioNodeMixerSource> source;
    zorva_refptr<MixerTrackSink> sink;
    bool remote = false;
  };

  static void unhook(const TrackEntry& entry);
  void startMixing();
  void stopMixing();

  base::XpalRefPtr<base::XpalRefObject> ref_;
  std::mutex lock_;
  // Guarded by lock_.
  std::map<rtc::IAudioTrack*, TrackEntry> tracks_;
  std::shared_ptr<AudioNodeMixerSourceSet> mixer_set_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_AUDIO_MIXER_SOURCE_IMPL_H
