// The host side of the universal transport: its clock, alarms and repeating
// timers come from the platform shim's timers and the steady clock, so that
// every deadline of a session runs on the same (in tests: virtual) clock as
// the rest of the engine.
//
// Threading: everything here belongs to the shim's task queue (the main
// queue); the library calls it there only.
#ifndef ZP_TRANSPORT_NYT_HOST_PLATFORM_H
#define ZP_TRANSPORT_NYT_HOST_PLATFORM_H

#include <cstdint>
#include <functional>
#include <memory>

#include "nyt/network/host_interfaces.h"
#include "transport/platform_shim.h"

namespace zorva::nyt {
class RandomSource;
}

namespace transport::nyt {

// The steady clock in milliseconds, handed out in microseconds.
class PlatformClock : public zorva::nyt::TransportClock {
 public:
  int64_t Now() const override;
  int64_t GetGranularity() const override { return 1000; }
};

// A one-shot alarm on a shim timer. The shim timer repeats; its handler
// stops it first, so the alarm fires once per set.
class HostAlarm : public zorva::nyt::Alarm {
 public:
  HostAlarm(std::shared_ptr<PlatformShim> shim, zorva::nyt::AlarmDelegate* delegate);
  ~HostAlarm() override;
  bool armed() const { return timer_ != nullptr && running_; }

 protected:
  void SetImpl() override;
  void CancelImpl() override;
  void UpdateImpl() override { SetImpl(); }

 private:
  void OnExpiry();

  std::shared_ptr<PlatformShim> shim_;
  PlatformTimerPtr timer_;
  bool running_ = false;
};

// A repeating timer on one shim timer, made by the first Start and
// restarted in place by the later ones (also from inside its own callback).
class HostTimer : public zorva::nyt::RepeatingTimer {
 public:
  explicit HostTimer(std::shared_ptr<PlatformShim> shim) : shim_(std::move(shim)) {}
  bool IsStopped() const override { return stopped_; }
  void Stop() override;
  void Start(int64_t interval_ms, std::function<void()> callback) override;

 private:
  std::shared_ptr<PlatformShim> shim_;
  // The callback of the latest Start; shared with the shim timer's own.
  std::shared_ptr<std::function<void()>> callback_;
  PlatformTimerPtr timer_;
  bool stopped_ = true;
};

// What the library gets from its host. Made with reference count 0; the
// session builder takes it over.
class Platform : public zorva::nyt::Platform {
 public:
  explicit Platform(std::shared_ptr<PlatformShim> shim);
  ~Platform() override;

  zorva::nyt::TransportClock* GetClock() override { return &clock_; }
  zorva::nyt::RandomSource* GetRandom() override { return random_.get(); }
  std::unique_ptr<zorva::nyt::Alarm> CreateAlarm(zorva::nyt::AlarmDelegate* delegate) override;
  void CreateAlarmInContext(void* context, zorva::nyt::AlarmDelegate* delegate,
                            std::unique_ptr<zorva::nyt::Alarm>* out) override;
  std::unique_ptr<zorva::nyt::RepeatingTimer> CreateTimer() override;
  std::unique_ptr<zorva::nyt::ThreadSafeSentinel> CreateThreadSafeSentinel() override {
    return nullptr;
  }
  bool IsCryptoReady() override;
  void OnCryptoNegotiated() override {}

 private:
  std::shared_ptr<PlatformShim> shim_;
  PlatformClock clock_;
  std::unique_ptr<zorva::nyt::RandomSource> random_;
};

}  // namespace transport::nyt

#endif  // ZP_TRANSPORT_NYT_HOST_PLATFORM_H
