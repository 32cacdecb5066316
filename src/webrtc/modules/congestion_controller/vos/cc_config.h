// The engine's congestion-control settings record, handed unchanged to the
// controller factories, the congestion-control proxy and the peer bitrate
// controller. Plain value of 20 four-byte slots:
//   slot  field
//    1    cc_version (1: the "ZorvaCC2.0" variant, other: "ZorvaCC")
//    2    aggressive_level (start level when 0-4)
//    3    byte 0 end2end_bwe, byte 1 shallow_detection_enabled, 2 spare bytes
//    4-5  not read
//    6    jump_limit (non-zero: limit upward target jumps)
//    7-11 held by the congestion controller without effect
//   12    e2e_cc_mode
//   13-15 fix_encode_forced, encode_level_cap, fix_encode_peer_limit
//   16-19 queue_discount_threshold_ms, queue_discount_slope,
//         queue_smoothing_pct, downlink_factor_pct
//   20    byte 0 downlink_discount_mode, 3 spare bytes
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_CC_CONFIG_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_CC_CONFIG_H

#include <array>
#include <cstdint>

namespace webrtc {

struct CcConfig {
  int32_t cc_version = 0;
  int32_t aggressive_level = 0;
  bool end2end_bwe = false;
  bool shallow_detection_enabled = false;
  uint8_t spare_3[2] = {0, 0};
  int32_t unused_4 = 0;
  int32_t unused_5 = 0;
  int32_t jump_limit = 0;
  std::array<int32_t, 5> held = {0, 0, 0, 0, 0};
  int32_t e2e_cc_mode = 0;
  int32_t fix_encode_forced = 0;
  int32_t encode_level_cap = 0;
  int32_t fix_encode_peer_limit = 0;
  int32_t queue_discount_threshold_ms = 0;
  int32_t queue_discount_slope = 0;
  int32_t queue_smoothing_pct = 0;
  int32_t downlink_factor_pct = 0;
  bool downlink_discount_mode = false;
  uint8_t spare_20[3] = {0, 0, 0};
};
static_assert(sizeof(CcConfig) == 80, "CcConfig is the engine's 80-byte record");

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_CC_CONFIG_H
