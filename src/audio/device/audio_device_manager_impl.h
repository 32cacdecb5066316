// The application's audio device manager. It keeps no device state: every
// operation runs on the main queue against the engine's device module, found
// anew each time. Device events of the module become observer callbacks.
//
// Threading: public operations from any thread. Setters and registration
// are queued and return at once; getters, parameter queries and
// unregistration wait for the main queue, and run at once when called on it.
// Device events arrive on the main queue. After reset() (the service's
// release) every operation refuses and no observer is called again.
#ifndef ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_IMPL_H
#define ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_IMPL_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_manager_engine.h"
#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "zorva/audio_device_manager.h"

namespace zorva::audio {

// What the manager tells observers for the module's device values.
int observerDeviceType(int moduleType);
int observerVolumeDeviceType(int moduleType);
int observerDeviceState(int moduleState);

class AudioDeviceManagerImpl : public rtc::INGAudioDeviceManager {
 public:
  using ObserverSet = rtc::SafeObserverSet<rtc::IAudioDeviceManagerObserver>;

  // The device module's events, turned into observer callbacks while the
  // manager is attached. Registered with the module's event manager.
  class ModuleEventHandler final : public AudioDeviceEventHandler {
   public:
    explicit ModuleEventHandler(AudioDeviceManagerImpl* manager) : manager_(manager) {}
    void detach();

    // ---- AudioDeviceEventHandler
    void CallbackOnError(int) override {}
    void CallbackOnWarning(int) override {}
    void CallbackOnEvent(int) override {}
    void CallbackOnDeviceStateChanged(int, int, int) override {}
    void CallbackOnDeviceStateChanged(const char* deviceId, const char* deviceName, int deviceType,
                                      int deviceState) override;
    void CallbackOnRoutingChanged(int route) override;
    void CallbackOnDeviceVolumeChanged(int deviceType, int volume, bool muted) override;
    using AudioDeviceEventHandler::CallbackOnDeviceStateChanged;
    using AudioDeviceEventHandler::CallbackOnRoutingChanged;

   private:
    // Recursive: an observer may release the service from inside a callback,
    // and the teardown that follows on this queue clears manager_.
    std::recursive_mutex mu_;
    AudioDeviceManagerImpl* manager_;  // guarded by mu_; null once detached
  };

  // `engineObject` is kept until reset and not used. `engine` must not be
  // null. Called on the main queue (registering with the device's event
  // manager happens there).
  AudioDeviceManagerImpl(zorva_refptr<RefCountInterface> engineObject,
                         std::shared_ptr<AudioDeviceManagerEngine> engine);
  ~AudioDeviceManagerImpl() override;
  AudioDeviceManagerImpl(const AudioDeviceManagerImpl&) = delete;
  AudioDeviceManagerImpl& operator=(const AudioDeviceManagerImpl&) = delete;

  // Teardown when the owning service goes: queued work runs no more, the
  // event handler is detached and unregistered, and every later operation
  // refuses. Any thread except inside a waited operation's task; runs the
  // main-queue part synchronously.
  void reset() override;

  // ---- rtc::IAudioDeviceManager
  zorva_refptr<rtc::IRecordingDeviceSource> createRecordingDeviceSource(char* deviceId) override;
  int setMicrophoneVolume(unsigned int volume, xpal_ref_t ares) override;
  int getMicrophoneVolume(unsigned int& volume) override;
  int setSpeakerVolume(unsigned int volume, xpal_ref_t ares) override;
  int getSpeakerVolume(unsigned int& volume) override;
  int setMicrophoneMute(bool mute, xpal_ref_t ares) override;
  int getMicrophoneMute(bool& mute) override;
  int setSpeakerMute(bool mute, xpal_ref_t ares) override;
  int getSpeakerMute(bool& mute) override;
  int getPlayoutAudioParameters(rtc::AudioParameters* params) const override;
  int getRecordAudioParameters(rtc::AudioParameters* params) const override;
  int registerObserver(rtc::IAudioDeviceManagerObserver* observer,
                       void (*release)(rtc::IAudioDeviceManagerObserver*), xpal_ref_t ares) override;
  int unregisterObserver(rtc::IAudioDeviceManagerObserver* observer) override;
  int setupAudioAttributeContext(void* audioAttr, xpal_ref_t ares) override;

  int observerCountForTest() const { return observers_->count(); }
  const std::shared_ptr<ModuleEventHandler>& eventHandlerForTest() const { return eventHandler_; }

 private:
  // What a waited task hands back; shared with the task so that a waiter
  // woken by the teardown never has its stack written afterwards.
  struct WaitedResult {
    int code = -1;
    unsigned int volume = 0;
    bool flag = false;
    rtc::AudioParameters params;
  };
  using DeviceOp = std::function<int(AudioDeviceModuleWrapper& module)>;

  // -1 without an engine manager or device module, else `op`'s answer.
  int withDeviceModule(const DeviceOp& op) const;
  // Queues `body` on the main queue; a positive `ares` gets its result.
  int runQueued(const char* name, xpal_ref_t ares, std::function<int()> body);
  // Runs `body` on the main queue and waits for it. -1 when refused (reset,
  // or the ares could not be bound), the queuing failure code when it could
  // not be queued; else 0 with `out` filled by the body.
  int runWaited(const char* name, const std::function<void(WaitedResult&)>& body,
                WaitedResult& out) const;
  using DeviceRead = std::function<int(AudioDeviceModuleWrapper& module, WaitedResult& out)>;
  // A waited read of the device module: -1 without one, else its answer
  // (the value in `result` is left as it was when the read did not run).
  int deviceQuery(const char* name, const DeviceRead& read, WaitedResult& result) const;
  int parameterQuery(const char* name, bool playout, rtc::AudioParameters* params) const;
  // Calls `call` for each observer still registered when its turn comes,
  // without holding the set's lock, so observers may unregister.
  void notifyObservers(const std::function<void(rtc::IAudioDeviceManagerObserver*)>& call);
  void registerEventHandler();
  void unregisterEventHandler();

  // Main queue (reset and destruction).
  zorva_refptr<RefCountInterface> engineObject_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  std::shared_ptr<ModuleEventHandler> eventHandler_;

  // Fixed after construction. The id outlives ref_: calls made with it after
  // the teardown are refused by xpal.
  const std::shared_ptr<AudioDeviceManagerEngine> engine_;
  const std::shared_ptr<ObserverSet> observers_;
  const xpal_ref_t refId_;

  std::atomic<bool> resetDone_{false};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_AUDIO_DEVICE_MANAGER_IMPL_H
