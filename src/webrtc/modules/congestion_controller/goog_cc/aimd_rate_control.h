// Additive-increase / multiplicative-decrease control of the delay-based
// rate: grows while the detector says normal (multiplicatively while the
// link capacity is unknown, additively near it), backs off to 0.85 x the
// acknowledged throughput on overuse and holds on underuse. Rates in bps,
// times in engine ms. Not thread-safe; owned by DelayBasedBwe.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_AIMD_RATE_CONTROL_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_AIMD_RATE_CONTROL_H

#include <cstdint>
#include <optional>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

struct RateControlInput {
  RateControlInput(BandwidthUsage bw_state, std::optional<uint32_t> estimated_throughput_bps)
      : bw_state(bw_state), estimated_throughput_bps(estimated_throughput_bps) {}
  BandwidthUsage bw_state;
  std::optional<uint32_t> estimated_throughput_bps;
};

class AimdRateControl {
 public:
  static constexpr int kMinConfiguredBitrateBps = 10000;
  static constexpr int kMaxConfiguredBitrateBps = 30000000;

  AimdRateControl();

  void SetStartBitrate(int start_bitrate_bps);
  void SetMinBitrate(int min_bitrate_bps);
  bool ValidEstimate() const { return bitrate_is_initialized_; }
  // Whether the rate may be cut again: a back-off interval (the RTT within
  // 10..200 ms) has passed, or the throughput fell below half the estimate.
  bool TimeToReduceFurther(int64_t now_ms, uint32_t estimated_throughput_bps) const;
  // The same without a throughput measurement.
  bool InitialTimeToReduceFurther(int64_t now_ms) const;
  uint32_t LatestEstimate() const { return current_bitrate_bps_; }
  void SetRtt(int64_t rtt_ms) { rtt_ms_ = rtt_ms; }
  uint32_t Update(const RateControlInput& input, int64_t now_ms);
  void SetEstimate(int bitrate_bps, int64_t now_ms);
  // Bits per second the rate grows by near the link capacity.
  int GetNearMaxIncreaseRateBps() const;
  // How long the rate needs to recover the last back-off, in ms.
  int GetExpectedBandwidthPeriodMs() const;

  int64_t rtt_ms_for_test() const { return rtt_ms_; }

 private:
  enum class RateControlState { kHold, kIncrease, kDecrease };
  enum class RateControlRegion { kNearMax, kAboveMax, kMaxUnknown };

  uint32_t ChangeBitrate(uint32_t new_bitrate_bps, const RateControlInput& input, int64_t now_ms);
  uint32_t ClampBitrate(uint32_t new_bitrate_bps, uint32_t estimated_throughput_bps) const;
  uint32_t MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, uint32_t current_bitrate_bps) const;
  uint32_t AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const;
  void UpdateMaxThroughputEstimate(float estimated_throughput_kbps);
  void ChangeState(const RateControlInput& input, int64_t now_ms);

  uint32_t min_configured_bitrate_bps_ = kMinConfiguredBitrateBps;
  uint32_t current_bitrate_bps_ = kMaxConfiguredBitrateBps;
  uint32_t latest_estimated_throughput_bps_ = kMaxConfiguredBitrateBps;
  float avg_max_bitrate_kbps_ = -1.0f;
  float var_max_bitrate_kbps_ = 0.4f;
  RateControlState rate_control_state_ = RateControlState::kHold;
  RateControlRegion rate_control_region_ = RateControlRegion::kMaxUnknown;
  int64_t time_last_bitrate_change_ = -1;
  int64_t time_last_bitrate_decrease_ = -1;
  int64_t time_first_throughput_estimate_ = -1;
  bool bitrate_is_initialized_ = false;
  const float beta_ = 0.85f;
  int64_t rtt_ms_ = 200;
  const bool in_experiment_ = true;  // adaptive threshold
  const bool smoothing_experiment_ = false;
  const bool initial_backoff_interval_mode_ = false;
  const int64_t initial_backoff_interval_ms_ = 200;
  std::optional<int> last_decrease_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_GOOG_CC_AIMD_RATE_CONTROL_H
