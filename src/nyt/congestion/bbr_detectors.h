// Two detectors of the BBR sender. EarlyCongestionDetector watches, after
// full bandwidth was reached, for a run of acks with a nearly full window,
// delivery far below the estimate and an RTT well above its minimum, and
// hands back the largest sample of the run. DelayChangeDetector follows the
// RTT level (ms) with a baseline mean and variance and reports a lasting
// shift up or down.
#ifndef ZP_NYT_CONGESTION_BBR_DETECTORS_H
#define ZP_NYT_CONGESTION_BBR_DETECTORS_H

#include <cstdint>

#include "nyt/base/units.h"

namespace zorva::nyt {

struct PathStats;

class EarlyCongestionDetector {
 public:
  // stats may be null, else outlives the detector.
  explicit EarlyCongestionDetector(const PathStats* stats) : stats_(stats) {}

  // 0 when nothing was detected. Times and RTTs µs, sizes bytes.
  Bandwidth Check(int64_t now, Bandwidth max_bandwidth, Bandwidth sample, uint32_t bytes_acked, uint32_t window,
                  uint32_t prior_in_flight, int64_t smoothed_rtt, int64_t recent_min_rtt);
  uint32_t sample_count() const { return sample_count_; }

 private:
  void Clear();

  int64_t start_time_ = 0;
  Bandwidth largest_sample_;
  uint32_t sample_count_ = 0;
  const PathStats* stats_;
};

class DelayChangeDetector {
 public:
  enum Direction : uint8_t { kNone = 0, kIncrease = 1, kDecrease = 2 };

  void set_enabled(bool enabled) { enabled_ = enabled; }
  // True when a shift was detected; direction() and baseline_mean() tell
  // which. now µs, rtt whole ms.
  bool Check(int64_t now, int32_t rtt_ms);
  Direction direction() const { return direction_; }
  int32_t baseline_mean() const { return baseline_mean_; }
  bool deviation_open() const { return deviation_start_ != 0; }

 private:
  bool enabled_ = false;
  int32_t baseline_variance_ = -1;
  int32_t candidate_mean_ = -1;
  int32_t candidate_variance_ = -1;
  int32_t baseline_mean_ = 0;
  uint32_t candidate_count_ = 0;
  uint32_t in_band_count_ = 0;
  int64_t deviation_start_ = 0;
  Direction direction_ = kNone;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BBR_DETECTORS_H
