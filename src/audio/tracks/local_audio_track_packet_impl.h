// The local track of an application's ready media packets: a packet source
// node, registered with the media packet sender, forwards each packet to the
// node the track is attached to, with no audio processing. Every audio
// operation is refused; the enabled flag is only stored and reported.
//
// Threading: as LocalAudioTrackImpl; packets arrive on the main queue and
// the source node guards its downstream pointer itself.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PACKET_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PACKET_IMPL_H

#include <atomic>
#include <memory>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/tracks/local_audio_track_impl.h"

namespace zorva::audio {

class LocalAudioTrackPacketImpl : public LocalAudioTrackImpl {
 public:
  explicit LocalAudioTrackPacketImpl(zorva_refptr<rtc::IMediaPacketSender> sender);
  ~LocalAudioTrackPacketImpl() override;

  int adjustPlayoutVolume(int, xpal_ref_t) override { return -4; }
  int getPlayoutVolume(int*) override { return -4; }
  bool addAudioFilter(zorva_refptr<rtc::IAudioFilter>, AudioFilterPosition, xpal_ref_t) override {
    return false;
  }
  bool removeAudioFilter(zorva_refptr<rtc::IAudioFilter>, AudioFilterPosition,
                         xpal_ref_t) override {
    return false;
  }
  int enableAudioFilter(const char*, bool, AudioFilterPosition, xpal_ref_t) override { return -1; }
  int setFilterProperty(const char*, const char*, const char*, AudioFilterPosition,
                        xpal_ref_t) override {
    return -1;
  }
  int getFilterProperty(const char*, const char*, char*, size_t, AudioFilterPosition) override {
    return -1;
  }
  zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char*, AudioFilterPosition) override {
    return {};
  }
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase>, const rtc::AudioSinkWants&,
                    xpal_ref_t) override {
    return false;
  }
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>, xpal_ref_t) override { return false; }
  int setEnabled(bool enable, xpal_ref_t ares) override;
  bool isEnabled() override;
  rtc::LOCAL_AUDIO_STREAM_STATE getState() override { return rtc::LOCAL_AUDIO_STREAM_STATE(0); }
  // All zero, answered at once.
  rtc::LocalAudioTrackStats GetStats() override { return {}; }
  int adjustPublishVolume(int, xpal_ref_t) override { return -4; }
  int getPublishVolume(int*) override { return -4; }
  int enableLocalPlayback(bool, bool, xpal_ref_t) override { return -4; }
  int enableEarMonitor(bool, int, xpal_ref_t) override { return -4; }
  int registerTrackObserver(rtc::ILocalAudioTrackObserver* observer, xpal_ref_t ares) override;
  int unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) override;

  // The audio state and source id are not used: packets go to `node`.
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;
  // The network sink of the connection that published the track: the
  // packets leave through it until the track is detached.
  void setNetworkSink(std::shared_ptr<IMediaDataSink> sink);
  void setMaxBufferedAudioFrameNumber(int) override {}
  // `out` is a MediaPacketSendStats; false when the sender keeps none.
  bool getPacketSendStats(void* out) override;
  bool isMediaPacketTrack() override { return true; }

  // Bodies.
  int setEnabledLLApiInternal(bool enable) override;
  bool isEnabledLLApiInternal() override { return packet_enabled_.load(); }
  bool addAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>&,
                                   AudioFilterPosition) override {
    return false;
  }
  bool removeAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>&,
                                      AudioFilterPosition) override {
    return false;
  }
  int enableAudioFilterLLApiInternal(const char*, bool, AudioFilterPosition) override {
    return -1;
  }
  int setFilterPropertyLLApiInternal(const char*, const char*, const char*,
                                     AudioFilterPosition) override {
    return -1;
  }
  int getFilterPropertyLLApiInternal(const char*, const char*, char*, size_t,
                                     AudioFilterPosition) override {
    return -1;
  }
  zorva_refptr<rtc::IAudioFilter> getAudioFilterLLApiInternal(const char*,
                                                              AudioFilterPosition) override {
    return {};
  }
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
  rtc::LOCAL_AUDIO_STREAM_STATE getStateLLApiInternal() override {
    return rtc::LOCAL_AUDIO_STREAM_STATE(0);
  }
  int registerTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver*) override { return -4; }
  int unregisterTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver*) override { return -4; }

  bool attachedForTest() const { return downstream_node_ != nullptr; }

 private:
  std::atomic<bool> packet_enabled_{false};
  zorva_refptr<rtc::IMediaPacketSender> packet_sender_;
  base::XpalRefPtr<base::XpalRefObject> packet_ref_;
  std::unique_ptr<MediaPacketSourceNode> packet_source_node_;
  std::shared_ptr<AudioNodeBase> downstream_node_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_PACKET_IMPL_H
