// How late acknowledgements of reordered packets arrive, and how often.
#ifndef ZP_NYT_NETWORK_REORDERING_TRACKER_H
#define ZP_NYT_NETWORK_REORDERING_TRACKER_H

#include <cstdint>

#include "nyt/base/packet_number.h"
#include "nyt/network/windowed_filter.h"

namespace zorva::nyt {

class ReorderingTracker {
 public:
  static constexpr int64_t kRolloverPeriod = 2000000;

  struct ReorderStats {
    int64_t delay = 0;  // µs, the largest extra delay of a reordered ack
    uint32_t count = 0;  // reordered acks over the last two periods
    float ratio = 0;     // reordered / acknowledged over them
  };

  // `window`: how long the delay maximum and RTT minimum keep a sample (µs).
  explicit ReorderingTracker(int64_t window) : delay_max_(window, 0), rtt_min_(window, 0) {}

  // `rtt_sample` µs, negative when the ack gave none.
  void OnPacketAcked(PacketNumber n, int64_t now, int64_t rtt_sample);
  void OnPacketsAckedInOrder(PacketNumber n, int64_t now, int64_t rtt_sample, uint32_t count);
  ReorderStats GetReorderStats() const;
  // Whether an acknowledgement of `n` comes after one of a later packet.
  bool IsReordered(PacketNumber n) const { return largest_acked_.IsInitialized() && n.IsOlderThan(largest_acked_); }

 private:
  void Rollover(int64_t now);

  PacketNumber largest_acked_;
  Int64WindowedMaxFilter delay_max_;
  Int64WindowedMinFilter rtt_min_;
  int64_t last_rollover_ = 0;
  uint32_t acked_ = 0;
  uint32_t reordered_ = 0;
  uint32_t previous_acked_ = 0;
  uint32_t previous_reordered_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_REORDERING_TRACKER_H
