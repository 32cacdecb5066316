#include "audio/device/audio_device_event_manager.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr uint32_t kMalfunctionCheckMs = 2000;
constexpr int kDeviceEventTraceCategory = commons::kTraceApi;

std::mutex g_slot_mu;
IDeviceEventObserverSlot* g_slot = nullptr;  // guarded by g_slot_mu

std::string formatArgs(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatArgs(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

// Device texts are outside input: a null one is taken as empty.
std::string ownText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

const char* audioDeviceEventName(int event_code) {
  switch (static_cast<unsigned>(event_code)) {
    case 0:
      return "AUDIO_DEVICE_EVENT_INTERRUPT_BEGIN";
    case 1:
      return "AUDIO_DEVICE_EVENT_INTERRUPT_END";
    case 2:
      return "AUDIO_DEVICE_EVENT_PAUSE_RECORD_DUETO_INTERRUPT_BEGIN";
    case 3:
      return "AUDIO_DEVICE_EVENT_RESUME_RECORD_DUETO_INTERRUPT_END";
    case 4:
      return "AUDIO_DEVICE_EVENT_FALLBACK_TO_A2DP";
    case 11:
      return "AUDIO_DEVICE_EVENT_RESTART_RECORD_AFTER_PERMISSION_GRANTED";
    default:
      return "UNKNOWN";
  }
}

void installDeviceEventObserverSlot(IDeviceEventObserverSlot* slot) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  g_slot = slot;
}

void uninstallDeviceEventObserverSlot(IDeviceEventObserverSlot* slot) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  if (g_slot == slot) g_slot = nullptr;
}

// ---- AudioDeviceEventHandlerGeneric

AudioDeviceEventHandlerGeneric::AudioDeviceEventObserver::~AudioDeviceEventObserver() {
  base::log(base::kLogInfo, "AudioDeviceEventObserver: ~AudioDeviceEventObserver");
}

void AudioDeviceEventHandlerGeneric::AudioDeviceEventObserver::add(
    const std::shared_ptr<AudioDeviceEventHandler>& handler) {
  std::lock_guard<std::mutex> lock(mu_);
  map_[handler.get()] = handler;
}

bool AudioDeviceEventHandlerGeneric::AudioDeviceEventObserver::remove(const AudioDeviceEventHandler* handler) {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.erase(handler) > 0;
}

void AudioDeviceEventHandlerGeneric::AudioDeviceEventObserver::snapshot(
    std::vector<std::shared_ptr<AudioDeviceEventHandler>>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (std::shared_ptr<AudioDeviceEventHandler> live = it->second.lock()) {
      out.push_back(std::move(live));
      ++it;
    } else {
      it = map_.erase(it);
    }
  }
}

size_t AudioDeviceEventHandlerGeneric::AudioDeviceEventObserver::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

AudioDeviceEventHandlerGeneric::AudioDeviceEventHandlerGeneric(std::shared_ptr<webrtc::AudioDeviceModule> device)
    : device_(std::move(device)) {}

AudioDeviceEventHandlerGeneric::~AudioDeviceEventHandlerGeneric() {
  base::log(base::kLogInfo, "AudioDeviceEventHandlerGeneric: ~AudioDeviceEventHandlerGeneric");
}

template <typename Fn>
void AudioDeviceEventHandlerGeneric::fanOut(Fn&& fn) {
  std::vector<std::shared_ptr<AudioDeviceEventHandler>> live;
  registry_.snapshot(live);
  for (const std::shared_ptr<AudioDeviceEventHandler>& handler : live) fn(*handler);
}

void AudioDeviceEventHandlerGeneric::CallbackOnError(int err_code) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnError(err_code); });
}

void AudioDeviceEventHandlerGeneric::CallbackOnWarning(int warn_code) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnWarning(warn_code); });
}

void AudioDeviceEventHandlerGeneric::CallbackOnEvent(int event_code) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnEvent(event_code); });
}

void AudioDeviceEventHandlerGeneric::CallbackOnDeviceStateChanged(int device_type, int device_state, int error) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnDeviceStateChanged(device_type, device_state, error); });
}

void AudioDeviceEventHandlerGeneric::CallbackOnDeviceStateChanged(const char* device_id, const char* device_name,
                                                                  int device_type, int state_type) {
  fanOut([&](AudioDeviceEventHandler& h) {
    h.CallbackOnDeviceStateChanged(device_id, device_name, device_type, state_type);
  });
}

void AudioDeviceEventHandlerGeneric::CallbackOnRoutingChanged(int route) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnRoutingChanged(route); });
}

void AudioDeviceEventHandlerGeneric::CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) {
  fanOut([&](AudioDeviceEventHandler& h) { h.CallbackOnDeviceVolumeChanged(device_type, volume, muted); });
}

void AudioDeviceEventHandlerGeneric::RegisterEventHandler(const std::shared_ptr<AudioDeviceEventHandler>& handler) {
  if (!handler) return;
  registry_.add(handler);
}

bool AudioDeviceEventHandlerGeneric::UnregisterEventHandler(const AudioDeviceEventHandler* handler) {
  if (handler == nullptr) return false;
  return registry_.remove(handler);
}

void AudioDeviceEventHandlerGeneric::AudioDeviceMalfunctionCheck() {
  if (device_) device_->AudioDeviceMalfunctionCheck();
}

size_t AudioDeviceEventHandlerGeneric::registryEntriesForTest() { return registry_.size(); }

// ---- AudioDeviceEventManager

AudioDeviceEventManager::AudioDeviceEventManager(std::shared_ptr<webrtc::AudioDeviceModule> device)
    : device_(std::move(device)) {
  posting_ref_.reset(new base::XpalRefObject());
  if (device_) device_->RegisterAudioDeviceEventObserver(observer());
  handler_ = std::make_unique<AudioDeviceEventHandlerGeneric>(device_);
  handler_->SetEventObserver(observer());
  published_ = device_ != nullptr;
  if (published_) {
    std::lock_guard<std::mutex> lock(g_slot_mu);
    if (g_slot) g_slot->setAudioDeviceEventObserver(observer());
  }
  if (xpal_mpq_main() > 0) {
    timer_ = std::make_unique<base::XpalTimer>(
        [this](uint64_t) {
          if (handler_ && device_) handler_->AudioDeviceMalfunctionCheck();
        },
        kMalfunctionCheckMs, xpal_mpq_main(), true);
  }
  base::log(base::kLogInfo, "%s: adem ctor %p",
            "zorva::audio::AudioDeviceEventManager::AudioDeviceEventManager(std::shared_ptr<webrtc::"
            "AudioDeviceModule>)",
            static_cast<const void*>(this));
}

AudioDeviceEventManager::~AudioDeviceEventManager() {
  base::log(base::kLogInfo, "AudioDeviceEventManager:: ~AudioDeviceEventManager: %p", static_cast<const void*>(this));
  // Events still queued run free-only from here on.
  posting_ref_.reset();
  if (device_) device_->RegisterAudioDeviceEventObserver(nullptr);
  if (published_) {
    std::lock_guard<std::mutex> lock(g_slot_mu);
    // Another manager may have published since; only our own entry goes.
    if (g_slot && g_slot->audioDeviceEventObserver() == observer()) g_slot->setAudioDeviceEventObserver(nullptr);
  }
  handler_.reset();
  timer_.reset();
}

void AudioDeviceEventManager::registerEventHandler(const std::shared_ptr<AudioDeviceEventHandler>& handler) {
  if (handler_) handler_->RegisterEventHandler(handler);
}

bool AudioDeviceEventManager::unregisterEventHandler(const AudioDeviceEventHandler* handler) {
  return handler_ ? handler_->UnregisterEventHandler(handler) : false;
}

int AudioDeviceEventManager::EnableDeviceChangeEvents(bool enable) {
  if (handler_) handler_->EnableDeviceChangeEvents(enable);
  return 0;
}

int AudioDeviceEventManager::EnableRoutingEvents(bool enable) {
  if (handler_) handler_->EnableRoutingEvents(enable);
  return 0;
}

int AudioDeviceEventManager::EnableVolumeEvents(bool enable) {
  if (handler_) handler_->EnableVolumeEvents(enable);
  return 0;
}

int AudioDeviceEventManager::PrepareUnInitInternal() {
  timer_.reset();
  base::log(base::kLogInfo, "%s: stop internal thread before uninit ",
            "int zorva::audio::AudioDeviceEventManager::PrepareUnInitInternal()");
  return 0;
}

void AudioDeviceEventManager::post(const char* name, const char* signature, std::string args,
                                   std::function<void(AudioDeviceEventHandler&)> call) {
  if (!posting_ref_) return;
  base::runOnQueue(xpal_mpq_main(), posting_ref_->refId(), name,
                   [this, name, signature, args = std::move(args), call = std::move(call)](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj) || !handler_) return;
                     commons::ScopedTraceEvent trace(kDeviceEventTraceCategory, signature);
                     tracer::ApiLogger scope(signature, name, this, "%s", args.c_str());
                     call(*handler_);
                   });
}

void AudioDeviceEventManager::CallbackOnError(int err_code) {
  post("CallbackOnError", "void zorva::audio::AudioDeviceEventManager::CallbackOnError(int)::(anonymous class)::operator()()",
       formatArgs("errCode: %d", err_code), [err_code](AudioDeviceEventHandler& h) { h.CallbackOnError(err_code); });
}

void AudioDeviceEventManager::CallbackOnWarning(int warn_code) {
  post("CallbackOnWarning",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnWarning(int)::(anonymous class)::operator()()",
       formatArgs("warnCode: %d", warn_code),
       [warn_code](AudioDeviceEventHandler& h) { h.CallbackOnWarning(warn_code); });
}

void AudioDeviceEventManager::CallbackOnEvent(int event_code) {
  post("CallbackOnEvent", "void zorva::audio::AudioDeviceEventManager::CallbackOnEvent(int)::(anonymous class)::operator()()",
       formatArgs("eventCode: %s", audioDeviceEventName(event_code)),
       [event_code](AudioDeviceEventHandler& h) { h.CallbackOnEvent(event_code); });
}

void AudioDeviceEventManager::NotifyStateEvent(int state_event) {
  if (handler_) handler_->NotifyStateEvent(state_event);
}

void AudioDeviceEventManager::CallbackOnDeviceStateChanged(int device_type, int device_state, int error) {
  post("CallbackOnDeviceStateChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnDeviceStateChanged(int, int, int)::(anonymous "
       "class)::operator()()",
       formatArgs("deviceType:\"%d\", deviceState:\"%d\", reason:%d", device_type, device_state, error),
       [=](AudioDeviceEventHandler& h) { h.CallbackOnDeviceStateChanged(device_type, device_state, error); });
}

void AudioDeviceEventManager::CallbackOnDeviceStateChanged(const char* device_id, const char* device_name,
                                                           int device_type, int state_type) {
  std::string id = ownText(device_id);
  std::string name = ownText(device_name);
  std::string args = formatArgs("deviceId:%s, deviceName:%s, deviceType:%d, deviceState:%d", id.c_str(),
                                name.c_str(), device_type, state_type);
  post("CallbackOnDeviceStateChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnDeviceStateChanged(const char *, const char *, int, "
       "int)::(anonymous class)::operator()()",
       std::move(args), [id = std::move(id), name = std::move(name), device_type, state_type](AudioDeviceEventHandler& h) {
         h.CallbackOnDeviceStateChanged(id.c_str(), name.c_str(), device_type, state_type);
       });
}

void AudioDeviceEventManager::CallbackOnDeviceStateChanged(const char* device_id, const char* device_name,
                                                           int device_type, int state_type, bool used_by_loopback,
                                                           bool using_by_module) {
  std::string id = ownText(device_id);
  std::string name = ownText(device_name);
  std::string args =
      formatArgs("deviceId:%s, deviceName:%s, deviceType:%d, deviceState:%d,usedbyloopback:%d,usingbyadm:%d",
                 id.c_str(), name.c_str(), device_type, state_type, used_by_loopback ? 1 : 0, using_by_module ? 1 : 0);
  post("CallbackOnDeviceStateChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnDeviceStateChanged(const char *, const char *, int, "
       "int, bool, bool)::(anonymous class)::operator()()",
       std::move(args),
       [id = std::move(id), name = std::move(name), device_type, state_type, used_by_loopback,
        using_by_module](AudioDeviceEventHandler& h) {
         h.CallbackOnDeviceStateChanged(id.c_str(), name.c_str(), device_type, state_type, used_by_loopback,
                                        using_by_module);
       });
}

void AudioDeviceEventManager::CallbackOnCurrentDeviceStateChanged(int device_type) {
  post("CallbackOnCurrentDeviceStateChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnCurrentDeviceStateChanged(int)::(anonymous "
       "class)::operator()()",
       formatArgs("deviceType: %d", device_type),
       [device_type](AudioDeviceEventHandler& h) { h.CallbackOnCurrentDeviceStateChanged(device_type); });
}

void AudioDeviceEventManager::CallbackOnCurrentDeviceStateChanged(int device_type, const char* device_id) {
  std::string id = ownText(device_id);
  std::string args = formatArgs("deviceType: %d, deviceId %s", device_type, id.c_str());
  post("CallbackOnCurrentDeviceStateChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnCurrentDeviceStateChanged(int, const char "
       "*)::(anonymous class)::operator()()",
       std::move(args), [device_type, id = std::move(id)](AudioDeviceEventHandler& h) {
         h.CallbackOnCurrentDeviceStateChanged(device_type, id.c_str());
       });
}

void AudioDeviceEventManager::CallbackOnRoutingChanged(int route) {
  post("CallbackOnRoutingChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnRoutingChanged(int)::(anonymous class)::operator()()",
       formatArgs("route: %d", route), [route](AudioDeviceEventHandler& h) { h.CallbackOnRoutingChanged(route); });
}

void AudioDeviceEventManager::CallbackOnRoutingChanged(int device_type, int route) {
  post("CallbackOnRoutingChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnRoutingChanged(int, int)::(anonymous "
       "class)::operator()()",
       formatArgs("deviceType: %d, route: %d", device_type, route),
       [device_type, route](AudioDeviceEventHandler& h) { h.CallbackOnRoutingChanged(device_type, route); });
}

void AudioDeviceEventManager::CallbackOnDeviceVolumeChanged(int device_type, int volume, bool muted) {
  post("CallbackOnDeviceVolumeChanged",
       "void zorva::audio::AudioDeviceEventManager::CallbackOnDeviceVolumeChanged(int, int, bool)::(anonymous "
       "class)::operator()()",
       formatArgs("deviceType:\"%d\", volume:\"%d\", muted:%d", device_type, volume, muted ? 1 : 0),
       [=](AudioDeviceEventHandler& h) { h.CallbackOnDeviceVolumeChanged(device_type, volume, muted); });
}

void AudioDeviceEventManager::NotifyDeviceNotice(int kind, int value) {
  if (handler_) handler_->NotifyDeviceNotice(kind, value);
}

}  // namespace zorva::audio
