#include "rtc/signaling/vos_audio_gate.h"

#include "commons/config/param_config.h"

namespace zorva::rtc {

namespace {
constexpr const char* kVagEnabledKey = "che.audio.enabled";
constexpr const char* kVagPausedKey = "che.audio.paused";
}  // namespace

VosAudioGateCache::VosAudioGateCache(int64_t store)
    : store_(store), watcher_(std::make_unique<commons::ConfigKeyWatcher>(store)) {
  refresh();
  auto onChange = [this](void*, const char*, const char*, const xpal_value_t*) { refresh(); };
  watcher_->watch(kVagEnabledKey, onChange, 1);
  watcher_->watch(kVagPausedKey, onChange, 1);
}

VosAudioGateCache::~VosAudioGateCache() {
  // No notification may reach this object once it is going.
  if (watcher_) watcher_->unwatchAll();
}

void VosAudioGateCache::refresh() {
  ++reads_;
  enabled_ = commons::readParamBool(kVagEnabledKey, store_);
  paused_ = commons::readParamBool(kVagPausedKey, store_);
}

}  // namespace zorva::rtc
