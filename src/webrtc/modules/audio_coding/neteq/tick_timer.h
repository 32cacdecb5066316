// The jitter buffer's only clock: a tick count advanced once per output
// frame (10 ms), with stopwatches and countdowns that read it. A stopwatch
// or countdown must not outlive its timer. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TICK_TIMER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TICK_TIMER_H

#include <cstdint>
#include <memory>

namespace webrtc::neteq_shared {

class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& ticktimer)
        : ticktimer_(ticktimer), starttick_(ticktimer.ticks()) {}
    uint64_t ElapsedTicks() const { return ticktimer_.ticks() - starttick_; }
    // Saturates at the largest value instead of wrapping.
    uint64_t ElapsedMs() const;

   private:
    const TickTimer& ticktimer_;
    const uint64_t starttick_;
  };

  class Countdown {
   public:
    Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count)
        : stopwatch_(ticktimer.GetNewStopwatch()), ticks_to_count_(ticks_to_count) {}
    bool Finished() const { return stopwatch_->ElapsedTicks() >= ticks_to_count_; }

   private:
    const std::unique_ptr<Stopwatch> stopwatch_;
    const uint64_t ticks_to_count_;
  };

  TickTimer() : TickTimer(10) {}
  // A tick length of 0 ms or less is a fatal check.
  explicit TickTimer(int ms_per_tick);
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  void Increment() { ++ticks_; }
  uint64_t ticks() const { return ticks_; }
  int ms_per_tick() const { return ms_per_tick_; }

  std::unique_ptr<Stopwatch> GetNewStopwatch() const { return std::make_unique<Stopwatch>(*this); }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks_to_count) const {
    return std::make_unique<Countdown>(*this, ticks_to_count);
  }

 private:
  uint64_t ticks_ = 0;
  const int ms_per_tick_;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::TickTimer;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TICK_TIMER_H
