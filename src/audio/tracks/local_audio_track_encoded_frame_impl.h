// The local track of an application's encoded frames, passed through: a
// network filter node registered with the encoded-frame sender stamps each
// frame and hands it to the audio transport of the audio state the track
// was attached to, without decoding or mixing.
//
// Threading: as LocalAudioTrackImpl; frames arrive on the main queue.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_ENCODED_FRAME_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_ENCODED_FRAME_IMPL_H

#include <memory>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/tracks/local_audio_track_impl.h"

namespace zorva::audio {

class LocalAudioTrackEncodedFrameImpl : public LocalAudioTrackImpl {
 public:
  explicit LocalAudioTrackEncodedFrameImpl(zorva_refptr<rtc::IAudioEncodedFrameSender> sender);
  ~LocalAudioTrackEncodedFrameImpl() override;

  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase>, const rtc::AudioSinkWants&,
                    xpal_ref_t) override {
    return false;
  }
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>, xpal_ref_t) override { return false; }

  // The frames go to `state`'s audio transport (when the state offers one).
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  // The filter keeps its transport: the stream manager stops the stream.
  void detach(rtc::DetachReason reason) override;
  bool isEncodedFrameTrack() override { return true; }

  int adjustPlayoutVolumeLLApiInternal(int) override { return -4; }
  int getPlayoutVolumeLLApiInternal(int*) override { return -4; }
  int adjustPublishVolumeLLApiInternal(int) override { return -4; }
  int getPublishVolumeLLApiInternal(int*) override { return -4; }
  int enableLocalPlaybackLLApiInternal(bool, bool) override { return -4; }
  bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>&,
                                 const rtc::AudioSinkWants&) override {
    return false;
  }
  bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>&) override {
    return false;
  }

  AudioNetworkFilter* networkFilterForTest() const { return network_filter_.get(); }

 private:
  std::unique_ptr<AudioNetworkFilter> network_filter_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_ENCODED_FRAME_IMPL_H
