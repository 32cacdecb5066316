// The statistics record of the edge-server congestion controller, carried
// unchanged inside the network-control records. Plain value.
#ifndef ZP_WEBRTC_API_TRANSPORT_VOS_CC_STATS_H
#define ZP_WEBRTC_API_TRANSPORT_VOS_CC_STATS_H

#include <cstdint>

namespace webrtc {

// 19 int32, in this order.
struct VosCcStats {
  int32_t avg_loss_x100 = 0;
  int32_t avg_rtt_ms = 0;
  int32_t queuing_delay_ms = 0;
  int32_t last_output_bps = 50000;  // 50000 when no output rate exists yet
  int32_t delay_sample_ms = 0;
  int32_t base_delay_ms = 0;
  int32_t loss_br_1 = 0;
  int32_t loss_br_2 = 0;
  int32_t loss_br_3 = 0;
  int32_t lr_x10000 = 0;
  int32_t lr_arq_x10000 = 0;
  int32_t loss_after_fec_x10000 = 0;
  int32_t dl_rexfer_delay_ms = 0;
  int32_t dl_rtt_ms = 0;
  int32_t dl_loss_x10000 = 0;
  int32_t shallow_buffer_limited = 0;
  int32_t receive_kbps = 0;
  int32_t reserved = 0;  // always 0
  int32_t aggressive_level = 0;
};
static_assert(sizeof(VosCcStats) == 19 * sizeof(int32_t));

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_TRANSPORT_VOS_CC_STATS_H
