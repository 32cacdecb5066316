// The figures of a path's statistics that its ack and retransmission logic
// read. The path's statistics record fills them.
#ifndef ZP_NYT_NETWORK_PATH_STATS_H
#define ZP_NYT_NETWORK_PATH_STATS_H

#include <cstdint>
#include <optional>

namespace zorva::nyt {

struct PathStats {
  // Measured peer ack delay, ms.
  int64_t peer_ack_delay_ms = 0;
  bool bandwidth_limited = false;
  // Retransmittable packets per second sent and received.
  int64_t retransmittable_sent_pps = 0;
  int64_t retransmittable_received_pps = 0;
  // Bit rates, bit/s.
  int64_t sent_bitrate = 0;
  int64_t ack_sent_bitrate = 0;
  float reordering_ratio = 0;
  // Link statistics over the unacked packet map: span µs (-1 until first
  // computed), packets counted, loss ratio.
  int64_t link_span = -1;
  uint64_t link_packets = 0;
  std::optional<float> link_loss_ratio;
  // The peer's figures from its last congestion feedback frame.
  std::optional<int64_t> peer_bandwidth;   // P1
  std::optional<int64_t> peer_send_rate;   // P2
  std::optional<float> peer_loss_rate;     // P3
  std::optional<uint32_t> peer_jitter;     // P4
  std::optional<uint32_t> peer_queue_ms;   // V
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_STATS_H
