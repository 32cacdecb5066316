/*
 * Collects packets sent close together into groups and measures how the spacing of two
 * neighbouring groups changed between sending and arrival. ComputeDeltas keeps the group being
 * filled and the one before it; a packet that opens a new group closes the current one and
 * triggers the comparison. Arrival clock jumps and lasting reordering clear both groups, after
 * which measuring starts over.
 */
#include "webrtc/modules/congestion_controller/goog_cc/inter_arrival.h"

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
// Whether `a` is later than `b` under 32-bit wrap-around.
bool isNewerTimestamp(uint32_t a, uint32_t b) {
  // At exactly half the range both directions look alike, so the larger value wins and only one of
  // the two is newer.
  if (a - b == 0x80000000u) return a > b;
  // The unsigned difference handles the wrap: 5 against 0xFFFFFFF0 gives 21, so 5 is newer.
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}
}  // namespace

InterArrival::InterArrival(uint32_t group_length_ticks, double timestamp_to_ms, bool enable_burst_grouping)
    : group_length_ticks_(group_length_ticks), timestamp_to_ms_(timestamp_to_ms), burst_grouping_(enable_burst_grouping) {}

bool InterArrival::ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms,
                                 size_t packet_size, uint32_t* timestamp_delta, int64_t* arrival_time_delta_ms,
                                 int* packet_size_delta) {
  bool calculated_deltas = false;
  if (current_.IsFirstPacket()) {
    current_.first_timestamp = timestamp;
    current_.timestamp = timestamp;
    current_.first_arrival_ms = arrival_time_ms;
  } else if (!PacketInOrder(timestamp)) {
    // A packet sent before the current group began changes no state.
    return false;
  } else if (NewTimestampGroup(arrival_time_ms, timestamp)) {
    // The first deltas need two closed groups, so they come with the packet that opens the third.
    if (!prev_.IsFirstPacket()) {
      *timestamp_delta = current_.timestamp - prev_.timestamp;
      *arrival_time_delta_ms = current_.complete_time_ms - prev_.complete_time_ms;
      // Local time should advance about as much as arrival time. Arrivals 5000 ms apart against
      // 100 ms locally differ by 4900, which is over the 3000 limit. Outputs are already written
      // by then, so callers must go by the return value.
      const int64_t system_time_delta_ms = current_.last_system_time_ms - prev_.last_system_time_ms;
      if (*arrival_time_delta_ms - system_time_delta_ms >= kArrivalTimeOffsetThresholdMs) {
        RTC_LOG(Warning, "The arrival time clock offset has changed (diff = ",
                *arrival_time_delta_ms - system_time_delta_ms, " ms), resetting.");
        Reset();
        return false;
      }
      // The groups stay as they are, so later packets that would open a group repeat this
      // comparison until it passes or the third failure in a row resets.
      if (*arrival_time_delta_ms < 0) {
        ++num_consecutive_reordered_packets_;
        if (num_consecutive_reordered_packets_ >= kReorderedResetThreshold) {
          RTC_LOG(Warning,
                  "Packets are being reordered on the path from the socket to the bandwidth estimator. Ignoring "
                  "this packet for bandwidth estimation, resetting.");
          Reset();
        }
        return false;
      }
      num_consecutive_reordered_packets_ = 0;
      *packet_size_delta = static_cast<int>(current_.size) - static_cast<int>(prev_.size);
      calculated_deltas = true;
    }
    prev_ = current_;
    current_.first_timestamp = timestamp;
    current_.timestamp = timestamp;
    current_.first_arrival_ms = arrival_time_ms;
    // Starts at zero because the shared code below adds this packet.
    current_.size = 0;
  } else {
    // Keeps the latest send time in the group, even if its packets arrive out of order.
    current_.timestamp = isNewerTimestamp(timestamp, current_.timestamp) ? timestamp : current_.timestamp;
  }
  current_.size += packet_size;
  current_.complete_time_ms = arrival_time_ms;
  current_.last_system_time_ms = system_time_ms;
  return calculated_deltas;
}

bool InterArrival::PacketInOrder(uint32_t timestamp) const {
  // The signed difference accepts timestamps up to half the 32-bit range ahead, across a wrap.
  return static_cast<int32_t>(timestamp - current_.first_timestamp) >= 0;
}

bool InterArrival::NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const {
  if (current_.IsFirstPacket()) return false;
  if (BelongsToBurst(arrival_time_ms, timestamp)) return false;
  // Relies on PacketInOrder having passed, or an older timestamp would wrap to a huge difference.
  // 335544 ticks after the first packet still belongs, 335545 does not.
  return timestamp - current_.first_timestamp > group_length_ticks_;
}

bool InterArrival::BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const {
  if (!burst_grouping_) return false;
  const int64_t arrival_time_delta_ms = arrival_time_ms - current_.complete_time_ms;
  const uint32_t timestamp_diff = timestamp - current_.timestamp;
  // Rounds to the nearest millisecond; packets sent less than half a millisecond apart always
  // join.
  const int64_t ts_delta_ms = static_cast<int64_t>(timestamp_to_ms_ * timestamp_diff + 0.5);
  if (ts_delta_ms == 0) return true;
  // Negative when packets arrive closer together than they were sent: 10 ms apart at sending and 2
  // ms at arrival gives -8, so they join.
  const int64_t propagation_delta_ms = arrival_time_delta_ms - ts_delta_ms;
  return propagation_delta_ms < 0 && arrival_time_delta_ms <= kBurstDeltaThresholdMs &&
         arrival_time_ms - current_.first_arrival_ms < kMaxBurstDurationMs;
}

// Fresh groups have a completion time of -1, so the next packet counts as the first.
void InterArrival::Reset() {
  num_consecutive_reordered_packets_ = 0;
  current_ = TimestampGroup();
  prev_ = TimestampGroup();
}

}  // namespace webrtc
