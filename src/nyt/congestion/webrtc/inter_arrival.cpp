/*
 * Keeps two groups of packets, the one being filled and the one completed before it. A packet that
 * opens a new group closes the current one, which is compared with the previous group and then
 * takes its place, so deltas first appear when a third group starts. The size, completion time and
 * system time are updated at the very end, so a packet that leaves by an early return is not
 * recorded.
 */
#include "nyt/congestion/webrtc/inter_arrival.h"

#include "nyt/base/logging.h"
#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

InterArrival::InterArrival(int32_t group_length_ms, bool enable_burst_grouping)
    : group_length_ms_(group_length_ms), burst_grouping_(enable_burst_grouping) {}

bool InterArrival::ComputeDeltas(int64_t timestamp_ms, int64_t arrival_ms, int64_t system_ms, uint64_t size,
                                 int64_t* timestamp_delta_ms, int64_t* arrival_delta_ms, int32_t* size_delta) {
  bool computed = false;
  if (current_.IsEmpty()) {
    current_.first_timestamp = timestamp_ms;
    current_.timestamp = timestamp_ms;
    current_.first_arrival = arrival_ms;
  } else if (timestamp_ms < current_.timestamp) {
    return false;
  } else if (NewTimestampGroup(arrival_ms, timestamp_ms)) {
    if (previous_.complete_time >= 0) {
      // Saturating: times from a hostile peer may sit at the int64 ends.
      const int64_t ts_delta = TimeDiff(current_.timestamp, previous_.timestamp);
      const int64_t arr_delta = TimeDiff(current_.complete_time, previous_.complete_time);
      const int64_t system_delta = TimeDiff(current_.last_system_time, previous_.last_system_time);
      const int64_t offset_change = TimeDiff(arr_delta, system_delta);
      // An arrival delta of 3500 ms against a system delta of 400 ms gives 3100 and resets both
      // groups.
      if (offset_change >= kArrivalTimeOffsetThresholdMs) {
        NYT_LOG(0) << "The arrival time clock offset has changed (diff = " << offset_change << " ms), resetting.";
        Reset();
        return false;
      }
      // Returning before the groups rotate leaves both as they are, so the next packet that opens
      // a group meets the same pair and can raise the count again.
      if (arr_delta < 0) {
        if (++reordered_count_ >= kReorderedResetThreshold) {
          NYT_LOG(0) << "Packets are being reordered on the path from the socket to the bandwidth estimator. "
                        "Ignoring this packet for bandwidth estimation, resetting.";
          Reset();
        }
        return false;
      }
      reordered_count_ = 0;
      *timestamp_delta_ms = ts_delta;
      *arrival_delta_ms = arr_delta;
      *size_delta = static_cast<int32_t>(static_cast<int64_t>(current_.size) - static_cast<int64_t>(previous_.size));
      computed = true;
    }
    previous_ = current_;
    current_.first_timestamp = timestamp_ms;
    current_.timestamp = timestamp_ms;
    current_.first_arrival = arrival_ms;
    current_.size = 0;
  } else {
    current_.timestamp = timestamp_ms;
  }
  current_.size += size;
  current_.complete_time = arrival_ms;
  current_.last_system_time = system_ms;
  return computed;
}

// With the last packet at arrival 100 and send time 50, one at arrival 102 and send time 60 gives
// 2 - 10 = -8, so it joins if the group's first arrival is recent enough.
bool InterArrival::BelongsToBurst(int64_t arrival_ms, int64_t timestamp_ms) const {
  if (!burst_grouping_) return false;
  if (timestamp_ms == current_.timestamp) return true;
  const int64_t arrival_delta = TimeDiff(arrival_ms, current_.complete_time);
  const int64_t timestamp_delta = TimeDiff(timestamp_ms, current_.timestamp);
  const int32_t propagation_delta = static_cast<int32_t>(TimeDiff(arrival_delta, timestamp_delta));
  return propagation_delta < 0 && arrival_delta <= kBurstDeltaThresholdMs &&
         TimeDiff(arrival_ms, current_.first_arrival) < kMaxBurstDurationMs;
}

// The burst test goes first, so a burst may span more send time than the group length. Otherwise,
// with first send time 100 and length 5, 105 stays and 106 opens a group.
bool InterArrival::NewTimestampGroup(int64_t arrival_ms, int64_t timestamp_ms) const {
  if (current_.IsEmpty() || BelongsToBurst(arrival_ms, timestamp_ms)) return false;
  return TimeDiff(timestamp_ms, current_.first_timestamp) > group_length_ms_;
}

void InterArrival::Reset() {
  current_ = Group();
  previous_ = Group();
  reordered_count_ = 0;
}

}  // namespace zorva::nyt::webrtc
