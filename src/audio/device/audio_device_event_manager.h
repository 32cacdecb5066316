// Device events from the sound device to the engine: the manager is the one
// observer a device module reports to; it moves every event onto the main
// queue and hands it to its generic handler, which fans the events out to
// the handlers registered with it (held weakly). The manager also asks the
// device to check itself for a malfunction every 2000 ms.
#ifndef ZP_AUDIO_DEVICE_AUDIO_DEVICE_EVENT_MANAGER_H
#define ZP_AUDIO_DEVICE_AUDIO_DEVICE_EVENT_MANAGER_H

#include <memory>
#include <mutex>
#include <unordered_map>

#include "audio/device/device_event_observer_slot.h"
#include "base/xpal_wrappers.h"
#include "webrtc/modules/audio_device/audio_device.h"

namespace zorva::audio {

// What a component that cares about device events implements. Runs on the
// main queue, except NotifyStateEvent and NotifyDeviceNotice, which run on
// the thread that sent them. Texts are borrowed for the call.
class AudioDeviceEventHandler {
 public:
  virtual ~AudioDeviceEventHandler() = default;
  virtual void CallbackOnError(int err_code) = 0;
  virtual void CallbackOnWarning(int warn_code) = 0;
  virtual void CallbackOnEvent(int event_code) = 0;
  virtual void NotifyStateEvent(int /*state_event*/) {}
  virtual void CallbackOnDeviceStateChanged(int device_type, int device_state, int error) = 0;
  virtual void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                            int state_type) = 0;
  virtual void CallbackOnDeviceStateChanged(const char* /*device_id*/, const char* /*device_name*/,
                                            int /*device_type*/, int /*state_type*/, bool /*used_by_loopback*/,
                                            bool /*using_by_module*/) {}
  virtual void CallbackOnCurrentDeviceStateChanged(int /*device_type*/) {}
  virtual void CallbackOnCurrentDeviceStateChanged(int /*device_type*/, const char* /*device_id*/) {}
  virtual void CallbackOnRoutingChanged(int route) = 0;
  virtual void CallbackOnRoutingChanged(int /*device_type*/, int /*route*/) {}
  virtual void CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) = 0;
  virtual void NotifyDeviceNotice(int /*kind*/, int /*value*/) {}
};

// The name of a device event code, "UNKNOWN" outside the table.
const char* audioDeviceEventName(int event_code);

// The handler the manager creates: forwards errors, warnings, events, the
// three- and four-value device state changes, the one-value routing change
// and volume changes to every live registered handler, and ignores the rest.
// Handlers are held weakly: one that died is dropped at the next fan-out.
// The registry lock is never held while a handler runs, so a handler may
// register or unregister handlers from inside a callback.
class AudioDeviceEventHandlerGeneric final : public AudioDeviceEventHandler {
 public:
  // `device` may be null; the malfunction check then does nothing.
  explicit AudioDeviceEventHandlerGeneric(std::shared_ptr<webrtc::AudioDeviceModule> device);
  ~AudioDeviceEventHandlerGeneric() override;

  // ---- AudioDeviceEventHandler
  void CallbackOnError(int err_code) override;
  void CallbackOnWarning(int warn_code) override;
  void CallbackOnEvent(int event_code) override;
  void CallbackOnDeviceStateChanged(int device_type, int device_state, int error) override;
  void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                    int state_type) override;
  void CallbackOnRoutingChanged(int route) override;
  void CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) override;
  using AudioDeviceEventHandler::CallbackOnDeviceStateChanged;
  using AudioDeviceEventHandler::CallbackOnRoutingChanged;

  // Null is ignored; a handler registered again keeps one entry.
  void RegisterEventHandler(const std::shared_ptr<AudioDeviceEventHandler>& handler);
  // True when an entry for `handler` was removed; false for null.
  bool UnregisterEventHandler(const AudioDeviceEventHandler* handler);
  void AudioDeviceMalfunctionCheck();
  // The event switches and the observer face mean nothing to this handler.
  void EnableDeviceChangeEvents(bool) {}
  void EnableRoutingEvents(bool) {}
  void EnableVolumeEvents(bool) {}
  void SetEventObserver(webrtc::AudioDeviceEventCallback*) {}

  size_t registryEntriesForTest();

 private:
  // The weak registry of handlers, keyed by handler address.
  class AudioDeviceEventObserver {
   public:
    ~AudioDeviceEventObserver();
    void add(const std::shared_ptr<AudioDeviceEventHandler>& handler);
    bool remove(const AudioDeviceEventHandler* handler);
    // Fills `out` with the live handlers, erasing the dead ones.
    void snapshot(std::vector<std::shared_ptr<AudioDeviceEventHandler>>& out);
    size_t size();

   private:
    std::mutex mu_;
    std::unordered_map<const AudioDeviceEventHandler*, std::weak_ptr<AudioDeviceEventHandler>> map_;  // guarded by mu_
  };
  template <typename Fn>
  void fanOut(Fn&& fn);

  const std::shared_ptr<webrtc::AudioDeviceModule> device_;
  AudioDeviceEventObserver registry_;
};

// Owned through a shared handle by the device module wrapper. Made and
// destroyed on the main queue (the 2000 ms check runs there; without a main
// loop there is no check). The device module calls the observer face from
// any thread.
class AudioDeviceEventManager final : public webrtc::AudioDeviceEventCallback {
 public:
  // `device` may be null: no observer registered, nothing published, the
  // check does nothing.
  explicit AudioDeviceEventManager(std::shared_ptr<webrtc::AudioDeviceModule> device);
  ~AudioDeviceEventManager() override;
  AudioDeviceEventManager(const AudioDeviceEventManager&) = delete;
  AudioDeviceEventManager& operator=(const AudioDeviceEventManager&) = delete;

  webrtc::AudioDeviceEventCallback* observer() { return this; }

  void registerEventHandler(const std::shared_ptr<AudioDeviceEventHandler>& handler);
  bool unregisterEventHandler(const AudioDeviceEventHandler* handler);
  // The three event switches: 0.
  int EnableDeviceChangeEvents(bool enable);
  int EnableRoutingEvents(bool enable);
  int EnableVolumeEvents(bool enable);
  // Stops the malfunction check before the engine tears down. 0.
  int PrepareUnInitInternal();

  // ---- AudioDeviceEventCallback (any thread)
  void CallbackOnError(int err_code) override;
  void CallbackOnWarning(int warn_code) override;
  void CallbackOnEvent(int event_code) override;
  void NotifyStateEvent(int state_event) override;
  void CallbackOnDeviceStateChanged(int device_type, int device_state, int error) override;
  void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                    int state_type) override;
  void CallbackOnDeviceStateChanged(const char* device_id, const char* device_name, int device_type,
                                    int state_type, bool used_by_loopback, bool using_by_module) override;
  void CallbackOnCurrentDeviceStateChanged(int device_type) override;
  void CallbackOnCurrentDeviceStateChanged(int device_type, const char* device_id) override;
  void CallbackOnRoutingChanged(int route) override;
  void CallbackOnRoutingChanged(int device_type, int route) override;
  void CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) override;
  void NotifyDeviceNotice(int kind, int value) override;

  bool checkRunningForTest() const { return timer_ != nullptr; }

 private:
  // Posts `call` to the main queue under the posting reference; it runs
  // with the handler inside an API trace scope carrying `args`.
  void post(const char* name, const char* signature, std::string args,
            std::function<void(AudioDeviceEventHandler&)> call);

  // Fixed after construction, except the timer (stopped once).
  std::unique_ptr<base::XpalTimer> timer_;
  std::unique_ptr<AudioDeviceEventHandlerGeneric> handler_;
  const std::shared_ptr<webrtc::AudioDeviceModule> device_;
  bool published_ = false;
  std::unique_ptr<base::XpalRefObject, base::destroyRefObject> posting_ref_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_AUDIO_DEVICE_EVENT_MANAGER_H
