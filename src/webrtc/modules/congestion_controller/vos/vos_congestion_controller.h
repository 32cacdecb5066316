// The edge-server-side congestion controller: the uplink target bitrate
// from what the media edge server (the vos) reports back in acc feedback,
// plus the local record of sent packets. This class is the "ZorvaCC"
// variant, whose target follows the queuing delay and round-trip time
// (UpdateTarget, OnRttSample); a second variant overrides those two.
// Bitrates inside are kbit/s and times ms; the bit/s conversions sit at the
// edges (SetBitrates, SetFallbackSendRate, GetTarget). Not thread-safe: its
// owner calls it from one queue. It owns no clock: every call that needs
// the time takes it.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CONGESTION_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CONGESTION_CONTROLLER_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webrtc/api/transport/vos_cc_stats.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"
#include "webrtc/rtc_base/rate_statistics.h"

namespace webrtc {

// kbit/s from bit/s, truncated (1999 bit/s is 1 kbit/s).
int64_t VosKbpsFromBps(int64_t bps);
// bit/s from kbit/s.
int64_t VosBpsFromKbps(int64_t kbps);
// A loss ratio as the 0..255 grade of GetTarget, truncated; the ratio is
// taken within [0, 1] first.
int32_t VosLossTo255(double loss);
// A reported loss ratio within [0, 1]; NaN counts as no loss.
double VosClampLoss(double loss);

// Everything a reset report returns to its start values.
struct VosCcState {
  static constexpr int kRttRingSize = 16;

  bool good_bad_seen = false;
  // Round trip.
  int32_t rtt_ms = 0;
  std::array<int32_t, kRttRingSize> rtt_ring{};
  int32_t rtt_ring_count = 0;
  int32_t rtt_ring_pos = 0;
  int64_t rtt_sum = 0;
  int32_t avg_rtt_ms = 0;
  int32_t mean_avg_rtt_ms = -1;
  int32_t min_avg_rtt_a = 0;
  int32_t min_avg_rtt_b = 0;
  int32_t max_rtt_since_update = 0;
  int32_t interval_min_rtt = 0;
  int32_t interval_max_rtt = 0;
  int32_t lowest_avg_rtt = 0;
  int32_t rtt_var = 0;
  bool rtt_fresh = false;
  int64_t last_rtt_sample_ms = 0;
  // Target.
  int32_t target_kbps = 0;
  int32_t prev_target_kbps = 0;
  int32_t committed_kbps = 0;
  int32_t last_committed_kbps = -1;
  int32_t phase = 1;  // 1 before the first update, then 0, -1, -2, -3
  int32_t startup_accumulator_kbps = 0;
  int32_t receive_snapshot_kbps = 0;
  double smoothed_target_kbps = 200.0;
  bool backoff_seen = false;
  // Reports.
  int32_t receive_kbps = 0;
  bool force_update = false;
  double instant_loss = 0;
  double avg_loss = 0;
  double max_loss = 0;
  double lr = 0;
  double lr_arq = 0;
  double loss_after_fec = 0;
  bool acc_feedback_param = false;
  int32_t dl_rexfer_delay_ms = 0;
  int32_t dl_rtt_ms = 0;
  double dl_loss = 0;
  int32_t loss_br_1 = 0;
  int32_t loss_br_2 = 0;
  int32_t loss_br_3 = 0;
  int32_t delay_sample_ms = 0;
  int32_t base_delay_ms = 0;
  // Hold.
  int64_t hold_start_ms = -1;
  int64_t hold_end_ms = -1;
  int32_t hold_count = 0;
  int32_t hold_value_kbps = 0;
  int32_t hold_base_kbps = 20000;
  int32_t change_count = 0;
  int32_t stable_count = 0;
  int32_t mild_count = 0;
  int32_t below_min_count = 0;
  int64_t idle_receive_sum = 0;
  int32_t idle_update_count = 0;
  // Timing.
  int64_t last_update_ms = -1;
  int64_t last_decrease_ms = 0;
  int64_t last_unstable_ms = 0;
  bool notify_pending = false;

  // Queuing delay: the delay sample above its base, within int32.
  int32_t QueuingDelayMs() const;
};

class VosCongestionController {
 public:
  static constexpr int32_t kFloorKbps = 49;
  // Values 7-11 of the engine's configuration record, held without effect.
  using HeldValues = std::array<int32_t, 5>;

  // `aggressive_level` 0-4 is the start level; any other value gives 3.
  VosCongestionController(int32_t aggressive_level, bool jump_limit_enabled, const HeldValues& held,
                          bool vos_mode);
  virtual ~VosCongestionController();
  VosCongestionController(const VosCongestionController&) = delete;
  VosCongestionController& operator=(const VosCongestionController&) = delete;

  // Takes one parsed report; runs an update when one is due.
  void OnFeedback(const AccFeedbackInfo& info, int64_t now_ms);
  // The target (bit/s), the average loss (0..255), the average round trip
  // and the queuing delay (ms). False when none of target, round trip and
  // loss changed since the last call.
  bool GetTarget(int64_t& bps, int32_t& loss_255, int32_t& avg_rtt_ms, int32_t& queuing_delay_ms);
  bool GetStats(VosCcStats& stats) const;
  int32_t GetAggressiveLevel() const { return aggressive_level_; }
  // A notification the owner should pass on: kind and kbit/s, each -1 when
  // none is pending; both reset. True when a rate was pending.
  bool TakePendingNotification(int32_t& kind, int32_t& kbps);
  // Limits in bit/s; values of 0 or less (start: 1000 or less) are ignored.
  void SetBitrates(int64_t min_bps, int64_t max_bps, int64_t start_bps);
  void AddSentPackets(int32_t n) { packets_sent_ += n; }
  void OnPacketSent(int64_t bytes, int64_t now_ms);
  void SetFallbackSendRate(int64_t bps) {
    fallback_send_kbps_ = static_cast<int32_t>(VosKbpsFromBps(bps));
  }
  bool IsInBackoff(int64_t now_ms) const;
  // Levels above 5 are refused with a warning.
  void SetBandwidthAgressiveLevel(int32_t level);

  const std::string& name() const { return name_; }
  // The limits SetBitrates left in force, kbit/s (-1 or 0 when unset).
  int32_t min_kbps() const { return min_kbps_; }
  int32_t max_kbps() const { return max_kbps_; }
  int32_t start_kbps() const { return start_kbps_; }
  const VosCcState& StateForTest() const { return state_; }
  const HeldValues& held_values() const { return held_; }
  int32_t packets_sent() const { return packets_sent_; }

 protected:
  VosCongestionController(std::string_view name, int32_t aggressive_level, bool jump_limit_enabled,
                          const HeldValues& held, bool vos_mode);

  // The variant's rule; min and max are the update's limits in kbit/s.
  virtual void UpdateTarget(int32_t min_kbps, int32_t max_kbps, int64_t now_ms);
  virtual void OnRttSample(int32_t rtt_ms);
  void ApplyFeedback(const AccFeedbackInfo& info, int64_t now_ms);
  // A reset report returned the shared state to its start; a variant
  // resets its own.
  virtual void OnStateReset() {}
  // Whether a shallow-buffer limited scenario is in force (statistics).
  virtual bool ShallowLimited() const { return false; }

  // Steps shared by both variants.
  void SharedRttSample(int32_t rtt_ms);
  void InitTarget();
  int32_t DefaultStartBitrate(int32_t max_kbps) const;
  void AdjustTargetByDelay(int32_t p, bool low, bool& mild, bool& hold, int64_t now_ms);
  bool LossBackoff(int32_t p, int64_t now_ms);
  void SmoothTarget(int32_t p, bool low, bool& hold);
  void ApplyHold(int32_t p, bool hold, bool mild, int32_t min_kbps, int32_t max_kbps,
                 int64_t now_ms);
  void CountStability();
  void ResetDelayBaselines();
  void CommitTarget(int32_t p, int32_t min_kbps, bool drop_notification);
  int32_t GetSendRateKbps(int64_t now_ms);
  const char* log_name() const { return name_.c_str(); }

  // Fixed after construction.
  const std::string name_;
  const bool vos_mode_;
  const bool jump_limit_enabled_;
  const HeldValues held_;
  int32_t initial_aggressive_level_;

  int32_t aggressive_level_;
  VosCcState state_;

 private:
  bool NeedsUpdate(int64_t now_ms);
  void RunUpdate(int64_t now_ms);
  int64_t LimitTargetJump(int64_t bps);
  int32_t LowestAverageCandidate() const;

  std::optional<int64_t> last_output_bps_;
  bool jump_limiting_ = false;
  int64_t jump_limit_start_ms_ = 0;

  int32_t max_kbps_ = 0;
  int32_t min_kbps_ = -1;
  int32_t start_kbps_ = -1;
  int32_t current_kbps_ = 0;
  int32_t last_target_kbps_ = -1;
  int32_t start_target_kbps_ = 0;
  std::optional<int32_t> last_reported_kbps_;
  int32_t last_reported_rtt_ = 0;
  int32_t last_reported_loss_ = 0;
  int32_t notify_kind_ = -1;
  int32_t notify_kbps_ = -1;
  int32_t notify_ceiling_kbps_ = -1;

  RateStatistics send_rate_{1000, 8000.0f};
  int32_t fallback_send_kbps_ = 0;
  int32_t packets_sent_ = 0;
  // The time of the last report; the jump limit reads it.
  int64_t now_ms_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_VOS_VOS_CONGESTION_CONTROLLER_H
