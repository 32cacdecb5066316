// Round-trip-time estimates of one path. All times are microseconds.
#ifndef ZP_NYT_NETWORK_RTT_STATS_H
#define ZP_NYT_NETWORK_RTT_STATS_H

#include <cstdint>

namespace zorva::nyt {

class RttStats {
 public:
  struct TimedSample {
    int64_t value = 0;
    int64_t time = 0;
  };

  // One sample: `send_delta` from send to acknowledgement, `ack_delay` the
  // time the peer reports holding the ack, `now` the receive time. Zero,
  // negative and infinite deltas are dropped; an ack delay not below the
  // delta is ignored. True when the sample was taken.
  bool UpdateRtt(int64_t send_delta, int64_t ack_delay, int64_t now);
  // The windowed minimum keeps its best estimate `window`, the second half
  // and the third a quarter of that.
  void SetWindow(int64_t window);
  // 0 is refused with a warning and the value stays.
  void SetInitialRtt(int64_t rtt);
  void set_initial_rtt_directly(int64_t rtt) { initial_rtt_ = rtt; }

  void SetEstimatesForTest(int64_t smoothed, int64_t deviation, int64_t latest) {
    smoothed_rtt_ = smoothed;
    mean_deviation_ = deviation;
    latest_rtt_ = latest;
  }

  int64_t latest_rtt() const { return latest_rtt_; }
  int64_t min_rtt() const { return min_rtt_; }
  int64_t smoothed_rtt() const { return smoothed_rtt_; }
  int64_t mean_deviation() const { return mean_deviation_; }
  int64_t initial_rtt() const { return initial_rtt_; }
  int64_t windowed_min_rtt() const { return window_best_.value; }
  int64_t last_update_time() const { return last_update_time_; }
  // What timers use before the first sample.
  int64_t SmoothedOrInitialRtt() const { return smoothed_rtt_ != 0 ? smoothed_rtt_ : initial_rtt_; }

 private:
  void UpdateWindowedMin(int64_t rtt, int64_t now);

  int64_t latest_rtt_ = 0;
  int64_t min_rtt_ = 0;
  int64_t smoothed_rtt_ = 0;
  int64_t mean_deviation_ = 0;
  int64_t initial_rtt_ = 100000;
  int64_t best_window_ = INT64_MAX;
  int64_t second_window_ = INT64_MAX;
  int64_t third_window_ = INT64_MAX;
  TimedSample window_best_;
  TimedSample window_second_;
  TimedSample window_third_;
  int64_t last_update_time_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_RTT_STATS_H
