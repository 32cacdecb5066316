// Stand-ins for the audio tracks the mixer of tracks hooks into: a local
// track that calls the sinks added to it, and a remote track that calls the
// frame observer registered on it.
#ifndef ZP_TESTS_AUDIO_AUDIO_TRACK_DOUBLES_H
#define ZP_TESTS_AUDIO_AUDIO_TRACK_DOUBLES_H

#include <algorithm>
#include <vector>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/tracks/remote_audio_frame_source.h"
#include "fakes/local_audio_track_stub.h"
#include "zorva/audio_track.h"

namespace zorva::audio::track_doubles {

// Every operation the mixer does not use refuses.
using TrackDoubleBase = ::zorva::testing::AudioTrackStub<rtc::IAudioTrack>;

class LocalTrackDouble : public TrackDoubleBase {
 public:
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants&,
                    xpal_ref_t) override {
    ++adds;
    sinks.push_back(sink);
    return true;
  }
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t) override {
    ++removes;
    auto it = std::find_if(sinks.begin(), sinks.end(),
                           [&](const zorva_refptr<rtc::IAudioSinkBase>& s) { return s.get() == sink.get(); });
    if (it == sinks.end()) return false;
    sinks.erase(it);
    return true;
  }
  void push(const rtc::AudioPcmFrame& frame) {
    for (auto& s : sinks) s->onAudioFrame(frame);
  }
  std::vector<zorva_refptr<rtc::IAudioSinkBase>> sinks;
  int adds = 0;
  int removes = 0;
};

class RemoteTrackDouble : public TrackDoubleBase, public IRemoteAudioFrameSource {
 public:
  bool registerAudioFrameObserver(AudioFrameObserverNode* o) override {
    ++registers;
    observer = o;
    return o != nullptr;
  }
  bool unregisterAudioFrameObserver(AudioFrameObserverNode* o) override {
    ++unregisters;
    if (observer != o) return false;
    observer = nullptr;
    return true;
  }
  void push(const DecodedAudioFrame& frame) {
    if (observer) observer->onFrame(frame);
  }
  AudioFrameObserverNode* observer = nullptr;
  int registers = 0;
  int unregisters = 0;
};

}  // namespace zorva::audio::track_doubles

#endif  // ZP_TESTS_AUDIO_AUDIO_TRACK_DOUBLES_H
