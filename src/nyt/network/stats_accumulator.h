// Sums a path's statistics record over the updates of one debug interval
// and averages them when the debug statistics are printed: interval rates
// become averages over the interval; maxima stay maxima.
#ifndef ZP_NYT_NETWORK_STATS_ACCUMULATOR_H
#define ZP_NYT_NETWORK_STATS_ACCUMULATOR_H

#include <cstdint>

#include "nyt/network/path_stats.h"

namespace zorva::nyt {

class StatsAccumulator {
 public:
  StatsAccumulator() { Reset(); }

  // One update's record.
  void Add(const PathStats& stats);
  // The path's own figures of the same update; rates are floored at 0.
  void AddBandwidthEstimate(int64_t v) { AddRate(bandwidth_estimate_, v); }
  void AddPacingRate(int64_t v) { AddRate(pacing_rate_, v); }
  void AddSendBudget(int64_t v) { AddRate(send_budget_, v); }
  void AddControllerPacingRate(int64_t v) { AddRate(controller_pacing_rate_, v); }
  void AddOneWayDelay(int64_t v) { one_way_delay_ += v; }
  void UpdateMtuMax(uint32_t current, uint32_t target);

  // Divides every sum by the number of updates; nothing without one.
  void Average();
  void Reset();

  uint32_t count() const { return count_; }
  // The sums, or after Average the averages, in the record's shape.
  const PathStats& figures() const { return sum_; }
  int64_t bandwidth_estimate() const { return bandwidth_estimate_; }
  int64_t pacing_rate() const { return pacing_rate_; }
  int64_t send_budget() const { return send_budget_; }
  int64_t controller_pacing_rate() const { return controller_pacing_rate_; }
  int64_t one_way_delay() const { return one_way_delay_; }
  uint32_t mtu_current_max() const { return mtu_current_max_; }
  uint32_t mtu_target_max() const { return mtu_target_max_; }

 private:
  static void AddRate(int64_t& sum, int64_t v) { sum = sum + v < 0 ? 0 : sum + v; }

  uint32_t count_ = 0;
  PathStats sum_;
  int64_t bandwidth_estimate_ = 0;
  int64_t pacing_rate_ = 0;
  int64_t send_budget_ = 0;
  int64_t controller_pacing_rate_ = 0;
  int64_t one_way_delay_ = 0;
  uint32_t mtu_current_max_ = 0;
  uint32_t mtu_target_max_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_STATS_ACCUMULATOR_H
