/*
 * Measures how long a media stream stays in each state. setState stamps every real change with
 * now() and gives the callback the span since the previous stamp; a pair runs two trackers on
 * copies of one clock.
 */
#include "rtc/media_transport/stream_state_tracker.h"

#include <algorithm>
#include <utility>

#include "xpal/xpal.h"

namespace zorva::rtc {

StreamStateTracker::StreamStateTracker(Callback callback, Clock clock)
    : callback_(std::move(callback)), clock_(std::move(clock)) {
  // Set in the body because now() reads clock_, which is declared, and so initialized, after
  // lastChange_.
  lastChange_ = now();
}

int64_t StreamStateTracker::now() const { return clock_ ? clock_() : xpal_time_ms(); }

void StreamStateTracker::setState(uint32_t state) {
  if (state == state_) return;
  // Leaving state 3 or 4 keeps the reason: 3 followed by 1 still reads 1.
  if (state == 3) endReason_ = 1;
  if (state == 4) endReason_ = 2;
  const uint32_t old = state_;
  state_ = state;
  const int64_t current = now();
  // The wall clock may be stepped back: a negative span is no time spent,
  // not four billion milliseconds.
  const int64_t elapsed = std::clamp<int64_t>(current - lastChange_, 0, UINT32_MAX);
  lastChange_ = current;
  // Called last, so a callback that calls setState again meets the new state and time stamp.
  if (callback_) callback_(old, state, static_cast<uint32_t>(elapsed));
}

StreamStateTrackerPair::StreamStateTrackerPair(StreamStateTracker::Callback audio,
                                               StreamStateTracker::Callback video,
                                               StreamStateTracker::Clock clock)
    : audio_(std::move(audio), clock), video_(std::move(video), clock) {}

uint32_t StreamStateTrackerPair::mapReportedState(uint32_t state) {
  switch (state) {
    case 1: return 2;
    case 2: return 3;
    case 3:
    case 4: return 1;
    default: return 0;
  }
}

}  // namespace zorva::rtc
