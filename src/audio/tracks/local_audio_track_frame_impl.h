// The local track of an application's encoded frames, decoded: a decoder
// node registered with the encoded-frame sender decodes each frame with the
// engine's decoder factory and pushes the PCM into the track's PCM source,
// from where the track runs exactly as a PCM track.
//
// Threading: as LocalAudioTrackPcmImpl; frames are decoded on the main
// queue (the sender's deliveries).
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FRAME_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FRAME_IMPL_H

#include <memory>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"

namespace zorva::audio {

class LocalAudioTrackFrameImpl : public LocalAudioTrackPcmImpl {
 public:
  // `decoders` defaults to the engine's (encodedFrameDecoderFactorySource).
  explicit LocalAudioTrackFrameImpl(zorva_refptr<rtc::IAudioEncodedFrameSender> sender,
                                    DecoderFactorySource decoders = {});
  ~LocalAudioTrackFrameImpl() override;

  AudioEncodedFrameDecoder* decoderForTest() const { return frame_decoder_.get(); }

 private:
  std::unique_ptr<AudioEncodedFrameDecoder> frame_decoder_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FRAME_IMPL_H
