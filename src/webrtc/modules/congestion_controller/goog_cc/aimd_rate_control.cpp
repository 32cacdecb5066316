/*
 * Turns the detector's state and the acknowledged throughput into one bitrate, held in
 * current_bitrate_bps_. Update calls ChangeBitrate, which lets ChangeState pick the state, then
 * grows, holds or backs off the rate and bounds it through ClampBitrate. Each back-off feeds the
 * throughput of that moment into a running average of the link capacity, and that average decides
 * whether later growth is additive or multiplicative. SetEstimate bypasses this path and writes
 * the rate directly, but shares the timestamps that pace growth and back-off. Until the rate is
 * initialised it holds a default, and ValidEstimate returns false.
 */
#include "webrtc/modules/congestion_controller/goog_cc/aimd_rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "webrtc/modules/congestion_controller/goog_cc/rate_math.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

using goog_cc_internal::saturatedCast;

namespace {
// With smoothing off, the expected period is 3000 ms until a back-off has been recorded, and is
// afterwards computed and held within 2000..50000 ms.
constexpr int kDefaultPeriodMs = 3000;
constexpr int kMinPeriodMs = 2000;
constexpr int kMinPeriodSmoothingMs = 500;
constexpr int kMaxPeriodMs = 50000;
}  // namespace

AimdRateControl::AimdRateControl() {
  RTC_LOG(Info, "Using aimd rate control with back off factor ", beta_);
}

// Also seeds the throughput that ChangeBitrate falls back on, so the growth cap is measured from
// the start rate rather than from the 30 Mbps default. Marking the rate initialised skips the
// warm-up in Update.
void AimdRateControl::SetStartBitrate(int start_bitrate_bps) {
  current_bitrate_bps_ = static_cast<uint32_t>(std::max(start_bitrate_bps, 0));
  latest_estimated_throughput_bps_ = current_bitrate_bps_;
  bitrate_is_initialized_ = true;
}

// Raises the current rate at once if it lies below the new minimum; ClampBitrate enforces the
// minimum on later changes.
void AimdRateControl::SetMinBitrate(int min_bitrate_bps) {
  min_configured_bitrate_bps_ = static_cast<uint32_t>(std::max(min_bitrate_bps, 0));
  current_bitrate_bps_ = std::max(current_bitrate_bps_, min_configured_bitrate_bps_);
}

bool AimdRateControl::TimeToReduceFurther(int64_t now_ms, uint32_t estimated_throughput_bps) const {
  const int64_t bitrate_reduction_interval = std::clamp<int64_t>(rtt_ms_, 10, 200);
  if (now_ms - time_last_bitrate_change_ >= bitrate_reduction_interval) return true;
  // Inside the interval a collapse of throughput still permits a cut: with an estimate of 600000
  // bps, a measured 290000 is below the 300000 threshold and returns true.
  if (ValidEstimate()) {
    const uint32_t threshold = static_cast<uint32_t>(0.5 * LatestEstimate());
    return estimated_throughput_bps < threshold;
  }
  return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(int64_t now_ms) const {
  if (!initial_backoff_interval_mode_) {
    // Only the back-off interval: with no throughput measured, the "below
    // half the estimate" test would pass for any stand-in below half and cut
    // the rate at every feedback while the overuse lasts.
    return ValidEstimate() && now_ms - time_last_bitrate_change_ >= std::clamp<int64_t>(rtt_ms_, 10, 200);
  }
  return time_last_bitrate_decrease_ == -1 || now_ms - time_last_bitrate_decrease_ >= initial_backoff_interval_ms_;
}

// Without a start bitrate, the first measured throughput starts a 5 s warm-up. The first
// measurement more than 5000 ms later becomes the rate, unless an overuse or SetEstimate has
// initialised it sooner.
uint32_t AimdRateControl::Update(const RateControlInput& input, int64_t now_ms) {
  if (!bitrate_is_initialized_) {
    constexpr int64_t kInitializationTimeMs = 5000;
    if (time_first_throughput_estimate_ < 0) {
      if (input.estimated_throughput_bps) time_first_throughput_estimate_ = now_ms;
    } else if (now_ms - time_first_throughput_estimate_ > kInitializationTimeMs && input.estimated_throughput_bps) {
      current_bitrate_bps_ = *input.estimated_throughput_bps;
      bitrate_is_initialized_ = true;
    }
  }
  // current_bitrate_bps_ must keep the previous rate until ChangeBitrate returns, because the
  // back-off and ClampBitrate compare the new rate with it.
  current_bitrate_bps_ = ChangeBitrate(current_bitrate_bps_, input, now_ms);
  return current_bitrate_bps_;
}

void AimdRateControl::SetEstimate(int bitrate_bps, int64_t now_ms) {
  bitrate_is_initialized_ = true;
  const uint32_t prev_bitrate_bps = current_bitrate_bps_;
  const uint32_t bitrate = static_cast<uint32_t>(std::max(bitrate_bps, 0));
  // Passing the bitrate as its own throughput keeps the growth cap of 1.5 x plus 10 kbps from
  // applying, so only the configured minimum can alter the value.
  current_bitrate_bps_ = ClampBitrate(bitrate, bitrate);
  time_last_bitrate_change_ = now_ms;
  if (current_bitrate_bps_ < prev_bitrate_bps) time_last_bitrate_decrease_ = now_ms;
}

// Growth is about one average packet per response time, assuming 30 frames a second and packets of
// at most 1200 bytes. At 300000 bps a frame has 10000 bits in 2 packets, so 5000 bits each; with
// an RTT of 200 ms the response time is 600 ms, which gives 8333 bps per second.
int AimdRateControl::GetNearMaxIncreaseRateBps() const {
  const double bits_per_frame = static_cast<double>(current_bitrate_bps_) / 30.0;
  const double packets_per_frame = std::ceil(bits_per_frame / (8.0 * 1200.0));
  // At least one packet a frame, so a rate of 0 cannot divide by zero.
  const double avg_packet_size_bits = bits_per_frame / std::max(packets_per_frame, 1.0);
  const int64_t response_time = in_experiment_ ? (rtt_ms_ + 100) * 2 : rtt_ms_ + 100;
  constexpr double kMinIncreaseRateBps = 4000;
  return saturatedCast<int>(
      std::max(kMinIncreaseRateBps, (avg_packet_size_bits * 1000) / static_cast<double>(std::max<int64_t>(response_time, 1))));
}

int AimdRateControl::GetExpectedBandwidthPeriodMs() const {
  const int min_period_ms = smoothing_experiment_ ? kMinPeriodSmoothingMs : kMinPeriodMs;
  if (!last_decrease_) return smoothing_experiment_ ? kMinPeriodSmoothingMs : kDefaultPeriodMs;
  // A recorded drop of 45000 bps regained at 8333 bps per second takes about 5400 ms.
  const double period = 1000.0 * static_cast<double>(*last_decrease_) / GetNearMaxIncreaseRateBps();
  return std::clamp(saturatedCast<int>(period), min_period_ms, kMaxPeriodMs);
}

uint32_t AimdRateControl::ChangeBitrate(uint32_t new_bitrate_bps, const RateControlInput& input, int64_t now_ms) {
  // A missing measurement is replaced by the last known throughput, so both the back-off and the
  // cap always have a value to work from.
  const uint32_t estimated_throughput_bps = input.estimated_throughput_bps.value_or(latest_estimated_throughput_bps_);
  if (input.estimated_throughput_bps) latest_estimated_throughput_bps_ = *input.estimated_throughput_bps;

  // Until an initial rate is known, only a back-off (which takes the
  // throughput as its measure) may set it.
  if (!bitrate_is_initialized_ && input.bw_state != kBwOverusing) return current_bitrate_bps_;

  ChangeState(input, now_ms);
  const float estimated_throughput_kbps = static_cast<float>(estimated_throughput_bps) / 1000.0f;
  // With no average (-1) the root is NaN. The increase branch therefore tests the average first,
  // and in the decrease branch the comparison with NaN is false and leaves the average at -1.
  const float std_max_bit_rate = std::sqrt(var_max_bitrate_kbps_ * avg_max_bitrate_kbps_);
  switch (rate_control_state_) {
    case RateControlState::kHold:
      break;
    case RateControlState::kIncrease:
      // Throughput more than three deviations above the average shows that the old capacity no
      // longer holds, so it is forgotten and growth turns multiplicative.
      if (avg_max_bitrate_kbps_ >= 0 && estimated_throughput_kbps > avg_max_bitrate_kbps_ + 3 * std_max_bit_rate) {
        rate_control_region_ = RateControlRegion::kMaxUnknown;
        avg_max_bitrate_kbps_ = -1.0f;
      }
      {
        const uint32_t increase = rate_control_region_ == RateControlRegion::kNearMax
                                      ? AdditiveRateIncrease(now_ms, time_last_bitrate_change_)
                                      : MultiplicativeRateIncrease(now_ms, time_last_bitrate_change_, new_bitrate_bps);
        // Saturates: a wrapped sum would read as a collapse of the rate.
        new_bitrate_bps = increase > UINT32_MAX - new_bitrate_bps ? UINT32_MAX : new_bitrate_bps + increase;
      }
      time_last_bitrate_change_ = now_ms;
      break;
    case RateControlState::kDecrease:
      // A throughput of 400000 bps gives 340000. If the current rate is only 300000 that would be
      // a rise, so 0.85 x the average capacity is tried when one is known, and the result never
      // exceeds the current rate.
      new_bitrate_bps = saturatedCast<uint32_t>(beta_ * estimated_throughput_bps + 0.5);
      if (new_bitrate_bps > current_bitrate_bps_) {
        if (rate_control_region_ != RateControlRegion::kMaxUnknown) {
          new_bitrate_bps = saturatedCast<uint32_t>(beta_ * avg_max_bitrate_kbps_ * 1000 + 0.5f);
        }
        new_bitrate_bps = std::min(new_bitrate_bps, current_bitrate_bps_);
      }
      // kNearMax implies a valid average: UpdateMaxThroughputEstimate below sets one on this same
      // path, and the increase branch clears the region and the average together.
      rate_control_region_ = RateControlRegion::kNearMax;
      if (bitrate_is_initialized_ && estimated_throughput_bps < current_bitrate_bps_) {
        constexpr float kDegradationFactor = 0.9f;
        if (smoothing_experiment_ && new_bitrate_bps < kDegradationFactor * beta_ * current_bitrate_bps_) {
          last_decrease_.reset();
        } else {
          // The new rate is not above the current one here, so the unsigned subtraction cannot
          // wrap. GetExpectedBandwidthPeriodMs uses this drop.
          last_decrease_ = static_cast<int>(std::min<uint32_t>(current_bitrate_bps_ - new_bitrate_bps, INT32_MAX));
        }
      }
      // Must come before UpdateMaxThroughputEstimate, so that after a reset the average restarts
      // from this sample instead of blending it with the outdated capacity.
      if (estimated_throughput_kbps < avg_max_bitrate_kbps_ - 3 * std_max_bit_rate) avg_max_bitrate_kbps_ = -1.0f;
      bitrate_is_initialized_ = true;
      UpdateMaxThroughputEstimate(estimated_throughput_kbps);
      // Hold follows each back-off; the next normal signal then passes through ChangeState, which
      // restarts the growth clock.
      rate_control_state_ = RateControlState::kHold;
      time_last_bitrate_change_ = now_ms;
      time_last_bitrate_decrease_ = now_ms;
      break;
  }
  return ClampBitrate(new_bitrate_bps, estimated_throughput_bps);
}

uint32_t AimdRateControl::ClampBitrate(uint32_t new_bitrate_bps, uint32_t estimated_throughput_bps) const {
  // Grow no further than 1.5 x the throughput plus 10 kbps: the link has not
  // shown it can carry more.
  const uint32_t max_bitrate_bps = saturatedCast<uint32_t>(1.5 * estimated_throughput_bps + 10000.0);
  // Only growth is capped; a rate already above the cap is kept. With a throughput of 200000 bps
  // the cap is 310000, so a step from 300000 to 324000 ends at 310000.
  if (new_bitrate_bps > current_bitrate_bps_ && new_bitrate_bps > max_bitrate_bps) {
    new_bitrate_bps = std::max(current_bitrate_bps_, max_bitrate_bps);
  }
  return std::max(new_bitrate_bps, min_configured_bitrate_bps_);
}

// Grows 8 % per second, counting at most one second per call and adding at least 1000 bps. At
// 300000 bps, 1000 ms adds 24000 and 100 ms about 2300.
uint32_t AimdRateControl::MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms,
                                                     uint32_t current_bitrate_bps) const {
  double alpha = 1.08;
  if (last_ms > -1) {
    const int64_t time_since_last_update_ms = std::min<int64_t>(now_ms - last_ms, 1000);
    alpha = std::pow(alpha, static_cast<double>(time_since_last_update_ms) / 1000.0);
  }
  return saturatedCast<uint32_t>(std::max(current_bitrate_bps * (alpha - 1.0), 1000.0));
}

uint32_t AimdRateControl::AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const {
  return saturatedCast<uint32_t>(static_cast<double>((now_ms - last_ms) * GetNearMaxIncreaseRateBps() / 1000));
}

// Smooths the capacity with weight 0.05 and keeps a variance divided by the average. From an
// average of 1000 kbps and a variance of 0.4, a sample of 900 gives 995 and about 0.83. The floor
// of 1 on the divisor covers an average of 0.
void AimdRateControl::UpdateMaxThroughputEstimate(float estimated_throughput_kbps) {
  constexpr float kAlpha = 0.05f;
  if (avg_max_bitrate_kbps_ == -1.0f) {
    avg_max_bitrate_kbps_ = estimated_throughput_kbps;
  } else {
    avg_max_bitrate_kbps_ = (1 - kAlpha) * avg_max_bitrate_kbps_ + kAlpha * estimated_throughput_kbps;
  }
  const float norm = std::max(avg_max_bitrate_kbps_, 1.0f);
  var_max_bitrate_kbps_ = (1 - kAlpha) * var_max_bitrate_kbps_ +
                          kAlpha * (avg_max_bitrate_kbps_ - estimated_throughput_kbps) *
                              (avg_max_bitrate_kbps_ - estimated_throughput_kbps) / norm;
  var_max_bitrate_kbps_ = std::clamp(var_max_bitrate_kbps_, 0.4f, 2.5f);
}

void AimdRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.bw_state) {
    case kBwNormal:
      if (rate_control_state_ == RateControlState::kHold) {
        // Time spent holding must not count as growth time. The increase that follows in the same
        // call sees no elapsed time, so it adds 1000 bps when multiplicative and nothing when
        // additive.
        time_last_bitrate_change_ = now_ms;
        rate_control_state_ = RateControlState::kIncrease;
      }
      break;
    case kBwOverusing:
      if (rate_control_state_ != RateControlState::kDecrease) rate_control_state_ = RateControlState::kDecrease;
      break;
    case kBwUnderusing:
      // Underuse means the queues are draining; holding the rate lets them empty before growth
      // resumes.
      rate_control_state_ = RateControlState::kHold;
      break;
  }
}

}  // namespace webrtc
