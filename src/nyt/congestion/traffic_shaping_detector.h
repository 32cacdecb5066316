// Finds the rate at which a path shapes traffic: the delayed rates of the
// bandwidth samples (kbps) go into a histogram with exponential forgetting;
// once enough samples for the largest bandwidth seen have arrived, a
// concentrated distribution gives the shaping rate. Estimates expire when
// no samples arrive.
#ifndef ZP_NYT_CONGESTION_TRAFFIC_SHAPING_DETECTOR_H
#define ZP_NYT_CONGESTION_TRAFFIC_SHAPING_DETECTOR_H

#include <cstdint>
#include <vector>

#include "nyt/base/units.h"

namespace zorva::nyt {

class TrafficShapingDetector {
 public:
  static constexpr size_t kFlushSamples = 31;
  static constexpr int32_t kMaxBucket = 500;

  TrafficShapingDetector();

  // The shaping rate, INT64_MAX for none. Times µs.
  Bandwidth OnSample(Bandwidth delayed_rate, Bandwidth window_receive_rate, bool app_limited, int64_t now);

  void set_enabled(bool enabled) { enabled_ = enabled; }
  void set_expire_time_to_reset_detector(int64_t t) { expire_time_to_reset_detector_ = t; }
  void set_expire_time_to_reset_estimate(int64_t t) { expire_time_to_reset_estimate_ = t; }
  bool warmed_up() const { return warmed_up_; }
  int64_t required_count() const { return required_count_; }
  Bandwidth estimate() const { return estimate_; }
  const std::vector<int32_t>& histogram() const { return histogram_; }

  static int32_t Bucket(int64_t kbps);

 private:
  void Flush();
  bool CheckCount();
  void AddToHistogram(int32_t kbps);
  void ComputeEstimate();
  void Reset();

  bool enabled_ = false;
  bool warmed_up_ = false;
  int32_t forget_factor_ = 0;  // Q15
  std::vector<int32_t> histogram_;  // Q30 probabilities
  std::vector<int32_t> pending_samples_;
  int64_t expire_time_to_reset_detector_ = 60000000;
  int64_t expire_time_to_reset_estimate_ = 8000000;
  int64_t required_count_ = 0;
  int64_t sample_counter_ = 0;
  int64_t last_sample_time_ = 0;
  Bandwidth estimate_ = Bandwidth::Infinite();
  Bandwidth max_bandwidth_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_TRAFFIC_SHAPING_DETECTOR_H
