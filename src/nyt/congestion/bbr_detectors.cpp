/*
 * Decides from successive acks whether a path has become congested or its RTT has moved to a new
 * level. Both detectors open a run at the first odd sample, gather evidence while it lasts and
 * report once it is long enough. An early congestion run ends at the first ack that fails a
 * condition, whereas a delay deviation survives two ordinary samples and is dropped at the third.
 */
#include "nyt/congestion/bbr_detectors.h"

#include <algorithm>
#include <cmath>

#include "nyt/network/path_stats.h"

namespace zorva::nyt {

void EarlyCongestionDetector::Clear() {
  start_time_ = 0;
  largest_sample_ = Bandwidth::Zero();
  sample_count_ = 0;
}

Bandwidth EarlyCongestionDetector::Check(int64_t now, Bandwidth max_bandwidth, Bandwidth sample, uint32_t bytes_acked,
                                         uint32_t window, uint32_t prior_in_flight, int64_t smoothed_rtt,
                                         int64_t recent_min_rtt) {
  const uint32_t room = window > prior_in_flight ? window - prior_in_flight : 0;
  // With a window of 14600 and 12000 bytes in flight, room is 2600: under 2920 and under a fifth
  // of the window, so nearly full.
  const bool nearly_full = (room <= 2920 && 0.2 * window > room) || (room < bytes_acked && 0.25 * window > room);
  const bool suppressed = stats_ != nullptr && stats_->early_congestion_suppression &&
                          stats_->early_congestion_suppression_count <= 20;
  const bool suspicious = nearly_full &&
                          std::llround(0.4 * static_cast<double>(max_bandwidth.ToBitsPerSecond())) >
                              sample.ToBitsPerSecond() &&
                          smoothed_rtt != 0 && smoothed_rtt - recent_min_rtt >= 120001 && !suppressed;
  if (!suspicious) {
    Clear();
    return Bandwidth::Zero();
  }
  ++sample_count_;
  if (start_time_ == 0) start_time_ = now;
  largest_sample_ = std::max(largest_sample_, sample);
  if (now - start_time_ < 800001) return Bandwidth::Zero();
  // A run of 11 to 20 samples needs network state 3; from 21 on, a congestion counter of 101 or
  // more also serves.
  const bool long_run = sample_count_ >= 21 && (stats_ == nullptr || stats_->congestion_counter >= 101 ||
                                                stats_->network_state == 3);
  const bool short_run = sample_count_ >= 11 && sample_count_ <= 20 && (stats_ == nullptr || stats_->network_state == 3);
  if (!long_run && !short_run) return Bandwidth::Zero();
  const Bandwidth result = largest_sample_;
  Clear();
  return result;
}

bool DelayChangeDetector::Check(int64_t now, int32_t rtt_ms) {
  if (!enabled_) return false;
  const int64_t d = static_cast<int64_t>(rtt_ms) - baseline_mean_;
  const int64_t e = d * d;
  // In band means within six standard deviations or 50 ms, whichever is wider: a variance of 100
  // gives 60 ms.
  if (baseline_variance_ < 0 || std::max<int64_t>(36 * int64_t{baseline_variance_}, 2500) >= e) {
    if (deviation_start_ != 0 && ++in_band_count_ >= 3) {
      deviation_start_ = 0;
      in_band_count_ = 0;
      candidate_count_ = 0;
      candidate_mean_ = candidate_variance_ = -1;
    }
    const int32_t e32 = static_cast<int32_t>(std::min<int64_t>(e, INT32_MAX));
    // The first sample is measured against a mean of 0, so an RTT of 40 ms starts with variance
    // 1600 and a wide band that narrows later.
    if (baseline_variance_ < 0) {
      baseline_variance_ = e32;
      baseline_mean_ = rtt_ms;
    } else {
      baseline_mean_ = static_cast<int32_t>((int64_t{rtt_ms} + 7 * int64_t{baseline_mean_}) >> 3);
      baseline_variance_ = static_cast<int32_t>((e + 3 * int64_t{baseline_variance_}) >> 2);
    }
    return false;
  }
  if (deviation_start_ == 0) {
    deviation_start_ = now;
    in_band_count_ = 0;
    candidate_count_ = 0;
    candidate_mean_ = candidate_variance_ = -1;
    return false;
  }
  // Samples in the first 50 ms of a deviation are left out of the candidate level.
  if (now - deviation_start_ >= 50000) {
    if (candidate_mean_ < 0) {
      candidate_mean_ = rtt_ms;
      candidate_variance_ = 0;
    } else {
      candidate_mean_ = static_cast<int32_t>((int64_t{rtt_ms} + 7 * int64_t{candidate_mean_}) >> 3);
      const int64_t c = int64_t{rtt_ms} - candidate_mean_;
      candidate_variance_ = static_cast<int32_t>(std::min<int64_t>((c * c + 3 * int64_t{candidate_variance_}) >> 2,
                                                                   INT32_MAX));
    }
    ++candidate_count_;
  }
  if (now - deviation_start_ < 200000 || candidate_count_ < 10) return false;
  const int64_t mean = candidate_mean_;
  // An upward shift must be steadier than a downward one: the deviation must stay below about a
  // seventh of the mean, against about a third.
  const bool increase = mean * mean > 50 * int64_t{candidate_variance_} && baseline_mean_ < mean &&
                        mean < int64_t{baseline_mean_} + 1200;
  const bool decrease = mean * mean > 10 * int64_t{candidate_variance_} && mean <= baseline_mean_;
  if (!increase && !decrease) return false;
  const bool in_time = now - deviation_start_ <= 1200000;
  deviation_start_ = 0;
  in_band_count_ = 0;
  // A shift confirmed only after 1.2 s is dropped and the old baseline stays.
  if (!in_time) return false;
  direction_ = increase ? kIncrease : kDecrease;
  baseline_mean_ = candidate_mean_;
  baseline_variance_ = candidate_variance_;
  candidate_count_ = 0;
  candidate_mean_ = candidate_variance_ = -1;
  return true;
}

}  // namespace zorva::nyt
