// The delay-and-loss bandwidth estimator of the ZorvaCC sender. Inputs: one
// RTT sample per acknowledgement event, and per statistics period the rate
// really sent, the uplink jitter indicator and the loss rate. One decision
// step, CheckUserBandwidth, runs when TimeToUpdateUserBwEst says it is due:
// it raises the estimate while the delay stays near its floor, lowers it in
// graded steps as delay and jitter grow, jumps to the measured rate after
// startup or under heavy loss, and may hold it at a remembered level.
//
// Rates are kbps, delays ms, times ms.
#ifndef ZP_NYT_CONGESTION_ZORVA_BANDWIDTH_ESTIMATION_H
#define ZP_NYT_CONGESTION_ZORVA_BANDWIDTH_ESTIMATION_H

#include <cstdint>

namespace zorva::nyt {

struct ZorvaBweState {
  // RTT tracking.
  int32_t rtt_ring[16] = {};
  int32_t rtt_sum = 0;
  int32_t rtt_count = 0;
  int32_t rtt_index = 0;
  int32_t rtt = 0;
  int32_t artt = 0;
  int32_t artt_avg = -1;
  int32_t min1 = 0;
  int32_t arttmin = 0;
  int32_t rttmax = 0;
  int32_t var = 0;
  bool new_rtt_sample = false;
  // Statistics.
  uint32_t bwsent = 0;
  int32_t acc = 0;
  int32_t accbase = 0;
  int32_t acca = -10001;
  int32_t accv = 0;
  double curloss = 0;
  double aloss = 0;
  // Estimate.
  uint32_t bwe = 0;
  int32_t target = 0;
  bool settled = false;
  double smoothed_bwe = 200.0;
  // Startup.
  int32_t startup_phase = 1;
  int32_t startup_min_rtt = 0;
  int32_t startup_max_rtt = 0;
  uint32_t startup_last_bwsent = 0;
  uint32_t startup_acc = 0;
  double startup_max_loss = 0;
  // Hold. Times are whole ms of the host clock, -1 for none: they outgrow
  // 32 bits after 24.8 days of uptime.
  int64_t onhold = -1;
  int64_t hold_end_time = -1;
  uint32_t chold = 0;
  uint32_t prhold = 20000;
  int32_t holdcnt = 0;
  int32_t goodrtt = 0;
  int32_t up = 0;
  // Counters.
  int32_t accCnt = 0;
  int32_t below_floor_count = 0;
  uint32_t idle_bwsent_sum = 0;
  uint32_t idle_check_count = 0;
  // Times.
  int64_t last_check_time = -1;
  int64_t last_change_time = 0;
  int64_t last_quick_bw_up_stop_time = 0;
};

class ZorvaBandwidthEstimation {
 public:
  ZorvaBandwidthEstimation(int32_t aggressive_level, int32_t min_kbps, int32_t max_kbps, int32_t start_kbps,
                           int64_t now_ms);

  // start is taken only when positive.
  void SetBitrates(int32_t min_kbps, int32_t max_kbps, int32_t start_kbps);
  void UpdateRtt(int32_t rtt_ms);
  void SetPacketStat(int32_t average_uplink_jitter, double loss_rate, uint32_t bandwidth_kbps);
  // Whether a check is due now; may allow a quick bandwidth-up.
  bool TimeToUpdateUserBwEst(int64_t now_ms);
  void CheckUserBandwidth(int64_t now_ms);
  // False before any check when the start rate is not positive.
  bool GetTargetBitrate(int64_t* out) const;

  const ZorvaBweState& state() const { return state_; }
  ZorvaBweState& mutable_state_for_test() { return state_; }
  int32_t output_kbps() const { return output_kbps_; }
  bool update_due() const { return update_due_; }
  bool no_sufficient_bw() const { return no_sufficient_bw_; }
  int32_t min_kbps() const { return min_kbps_; }
  int32_t max_kbps() const { return max_kbps_; }
  int32_t start_kbps() const { return start_kbps_; }

 private:
  void InitFromStartBitrate();
  void ResetDelayBaseline();
  bool CheckLossDrop();
  void EndHold(int64_t now_ms);
  int32_t HeldSampleMean() const;

  ZorvaBweState state_;
  int32_t aggressive_level_;
  int32_t min_kbps_;
  int32_t max_kbps_;
  int32_t start_kbps_;
  int32_t output_kbps_ = -1;
  bool update_due_ = false;
  bool no_sufficient_bw_ = false;
  int64_t no_sufficient_bw_time_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_ZORVA_BANDWIDTH_ESTIMATION_H
