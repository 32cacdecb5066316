// The engine adapter's extra processing of the recorded and the playout
// path, called by the voice engine through the object's xpal reference under
// its read hold (the adapter may drop the object at any time). The adapter
// implements it; an object serves one of the two paths.
#ifndef ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H
#define ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H

#include <cstddef>

namespace webrtc {

class AudioFrame;

class ExtraAudioProcessing {
 public:
  virtual ~ExtraAudioProcessing() = default;
  // The two downlink stages, run in this order on each mixed playout frame.
  virtual void ProcessDownlinkFrame(AudioFrame* frame) = 0;
  virtual void ProcessDownlinkFramePost(AudioFrame* frame) = 0;

  // The recorded path: each processed frame before it goes to the streams.
  virtual void ProcessUplinkFrame(AudioFrame* /*frame*/) {}
  // Above 0 when the recorded path wants silent frames while capture is
  // stopped.
  virtual int HeartbeatFramesWanted() { return 0; }
  // The playback volume in percent, as the application set it.
  virtual void SetPlaybackVolume(int /*volume*/) {}
  // The channel count the send streams take.
  virtual void SetSendChannels(size_t /*channels*/) {}
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H
