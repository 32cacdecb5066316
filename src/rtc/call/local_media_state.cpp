#include "rtc/call/local_media_state.h"

#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::rtc {

namespace {

constexpr const char* kLocalMediaFlagTexts[] = {"Disabled;", "Paused;", "Mute-Self;"};

}  // namespace

LocalMediaState::LocalMediaState(CallContextView& call) : call_(call) {
  CallMediaSignals& signals = call_.mediaSignals();
  signals.localAudioDevice.connect(this, [this](bool enabled) { onAudioDeviceChanged(enabled); });
  signals.localAudioMute.connect(this, [this](bool) { refresh(); });
  signals.audioUplinkChanged.connect(this, [this](int32_t, int32_t) { refresh(); });
  init();
}

void LocalMediaState::init() {
  refresh();
  const int64_t store = call_.parameterStore();
  active_ = kCheAudioEnabled.read(store) && !kCheAudioPaused.read(store);
  SubscriptionManager* manager = call_.getSubscriptionManager();
  call_.mediaSignals().defaultStreamFlags.emit(manager != nullptr ? manager->getDefaultStreamFlags()
                                                                  : 0);
}

void LocalMediaState::refresh() {
  const bool was_silent = flags_.any();
  const int64_t store = call_.parameterStore();
  flags_.set(0, !kCheAudioEnabled.read(store));
  flags_.set(1, kCheAudioPaused.read(store));
  flags_.set(2, call_.isAudioUplinkDisabled());
  std::string text;
  if (describe(text) && !was_silent) call_.mediaSignals().localAudioProblem.emit(text);
}

bool LocalMediaState::describe(std::string& out) const {
  out.clear();
  for (size_t bit = 0; bit < flags_.size(); ++bit) {
    if (flags_.test(bit)) out += kLocalMediaFlagTexts[bit];
  }
  return flags_.any();
}

void LocalMediaState::onAudioDeviceChanged(bool enabled) {
  if (active_ != enabled) {
    active_ = enabled;
    const std::shared_ptr<bool> alive = alive_;
    if (enabled) {
      call_.mediaSignals().localAudioEnabled.emit();
    } else {
      call_.mediaSignals().localAudioDisabled.emit();
    }
    if (!*alive) return;
  }
  refresh();
}

}  // namespace zorva::rtc
