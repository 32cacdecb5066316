#include "nyt/network/rtt_stats.h"

#include <cmath>
#include <cstdlib>

#include "nyt/base/logging.h"

namespace zorva::nyt {

bool RttStats::UpdateRtt(int64_t send_delta, int64_t ack_delay, int64_t now) {
  if (send_delta <= 0 || send_delta == INT64_MAX) {
    NYT_LOG(0) << "Ignoring measured send_delta, because it's is "
               << "either infinite, zero, or negative.  send_delta = " << send_delta / 1000;
    return false;
  }
  last_update_time_ = now;
  // A peer's ack delay is not trusted beyond the sample itself.
  int64_t rtt = send_delta;
  if (ack_delay < send_delta) rtt = send_delta - ack_delay;
  if (min_rtt_ == 0 || rtt < min_rtt_) min_rtt_ = rtt;
  UpdateWindowedMin(rtt, now);
  latest_rtt_ = rtt;
  if (smoothed_rtt_ == 0) {
    smoothed_rtt_ = rtt;
    mean_deviation_ = (rtt / 2000) * 1000;
    return true;
  }
  const float old_smoothed = static_cast<float>(smoothed_rtt_);
  const float sample = static_cast<float>(rtt);
  mean_deviation_ = static_cast<int64_t>(0.75f * static_cast<float>(mean_deviation_) +
                                         0.25f * std::fabs(old_smoothed - sample));
  smoothed_rtt_ = static_cast<int64_t>(0.875f * old_smoothed + 0.125f * sample);
  return true;
}

void RttStats::UpdateWindowedMin(int64_t rtt, int64_t now) {
  const TimedSample sample{rtt, now};
  if (window_best_.value == 0 || rtt <= window_best_.value) {
    window_best_ = window_second_ = window_third_ = sample;
  } else if (rtt <= window_second_.value) {
    window_second_ = window_third_ = sample;
  } else if (rtt <= window_third_.value) {
    window_third_ = sample;
  }
  // Window lengths start at the largest value: `now - window` must not
  // overflow.
  auto expired = [now](const TimedSample& s, int64_t window) {
    return window != INT64_MAX && s.time < now - window;
  };
  if (expired(window_best_, best_window_)) {
    window_best_ = window_second_;
    window_second_ = window_third_;
    window_third_ = sample;
  } else if (expired(window_second_, second_window_)) {
    window_second_ = window_third_;
    window_third_ = sample;
  } else if (expired(window_third_, third_window_)) {
    window_third_ = sample;
  }
}

void RttStats::SetWindow(int64_t window) {
  best_window_ = window;
  second_window_ = std::llround(static_cast<double>(window) * 0.5);
  third_window_ = std::llround(static_cast<double>(window) * 0.25);
}

void RttStats::SetInitialRtt(int64_t rtt) {
  // A negative start value would put every timer in the past.
  if (rtt <= 0) {
    NYT_LOG(2) << "Attempt to set initial rtt to <= 0.";
    return;
  }
  initial_rtt_ = rtt;
}

}  // namespace zorva::nyt
