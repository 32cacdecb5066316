// The bitrate a sending client's media encoder should target, from the
// link's bandwidth estimate, the pacing rate and the bytes waiting in the
// send queue. Lowers the target while the queue holds more than a tolerated
// queuing time, smooths it, and leaves room for other traffic measured by a
// cumulative byte counter.
//
// Units: bit rates in bit/s, `now` in ms, queuing times in µs. Driven from
// the client's send queue only; not thread-safe.
#ifndef ZP_NYT_MEDIA_CLIENT_TARGET_BANDWIDTH_ALGORITHM_H
#define ZP_NYT_MEDIA_CLIENT_TARGET_BANDWIDTH_ALGORITHM_H

#include <cstdint>
#include <limits>

#include "nyt/base/units.h"

namespace zorva::nyt {

class ClientTargetBandwidthAlgorithm {
 public:
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  ClientTargetBandwidthAlgorithm() = default;
  virtual ~ClientTargetBandwidthAlgorithm() = default;

  // The encoder target. Without an estimate or pacing rate (either 0) the
  // floor, with nothing changed.
  int64_t Update(int64_t now_ms, int64_t bwe, int64_t pacing_rate, uint32_t queued_bytes);
  // Restarts the smoothing.
  void Reset();
  // As Reset, and forgets the start time and the byte counter. Limits,
  // tolerance and scaling factor persist.
  void ResetAll();
  // `fixed_floor` 0 computes the floor from the other two; kNoLimit means
  // no minimum or no maximum.
  void SetBitrateLimits(int64_t fixed_floor, int64_t min_bitrate, int64_t max_bitrate);
  // A cumulative count of the bytes of other traffic on the link.
  void UpdateByteCounter(int64_t now_ms, uint32_t bytes);
  void SetToleranceQueueTime(TimeDelta tolerance);
  // Ignored unless `factor` is 0 or more.
  void SetQueuingTimeScalingFactor(double factor);

  int64_t smoothed_target() const { return smoothed_target_; }
  int64_t smoothed_queuing_time_us() const { return smoothed_qtime_; }
  int64_t other_traffic_rate() const { return other_rate_; }

 private:
  int64_t Floor() const;
  void RestartSmoothing();

  int64_t last_estimate_ = 0;
  int64_t target_ = 0;
  int64_t smoothed_target_ = 0;
  int64_t last_qtime_ = 0;
  int64_t smoothed_qtime_ = 0;
  int64_t last_update_ = -1;
  int64_t short_queue_since_ = -1;
  int64_t fixed_floor_ = 300000;
  int64_t min_bitrate_ = 0;
  int64_t max_bitrate_ = kNoLimit;
  int64_t start_time_us_ = 0;
  int64_t last_smoothing_ = -1;
  int64_t meter_time_ = -1;
  uint32_t meter_bytes_ = 0;
  int64_t other_rate_ = 0;
  int64_t tolerance_us_ = -1;
  double scaling_factor_ = 1.0;
  int64_t last_log_us_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_CLIENT_TARGET_BANDWIDTH_ALGORITHM_H
