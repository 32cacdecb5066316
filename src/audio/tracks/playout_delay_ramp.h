// Moves a remote stream's minimum playout delay towards a target in steps on
// a 100 ms main-queue timer, instead of in one jump that the listener would
// hear as a gap. Two modes:
// - ramp: +10 ms a tick until the target, then the timer stops;
// - sync-render: keeps the delay within 20 ms of the level
//   max(max source-to-listener delay - decode-and-render delay - rtt,
//   minimum delay), moving by the configured step, and keeps ticking.
// All values are milliseconds.
//
// Threading: main queue only (the timer, start and the setters), so the
// members take no lock.
#ifndef ZP_AUDIO_TRACKS_PLAYOUT_DELAY_RAMP_H
#define ZP_AUDIO_TRACKS_PLAYOUT_DELAY_RAMP_H

#include <cstdint>
#include <memory>

namespace zorva::base {
class XpalTimer;
}

namespace zorva::audio {

// Receives every delay the ramp passes on.
class PlayoutDelaySink {
 public:
  virtual ~PlayoutDelaySink() = default;
  virtual void setMinimumPlayoutDelay(int delay_ms) = 0;
};

class PlayoutDelayRamp {
 public:
  static constexpr uint32_t kTickMs = 100;
  static constexpr int32_t kRampStepMs = 10;
  static constexpr int32_t kSyncBandMs = 20;

  // `sink` is borrowed and outlives the ramp; null passes nothing on.
  explicit PlayoutDelayRamp(PlayoutDelaySink* sink);
  // Releases the timer: no tick runs afterwards.
  ~PlayoutDelayRamp();
  PlayoutDelayRamp(const PlayoutDelayRamp&) = delete;
  PlayoutDelayRamp& operator=(const PlayoutDelayRamp&) = delete;

  // Starts from target - 20 (`start_below_target`) or 0; without `ramp` the
  // next tick jumps to the target. The first call creates the timer, later
  // ones reschedule it.
  void start(int32_t target_ms, bool start_below_target, bool ramp);
  void setSyncRenderParams(int32_t max_source_to_listener_ms, int32_t decode_render_ms,
                           int32_t step_ms, int32_t minimum_ms, bool sync_render);
  void setRtt(uint16_t rtt_ms) { rtt_ = rtt_ms; }

  // The tick the timer runs; public so that a driven test can call it.
  void tick();
  bool runningForTest() const { return running_; }

 private:
  void pass(int32_t delay_ms);
  void stopTimer();

  PlayoutDelaySink* const sink_;
  std::unique_ptr<base::XpalTimer> timer_;
  bool running_ = false;
  int32_t current_ = 0;
  int32_t target_ = 0;
  bool ramp_ = true;
  uint16_t rtt_ = 0;
  int32_t max_source_to_listener_ = 0;
  int32_t decode_render_ = 0;
  int32_t step_ = 0;
  int32_t minimum_ = 0;
  bool sync_render_ = false;
  int32_t sync_delay_ = 0;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_PLAYOUT_DELAY_RAMP_H
