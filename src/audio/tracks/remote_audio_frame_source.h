// How a remote audio track lends its decoded frames to an observer node: the
// mixer of tracks hooks its intake node to a remote track through this face.
#ifndef ZP_AUDIO_TRACKS_REMOTE_AUDIO_FRAME_SOURCE_H
#define ZP_AUDIO_TRACKS_REMOTE_AUDIO_FRAME_SOURCE_H

namespace zorva::audio {

class AudioFrameObserverNode;

class IRemoteAudioFrameSource {
 public:
  virtual ~IRemoteAudioFrameSource() = default;
  // `observer` is not owned and stays alive until unregistered; its frame
  // operation is called on the decoding thread. False when the track cannot
  // deliver frames (no receive stream) or the observer is null.
  virtual bool registerAudioFrameObserver(AudioFrameObserverNode* observer) = 0;
  virtual bool unregisterAudioFrameObserver(AudioFrameObserverNode* observer) = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_REMOTE_AUDIO_FRAME_SOURCE_H
