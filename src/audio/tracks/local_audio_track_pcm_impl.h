// The local track fed with 10 ms PCM frames: from an application's PCM data
// sender (variant A), from a mixer of tracks (variant B) or from a named
// node of the engine (variant C). A filter node runs the PCM-source
// composite over every frame and feeds the application's sinks, the send
// source of the publishing pipeline (added to the attached audio state's
// uplink mixer) and the local-playback source (added to the default audio
// state's playback processing).
//
// Threading: as LocalAudioTrackImpl; this class's public operations are
// queued under its own reference. setMaxBufferedAudioFrameNumber and
// setAudioFrameSendDelayMs run on the caller's thread and only touch the
// mixer sources' locked setters.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "audio/tracks/local_audio_track_impl.h"
#include "zorva/media_node_factory.h"

namespace zorva::audio {

class AudioFilterNode;
class AudioNodeMixerSource;
class AudioPcmSource;
class AudioSinkAdaptor;

class LocalAudioTrackPcmImpl : public LocalAudioTrackImpl {
 public:
  static constexpr uint8_t kLocalPlaybackDelayMs = 160;
  static constexpr uint8_t kSendExtraDelayMs = 100;

  // Variant A: every frame the application sends is pushed into the track.
  explicit LocalAudioTrackPcmImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender);
  // Variant B: the track plays the mix of a mixer of tracks (whose node
  // output it joins). A mixer that is no node leaves the track silent.
  explicit LocalAudioTrackPcmImpl(zorva_refptr<rtc::IRemoteAudioMixerSource> mixer);
  // Variant C: the track joins `node`'s output; its send source is named
  // after `name`.
  LocalAudioTrackPcmImpl(std::shared_ptr<AudioNodeBase> node, std::string name);
  ~LocalAudioTrackPcmImpl() override;

  // IAudioTrack
  int adjustPlayoutVolume(int volume, xpal_ref_t ares) override;
  int getPlayoutVolume(int* volume) override;
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants& wants,
                    xpal_ref_t ares) override;
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t ares) override;

  // ILocalAudioTrack
  int setEnabled(bool enable, xpal_ref_t ares) override;
  rtc::LocalAudioTrackStats GetStats() override;
  int adjustPublishVolume(int volume, xpal_ref_t ares) override;
  int getPublishVolume(int* volume) override;
  int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) override;

  // ILocalAudioTrackEx
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;
  void setMaxBufferedAudioFrameNumber(int number) override;

  // Bodies.
  rtc::LocalAudioTrackStats GetStatsLLApiInternal() override;
  int setEnabledLLApiInternal(bool enable) override;
  int adjustPlayoutVolumeLLApiInternal(int volume) override;
  int getPlayoutVolumeLLApiInternal(int* volume) override;
  int adjustPublishVolumeLLApiInternal(int volume) override;
  int getPublishVolumeLLApiInternal(int* volume) override;
  int enableLocalPlaybackLLApiInternal(bool enable, bool sync) override;
  bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                 const rtc::AudioSinkWants& wants) override;
  bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink) override;

  // What attaching builds and detaching undoes; a track that sends without
  // the uplink mixer overrides them. 0, or -1 when the audio state refused
  // the send source.
  virtual int doAttach();
  virtual int doDetach();

  // Both mixer sources' frame send delay (clamped by the sources).
  void setAudioFrameSendDelayMs(int32_t delay_ms);

  AudioNodeMixerSource* sendSourceForTest() const { return send_source_.get(); }
  AudioNodeMixerSource* localPlaybackSourceForTest() const { return local_playback_source_.get(); }
  size_t sinkCountForTest() const { return sinks_.size(); }
  bool localPlaybackEnabledForTest() const { return local_playback_enabled_; }

 protected:
  void createAudioPcmSourceIfNeeded();
  int enableLocalPlaybackOn();
  int disableLocalPlayback();
  int createLocalPlaybackPipeline();
  int destroyLocalPlaybackPipeline();
  void applySendDelays();

  std::shared_ptr<ITrackAudioState> audio_state_;
  std::shared_ptr<AudioFilterNode> pcm_filter_node_;
  base::XpalRefPtr<base::XpalRefObject> pcm_ref_;
  std::atomic<int> publish_volume_{100};
  // 0: unset. Written on the caller's thread, read on the main queue.
  std::atomic<int> max_buffered_frames_{0};
  uint32_t send_source_id_ = 0;
  bool local_playback_enabled_ = false;
  std::atomic<int> playout_volume_{100};
  std::string source_name_;
  zorva_refptr<rtc::IAudioPcmDataSender> pcm_data_sender_;
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer_source_node_;
  std::shared_ptr<AudioNodeBase> named_node_;
  // The node output the source joins in variants B and C.
  AudioNodeBase* feed_node_ = nullptr;
  std::shared_ptr<AudioPcmSource> pcm_source_;
  std::shared_ptr<AudioNodeMixerSource> send_source_;
  std::shared_ptr<AudioNodeMixerSource> local_playback_source_;
  std::map<rtc::IAudioSinkBase*, std::shared_ptr<AudioSinkAdaptor>> sinks_;
  uint8_t local_playback_delay_ms_ = kLocalPlaybackDelayMs;
  uint8_t send_extra_delay_ms_ = kSendExtraDelayMs;

 private:
  void constructCommon();
  void buildFilterNode();
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PCM_IMPL_H
