// The engine-wide slot of the device event observer: the device event
// manager of a module with a device publishes its observer face there, and
// the service's globals keep it. The audio layer cannot name the globals, so
// they install themselves through this interface.
#ifndef ZP_AUDIO_DEVICE_DEVICE_EVENT_OBSERVER_SLOT_H
#define ZP_AUDIO_DEVICE_DEVICE_EVENT_OBSERVER_SLOT_H

namespace webrtc {
class AudioDeviceEventCallback;
}

namespace zorva::audio {

// Any thread.
class IDeviceEventObserverSlot {
 public:
  virtual ~IDeviceEventObserverSlot() = default;
  virtual void setAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) = 0;
  virtual webrtc::AudioDeviceEventCallback* audioDeviceEventObserver() const = 0;
};

// Null removes the slot; managers made without one publish nothing. Any
// thread.
void installDeviceEventObserverSlot(IDeviceEventObserverSlot* slot);
// Removes `slot` only when it is the installed one.
void uninstallDeviceEventObserverSlot(IDeviceEventObserverSlot* slot);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_DEVICE_EVENT_OBSERVER_SLOT_H
