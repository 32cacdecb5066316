// The "ZorvaCC2.0" variant of the edge-server congestion controller: a
// rate computation against the base round trip, with a velocity that
// doubles while the direction holds and a loss-dependent divisor, a slow
// start, and detectors of limited-bandwidth paths with a deep buffer (the
// round trip grows) and a shallow one (loss grows). While a deep-buffer
// limit is in force the delay rule of the base class runs instead.
// Same threading and units as the base class.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CC2_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CC2_H

#include <array>
#include <cstdint>
#include <utility>

#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"

namespace webrtc {

// Everything of this variant that a reset report returns to its start.
struct VosCc2State {
  static constexpr int kRttPairs = 600;
  static constexpr int32_t kNoRtt = 99999;

  // Round-trip measurement: (time, rtt) pairs, the oldest at `head`.
  std::array<std::pair<int64_t, int32_t>, kRttPairs> pairs{};
  int32_t head = 0;
  int32_t count = 0;
  int32_t base_rtt_ms = kNoRtt;
  int32_t srtt_ms = 0;  // 0: not yet set
  int64_t srtt_calc_ms = 0;
  int32_t cur_min_rtt_ms = kNoRtt;
  int32_t prev_min_rtt_ms = 0;
  // Rate computation.
  int32_t velocity = 1;
  int32_t direction_sum = 0;
  int32_t prev_direction = 0;
  int64_t velocity_reset_ms = 0;
  int64_t velocity_epoch_ms = 0;
  float delta = 0.5f;
  int64_t delta_doubled_ms = 0;
  bool slow_start = true;
  int32_t avg_bandwidth_kbps = 0;
  int32_t safe_target_kbps = 0;
  // Deep buffer.
  bool limited_deep = false;
  bool rtt_detecting = false;
  bool not_limited = false;
  int32_t rtt_detection_count = 0;
  int32_t last_detected_rtt_ms = 0;
  int32_t first_detected_rtt_ms = 0;
  int32_t last_receiving_kbps = 0;
  bool rtt_peak_logged = false;
  int64_t detected_time_ms = 0;
  int64_t limit_mark_ms = 0;
  int32_t start_detection_target_kbps = 0;
  // Shallow buffer.
  bool loss_detecting = false;
  bool random_loss_seen = false;
  bool shallow_limited = false;
  int32_t loss_detection_times = 0;
  double last_detected_loss = 0;
  double last_detected_avg_loss = 0;
  double start_loss = 0;
  bool loss_peak_logged = false;
  int32_t random_loss_count = 0;
  int64_t last_random_loss_ms = 0;
  int32_t loss_congestion_count = 0;
  int64_t last_loss_congestion_ms = 0;
  int32_t bottleneck_kbps = 0;
};

class VosCc2Controller final : public VosCongestionController {
 public:
  VosCc2Controller(int32_t aggressive_level, bool jump_limit_enabled, const HeldValues& held,
                   bool vos_mode, bool shallow_detection_enabled);

  const VosCc2State& Cc2StateForTest() const { return cc2_; }
  // How long a run of n random-loss findings blocks a new shallow-buffer
  // detection, ms: min(n^n x 5000, 60000), 0 for no run. Computed in
  // floating point and capped before the integer conversion.
  static int64_t RandomLossHoldMs(int32_t n);
  // How long c loss-congestion findings hold the shallow-buffer target, ms.
  static int64_t HoldOnMs(int32_t c);
  // The allowance above the bottleneck `seconds` after loss congestion.
  static int32_t ShallowAllowanceKbps(int64_t seconds);

 protected:
  void UpdateTarget(int32_t min_kbps, int32_t max_kbps, int64_t now_ms) override;
  void OnRttSample(int32_t rtt_ms) override;
  void OnStateReset() override;
  bool ShallowLimited() const override { return cc2_.shallow_limited; }

 private:
  void ComputeRate(int64_t now_ms, int32_t min_kbps, int32_t max_kbps);
  void MeasureRtt(int64_t now_ms, int32_t rtt);
  void SafeClamp();
  void DeepBufferCheck(int32_t min_kbps, int64_t now_ms);
  void DeepBufferDetection(int32_t min_kbps, int64_t now_ms);
  void RttPeakDetection();
  bool TransientLimitedCheck();
  void SetDetectionTarget(bool big);
  void StartRttDetection();
  void StopRttDetection();
  void MaybeLeaveDeepBuffer(int64_t now_ms);
  void ShallowBufferDetection(int32_t min_kbps, int64_t now_ms);
  void ShallowBufferTarget(int64_t now_ms);
  bool HoldOnActive(int64_t now_ms);
  bool RandomLossLimitActive(int64_t now_ms);
  void StartLossDetection();
  void StopLossDetection();
  void SmoothReceiveRate();
  int vos() const { return vos_mode_ ? 1 : 0; }

  const bool shallow_detection_enabled_;
  bool deep_detection_active_ = false;
  VosCc2State cc2_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CC2_H
