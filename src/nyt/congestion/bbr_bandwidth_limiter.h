// Sits between the bandwidth sampler and the BBR sender's maximum bandwidth
// filter: chooses which of a sample's three rates to trust, holds back the
// rates of application-limited (and held) samples, compensates random
// loss, and caps the result by the traffic-shaping estimate and by a growth
// limit within the first seconds of probing.
#ifndef ZP_NYT_CONGESTION_BBR_BANDWIDTH_LIMITER_H
#define ZP_NYT_CONGESTION_BBR_BANDWIDTH_LIMITER_H

#include <cstdint>

#include "nyt/base/units.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

class RttStats;
struct PathStats;

// Lets a rate grow only by a fixed factor over the reference it had when
// the cap first acted, for 2 to 3 seconds.
class GrowthCap {
 public:
  struct Inputs {
    bool in_probe_bw = false;
    bool bw_in_limit = false;
    float loss_rate = 0;
    float period_loss_rate = 0;
    int64_t queueing_time = 0;  // µs
    int64_t growth_cap_gate = 0;
    bool max_source_set = false;
    bool random_loss = false;
  };
  Bandwidth Apply(int64_t now, Bandwidth bw, Bandwidth reference, const Inputs& in);
  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  bool enabled_ = true;
  int64_t start_time_ = 0;
  Bandwidth base_;
  Bandwidth last_reference_;
};

class BbrBandwidthLimiter {
 public:
  enum Mode : int32_t { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
  // The period loss from which the estimate may fall. Random loss is not
  // taken to explain a period losing this much: a drop-tail queue that
  // overflows with little delay growth is often classed random, and an
  // estimate held up then keeps the queue overflowing.
  static constexpr float kRandomLossCeiling = 0.05f;

  // stats may be null (the timestamp rate then passes unchanged); rtt_stats
  // and sender_filter outlive the limiter.
  BbrBandwidthLimiter(const PathStats* stats, const RttStats* rtt_stats,
                      WindowedMaxFilter<int64_t>* sender_filter);

  // 0: no usable sample. Rates in bit/s; shaping_estimate INT64_MAX: none.
  Bandwidth Filter(int32_t mode, bool app_limited, Bandwidth bandwidth, Bandwidth timestamp_rate,
                   Bandwidth window_rate, Bandwidth shaping_estimate, uint64_t round, int64_t now,
                   int64_t last_startup_time);
  void Reset(Bandwidth value, uint64_t round);

  void set_check_a_enabled(bool on) { check_a_enabled_ = on; }
  void set_check_d_enabled(bool on) { check_d_enabled_ = on; }
  void set_growth_caps_enabled(bool on) {
    growth_cap_b_.set_enabled(on);
    growth_cap_c_.set_enabled(on);
  }
  void set_source_limits(bool max_source_set, Bandwidth min_source_floor) {
    max_source_set_ = max_source_set;
    min_source_floor_ = min_source_floor;
  }
  Bandwidth shaping_cap() const { return shaping_cap_; }
  int64_t timestamp_best() const { return timestamp_filter_.GetBest(); }
  int64_t window_rate_best() const { return window_rate_filter_.GetBest(); }
  int64_t output_best() const { return output_filter_.GetBest(); }

 private:
  GrowthCap::Inputs CapInputs(int32_t mode) const;

  bool check_a_enabled_ = true;
  bool max_source_set_ = false;
  Bandwidth min_source_floor_;
  const PathStats* stats_;
  const RttStats* rtt_stats_;
  GrowthCap growth_cap_b_;
  GrowthCap growth_cap_c_;
  bool check_d_enabled_ = true;
  WindowedMaxFilter<int64_t> timestamp_filter_{10, 0};
  Bandwidth shaping_cap_ = Bandwidth::Infinite();
  WindowedMaxFilter<int64_t> window_rate_filter_{16, 0};
  int32_t window_rate_hold_ = -1;
  int32_t timestamp_hold_ = -1;
  int32_t bandwidth_hold_ = -1;
  int64_t window_rate_pending_ = 0;
  int64_t timestamp_pending_ = 0;
  int64_t bandwidth_pending_ = 0;
  int64_t last_below_cap_time_ = 0;
  WindowedMaxFilter<int64_t> output_filter_{10, 0};
  WindowedMaxFilter<int64_t>* sender_filter_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BBR_BANDWIDTH_LIMITER_H
