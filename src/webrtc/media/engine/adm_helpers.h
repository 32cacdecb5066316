// The audio device module as the media engine prepares it for playout and
// recording, and the start-up sequence that does so. The engine adapter's
// device wrapper implements the interface.
#ifndef ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H
#define ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H

#include <cstdint>

namespace webrtc {

// The start-up operations of a device module; each returns 0 on success.
// Called on the thread that starts the engine.
class AudioDeviceModule {
 public:
  // Which device to open: the system default, or the one at `index`.
  struct DeviceSelector {
    bool use_default = true;
    uint16_t index = 0;
  };

  virtual ~AudioDeviceModule() = default;
  virtual int32_t Init() = 0;
  virtual int32_t SetPlayoutDevice(DeviceSelector device) = 0;
  virtual int32_t InitSpeaker() = 0;
  // Writes the answer only on success.
  virtual int32_t StereoPlayoutIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t SetRecordingDevice(DeviceSelector device) = 0;
  virtual int32_t InitMicrophone() = 0;
  // Writes the answer only on success.
  virtual int32_t StereoRecordingIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
};

// Initialises `adm`, selects the default playout and recording devices and
// sets each side to stereo when the device offers it. True when the module
// initialised and both devices could be selected; false (after an error
// line) otherwise, and at once when the module is null, does not initialise
// or its playout device cannot be selected. The other failures are logged
// and skipped.
bool initAudioDeviceModule(AudioDeviceModule* adm);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MEDIA_ENGINE_ADM_HELPERS_H
