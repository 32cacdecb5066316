/*
 * Collects packets into groups by send time and compares each finished group with the one before
 * it. The packet that opens a new group triggers the comparison, so a result needs two complete
 * groups and describes neither that packet nor its group. A complete_time of -1 marks an empty
 * group.
 */
#include "nyt/network/inter_arrival.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

void InterArrival::Reset() {
  consecutive_reordered_ = 0;
  current_ = Group{};
  previous_ = Group{};
}

void InterArrival::StartGroup(int64_t send_time, int64_t arrival_time) {
  current_ = Group{};
  current_.first_send_time = send_time;
  current_.send_time = send_time;
  current_.first_arrival_time = arrival_time;
}

bool InterArrival::BelongsToBurst(int64_t send_time, int64_t arrival_time) const {
  if (!burst_grouping_) return false;
  if (send_time == current_.send_time) return true;
  const int64_t arrival_step = arrival_time - current_.complete_time;
  const int64_t send_step = send_time - current_.send_time;
  // Joins packets that queued together and drained at once: sent 10 ms after the last one but
  // arriving 3 ms after it gives 3 - 10 < 0. The span limit keeps a long burst from growing one
  // group forever.
  return arrival_step <= kBurstArrivalStep && arrival_step - send_step < 0 &&
         arrival_time - current_.first_arrival_time < kBurstSpan;
}

bool InterArrival::ComputeDeltas(int64_t send_time, int64_t arrival_time, int64_t system_time, int64_t size,
                                 Deltas* deltas) {
  bool produced = false;
  if (current_.complete_time == -1) {
    StartGroup(send_time, arrival_time);
  } else if (send_time < current_.send_time) {
    return false;
  } else if (!BelongsToBurst(send_time, arrival_time) && send_time - current_.first_send_time > group_length_) {
    if (previous_.complete_time != -1) {
      const int64_t send_delta = current_.send_time - previous_.send_time;
      const int64_t arrival_delta = current_.complete_time - previous_.complete_time;
      const int64_t system_delta = current_.last_system_time - previous_.last_system_time;
      // Arrival times should advance with the local clock: 3500 ms against 400 ms differs by 3100,
      // so both groups are dropped along with this packet.
      if (arrival_delta - system_delta >= kClockOffsetChange) {
        NYT_LOG(0) << "The arrival time clock offset has changed (diff = " << arrival_delta - system_delta
                   << " ms), resetting.";
        Reset();
        return false;
      }
      if (arrival_delta < 0) {
        // Below the limit the groups stay as they are and only this packet is lost to them; a
        // non-negative delta clears the count.
        if (++consecutive_reordered_ >= kReorderedLimit) {
          NYT_LOG(0) << "Packets are being reordered on the path from the socket to the bandwidth estimator. "
                        "Ignoring this packet for bandwidth estimation, resetting.";
          Reset();
        }
        return false;
      }
      consecutive_reordered_ = 0;
      if (deltas != nullptr) *deltas = Deltas{send_delta, arrival_delta, current_.size - previous_.size};
      produced = true;
    }
    previous_ = current_;
    StartGroup(send_time, arrival_time);
  } else {
    current_.send_time = send_time;
  }
  current_.size += size;
  current_.complete_time = arrival_time;
  current_.last_system_time = system_time;
  return produced;
}

}  // namespace zorva::nyt
