/*
 * Keeps one closed span of time; the other two overloads feed the single-time Extend, so a time
 * arriving out of order moves the start back.
 */
#include "webrtc/audio/activity_interval.h"

#include <algorithm>

#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

void ActivityInterval::Extend(int64_t time_ms) {
  if (!set_) {
    first_ms_ = last_ms_ = time_ms;
    set_ = true;
    return;
  }
  first_ms_ = std::min(first_ms_, time_ms);
  last_ms_ = std::max(last_ms_, time_ms);
}

void ActivityInterval::Extend() { Extend(rtc::TimeMillis()); }

void ActivityInterval::Extend(const ActivityInterval& other) {
  if (!other.set_) return;
  Extend(other.first_ms_);
  Extend(other.last_ms_);
}

}  // namespace webrtc
