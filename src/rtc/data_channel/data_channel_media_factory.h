// The media factory through which the service makes real data channels:
// every other object comes from the factory it wraps.
//
// Threading: as the service's factory seam (installed before the service
// is created; creators called on the main queue).
#ifndef ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MEDIA_FACTORY_H
#define ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MEDIA_FACTORY_H

#include "service/service_media.h"

namespace zorva::rtc::data_channel {

// A forwarding wrapper: a creator's arguments go to the wrapped factory unchanged and its result
// comes back as it is, null included. Only newLocalDataChannel is answered by this class and never
// reaches the wrapped factory. A creator added to the interface needs a forwarding override here
// too, or calls to it stop at this class.
class DataChannelMediaFactory final : public service::IServiceMediaFactory {
 public:
  // `inner` (borrowed) outlives this factory.
  explicit DataChannelMediaFactory(service::IServiceMediaFactory& inner) : inner_(inner) {}

  ILocalAudioTrack* newRecorderTrack() override { return inner_.newRecorderTrack(); }
  IRemoteAudioMixerSource* newAudioMixerSource() override { return inner_.newAudioMixerSource(); }
  ILocalAudioTrack* newMixedTrack(const zorva_refptr<IRemoteAudioMixerSource>& s) override {
    return inner_.newMixedTrack(s);
  }
  ILocalAudioTrack* newPcmTrack(const zorva_refptr<IAudioPcmDataSender>& s) override {
    return inner_.newPcmTrack(s);
  }
  // The static type of `s` selects the overload, here and again in the wrapped factory: a mixer
  // source lands here, a PCM sender in the overload above.
  ILocalAudioTrack* newPcmTrack(const zorva_refptr<IRemoteAudioMixerSource>& s) override {
    return inner_.newPcmTrack(s);
  }
  ILocalAudioTrack* newDirectTrack(const zorva_refptr<IAudioPcmDataSender>& s, uint8_t option) override {
    return inner_.newDirectTrack(s, option);
  }
  ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<IRecordingDeviceSource>& s, bool flag) override {
    return inner_.newRecordingDeviceTrack(s, flag);
  }
  // Paired with the overload above in the same way, by source type; `flag` is passed on without
  // being interpreted.
  ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<IAudioPcmDataSender>& s, bool flag) override {
    return inner_.newRecordingDeviceTrack(s, flag);
  }
  ILocalAudioTrack* newFrameTrack(const zorva_refptr<IAudioEncodedFrameSender>& s) override {
    return inner_.newFrameTrack(s);
  }
  ILocalAudioTrackEx* newEncodedFrameTrack(const zorva_refptr<IAudioEncodedFrameSender>& s) override {
    return inner_.newEncodedFrameTrack(s);
  }
  ILocalAudioTrack* newPacketTrack(const zorva_refptr<IMediaPacketSender>& s) override {
    return inner_.newPacketTrack(s);
  }
  ILocalAudioTrack* newMediaPlayerTrack(const zorva_refptr<IMediaPlayerAudioOutput>& s) override {
    return inner_.newMediaPlayerTrack(s);
  }
  INGAudioDeviceManager* newAudioDeviceManager(const zorva_refptr<IMediaNodeFactory>& factory) override {
    return inner_.newAudioDeviceManager(factory);
  }
  // Returns the wrapped factory's pointer; this class keeps no node factory of its own.
  IMediaNodeFactory* mediaNodeFactory() override { return inner_.mediaNodeFactory(); }
  IMediaRelayService* newMediaRelayService(const zorva_refptr<service::IServiceConnection>& connection,
                                           const char* appId) override {
    return inner_.newMediaRelayService(connection, appId);
  }
  // A new LocalDataChannelImpl.
  ILocalDataChannel* newLocalDataChannel(const DataChannelConfig& config) override;

 private:
  // The only state of the class. Being a reference, it cannot be pointed at another factory later,
  // and the forwarders have no null case to check.
  service::IServiceMediaFactory& inner_;
};

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MEDIA_FACTORY_H
