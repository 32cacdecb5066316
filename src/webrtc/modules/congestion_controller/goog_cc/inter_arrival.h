// Groups packets by send time (groups of 5 ms, bursts joined) and gives the
// send, arrival and size deltas between consecutive complete groups. A burst
// joins packets for at most 100 ms of arrivals: behind a standing queue
// small packets arrive closer together than they were sent, and an unbounded
// burst would swallow every later packet into one group that never
// completes, so the delay detector would never see the queue grow.
// Timestamps are 32-bit send times in 2^-26 s units. Not thread-safe.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_INTER_ARRIVAL_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_INTER_ARRIVAL_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

class InterArrival {
 public:
  // 5 ms in 2^-26 s units, rounded down.
  static constexpr uint32_t kDefaultGroupLengthTicks = 335544;
  static constexpr double kTimestampToMs = 1000.0 / (1 << 26);
  static constexpr int kReorderedResetThreshold = 3;
  static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
  static constexpr int64_t kBurstDeltaThresholdMs = 5;
  static constexpr int64_t kMaxBurstDurationMs = 100;

  InterArrival(uint32_t group_length_ticks, double timestamp_to_ms, bool enable_burst_grouping);

  // True when the packet completed a group and the deltas between the two
  // previous groups were written. An out-of-order packet, a clock offset
  // change and persistent reordering give false.
  bool ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms, size_t packet_size,
                     uint32_t* timestamp_delta, int64_t* arrival_time_delta_ms, int* packet_size_delta);

 private:
  struct TimestampGroup {
    bool IsFirstPacket() const { return complete_time_ms == -1; }
    size_t size = 0;
    uint32_t first_timestamp = 0;
    uint32_t timestamp = 0;
    int64_t first_arrival_ms = -1;
    int64_t complete_time_ms = -1;
    int64_t last_system_time_ms = -1;
  };

  bool PacketInOrder(uint32_t timestamp) const;
  bool NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const;
  bool BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const;
  void Reset();

  const uint32_t group_length_ticks_;
  const double timestamp_to_ms_;
  const bool burst_grouping_;
  TimestampGroup current_;
  TimestampGroup prev_;
  int num_consecutive_reordered_packets_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_INTER_ARRIVAL_H
