#include "transport/nyt/host_platform.h"

#include "commons/helpers.h"
#include "nyt/crypto/random_source.h"

namespace transport::nyt {

int64_t PlatformClock::Now() const { return zorva::commons::steadyClockMs() * 1000; }

HostAlarm::HostAlarm(std::shared_ptr<PlatformShim> shim, zorva::nyt::AlarmDelegate* delegate)
    : shim_(std::move(shim)) {
  if (delegate != nullptr) SetCallback([delegate] { delegate->OnAlarm(); });
}

HostAlarm::~HostAlarm() { timer_.reset(); }

void HostAlarm::SetImpl() {
  int64_t delay = deadline() / 1000 - zorva::commons::steadyClockMs();
  if (delay < 0) delay = 0;
  running_ = true;
  if (timer_) {
    timer_->Restart(static_cast<uint32_t>(delay));
    return;
  }
  if (!shim_) return;
  timer_ = shim_->CreateTimer([this] { OnExpiry(); }, static_cast<uint32_t>(delay), true);
}

void HostAlarm::CancelImpl() {
  running_ = false;
  if (timer_) timer_->Cancel();
}

void HostAlarm::OnExpiry() {
  running_ = false;
  if (timer_) timer_->Cancel();
  Fire();
}

void HostTimer::Start(int64_t interval_ms, std::function<void()> callback) {
  if (!shim_) return;
  const uint32_t interval = interval_ms > 0 ? static_cast<uint32_t>(interval_ms) : 0;
  // The new shim timer is made before the old one goes: a Start from inside
  // the running callback must not leave the timer idle.
  PlatformTimerPtr next = shim_->CreateTimer(std::move(callback), interval, true);
  timer_ = std::move(next);
}

Platform::Platform(std::shared_ptr<PlatformShim> shim)
    : shim_(std::move(shim)), random_(zorva::nyt::CreateRandomSource()) {}

Platform::~Platform() = default;

std::unique_ptr<zorva::nyt::Alarm> Platform::CreateAlarm(zorva::nyt::AlarmDelegate* delegate) {
  return std::make_unique<HostAlarm>(shim_, delegate);
}

void Platform::CreateAlarmInContext(void*, zorva::nyt::AlarmDelegate* delegate,
                                    std::unique_ptr<zorva::nyt::Alarm>* out) {
  if (out != nullptr) *out = CreateAlarm(delegate);
}

std::unique_ptr<zorva::nyt::RepeatingTimer> Platform::CreateTimer() {
  return std::make_unique<HostTimer>(shim_);
}

bool Platform::IsCryptoReady() { return shim_ && shim_->IsCryptoEnabled(); }

}  // namespace transport::nyt
