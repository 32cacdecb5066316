// The local track of an application's PCM sent straight to the audio
// transport: the frames pass the PCM-source composite and reach the
// transport's recorded-data entry as captured audio, bypassing the uplink
// mixer. Tracks made for direct custom audio switch the transport's uplink
// processing on while attached.
//
// Threading: as LocalAudioTrackPcmImpl; frames reach the transport on the
// sender's delivery thread.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_DIRECT_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_DIRECT_IMPL_H

#include <memory>

#include "audio/tracks/local_audio_track_pcm_impl.h"

namespace zorva::audio {

class DirectSendSink;

class LocalAudioTrackDirectImpl : public LocalAudioTrackPcmImpl {
 public:
  LocalAudioTrackDirectImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender,
                            bool enable_uplink_processing);
  ~LocalAudioTrackDirectImpl() override;

  int doAttach() override;
  int doDetach() override;

  DirectSendSink* directSinkForTest() const { return direct_sink_.get(); }

 private:
  std::shared_ptr<DirectSendSink> direct_sink_;
  const bool enable_uplink_processing_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_DIRECT_IMPL_H
