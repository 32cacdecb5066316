// A host for the transport library that runs on virtual time: a
// discrete-event loop with a microsecond clock, alarms and repeating timers
// on a heap, and a seeded random source. Nothing here sleeps or reads a
// real clock; RunUntil fires due events in time order, events due at the
// same time in the order they were scheduled. Events live in reused slots,
// so a warm loop schedules and cancels without allocating: fuzz targets
// and long simulations arm timers on every packet.
#ifndef ZP_TESTS_FAKES_SIM_PLATFORM_H
#define ZP_TESTS_FAKES_SIM_PLATFORM_H

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt::sim {

class SimPlatform;

class SimClock : public TransportClock {
 public:
  explicit SimClock(const SimPlatform& platform) : platform_(platform) {}
  // In millisecond-step mode whole milliseconds x 1000, as the real host's
  // clock reports them.
  int64_t Now() const override;
  int64_t GetGranularity() const override;

 private:
  const SimPlatform& platform_;
};

struct SimPlatformOptions {
  uint32_t seed = 1;
  int64_t start_time = 1000000;
  bool millisecond_clock = false;
  bool crypto_ready = true;
  bool offer_sentinel = false;

  // As the real host behaves: milliseconds x 1000 with granularity 1000,
  // alarms armed in whole milliseconds, crypto ready, no sentinel.
  static SimPlatformOptions HostMode(uint32_t seed = 1) {
    SimPlatformOptions o;
    o.seed = seed;
    o.millisecond_clock = true;
    return o;
  }
};

class SimPlatform : public Platform {
 public:
  using EventId = uint64_t;

  explicit SimPlatform(const SimPlatformOptions& options = {});

  // Platform
  TransportClock* GetClock() override { return &clock_; }
  RandomSource* GetRandom() override { return &random_; }
  std::unique_ptr<Alarm> CreateAlarm(AlarmDelegate* delegate) override;
  void CreateAlarmInContext(void* context, AlarmDelegate* delegate, std::unique_ptr<Alarm>* out) override;
  std::unique_ptr<RepeatingTimer> CreateTimer() override;
  std::unique_ptr<ThreadSafeSentinel> CreateThreadSafeSentinel() override;
  bool IsCryptoReady() override { return crypto_ready_; }
  void OnCryptoNegotiated() override { ++crypto_negotiated_count_; }

  // The loop.
  EventId Schedule(int64_t time, std::function<void()> action);
  void CancelEvent(EventId id);
  // Fires due events until `done` holds (checked before each event) or the
  // next event lies after `deadline`; the clock then stands at the time of
  // the last event, or at `deadline` when the predicate never held. True
  // when the predicate held.
  bool RunUntil(const std::function<bool()>& done, int64_t deadline);
  // Fires every event up to now + `duration` and leaves the clock there.
  void RunFor(int64_t duration);
  // Any thread: queues `action` for the loop's thread (what a sentinel's
  // notice becomes). The loop runs such actions before each event.
  void PostFromAnyThread(std::function<void()> action);
  // Runs the queued actions on the calling (loop) thread; first waits, up
  // to `wait_ms` of real time, for at least one to arrive. The count run.
  size_t DrainNotices(int wait_ms = 0);
  // The exact virtual time in µs.
  int64_t now() const { return now_; }
  size_t pending_events() const { return live_events_; }
  // When the next live event is due; -1 when none is.
  int64_t NextEventTime();
  void set_crypto_ready(bool ready) { crypto_ready_ = ready; }
  bool millisecond_clock() const { return millisecond_clock_; }
  int crypto_negotiated_count() const { return crypto_negotiated_count_; }
  SeededRandomSource& random() { return random_; }

 private:
  // An id names a slot and the generation the slot had when the event was
  // scheduled, so a stale id (fired, cancelled, slot reused) matches
  // nothing. The generation starts at 1: no id is 0, which callers use for
  // "none".
  struct Slot {
    std::function<void()> action;
    uint32_t generation = 0;
    bool live = false;
  };
  struct Queued {
    int64_t time;
    uint64_t order;  // schedule order among events due at the same time
    uint32_t slot;
    uint32_t generation;
    bool operator>(const Queued& o) const {
      return time != o.time ? time > o.time : order > o.order;
    }
  };
  static EventId MakeId(uint32_t slot, uint32_t generation) {
    return static_cast<EventId>(generation) << 32 | slot;
  }
  // Takes the slot's action and frees the slot for reuse.
  std::function<void()> Release(uint32_t slot);

  SimClock clock_;
  SeededRandomSource random_;
  int64_t now_;
  bool millisecond_clock_;
  bool crypto_ready_;
  bool offer_sentinel_;
  int crypto_negotiated_count_ = 0;
  uint64_t next_order_ = 0;
  std::priority_queue<Queued, std::vector<Queued>, std::greater<>> queue_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  size_t live_events_ = 0;
  std::mutex notices_mutex_;  // guards notices_
  std::condition_variable notices_cv_;
  std::deque<std::function<void()>> notices_;
  std::atomic<bool> has_notices_{false};  // spares the loop the lock while none are queued
};

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_FAKES_SIM_PLATFORM_H
