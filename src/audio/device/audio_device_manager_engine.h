// The device manager as the service holds it, and how it reaches the
// running engine: whether a media engine exists, the engine's device module,
// and the device operations the module does not offer yet. The service
// installs the form that reads the process-wide globals; tests hand in their
// own.
//
// Threading: every engine call is made on the main queue.
#ifndef ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_ENGINE_H
#define ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_ENGINE_H

#include <memory>

#include "zorva/audio_device_manager.h"

namespace zorva::rtc {

// The device manager as the service holds it: the public manager, which the
// service tears down when it is released (every operation refuses from then
// on).
class INGAudioDeviceManager : public IAudioDeviceManager {
 public:
  virtual void reset() = 0;

 protected:
  ~INGAudioDeviceManager() override = default;
};

}  // namespace zorva::rtc

namespace zorva::audio {

class AudioDeviceModuleWrapper;

class AudioDeviceManagerEngine {
 public:
  virtual ~AudioDeviceManagerEngine() = default;
  // False while the service has no media engine manager.
  virtual bool hasMediaEngineManager() const = 0;
  // The engine's device module (shared for the call), or null.
  virtual std::shared_ptr<AudioDeviceModuleWrapper> audioDeviceModule() const = 0;
  // The module's playout (record) format: 0 with `out` filled, else the
  // module's error with `out` untouched.
  virtual int playoutAudioParameters(AudioDeviceModuleWrapper& module, rtc::AudioParameters& out) = 0;
  virtual int recordAudioParameters(AudioDeviceModuleWrapper& module, rtc::AudioParameters& out) = 0;
  // The module's answer to the platform's audio attribute object.
  virtual int setupAudioAttributeContext(AudioDeviceModuleWrapper& module, void* audioAttr) = 0;
  // Reads the module's current playback and recording devices and lets the
  // peripheral policy pick the processing settings for them.
  virtual void refreshPeripheralPolicy(AudioDeviceModuleWrapper& module) = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_ENGINE_H
