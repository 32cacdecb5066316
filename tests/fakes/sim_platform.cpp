/*
 * Runs a discrete-event loop on virtual time and builds alarms, repeating timers and cross-thread
 * notices on it. Schedule stores an action in a slot and pushes a matching entry on the
 * time-ordered heap; RunUntil pops entries, moves the clock to their time and runs the action.
 * Cancelling frees the slot but leaves the heap entry behind, to be dropped when it reaches the
 * top. Alarms and timers keep the id of their one pending event, 0 for none, and cancel it when
 * destroyed, so the platform must outlive them.
 */
#include "fakes/sim_platform.h"

#include <algorithm>

namespace zorva::nyt::sim {
namespace {

class SimAlarm : public Alarm {
 public:
  SimAlarm(SimPlatform& platform, AlarmDelegate* delegate) : platform_(platform), delegate_(delegate) {
    if (delegate_ != nullptr) SetCallback([this] { delegate_->OnAlarm(); });
  }
  ~SimAlarm() override { Disarm(); }

 protected:
  void SetImpl() override {
    Disarm();
    int64_t at = deadline();
    if (platform_.millisecond_clock()) {
      // The real host arms a millisecond timer: max(0, deadline/1000 - now_ms).
      const int64_t now_ms = platform_.GetClock()->Now() / 1000;
      // With now() at 1,000,700 and a deadline of 1,002,900, now_ms is 1000 and the delay 2 ms, so
      // the event is due at 1,002,000, before the exact deadline.
      at = (now_ms + std::max<int64_t>(0, deadline() / 1000 - now_ms)) * 1000;
    }
    event_ = platform_.Schedule(std::max(at, platform_.now()), [this] {
      // Cleared before Fire, so an alarm set again from its own handler keeps the new id.
      event_ = 0;
      Fire();
    });
  }
  void CancelImpl() override { Disarm(); }

 private:
  void Disarm() {
    if (event_ != 0) platform_.CancelEvent(event_);
    event_ = 0;
  }
  SimPlatform& platform_;
  AlarmDelegate* delegate_;
  SimPlatform::EventId event_ = 0;
};

class SimRepeatingTimer : public RepeatingTimer {
 public:
  explicit SimRepeatingTimer(SimPlatform& platform) : platform_(platform) {}
  ~SimRepeatingTimer() override { Stop(); }
  bool IsStopped() const override { return event_ == 0; }
  void Stop() override {
    if (event_ != 0) platform_.CancelEvent(event_);
    event_ = 0;
  }
  void Start(int64_t interval_ms, std::function<void()> callback) override {
    Stop();
    // An interval of 0 would rearm at the same virtual time forever, and RunUntil would never get
    // past it.
    interval_ = std::max<int64_t>(1, interval_ms) * 1000;
    callback_ = std::move(callback);
    Arm();
  }

 private:
  void Arm() {
    event_ = platform_.Schedule(platform_.now() + interval_, [this] {
      event_ = 0;
      // Rearming comes first so that a Stop or Start made by the callback acts on the next event.
      // That event is counted from this one's due time, so ticks do not drift.
      Arm();
      // The callback may destroy this timer: nothing of it is touched after.
      std::function<void()> callback = callback_;
      callback();
    });
  }
  SimPlatform& platform_;
  int64_t interval_ = 0;
  std::function<void()> callback_;
  SimPlatform::EventId event_ = 0;
};

// Notices reach the loop through the platform's thread-safe queue; a notice
// still queued when the sentinel dies finds its callback gone.
class SimSentinel : public ThreadSafeSentinel {
 public:
  explicit SimSentinel(SimPlatform& platform)
      : platform_(platform), callback_(std::make_shared<std::function<void()>>()) {}
  // Replaces the function inside the shared holder, so notices already queued run the newest
  // callback.
  void SetCallback(std::function<void()> callback) override { *callback_ = std::move(callback); }
  void Notify() override {
    platform_.PostFromAnyThread([weak = std::weak_ptr<std::function<void()>>(callback_)] {
      if (auto callback = weak.lock(); callback && *callback) (*callback)();
    });
  }

 private:
  SimPlatform& platform_;
  std::shared_ptr<std::function<void()>> callback_;
};

}  // namespace

int64_t SimClock::Now() const {
  const int64_t now = platform_.now();
  // Rounds down: 1,234,567 reads as 1,234,000.
  return platform_.millisecond_clock() ? now / 1000 * 1000 : now;
}

int64_t SimClock::GetGranularity() const { return platform_.millisecond_clock() ? 1000 : 1; }

SimPlatform::SimPlatform(const SimPlatformOptions& options)
    : clock_(*this),
      random_(options.seed),
      now_(options.start_time),
      millisecond_clock_(options.millisecond_clock),
      crypto_ready_(options.crypto_ready),
      offer_sentinel_(options.offer_sentinel) {}

std::unique_ptr<Alarm> SimPlatform::CreateAlarm(AlarmDelegate* delegate) {
  return std::make_unique<SimAlarm>(*this, delegate);
}

void SimPlatform::CreateAlarmInContext(void* context, AlarmDelegate* delegate, std::unique_ptr<Alarm>* out) {
  (void)context;
  *out = CreateAlarm(delegate);
}

std::unique_ptr<RepeatingTimer> SimPlatform::CreateTimer() { return std::make_unique<SimRepeatingTimer>(*this); }

std::unique_ptr<ThreadSafeSentinel> SimPlatform::CreateThreadSafeSentinel() {
  if (!offer_sentinel_) return nullptr;
  return std::make_unique<SimSentinel>(*this);
}

SimPlatform::EventId SimPlatform::Schedule(int64_t time, std::function<void()> action) {
  uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& s = slots_[slot];
  // Skips 0 when the counter wraps, since slot 0 with generation 0 would give the id 0.
  if (++s.generation == 0) s.generation = 1;
  s.action = std::move(action);
  s.live = true;
  ++live_events_;
  // A time in the past becomes now, which keeps the clock from running backwards.
  queue_.push({std::max(time, now_), next_order_++, slot, s.generation});
  return MakeId(slot, s.generation);
}

std::function<void()> SimPlatform::Release(uint32_t slot) {
  Slot& s = slots_[slot];
  std::function<void()> action = std::move(s.action);
  // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
  s.action = nullptr;
  s.live = false;
  --live_events_;
  free_slots_.push_back(slot);
  return action;
}

void SimPlatform::CancelEvent(EventId id) {
  // The id 0x0000000300000002 means slot 2, generation 3.
  const auto slot = static_cast<uint32_t>(id & 0xffffffffu);
  const auto generation = static_cast<uint32_t>(id >> 32);
  if (slot >= slots_.size() || !slots_[slot].live || slots_[slot].generation != generation) return;
  // Destroyed once the slot is free: what it captured may cancel or schedule.
  std::function<void()> action = Release(slot);
}

bool SimPlatform::RunUntil(const std::function<bool()>& done, int64_t deadline) {
  const auto stale = [this](const Queued& q) {
    return !slots_[q.slot].live || slots_[q.slot].generation != q.generation;
  };
  while (true) {
    // Notices run before the predicate and the heap are looked at, because they may satisfy the
    // one or change the other.
    DrainNotices();
    if (done && done()) return true;
    while (!queue_.empty() && stale(queue_.top())) queue_.pop();
    if (queue_.empty() || queue_.top().time > deadline) break;
    const Queued next = queue_.top();
    queue_.pop();
    // The slot is freed before the action runs: the action may schedule, which can reuse this slot
    // or reallocate slots_, and cancelling its own id then finds nothing.
    std::function<void()> action = Release(next.slot);
    now_ = next.time;
    action();
  }
  // A deadline already past leaves the clock alone. The predicate gets one last check at the final
  // time.
  now_ = std::max(now_, deadline);
  return done && done();
}

void SimPlatform::RunFor(int64_t duration) { RunUntil(nullptr, now_ + duration); }

int64_t SimPlatform::NextEventTime() {
  while (!queue_.empty() && (!slots_[queue_.top().slot].live ||
                             slots_[queue_.top().slot].generation != queue_.top().generation)) {
    queue_.pop();
  }
  return queue_.empty() ? -1 : queue_.top().time;
}

void SimPlatform::PostFromAnyThread(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(notices_mutex_);
    notices_.push_back(std::move(action));
    // Written under the same lock as the queue, here and in DrainNotices, so the flag matches the
    // queue whenever the lock is free.
    has_notices_.store(true);
  }
  notices_cv_.notify_all();
}

size_t SimPlatform::DrainNotices(int wait_ms) {
  if (wait_ms <= 0 && !has_notices_.load()) return 0;
  std::deque<std::function<void()>> taken;
  {
    std::unique_lock<std::mutex> lock(notices_mutex_);
    if (wait_ms > 0) {
      notices_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return !notices_.empty(); });
    }
    // Taking the whole queue lets the actions run without the lock. What they post themselves
    // waits for the next drain.
    taken.swap(notices_);
    has_notices_.store(false);
  }
  for (auto& action : taken) action();
  return taken.size();
}

}  // namespace zorva::nyt::sim
