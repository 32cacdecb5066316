// The engine adapter's extra processing of the playout path, called by the
// voice engine through the object's xpal reference under its read hold (the
// adapter may drop the object at any time). The adapter implements it.
#ifndef ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H
#define ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H

namespace webrtc {

class AudioFrame;

class ExtraAudioProcessing {
 public:
  virtual ~ExtraAudioProcessing() = default;
  // The two downlink stages, run in this order on each mixed playout frame.
  virtual void ProcessDownlinkFrame(AudioFrame* frame) = 0;
  virtual void ProcessDownlinkFramePost(AudioFrame* frame) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_EXTRA_AUDIO_PROCESSING_H
