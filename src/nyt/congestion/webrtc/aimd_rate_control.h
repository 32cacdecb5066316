// The additive-increase, multiplicative-decrease controller that holds the
// delay-based estimate. Rates in bit/s (uint32), times in ms of the
// estimator clock (-1 = never).
#ifndef ZP_NYT_CONGESTION_WEBRTC_AIMD_RATE_CONTROL_H
#define ZP_NYT_CONGESTION_WEBRTC_AIMD_RATE_CONTROL_H

#include <cstdint>
#include <optional>

#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

struct RateControlInput {
  BandwidthUsage bw_state = BandwidthUsage::Normal;
  std::optional<uint32_t> estimated_throughput_bps;
};

class AimdRateControl {
 public:
  enum RateControlState : int32_t { Hold = 0, Increase = 1, Decrease = 2, HeavyDecrease = 3 };
  enum RateControlRegion : int32_t { NearMax = 0, MaxUnknown = 2 };

  AimdRateControl();

  void SetStartBitrate(int32_t bps);
  void SetMinBitrate(int32_t bps);
  void SetMaxBitrate(int32_t bps);
  void SetRtt(int64_t rtt_ms) { rtt_ = rtt_ms; }
  void SetLossRatio(float loss_ratio);
  bool ValidEstimate() const { return bitrate_is_initialized_; }
  uint32_t LatestEstimate() const { return current_bitrate_; }
  void SetEstimate(int32_t bps, int64_t now_ms);
  bool TimeToReduceFurther(int64_t now_ms, uint32_t estimated_throughput_bps) const;
  bool InitialTimeToReduceFurther(int64_t now_ms) const;
  // The new estimate.
  uint32_t Update(const RateControlInput& input, int64_t now_ms);
  // ms: 3000 before any decrease, else the time the additive increase
  // needs to win the last decrease back, within [2000, 50000].
  int64_t GetExpectedBandwidthPeriodMs() const;
  // bit/s per second of the additive increase.
  int32_t GetNearMaxIncreaseRateBps() const;

  RateControlState state() const { return rate_control_state_; }
  RateControlRegion region() const { return rate_control_region_; }
  std::optional<uint32_t> last_decrease() const { return last_decrease_; }
  float avg_max_bitrate_kbps() const { return avg_max_bitrate_kbps_; }
  float smoothed_loss_ratio() const { return smoothed_loss_ratio_; }
  int64_t rtt() const { return rtt_; }
  // Test setup: the state the edge cases start from.
  void SetStateForTest(RateControlState state, RateControlRegion region, int64_t time_last_bitrate_change_ms) {
    rate_control_state_ = state;
    rate_control_region_ = region;
    time_last_bitrate_change_ = time_last_bitrate_change_ms;
  }
  void SetLastDecreaseForTest(std::optional<uint32_t> v) { last_decrease_ = v; }

  // bit/s added by the increases for the time since `last_ms`.
  int64_t AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const;
  int64_t MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, uint32_t current_bitrate) const;

 private:
  uint32_t ChangeBitrate(uint32_t new_bitrate, const RateControlInput& input, int64_t now_ms);
  uint32_t ClampBitrate(int64_t new_bitrate, uint32_t throughput) const;
  void ChangeState(const RateControlInput& input, int64_t now_ms);
  void UpdateMaxThroughputEstimate(float estimated_kbps);

  uint32_t min_configured_bitrate_ = 10000;
  uint32_t max_configured_bitrate_ = 30000000;
  uint32_t current_bitrate_ = 30000000;
  uint32_t latest_estimated_throughput_ = 30000000;
  float avg_max_bitrate_kbps_ = -1;
  float var_max_bitrate_kbps_ = 0.4f;
  float loss_adjusted_max_kbps_ = 0;
  RateControlState rate_control_state_ = Hold;
  RateControlRegion rate_control_region_ = MaxUnknown;
  int64_t time_last_bitrate_change_ = -1;
  int64_t time_last_bitrate_decrease_ = -1;
  int64_t time_first_throughput_estimate_ = -1;
  bool bitrate_is_initialized_ = false;
  int64_t rtt_ = 200;
  float loss_ratio_ = 0;
  float smoothed_loss_ratio_ = 0;
  std::optional<uint32_t> last_decrease_;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_AIMD_RATE_CONTROL_H
