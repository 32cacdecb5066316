// The application's handle on the engine's sound devices: microphone and
// speaker volume and mute, the playout and record formats, the audio
// attribute context, and observers of device, routing and volume changes.
// Applications call IAudioDeviceManager and implement
// IAudioDeviceManagerObserver, so the layouts and slot orders are fixed.
#ifndef ZORVA_AUDIO_DEVICE_MANAGER_H
#define ZORVA_AUDIO_DEVICE_MANAGER_H

#include <cstddef>
#include <cstdint>

#include "zorva/zorva_refptr.h"

// The engine's asynchronous-result handle (0: none).
typedef int64_t xpal_ref_t;

namespace zorva::rtc {

// A device's audio format as the device reports it.
struct AudioParameters {
  int sampleRate = 0;
  size_t channels = 0;
  size_t framesPerBuffer = 0;
};

// The device module's route number, passed through unchanged.
typedef int32_t AudioRoute;

// A recording device as a source of its own. The engine makes none.
class IRecordingDeviceSource : public RefCountInterface {};

// Implemented by the application. Called on the engine's main queue; the
// texts are borrowed for the call. An observer may unregister itself from
// inside a callback.
class IAudioDeviceManagerObserver {
 public:
  virtual ~IAudioDeviceManagerObserver() = default;
  // After every device state change, once the state callback ran.
  virtual void onDevicesChanged() = 0;
  // Device types: 0 playout, 1 recording, 4, 5 and 6 the module's further
  // kinds, -1 unknown. States: 1, 2, 4, 8 as the device reports them; every
  // other state is 0.
  virtual void onDeviceStateChange(const char* deviceId, int deviceType, int deviceState) = 0;
  // Never called by this engine; kept for its slot.
  virtual void onReservedDeviceEvent() {}
  virtual void onRouteChange(AudioRoute route) = 0;
  // Device types as above, except that only 0, 1 and 4 are told apart.
  virtual void onDeviceVolumeChange(int deviceType, int volume, bool muted) = 0;
};

// Every operation may be called on any thread. The ones taking an `ares`
// queue their work on the main queue and return at once: 0 when queued, -1
// when not; a positive `ares` is completed with the work's result (-1 when
// the engine has no sound device). The others wait for the main queue; on
// the main queue itself they run at once. Once the service that made the
// manager is released, every operation refuses: -1, or empty.
class IAudioDeviceManager : public RefCountInterface {
 public:
  // Always empty: the engine makes no recording device sources.
  virtual zorva_refptr<IRecordingDeviceSource> createRecordingDeviceSource(char* deviceId) = 0;
  virtual int setMicrophoneVolume(unsigned int volume, xpal_ref_t ares = 0) = 0;
  // The device's answer (0 with `volume` written), -1 without a device.
  virtual int getMicrophoneVolume(unsigned int& volume) = 0;
  virtual int setSpeakerVolume(unsigned int volume, xpal_ref_t ares = 0) = 0;
  virtual int getSpeakerVolume(unsigned int& volume) = 0;
  virtual int setMicrophoneMute(bool mute, xpal_ref_t ares = 0) = 0;
  virtual int getMicrophoneMute(bool& mute) = 0;
  virtual int setSpeakerMute(bool mute, xpal_ref_t ares = 0) = 0;
  virtual int getSpeakerMute(bool& mute) = 0;
  // 0 with `params` filled; -2 for null `params`; -1 when the device cannot
  // tell (`params` untouched).
  virtual int getPlayoutAudioParameters(AudioParameters* params) const = 0;
  virtual int getRecordAudioParameters(AudioParameters* params) const = 0;
  // `release` (may be null) runs when the manager drops the observer. An
  // observer registered twice keeps its first release function. The ares
  // gets 0.
  virtual int registerObserver(IAudioDeviceManagerObserver* observer,
                               void (*release)(IAudioDeviceManagerObserver*) = nullptr,
                               xpal_ref_t ares = 0) = 0;
  // Null removes every observer. Release functions run before the return.
  virtual int unregisterObserver(IAudioDeviceManagerObserver* observer) = 0;
  // `audioAttr` is the platform's object, borrowed for the main-queue task.
  virtual int setupAudioAttributeContext(void* audioAttr, xpal_ref_t ares = 0) = 0;

 protected:
  ~IAudioDeviceManager() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_AUDIO_DEVICE_MANAGER_H
