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
  // A one-shot timer keeps the deadline exact: a periodic one, rearmed with
  // the delay, would fall due on the queue's timer grid.
  timer_ = shim_->CreateTimer([this] { OnExpiry(); }, static_cast<uint32_t>(delay), false);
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
  stopped_ = false;
  if (timer_) {
    // Restarted in place (from inside the running callback too: the
    // restart re-arms the timer after the tick that runs).
    *callback_ = std::move(callback);
    timer_->Restart(interval);
    return;
  }
  callback_ = std::make_shared<std::function<void()>>(std::move(callback));
  timer_ = shim_->CreateTimer(
      [current = callback_] {
        // A copy runs: the callback may Start the timer with another one.
        const std::function<void()> run = *current;
        if (run) run();
      },
      interval, true);
}

void HostTimer::Stop() {
  stopped_ = true;
  if (timer_) timer_->Cancel();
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
