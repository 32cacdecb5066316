// The local track fed with 10 ms PCM frames: from an application's PCM data
// sender (variant A), from a mixer of tracks (variant B) or from a named
// node of the engine (variant C). A filter node runs the PCM-source
// composite over every frame and feeds the application's sinks, the send
// source of the publishing pipeline (added to the attached audio state's
// uplink mixer) and the local-playback source (added to the default audio
// state's playback processing).
//
// Threading: as PcmFedLocalAudioTrack; setAudioFrameSendDelayMs runs on
// the caller's thread and only touches the mixer sources' locked setters.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H

#include <memory>
#include <string>

#include "audio/tracks/pcm_fed_local_audio_track.h"
#include "zorva/media_node_factory.h"

namespace zorva::audio {

class LocalAudioTrackPcmImpl : public PcmFedLocalAudioTrack {
 public:
  // Variant A: every frame the application sends is pushed into the track.
  explicit LocalAudioTrackPcmImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender);
  // Variant B: the track plays the mix of a mixer of tracks (whose node
  // output it joins). A mixer that is no node leaves the track silent.
  explicit LocalAudioTrackPcmImpl(zorva_refptr<rtc::IRemoteAudioMixerSource> mixer);
  // Variant C: the track joins `node`'s output; its send source is named
  // after `name`.
  LocalAudioTrackPcmImpl(std::shared_ptr<AudioNodeBase> node, std::string name);
  ~LocalAudioTrackPcmImpl() override;

  // ILocalAudioTrackEx
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;

  // Bodies.
  rtc::LocalAudioTrackStats GetStatsLLApiInternal() override;
  int setEnabledLLApiInternal(bool enable) override;
  int enableLocalPlaybackLLApiInternal(bool enable, bool sync) override;

  // What attaching builds and detaching undoes; a track that sends without
  // the uplink mixer overrides them. 0, or -1 when the audio state refused
  // the send source.
  virtual int doAttach();
  virtual int doDetach();

  // Both mixer sources' frame send delay (clamped by the sources).
  void setAudioFrameSendDelayMs(int32_t delay_ms);

  bool localPlaybackEnabledForTest() const { return local_playback_enabled_; }

 protected:
  void createAudioPcmSourceIfNeeded();
  int enableLocalPlaybackOn();
  int disableLocalPlayback();
  int createLocalPlaybackPipeline();
  int destroyLocalPlaybackPipeline();
  void applySendDelays();

  bool local_playback_enabled_ = false;
  std::string source_name_;
  zorva_refptr<rtc::IAudioPcmDataSender> pcm_data_sender_;
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer_source_node_;
  std::shared_ptr<AudioNodeBase> named_node_;
  // The node output the source joins in variants B and C.
  AudioNodeBase* feed_node_ = nullptr;

 private:
  void constructCommon();
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H
