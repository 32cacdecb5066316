// The engine objects the service's factories hand out, as the service sees
// them, and the seam through which the subsystems that build them (audio
// tracks and streams, local user and peers, RTC connection) plug in.
//
// Every creator of IServiceMediaFactory returns a new object with no
// reference taken (the service takes the caller's), built as a
// RefCountedObject so that its deletion runs on the main queue, or null when
// the object cannot be made. The default factory makes nothing: each
// subsystem installs its own once it exists.
//
// Threading: the factory is installed before the service is created and left
// alone while it lives; its creators are called on the main queue.
#ifndef ZP_SERVICE_SERVICE_MEDIA_H
#define ZP_SERVICE_SERVICE_MEDIA_H

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/device/audio_device_manager_engine.h"
#include "zorva/audio_device_manager.h"
#include "zorva/audio_track.h"
#include "zorva/config_center.h"
#include "zorva/data_channel.h"
#include "zorva/media_node_factory.h"
#include "zorva/media_relay_service.h"
#include "zorva/zorva_service.h"
#include "zorva/zorva_refptr.h"

namespace zorva::audio {
class AudioNodeBase;
class ITrackAudioState;
}  // namespace zorva::audio

namespace zorva::rtc {

// ---- audio tracks and their sources ----
// ILocalAudioTrack: zorva/audio_track.h. What the engine itself asks of a
// local track: publishing (called on the main queue), buffering and the
// media player's teardown; unsupported operations return -4.
class ILocalAudioTrackEx : public ILocalAudioTrack {
 public:
  // `state` is the audio state whose uplink the track feeds; `node` is not
  // used by every track.
  virtual void attach(std::shared_ptr<audio::ITrackAudioState> state,
                      std::shared_ptr<audio::AudioNodeBase> node, uint32_t source_id) = 0;
  virtual void detach(DetachReason reason) = 0;
  virtual void setMaxBufferedAudioFrameNumber(int number) = 0;
  virtual int setExtraAudioDelay(int delay_ms, int reserved) = 0;
  virtual bool getPacketSendStats(void* out) = 0;
  virtual bool isMediaPacketTrack() = 0;
  virtual bool isEncodedFrameTrack() = 0;
  virtual int enableMusicMode(bool enable) = 0;
  virtual int setDetachOption(const DetachOption& option) = 0;

 protected:
  ~ILocalAudioTrackEx() override = default;
};

// IAudioPcmDataSender, IAudioEncodedFrameSender, IMediaPacketSender and
// IMediaNodeFactory: zorva/media_node_factory.h; IRemoteAudioMixerSource:
// zorva/audio_track.h.
// IRecordingDeviceSource: zorva/audio_device_manager.h.
// IMediaPlayerAudioOutput, IMediaPlayerSource and IMediaStreamingSource:
// zorva/media_node_factory.h.

// TMixMode, the result types of the unsupported factories and the
// configuration centre: zorva/zorva_service.h and zorva/config_center.h.
// INGAudioDeviceManager: audio/device/audio_device_manager_engine.h;
// IAudioDeviceManager and its observer: zorva/audio_device_manager.h.
// ILocalDataChannel and DataChannelConfig: zorva/data_channel.h.

// ICameraCapturer, IScreenCapturer: zorva/media_node_factory.h.

// AudioPcmDataInfo: zorva/zorva_service.h.

}  // namespace zorva::rtc

namespace zorva::service {

class IServiceConnection;

// The running audio engine's state (one per media engine). Any thread: it
// takes its own mutex.
class IAudioState {
 public:
  virtual ~IAudioState() = default;
  // 0 when disabling; -2 for sampleRate below 1 or channels other than 1
  // and 2; otherwise 0 once the external playout runs in that format.
  virtual int enableExternalAudioSink(bool enabled, int sampleRate, int channels) = 0;
  // The external playout's pull result; -1 without an external playout.
  virtual int pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) = 0;
};

class IServiceMediaFactory {
 public:
  virtual ~IServiceMediaFactory() = default;

  // Audio tracks (each keeps its own reference to its source).
  virtual rtc::ILocalAudioTrack* newRecorderTrack() = 0;
  virtual rtc::IRemoteAudioMixerSource* newAudioMixerSource() = 0;
  virtual rtc::ILocalAudioTrack* newMixedTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) = 0;
  virtual rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s) = 0;
  virtual rtc::ILocalAudioTrack* newPcmTrack(
      const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) = 0;
  virtual rtc::ILocalAudioTrack* newDirectTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                                uint8_t option) = 0;
  virtual rtc::ILocalAudioTrack* newRecordingDeviceTrack(
      const zorva_refptr<rtc::IRecordingDeviceSource>& s, bool flag) = 0;
  virtual rtc::ILocalAudioTrack* newRecordingDeviceTrack(
      const zorva_refptr<rtc::IAudioPcmDataSender>& s, bool flag) = 0;
  virtual rtc::ILocalAudioTrack* newFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) = 0;
  virtual rtc::ILocalAudioTrackEx* newEncodedFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) = 0;
  virtual rtc::ILocalAudioTrack* newPacketTrack(const zorva_refptr<rtc::IMediaPacketSender>& s) = 0;
  virtual rtc::ILocalAudioTrack* newMediaPlayerTrack(
      const zorva_refptr<rtc::IMediaPlayerAudioOutput>& s) = 0;

  // The audio device manager over the media node factory.
  virtual rtc::INGAudioDeviceManager* newAudioDeviceManager(
      const zorva_refptr<rtc::IMediaNodeFactory>& factory) = 0;
  // The process-wide media node factory (borrowed), or null.
  virtual rtc::IMediaNodeFactory* mediaNodeFactory() = 0;
  // `appId` may be null.
  virtual rtc::IMediaRelayService* newMediaRelayService(
      const zorva_refptr<IServiceConnection>& connection, const char* appId) = 0;
  virtual rtc::ILocalDataChannel* newLocalDataChannel(const rtc::DataChannelConfig& config) = 0;
};

// The maker of a connection's media relay service that the default factory
// uses: a new service with no reference taken, or null. Installed by the
// connection subsystem; none: the default factory makes no relay service.
// Called on the main queue; installed from any thread.
using MediaRelayServiceMaker = rtc::IMediaRelayService* (*)(
    const zorva_refptr<IServiceConnection>& connection, const char* appId);
void setMediaRelayServiceMaker(MediaRelayServiceMaker maker);

// The installed factory (the default, which makes nothing, until replaced).
// `factory` null restores the default; the caller keeps its object alive
// while installed.
IServiceMediaFactory& serviceMediaFactory();
void setServiceMediaFactory(IServiceMediaFactory* factory);
// The default factory itself, for a factory that wraps it.
IServiceMediaFactory& defaultServiceMediaFactory();

}  // namespace zorva::service

#endif  // ZP_SERVICE_SERVICE_MEDIA_H
