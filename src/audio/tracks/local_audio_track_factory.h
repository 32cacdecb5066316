// The media factory through which the service makes local audio tracks: the
// PCM tracks over an application's PCM data sender or a mixer of tracks, the
// media player's track, the microphone track, the recording-device tracks,
// and the mixed, direct, frame, encoded-frame and packet tracks; it hands out
// the process's media node factory. Every other object comes from the factory it wraps.
//
// The creators are inline so that the counted wrapper is made where the
// factory is installed (the service's start hook), not in the audio layer.
//
// Threading: as the service's factory seam (installed before the service is
// created; creators called on the main queue).
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FACTORY_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FACTORY_H

#include <functional>
#include <utility>

#include "audio/tracks/local_audio_track_direct_impl.h"
#include "audio/tracks/local_audio_track_encoded_frame_impl.h"
#include "audio/tracks/local_audio_track_frame_impl.h"
#include "audio/tracks/local_audio_track_media_player_impl.h"
#include "audio/tracks/local_audio_track_mixed_impl.h"
#include "audio/tracks/local_audio_track_packet_impl.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "audio/tracks/local_audio_track_recorder_impl.h"
#include "audio/tracks/local_audio_track_recording_device_impl.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"

namespace zorva::audio {

class LocalAudioTrackMediaFactory final : public service::IServiceMediaFactory {
 public:
  // The process's media node factory (borrowed), or null.
  using NodeFactoryGetter = std::function<rtc::IMediaNodeFactory*()>;

  // `inner` (borrowed) outlives this factory. Without a getter the inner
  // factory's media node factory is handed out.
  explicit LocalAudioTrackMediaFactory(service::IServiceMediaFactory& inner,
                                       NodeFactoryGetter nodeFactory = {})
      : inner_(inner), nodeFactory_(std::move(nodeFactory)) {}

  // A new PCM track fed by the sender, or null for a null sender.
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackPcmImpl>(s);
  }
  // A new PCM track playing the mixer's mix, or null for a null mixer.
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackPcmImpl>(s);
  }

  // The microphone track over the engine's default audio state.
  rtc::ILocalAudioTrack* newRecorderTrack() override {
    return new service::RefCountedObject<LocalAudioTrackRecorderImpl>();
  }
  rtc::IRemoteAudioMixerSource* newAudioMixerSource() override { return inner_.newAudioMixerSource(); }
  rtc::ILocalAudioTrack* newMixedTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackMixedImpl>(s);
  }
  // `option` 1: the track switches the transport's uplink processing on
  // while attached.
  rtc::ILocalAudioTrack* newDirectTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                        uint8_t option) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackDirectImpl>(s, option != 0);
  }
  // A track capturing from the device source, or null for a null source.
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IRecordingDeviceSource>& s,
                                                 bool flag) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackRecordingDeviceImpl>(s, flag);
  }
  // A track capturing what the sender sends, or null for a null sender.
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                                 bool flag) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackRecordingDeviceImpl>(s, flag);
  }
  rtc::ILocalAudioTrack* newFrameTrack(const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackFrameImpl>(s);
  }
  rtc::ILocalAudioTrackEx* newEncodedFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackEncodedFrameImpl>(s);
  }
  rtc::ILocalAudioTrack* newPacketTrack(const zorva_refptr<rtc::IMediaPacketSender>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackPacketImpl>(s);
  }
  // A track fed by the player's audio output, or null for a null output.
  rtc::ILocalAudioTrack* newMediaPlayerTrack(
      const zorva_refptr<rtc::IMediaPlayerAudioOutput>& s) override {
    if (!s) return nullptr;
    return new service::RefCountedObject<LocalAudioTrackMediaPlayerImpl>(s);
  }
  rtc::INGAudioDeviceManager* newAudioDeviceManager(
      const zorva_refptr<rtc::IMediaNodeFactory>& factory) override {
    return inner_.newAudioDeviceManager(factory);
  }
  rtc::IMediaNodeFactory* mediaNodeFactory() override {
    return nodeFactory_ ? nodeFactory_() : inner_.mediaNodeFactory();
  }
  rtc::IMediaRelayService* newMediaRelayService(
      const zorva_refptr<service::IServiceConnection>& connection, const char* appId) override {
    return inner_.newMediaRelayService(connection, appId);
  }
  rtc::ILocalDataChannel* newLocalDataChannel(const rtc::DataChannelConfig& config) override {
    return inner_.newLocalDataChannel(config);
  }

 private:
  service::IServiceMediaFactory& inner_;
  NodeFactoryGetter nodeFactory_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_FACTORY_H
