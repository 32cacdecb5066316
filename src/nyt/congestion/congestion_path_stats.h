// The figures of a path's statistics that its congestion controller and
// loss detection count and read. The path's loss differentiation and
// reordering tracker set the figures they read; until they do, the figures
// keep their initial values.
#ifndef ZP_NYT_CONGESTION_CONGESTION_PATH_STATS_H
#define ZP_NYT_CONGESTION_CONGESTION_PATH_STATS_H

#include <cstdint>
#include <optional>

namespace zorva::nyt {

struct CongestionPathStats {
  // Counted by the window-based senders while in slow start.
  uint64_t startup_count = 0;
  uint64_t startup_rounds = 0;
  uint64_t startup_packets_sent = 0;
  uint64_t startup_bytes_sent = 0;
  uint64_t startup_packets_lost = 0;
  uint64_t startup_bytes_lost = 0;
  int64_t startup_total_time = 0;
  int64_t startup_start_time = 0;
  uint64_t loss_event_count = 0;
  // 0 undecided, 1 congestion loss, 2 random loss.
  uint8_t loss_class = 1;
  uint8_t loss_class_2 = 1;
  // Reordered over acknowledged packets; reordered packets; the longest
  // reordering delay seen (µs).
  float recent_reorder_ratio = 0;
  uint32_t reorder_count = 0;
  int64_t max_reorder_delay = 0;
  // Read by the early congestion detector: a suppression switch with its
  // count, the path's congestion counter and network state (2 and 3 tested).
  bool early_congestion_suppression = false;
  int32_t early_congestion_suppression_count = 0;
  uint32_t congestion_counter = 0;
  int32_t network_state = 0;
  // Read by the BBR bandwidth limiter: the smoothed loss fraction, the
  // latest period's loss, jitter with the loss it explains, whether the
  // bandwidth is limited, queued bytes at the send rate (bit/s, 0 none), the
  // growth gate (µs) and the hold state (1 holds samples back).
  float loss_rate = 0;
  bool period_loss_valid = false;
  float period_loss_rate = 0;
  bool jitter_flag = false;
  float jitter_loss_rate = 0;
  bool bw_in_limit = false;
  uint32_t queued_bytes = 0;
  int64_t send_rate = 0;
  int64_t growth_cap_gate = 0;
  std::optional<uint8_t> bandwidth_hold_state;
  // When the path started (µs), the origin of one-way-delay samples.
  int64_t start_time = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_CONGESTION_PATH_STATS_H
