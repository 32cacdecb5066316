/*
 * Drives a sink's minimum playout delay from a timer on the main queue. Each tick jumps to the
 * target, follows a sync level or climbs in fixed steps; reaching the target ends the climb, while
 * sync following keeps the timer running.
 */
#include "audio/tracks/playout_delay_ramp.h"

#include <algorithm>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

PlayoutDelayRamp::PlayoutDelayRamp(PlayoutDelaySink* sink) : sink_(sink) {}

PlayoutDelayRamp::~PlayoutDelayRamp() { timer_.reset(); }

void PlayoutDelayRamp::start(int32_t target_ms, bool start_below_target, bool ramp) {
  // This starting point matters only to the climb; the jump overwrites it and sync following uses
  // sync_delay_.
  current_ = start_below_target ? target_ms - kSyncBandMs : 0;
  target_ = target_ms;
  ramp_ = ramp;
  running_ = true;
  if (timer_) {
    timer_->reschedule(kTickMs);
    return;
  }
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { tick(); }, kTickMs,
                                              xpal_mpq_main(), true);
}

void PlayoutDelayRamp::setSyncRenderParams(int32_t max_source_to_listener_ms,
                                           int32_t decode_render_ms, int32_t step_ms,
                                           int32_t minimum_ms, bool sync_render) {
  max_source_to_listener_ = max_source_to_listener_ms;
  decode_render_ = decode_render_ms;
  step_ = step_ms;
  minimum_ = minimum_ms;
  sync_render_ = sync_render;
}

void PlayoutDelayRamp::tick() {
  if (!ramp_) {
    if (sink_ == nullptr) return;
    current_ = target_;
    pass(target_);
    stopTimer();
    return;
  }
  if (sync_render_) {
    // For example, 400 - 100 with an rtt_ of 50 gives 250, which a minimum of 300 raises to 300.
    const int32_t level =
        std::max(max_source_to_listener_ - decode_render_ - static_cast<int32_t>(rtt_), minimum_);
    if (sync_delay_ < level - kSyncBandMs) {
      sync_delay_ += step_;
    } else if (sync_delay_ > level + kSyncBandMs) {
      sync_delay_ -= step_;
    } else {
      // Inside the band nothing is sent, so the delay does not swing around the level.
      return;
    }
    pass(sync_delay_);
    return;
  }
  // Sync following switched on later starts again from 0.
  sync_delay_ = 0;
  current_ = std::min(current_ + kRampStepMs, target_);
  pass(current_);
  // The timer stays allocated so that a later start reschedules it.
  if (current_ >= target_) stopTimer();
}

void PlayoutDelayRamp::pass(int32_t delay_ms) {
  if (sink_ != nullptr) sink_->setMinimumPlayoutDelay(delay_ms);
}

void PlayoutDelayRamp::stopTimer() {
  running_ = false;
  if (timer_) timer_->cancel();
}

}  // namespace zorva::audio
