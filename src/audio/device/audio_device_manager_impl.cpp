/*
 * Runs application requests as tasks on the main queue against the engine's current device module,
 * and turns that module's events into observer calls. Setters go through runQueued, which returns
 * once the task is queued and sends the outcome to the optional ares; reads go through runWaited,
 * which hands the outcome back itself. Both check resetDone_ and tie queued work to refId_, so
 * reset() cuts off new and queued work together. In the other direction the module's event manager
 * calls ModuleEventHandler, which passes events to notifyObservers while it is attached.
 */
#include "audio/device/audio_device_manager_impl.h"

#include <utility>
#include <vector>

#include "audio/device/audio_device_module_wrapper.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr int kDeviceManagerTraceCategory = 0x80000;

// Declares two locals that live until the enclosing method returns, so it fits once per scope and
// only in non-static members, as it uses `this`. A method with no arguments to log passes nullptr
// to keep the variadic part from being empty.
#define ZP_DEVICE_API_SCOPE(name, sig, ...)                                  \
  commons::ScopedTraceEvent traceScope_(kDeviceManagerTraceCategory, name); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

}  // namespace

// Module values 0 and 1 pass through, while 2, 4 and 5 become 4, 5 and 6. There is no case for 3,
// so it gives -1 like any unknown value, and observers still get the callback with that -1.
int observerDeviceType(int moduleType) {
  switch (moduleType) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 4;
    case 4:
      return 5;
    case 5:
      return 6;
    default:
      return -1;
  }
}

// Narrower than observerDeviceType: module types 4 and 5 have no counterpart here and give -1,
// where the device state callback would report 5 and 6.
int observerVolumeDeviceType(int moduleType) {
  switch (moduleType) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 4;
    default:
      return -1;
  }
}

// Accepts four single values only. A combination such as 3 (1 and 2 together) is not split up and
// becomes 0, as does any other value.
int observerDeviceState(int moduleState) {
  switch (moduleState) {
    case 1:
    case 2:
    case 4:
    case 8:
      return moduleState;
    default:
      return 0;
  }
}

// ---- ModuleEventHandler ----------------------------------------------------------

void AudioDeviceManagerImpl::ModuleEventHandler::detach() {
  // Blocks while a callback runs on another thread, because callbacks hold mu_ to their end. Once
  // this returns, a later callback finds null and leaves before touching the manager.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  manager_ = nullptr;
}

void AudioDeviceManagerImpl::ModuleEventHandler::CallbackOnDeviceStateChanged(const char* deviceId,
                                                                            const char* deviceName,
                                                                            int deviceType,
                                                                            int deviceState) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (manager_ == nullptr) return;
  const int type = observerDeviceType(deviceType);
  const int state = observerDeviceState(deviceState);
  // Device texts come from the device: null ones are shown and passed as "".
  const char* id = deviceId ? deviceId : "";
  commons::ScopedTraceEvent traceScope(kDeviceManagerTraceCategory, "CallbackOnDeviceStateChanged");
  tracer::ApiLogger api(
      "virtual void zorva::rtc::AudioDeviceManagerImpl::ModuleEventHandler::"
      "CallbackOnDeviceStateChanged(const char *, const char *, webrtc::AUDIO_DEVICE_TYPE, "
      "webrtc::AUDIO_DEVICE_STATE_TYPE)",
      "CallbackOnDeviceStateChanged", this, "deviceId:%s, deviceName:%s, deviceType:%d, deviceState:%d",
      id, deviceName ? deviceName : "", deviceType, deviceState);
  AudioDeviceManagerImpl* manager = manager_;
  // Tests the module's raw state. For 1 the processing settings are refreshed before observers
  // hear of the change. Without a media engine manager the return also skips both notifications;
  // without a device module only the refresh is skipped. Other states go straight to the
  // observers.
  if (deviceState == 1) {
    if (!manager->engine_->hasMediaEngineManager()) return;
    if (auto module = manager->engine_->audioDeviceModule()) {
      manager->engine_->refreshPeripheralPolicy(*module);
    }
  }
  manager->notifyObservers(
      [&](rtc::IAudioDeviceManagerObserver* o) { o->onDeviceStateChange(id, type, state); });
  manager->notifyObservers([](rtc::IAudioDeviceManagerObserver* o) { o->onDevicesChanged(); });
}

// The route reaches observers unmapped, after the policy refresh. A missing media engine manager
// drops the event for any route, whereas a device state event is dropped only for state 1.
void AudioDeviceManagerImpl::ModuleEventHandler::CallbackOnRoutingChanged(int route) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (manager_ == nullptr) return;
  tracer::ApiLogger api(
      "virtual void zorva::rtc::AudioDeviceManagerImpl::ModuleEventHandler::CallbackOnRoutingChanged("
      "zorva::rtc::AudioRoute)",
      "CallbackOnRoutingChanged", this, "[USB] route:%d", route);
  commons::ScopedTraceEvent traceScope(kDeviceManagerTraceCategory, "CallbackOnRoutingChanged");
  AudioDeviceManagerImpl* manager = manager_;
  if (!manager->engine_->hasMediaEngineManager()) return;
  if (auto module = manager->engine_->audioDeviceModule()) {
    manager->engine_->refreshPeripheralPolicy(*module);
  }
  manager->notifyObservers([route](rtc::IAudioDeviceManagerObserver* o) { o->onRouteChange(route); });
}

// Asks neither the engine nor the device module. Volume and mute state are passed on as received;
// only the type is mapped.
void AudioDeviceManagerImpl::ModuleEventHandler::CallbackOnDeviceVolumeChanged(int deviceType, int volume,
                                                                             bool muted) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (manager_ == nullptr) return;
  const int type = observerVolumeDeviceType(deviceType);
  manager_->notifyObservers([&](rtc::IAudioDeviceManagerObserver* o) {
    o->onDeviceVolumeChange(type, volume, muted);
  });
}

// ---- AudioDeviceManagerImpl --------------------------------------------------------

AudioDeviceManagerImpl::AudioDeviceManagerImpl(zorva_refptr<RefCountInterface> engineObject,
                                               std::shared_ptr<AudioDeviceManagerEngine> engine)
    : engineObject_(std::move(engineObject)),
      ref_(new base::XpalRefObject()),
      engine_(std::move(engine)),
      observers_(std::make_shared<ObserverSet>()),
      refId_(ref_->refId()) {
  // refId_ could be read from ref_ in the initializer list because the class declares ref_ first.
  // Registration comes last: from then on events may arrive, and the handler uses engine_ and
  // observers_ through the manager.
  eventHandler_ = std::make_shared<ModuleEventHandler>(this);
  registerEventHandler();
}

// After a reset() the handler and the engine object are already gone, and only the observers are
// left to release.
AudioDeviceManagerImpl::~AudioDeviceManagerImpl() {
  base::log(base::kLogInfo, "AudioDeviceManagerImpl: ~AudioDeviceManagerImpl");
  if (!resetDone_.load()) {
    // Released without its service's teardown (a test, an embedder): no
    // event may reach the memory that goes now.
    unregisterEventHandler();
    eventHandler_->detach();
  }
  eventHandler_.reset();
  ref_.reset();
  // The set goes with the last holder; remaining observers are released now.
  observers_->remove(nullptr);
  engineObject_ = nullptr;
}

// Does nothing when the media engine manager, the device module or its event manager is missing.
// The constructor is the only caller, so the handler then stays unregistered.
void AudioDeviceManagerImpl::registerEventHandler() {
  if (!engine_->hasMediaEngineManager()) return;
  auto module = engine_->audioDeviceModule();
  if (module && module->eventManager()) module->eventManager()->registerEventHandler(eventHandler_);
}

void AudioDeviceManagerImpl::unregisterEventHandler() {
  if (!eventHandler_ || !engine_->hasMediaEngineManager()) return;
  auto module = engine_->audioDeviceModule();
  if (module && module->eventManager()) module->eventManager()->unregisterEventHandler(eventHandler_.get());
}

void AudioDeviceManagerImpl::reset() {
  // The exchange lets exactly one caller do the teardown; a second call returns at once, even if
  // the first has not finished.
  if (resetDone_.exchange(true)) return;
  // Dropped before the main queue is entered, so that work bound to refId_ is already refused
  // while the rest of the teardown waits its turn.
  ref_.reset();
  base::callOnQueue(xpal_mpq_main(), 0, "reset", [this](uint64_t, void*) {
    engineObject_ = nullptr;
    // Unregistering goes by the handler's address, so it has to run before eventHandler_ is
    // released. detach() then cuts the link to the manager, which matters if something else still
    // holds the handler.
    unregisterEventHandler();
    if (eventHandler_) eventHandler_->detach();
    eventHandler_.reset();
  });
}

// The local shared_ptr keeps the module alive until `op` returns, even if the engine drops it
// meanwhile. Since `op` may answer -1 itself, callers cannot tell a missing module from one that
// failed.
int AudioDeviceManagerImpl::withDeviceModule(const DeviceOp& op) const {
  if (!engine_->hasMediaEngineManager()) return -1;
  std::shared_ptr<AudioDeviceModuleWrapper> module = engine_->audioDeviceModule();
  if (!module) return -1;
  return op(*module);
}

// Returns 0 once the task is queued, which says nothing about the operation's outcome. A positive
// `ares` is first scoped to refId_ and then receives the outcome; with 0 the task is queued under
// refId_ and the outcome is dropped.
int AudioDeviceManagerImpl::runQueued(const char* name, xpal_ref_t ares, std::function<int()> body) {
  if (resetDone_.load()) return -1;
  if (ares > 0 && xpal_ref_set_scope(ares, refId_) < 0) return -1;
  const int rc = base::runOnQueue(
      xpal_mpq_main(), ares > 0 ? ares : refId_, name,
      [this, ares, body = std::move(body)](uint64_t, void* robj) {
        // The free-only test comes first so that such a run never touches `this`. The reset flag
        // is read again because the teardown may have happened between queuing and running; `ares`
        // is then not completed here.
        if (base::isFreeOnly(robj) || resetDone_.load()) return;
        const int result = body();
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  return rc < 0 ? -1 : 0;
}

// Takes one of three ways: directly when already on the main queue, inline when that queue is
// idle, or queued with a blocking wait. `body` reports its own outcome through `out`; the return
// value tells only whether it ran.
int AudioDeviceManagerImpl::runWaited(const char* name, const std::function<void(WaitedResult&)>& body,
                                      WaitedResult& out) const {
  if (resetDone_.load()) return -1;
  const int mainQueue = xpal_mpq_main();
  if (mainQueue <= 0) return -1;
  // On the main queue a wait would wait for itself.
  if (xpal_mpq_this() == mainQueue) {
    body(out);
    return 0;
  }
  // An idle main queue is borrowed: the body runs here as one of its runs.
  struct Lent {
    const std::function<void(WaitedResult&)>* body;
    WaitedResult* out;
    bool ran = false;
  } lent{&body, &out};
  const int borrowed = xpal_mpq_run_inline_if_idle(
      mainQueue, refId_,
      [](void* robj, void* arg) {
        auto* l = static_cast<Lent*>(arg);
        if (base::isFreeOnly(robj)) return;
        l->ran = true;
        (*l->body)(*l->out);
      },
      &lent);
  // Once the queue was borrowed there is no second attempt by queuing, even if the body did not
  // run.
  if (borrowed == 1) return lent.ran ? 0 : -1;

  base::XpalAres ares;
  // Ties the wait to the manager's ref, so that the teardown can wake it when the task never
  // completes the ares.
  if (xpal_ref_set_scope(ares.id(), refId_) < 0) return -1;
  // Starts as a copy of `out`, so values preset by the caller survive a body that does not write
  // them.
  auto shared = std::make_shared<WaitedResult>(out);
  const xpal_ref_t aresId = ares.id();
  const int rc = base::runOnQueue(mainQueue, aresId, name, [body, shared, aresId](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    body(*shared);
    xpal_ares_complete(aresId, 0);
  });
  if (rc != 0) return rc;
  int64_t completed = 0;
  // On a failed wait `out` is left alone. The completed value is not used, as the body's outcome
  // is in the shared result.
  if (xpal_ares_wait(aresId, -1, &completed) != 0) return -1;
  out = *shared;
  return 0;
}

zorva_refptr<rtc::IRecordingDeviceSource> AudioDeviceManagerImpl::createRecordingDeviceSource(char* deviceId) {
  (void)deviceId;
  ZP_DEVICE_API_SCOPE("createRecordingDeviceSource",
                      "virtual zorva_refptr<zorva::rtc::IRecordingDeviceSource> "
                      "zorva::rtc::AudioDeviceManagerImpl::createRecordingDeviceSource(char *)",
                      nullptr);
  WaitedResult result;
  // The engine makes no recording device sources; the wait keeps the call
  // ordered behind the queued work like every other query.
  runWaited("createRecordingDeviceSource", [](WaitedResult& r) { r.code = 0; }, result);
  return {};
}

int AudioDeviceManagerImpl::setMicrophoneVolume(unsigned int volume, xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("setMicrophoneVolume",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::setMicrophoneVolume(unsigned int, "
                      "xpal_ref_t)",
                      "volume:%d", static_cast<int>(volume));
  // With no `ares` a failure stays unseen: setting 80 while there is no device module returns 0
  // here, and the -1 from withDeviceModule is dropped.
  return runQueued("setMicrophoneVolume", ares, [this, volume] {
    return withDeviceModule([volume](AudioDeviceModuleWrapper& m) { return m.SetMicrophoneVolume(volume); });
  });
}

int AudioDeviceManagerImpl::getMicrophoneVolume(unsigned int& volume) {
  ZP_DEVICE_API_SCOPE("getMicrophoneVolume",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::getMicrophoneVolume(unsigned int &)",
                      nullptr);
  WaitedResult result;
  // Seeded with the caller's value, so the copy back below changes nothing when the read does not
  // run: 50 in `volume` is still 50 after a refusal. The speaker and mute getters do the same.
  result.volume = volume;
  const int rc = deviceQuery(
      "getMicrophoneVolume", [](AudioDeviceModuleWrapper& m, WaitedResult& r) { return m.MicrophoneVolume(&r.volume); },
      result);
  volume = result.volume;
  return rc;
}

int AudioDeviceManagerImpl::setSpeakerVolume(unsigned int volume, xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("setSpeakerVolume",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::setSpeakerVolume(unsigned int, "
                      "xpal_ref_t)",
                      "volume:%d", static_cast<int>(volume));
  return runQueued("setSpeakerVolume", ares, [this, volume] {
    return withDeviceModule([volume](AudioDeviceModuleWrapper& m) { return m.SetSpeakerVolume(volume); });
  });
}

int AudioDeviceManagerImpl::getSpeakerVolume(unsigned int& volume) {
  ZP_DEVICE_API_SCOPE("getSpeakerVolume",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::getSpeakerVolume(unsigned int &)",
                      nullptr);
  WaitedResult result;
  result.volume = volume;
  const int rc = deviceQuery(
      "getSpeakerVolume", [](AudioDeviceModuleWrapper& m, WaitedResult& r) { return m.SpeakerVolume(&r.volume); },
      result);
  volume = result.volume;
  return rc;
}

int AudioDeviceManagerImpl::setMicrophoneMute(bool mute, xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("setMicrophoneMute",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::setMicrophoneMute(bool, xpal_ref_t)",
                      "mute:%d", mute ? 1 : 0);
  return runQueued("setMicrophoneMute", ares, [this, mute] {
    return withDeviceModule([mute](AudioDeviceModuleWrapper& m) { return m.SetMicrophoneMute(mute); });
  });
}

int AudioDeviceManagerImpl::getMicrophoneMute(bool& mute) {
  ZP_DEVICE_API_SCOPE("getMicrophoneMute",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::getMicrophoneMute(bool &)", nullptr);
  WaitedResult result;
  result.flag = mute;
  const int rc = deviceQuery(
      "getMicrophoneMute", [](AudioDeviceModuleWrapper& m, WaitedResult& r) { return m.MicrophoneMute(&r.flag); },
      result);
  mute = result.flag;
  return rc;
}

int AudioDeviceManagerImpl::setSpeakerMute(bool mute, xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("setSpeakerMute",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::setSpeakerMute(bool, xpal_ref_t)",
                      "mute:%d", mute ? 1 : 0);
  return runQueued("setSpeakerMute", ares, [this, mute] {
    return withDeviceModule([mute](AudioDeviceModuleWrapper& m) { return m.SetSpeakerMute(mute); });
  });
}

int AudioDeviceManagerImpl::getSpeakerMute(bool& mute) {
  ZP_DEVICE_API_SCOPE("getSpeakerMute", "virtual int zorva::rtc::AudioDeviceManagerImpl::getSpeakerMute(bool &)",
                      nullptr);
  WaitedResult result;
  result.flag = mute;
  const int rc = deviceQuery(
      "getSpeakerMute", [](AudioDeviceModuleWrapper& m, WaitedResult& r) { return m.SpeakerMute(&r.flag); },
      result);
  mute = result.flag;
  return rc;
}

// Failure has two layers: `rc` tells whether the task ran, `result.code` what the module answered,
// which counts only when `rc` is 0.
int AudioDeviceManagerImpl::deviceQuery(const char* name, const DeviceRead& read, WaitedResult& result) const {
  const int rc = runWaited(
      name,
      [this, &read](WaitedResult& r) {
        r.code = withDeviceModule([&](AudioDeviceModuleWrapper& m) { return read(m, r); });
      },
      result);
  return rc != 0 ? rc : result.code;
}

// The null check sits inside the task, so a null `params` gives -2 only if the task runs; after a
// reset it gives -1 like any other call. An engine error is also reduced to -1.
int AudioDeviceManagerImpl::parameterQuery(const char* name, bool playout, rtc::AudioParameters* params) const {
  WaitedResult result;
  const int rc = runWaited(
      name,
      [this, playout, params](WaitedResult& r) {
        if (params == nullptr) {
          r.code = -2;
          return;
        }
        r.code = withDeviceModule([this, playout, &r](AudioDeviceModuleWrapper& m) {
          rtc::AudioParameters local;
          const int answer = playout ? engine_->playoutAudioParameters(m, local)
                                     : engine_->recordAudioParameters(m, local);
          if (answer != 0) return -1;
          r.params = local;
          return 0;
        });
      },
      result);
  if (rc != 0) return rc;
  // The caller's struct is written here, after the wait and on the calling thread, and only on
  // success; the task itself never writes through `params`.
  if (result.code == 0) *params = result.params;
  return result.code;
}

int AudioDeviceManagerImpl::getPlayoutAudioParameters(rtc::AudioParameters* params) const {
  ZP_DEVICE_API_SCOPE("getPlayoutAudioParameters",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::getPlayoutAudioParameters("
                      "zorva::rtc::AudioParameters *) const",
                      "params:%p", static_cast<void*>(params));
  return parameterQuery("getPlayoutAudioParameters", true, params);
}

int AudioDeviceManagerImpl::getRecordAudioParameters(rtc::AudioParameters* params) const {
  ZP_DEVICE_API_SCOPE("getRecordAudioParameters",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::getRecordAudioParameters("
                      "zorva::rtc::AudioParameters *) const",
                      "params:%p", static_cast<void*>(params));
  return parameterQuery("getRecordAudioParameters", false, params);
}

int AudioDeviceManagerImpl::registerObserver(rtc::IAudioDeviceManagerObserver* observer,
                                             void (*release)(rtc::IAudioDeviceManagerObserver*),
                                             xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("registerObserver",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::registerObserver("
                      "zorva::rtc::IAudioDeviceManagerObserver *, void (*)(zorva::rtc::"
                      "IAudioDeviceManagerObserver *), xpal_ref_t)",
                      "observer:%p", static_cast<void*>(observer));
  // The observer joins the set only when this task runs, so events handled before that do not
  // reach it.
  return runQueued("registerObserver", ares, [this, observer, release] {
    observers_->add(observer, release);
    return 0;
  });
}

int AudioDeviceManagerImpl::unregisterObserver(rtc::IAudioDeviceManagerObserver* observer) {
  ZP_DEVICE_API_SCOPE("unregisterObserver",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::unregisterObserver("
                      "zorva::rtc::IAudioDeviceManagerObserver *)",
                      "observer:%p", static_cast<void*>(observer));
  WaitedResult result;
  // The set is shared with the task: the manager may go while a waiter
  // woken by the teardown returns.
  std::shared_ptr<ObserverSet> set = observers_;
  const int rc = runWaited(
      "unregisterObserver", [set, observer](WaitedResult& r) {
        // A null observer is not filtered out: remove(nullptr) is the same call with which the
        // destructor releases all remaining observers.
        set->remove(observer);
        r.code = 0;
      },
      result);
  // 0 says that the removal ran, not that the observer had been registered.
  return rc != 0 ? rc : 0;
}

int AudioDeviceManagerImpl::setupAudioAttributeContext(void* audioAttr, xpal_ref_t ares) {
  ZP_DEVICE_API_SCOPE("setupAudioAttributeContext",
                      "virtual int zorva::rtc::AudioDeviceManagerImpl::setupAudioAttributeContext(void *, "
                      "xpal_ref_t)",
                      "audioAttr:%p", audioAttr);
  // Only the pointer is captured, so `audioAttr` has to stay valid until the task has run;
  // completion of a positive `ares` shows when that is.
  return runQueued("setupAudioAttributeContext", ares, [this, audioAttr] {
    return withDeviceModule(
        [this, audioAttr](AudioDeviceModuleWrapper& m) { return engine_->setupAudioAttributeContext(m, audioAttr); });
  });
}

// Works on a snapshot and looks each observer up again just before its call. With A, B and C
// registered, if A's callback unregisters B, B is skipped and C is still called. An observer added
// during the round waits for the next one.
void AudioDeviceManagerImpl::notifyObservers(
    const std::function<void(rtc::IAudioDeviceManagerObserver*)>& call) {
  std::shared_ptr<ObserverSet> set = observers_;
  std::vector<rtc::IAudioDeviceManagerObserver*> snapshot;
  set->forEach([&snapshot](rtc::IAudioDeviceManagerObserver* o) { snapshot.push_back(o); });
  for (rtc::IAudioDeviceManagerObserver* o : snapshot) {
    bool present = false;
    set->forEach([&present, o](rtc::IAudioDeviceManagerObserver* p) { present = present || p == o; });
    if (present) call(o);
  }
}

}  // namespace zorva::audio
