// Audio tracks that support nothing: every operation answers as an
// unsupported one would (-4, false, empty). Tests derive their own track
// doubles from them and override what they watch.
#ifndef ZP_TESTS_FAKES_LOCAL_AUDIO_TRACK_STUB_H
#define ZP_TESTS_FAKES_LOCAL_AUDIO_TRACK_STUB_H

#include "service/service_media.h"

namespace zorva::testing {

// The operations every audio track has, refusing, over any track interface.
template <class Track>
class AudioTrackStub : public Track {
 public:
  using AudioFilterPosition = rtc::IAudioTrack::AudioFilterPosition;

  int adjustPlayoutVolume(int, xpal_ref_t) override { return -4; }
  int getPlayoutVolume(int*) override { return -4; }
  bool addAudioFilter(zorva_refptr<rtc::IAudioFilter>, AudioFilterPosition, xpal_ref_t) override {
    return false;
  }
  bool removeAudioFilter(zorva_refptr<rtc::IAudioFilter>, AudioFilterPosition, xpal_ref_t) override {
    return false;
  }
  int enableAudioFilter(const char*, bool, AudioFilterPosition, xpal_ref_t) override { return -4; }
  int setFilterProperty(const char*, const char*, const char*, AudioFilterPosition,
                        xpal_ref_t) override {
    return -4;
  }
  int getFilterProperty(const char*, const char*, char*, size_t, AudioFilterPosition) override {
    return -4;
  }
  zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char*, AudioFilterPosition) override {
    return nullptr;
  }
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase>, const rtc::AudioSinkWants&,
                    xpal_ref_t) override {
    return false;
  }
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>, xpal_ref_t) override { return false; }
};

class LocalAudioTrackStub : public AudioTrackStub<rtc::ILocalAudioTrackEx> {
 public:
  int setEnabled(bool, xpal_ref_t) override { return -4; }
  bool isEnabled() override { return false; }
  rtc::LOCAL_AUDIO_STREAM_STATE getState() override { return rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED; }
  rtc::LocalAudioTrackStats GetStats() override { return {}; }
  int adjustPublishVolume(int, xpal_ref_t) override { return -4; }
  int getPublishVolume(int*) override { return -4; }
  int enableLocalPlayback(bool, bool, xpal_ref_t) override { return -4; }
  int enableEarMonitor(bool, int, xpal_ref_t) override { return -4; }
  int registerTrackObserver(rtc::ILocalAudioTrackObserver*, xpal_ref_t) override { return -4; }
  int unregisterTrackObserver(rtc::ILocalAudioTrackObserver*) override { return -4; }
  void attach(std::shared_ptr<audio::ITrackAudioState>, std::shared_ptr<audio::AudioNodeBase>,
              uint32_t) override {}
  void detach(rtc::DetachReason) override {}
  void setMaxBufferedAudioFrameNumber(int) override {}
  int setExtraAudioDelay(int, int) override { return -4; }
  bool getPacketSendStats(void*) override { return true; }
  bool isMediaPacketTrack() override { return false; }
  bool isEncodedFrameTrack() override { return false; }
  int enableMusicMode(bool) override { return -4; }
  int setDetachOption(const rtc::DetachOption&) override { return -4; }
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_LOCAL_AUDIO_TRACK_STUB_H
