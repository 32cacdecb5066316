// Groups packets by send time and yields the send-time, arrival-time and
// size deltas between consecutive complete groups.
#ifndef ZP_NYT_CONGESTION_WEBRTC_INTER_ARRIVAL_H
#define ZP_NYT_CONGESTION_WEBRTC_INTER_ARRIVAL_H

#include <cstdint>

namespace zorva::nyt::webrtc {

class InterArrival {
 public:
  // Arrival clock moving this far (ms) against the estimator clock resets.
  static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
  // This many reordered groups in a row reset.
  static constexpr int32_t kReorderedResetThreshold = 3;
  // A burst: packets arriving within this of each other (ms) ...
  static constexpr int64_t kBurstDeltaThresholdMs = 5;
  // ... while the group's first arrival is less than this back.
  static constexpr int64_t kMaxBurstDurationMs = 100;

  explicit InterArrival(int32_t group_length_ms = 5, bool enable_burst_grouping = true);

  // One packet: its send time, its arrival time and the estimator's clock
  // (all ms) and its size. True when it completed a group and the deltas to
  // the group before were written; false otherwise (out-values untouched).
  // A packet sent before the current group's latest send time is ignored.
  bool ComputeDeltas(int64_t timestamp_ms, int64_t arrival_ms, int64_t system_ms, uint64_t size,
                     int64_t* timestamp_delta_ms, int64_t* arrival_delta_ms, int32_t* size_delta);

 private:
  struct Group {
    uint64_t size = 0;
    int64_t first_timestamp = 0;
    int64_t timestamp = 0;
    int64_t first_arrival = -1;
    int64_t complete_time = -1;
    int64_t last_system_time = -1;
    bool IsEmpty() const { return complete_time == -1; }
  };

  bool BelongsToBurst(int64_t arrival_ms, int64_t timestamp_ms) const;
  bool NewTimestampGroup(int64_t arrival_ms, int64_t timestamp_ms) const;
  void Reset();

  // Fixed after construction.
  int32_t group_length_ms_;
  bool burst_grouping_;

  Group current_;
  Group previous_;
  int32_t reordered_count_ = 0;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_INTER_ARRIVAL_H
