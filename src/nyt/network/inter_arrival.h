// Groups acknowledged packets by send time and gives the send-time,
// arrival-time and size deltas between consecutive groups, for the path's
// trendline estimator. Times are in ms as that estimator passes them.
#ifndef ZP_NYT_NETWORK_INTER_ARRIVAL_H
#define ZP_NYT_NETWORK_INTER_ARRIVAL_H

#include <cstdint>

namespace zorva::nyt {

class InterArrival {
 public:
  struct Deltas {
    int64_t send = 0;
    int64_t arrival = 0;
    int64_t size = 0;
  };

  static constexpr int64_t kBurstArrivalStep = 5;
  static constexpr int64_t kBurstSpan = 100;
  static constexpr int64_t kClockOffsetChange = 3000;
  static constexpr int kReorderedLimit = 3;

  InterArrival(int32_t group_length, bool burst_grouping)
      : group_length_(group_length), burst_grouping_(burst_grouping) {}

  // True when the packet closed a group and `deltas` hold the differences
  // between the two groups before it.
  bool ComputeDeltas(int64_t send_time, int64_t arrival_time, int64_t system_time, int64_t size, Deltas* deltas);
  void Reset();

 private:
  struct Group {
    int64_t size = 0;
    int64_t first_send_time = -1;
    int64_t send_time = -1;
    int64_t first_arrival_time = -1;
    int64_t complete_time = -1;
    int64_t last_system_time = -1;
  };

  bool BelongsToBurst(int64_t send_time, int64_t arrival_time) const;
  void StartGroup(int64_t send_time, int64_t arrival_time);

  int32_t group_length_;
  bool burst_grouping_;
  int32_t consecutive_reordered_ = 0;
  Group current_;
  Group previous_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_INTER_ARRIVAL_H
