// The sound device as the voice engine drives it: start-up, playout and
// recording control beside the delays its channels read. The engine adapter
// implements it over the system's devices; tests over a fake.
#ifndef ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H
#define ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H

#include <cstdint>

#include "webrtc/audio/channel.h"

namespace webrtc {

class AudioTransport;

class AudioDeviceModule : public voe::ChannelAudioDevice {
 public:
  // Which device a selection means: the system default or an index.
  struct DeviceSelector {
    bool use_default = true;
    uint16_t index = 0;
  };

  ~AudioDeviceModule() override = default;

  // Each returns 0 on success.
  virtual int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t SetPlayoutDevice(DeviceSelector device) = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t SetRecordingDevice(DeviceSelector device) = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;

  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t InitPlayout() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_DEVICE_AUDIO_DEVICE_H
