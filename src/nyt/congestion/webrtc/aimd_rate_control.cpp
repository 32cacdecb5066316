/*
 * Moves one bitrate up or down on the detector's signals. Update passes signal and measured
 * throughput to ChangeBitrate, which lets ChangeState pick hold, increase or decrease, computes
 * the new rate and bounds it in ClampBitrate. A decrease folds the throughput into an average
 * maximum, and near that maximum later increases are additive rather than multiplicative. Update
 * leaves an uninitialized rate alone until throughput has been known for over five seconds or an
 * overuse forces a cut.
 */
#include "nyt/congestion/webrtc/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"

namespace zorva::nyt::webrtc {

namespace {
constexpr int64_t kAimdMaxFeedbackIntervalMs = 200;
constexpr int64_t kAimdMinFeedbackIntervalMs = 10;
constexpr int64_t kAimdInitializationTimeMs = 5000;
constexpr double kAimdHeavyBackoff = 0.8;
constexpr double kAimdBackoff = 0.9;
constexpr int64_t kAimdMinIncreaseBps = 5000;
}  // namespace

AimdRateControl::AimdRateControl() { NYT_LOG(0) << "Using aimd rate control with back off factor " << 0.85; }

void AimdRateControl::SetStartBitrate(int32_t bps) {
  current_bitrate_ = static_cast<uint32_t>(bps);
  latest_estimated_throughput_ = current_bitrate_;
  bitrate_is_initialized_ = true;
}

void AimdRateControl::SetMinBitrate(int32_t bps) {
  min_configured_bitrate_ = static_cast<uint32_t>(bps);
  current_bitrate_ = static_cast<uint32_t>(std::max(bps, static_cast<int32_t>(current_bitrate_)));
}

void AimdRateControl::SetMaxBitrate(int32_t bps) {
  // A limit above twice the old one plus 100 kbit/s makes the known maximum obsolete, so growth
  // becomes multiplicative again; from 1000000 that means above 2100000.
  if (int64_t{bps} > 2 * int64_t{static_cast<int32_t>(max_configured_bitrate_)} + 100000) {
    rate_control_region_ = MaxUnknown;
  }
  max_configured_bitrate_ = static_cast<uint32_t>(bps);
  current_bitrate_ = static_cast<uint32_t>(std::min(static_cast<int32_t>(current_bitrate_), bps));
}

void AimdRateControl::SetLossRatio(float loss_ratio) {
  loss_ratio_ = loss_ratio;
  // A fall of more than 0.1 is taken at once, while other changes count for a tenth: from 0.2 a
  // report of 0.05 gives 0.05, but from 0 a report of 0.2 gives 0.02.
  if (loss_ratio < smoothed_loss_ratio_ - 0.1f) {
    smoothed_loss_ratio_ = loss_ratio;
  } else {
    smoothed_loss_ratio_ = 0.1f * loss_ratio + 0.9f * smoothed_loss_ratio_;
  }
}

void AimdRateControl::SetEstimate(int32_t bps, int64_t now_ms) {
  bitrate_is_initialized_ = true;
  const uint32_t previous = current_bitrate_;
  const uint32_t rate = static_cast<uint32_t>(bps);
  current_bitrate_ = ClampBitrate(rate, rate);
  time_last_bitrate_change_ = now_ms;
  if (current_bitrate_ < previous) time_last_bitrate_decrease_ = now_ms;
}

// A further cut is due once an RTT, held to 10..200 ms, has passed since the last change, or
// sooner when throughput is below 90% of a valid estimate.
bool AimdRateControl::TimeToReduceFurther(int64_t now_ms, uint32_t estimated_throughput_bps) const {
  const int64_t interval = std::clamp(rtt_, kAimdMinFeedbackIntervalMs, kAimdMaxFeedbackIntervalMs);
  if (TimeDiff(now_ms, time_last_bitrate_change_) >= interval) return true;
  if (ValidEstimate()) {
    const uint32_t threshold = static_cast<uint32_t>(0.9 * current_bitrate_);
    return threshold > estimated_throughput_bps;
  }
  return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(int64_t now_ms) const {
  // Half the estimate less one lies below the 90% threshold for any estimate from 2 bit/s up, so
  // in that range validity alone decides.
  return ValidEstimate() && TimeToReduceFurther(now_ms, LatestEstimate() / 2 - 1);
}

uint32_t AimdRateControl::Update(const RateControlInput& input, int64_t now_ms) {
  if (!bitrate_is_initialized_) {
    if (time_first_throughput_estimate_ < 0) {
      if (input.estimated_throughput_bps) time_first_throughput_estimate_ = now_ms;
    } else if (TimeDiff(now_ms, time_first_throughput_estimate_) > kAimdInitializationTimeMs &&
               input.estimated_throughput_bps) {
      current_bitrate_ = *input.estimated_throughput_bps;
      bitrate_is_initialized_ = true;
    }
  }
  current_bitrate_ = ChangeBitrate(current_bitrate_, input, now_ms);
  return current_bitrate_;
}

int64_t AimdRateControl::GetExpectedBandwidthPeriodMs() const {
  constexpr int64_t kMinPeriodMs = 2000;
  constexpr int64_t kDefaultPeriodMs = 3000;
  constexpr int64_t kMaxPeriodMs = 50000;
  if (!last_decrease_) return kDefaultPeriodMs;
  const int64_t increase_rate = GetNearMaxIncreaseRateBps();
  if (increase_rate <= 0) return kMaxPeriodMs;
  return std::clamp(int64_t{*last_decrease_} * 1000 / increase_rate, kMinPeriodMs, kMaxPeriodMs);
}

// Adds one average packet per response time, which is twice the sum of RTT and 100 ms, assuming 30
// frames a second in packets of at most 1200 bytes. At 300000 bit/s and 200 ms RTT a frame is
// 10000 bits in 2 packets, and 5000 bits per 600 ms give 8333.
int32_t AimdRateControl::GetNearMaxIncreaseRateBps() const {
  const double bits_per_frame = static_cast<double>(current_bitrate_) / 30.0;
  const double packets_per_frame = std::ceil(bits_per_frame / (8.0 * 1200.0));
  const double avg_packet_bits = packets_per_frame > 0 ? bits_per_frame / packets_per_frame : 0;
  const double response_time_ms = 2.0 * static_cast<double>(rtt_ + 100);
  double rate = response_time_ms > 0 ? avg_packet_bits * 1000.0 / response_time_ms : 0;
  rate = std::max(4000.0, rate);
  return rate >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(rate);
}

int64_t AimdRateControl::AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const {
  // Elapsed time from a hostile clock can be huge; the product saturates.
  const __int128 v = static_cast<__int128>(TimeDiff(now_ms, last_ms)) * GetNearMaxIncreaseRateBps() / 1000;
  if (v > kPlusInfinity) return kPlusInfinity;
  if (v < -kPlusInfinity) return -kPlusInfinity;
  return static_cast<int64_t>(v);
}

int64_t AimdRateControl::MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms,
                                                    uint32_t current_bitrate) const {
  // Growth is 8% per second, for at most one second, and at least 5000 bit/s: 1000000 after 500 ms
  // gains about 39230. With no earlier change the full 8% applies.
  float alpha = 1.08f;
  if (last_ms > -1) {
    const int64_t since = std::min<int64_t>(TimeDiff(now_ms, last_ms), 1000);
    alpha = std::pow(alpha, static_cast<float>(since) / 1000.f);
  }
  const double increase = static_cast<double>(current_bitrate) * static_cast<double>(alpha - 1.f);
  return std::max<int64_t>(kAimdMinIncreaseBps, static_cast<int64_t>(std::max(increase, 0.0)));
}

uint32_t AimdRateControl::ChangeBitrate(uint32_t new_bitrate, const RateControlInput& input, int64_t now_ms) {
  uint32_t throughput = latest_estimated_throughput_;
  if (input.estimated_throughput_bps) {
    latest_estimated_throughput_ = *input.estimated_throughput_bps;
    throughput = latest_estimated_throughput_;
  }
  if (!bitrate_is_initialized_ && input.bw_state != BandwidthUsage::Overusing &&
      input.bw_state != BandwidthUsage::HeavyOverusing) {
    return current_bitrate_;
  }
  ChangeState(input, now_ms);
  const float kbps = static_cast<float>(throughput) / 1000.f;
  // NaN while the average is unknown (-1): every comparison with it is false.
  const float std_max = std::sqrt(var_max_bitrate_kbps_ * avg_max_bitrate_kbps_);

  switch (rate_control_state_) {
    case Hold:
      return ClampBitrate(new_bitrate, throughput);
    case Increase: {
      // The variance is kept relative to the average, hence the product under the root. An average
      // of 1000 with variance 0.4 gives a deviation of 20, so throughput above 1060 kbps disproves
      // the known maximum and this step already grows multiplicatively.
      if (avg_max_bitrate_kbps_ >= 0 && kbps > avg_max_bitrate_kbps_ + 3 * std_max) {
        rate_control_region_ = MaxUnknown;
        avg_max_bitrate_kbps_ = -1;
      }
      int64_t next = new_bitrate;
      if (rate_control_region_ == NearMax) {
        next = TimeAdd(next, AdditiveRateIncrease(now_ms, time_last_bitrate_change_));
      } else {
        next = TimeAdd(next, MultiplicativeRateIncrease(now_ms, time_last_bitrate_change_, new_bitrate));
      }
      time_last_bitrate_change_ = now_ms;
      return ClampBitrate(next, throughput);
    }
    case Decrease:
    case HeavyDecrease: {
      const bool heavy = rate_control_state_ == HeavyDecrease;
      if (heavy) {
        avg_max_bitrate_kbps_ = -1;
      } else if (kbps < avg_max_bitrate_kbps_ - 3 * std_max) {
        avg_max_bitrate_kbps_ = -1;
      }
      // Must run after the average was dropped, so that it restarts from this throughput, and
      // before the candidate, which may read loss_adjusted_max_kbps_.
      UpdateMaxThroughputEstimate(kbps);
      const double factor = heavy ? kAimdHeavyBackoff : kAimdBackoff;
      uint32_t candidate = heavy ? TruncateToUint32(factor * throughput + 0.5)
                                 : TruncateToUint32(factor * loss_adjusted_max_kbps_ * 1000.0 + 0.5);
      if (candidate > current_bitrate_) {
        if (rate_control_region_ != MaxUnknown) {
          candidate = TruncateToUint32(loss_adjusted_max_kbps_ * factor * 1000.0 + 0.5);
        }
        // A decrease must not raise the rate; the cap also keeps the subtraction for
        // last_decrease_ from wrapping.
        candidate = std::min(candidate, current_bitrate_);
      }
      rate_control_region_ = NearMax;
      if (bitrate_is_initialized_ && throughput < current_bitrate_) {
        last_decrease_ = current_bitrate_ - candidate;
      }
      bitrate_is_initialized_ = true;
      // Back to Hold, so one signal causes one cut and the next normal signal starts an increase.
      rate_control_state_ = Hold;
      time_last_bitrate_change_ = now_ms;
      time_last_bitrate_decrease_ = now_ms;
      return ClampBitrate(candidate, throughput);
    }
  }
  return ClampBitrate(new_bitrate, throughput);
}

uint32_t AimdRateControl::ClampBitrate(int64_t new_bitrate, uint32_t throughput) const {
  const int64_t limit = static_cast<int64_t>(1.5 * throughput) + 10000;
  // Only a rate above both limits is pulled back, and this step does not go below the current one.
  // With throughput 100000 (limit 160000) and current 200000, a request for 216000 becomes 200000
  // without loss, but passes at 10% loss, where the loosened bound is about 222222.
  const double loosened = static_cast<double>(current_bitrate_) / std::max(0.5f, 1.f - loss_ratio_);
  if (static_cast<double>(new_bitrate) > loosened && new_bitrate > limit) {
    new_bitrate = std::max<int64_t>(current_bitrate_, limit);
  }
  new_bitrate = std::max<int64_t>(new_bitrate, min_configured_bitrate_);
  new_bitrate = std::min<int64_t>(new_bitrate, max_configured_bitrate_);
  return SaturateUint32(new_bitrate);
}

void AimdRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.bw_state) {
    case BandwidthUsage::Normal:
      if (rate_control_state_ == Hold) {
        // Restarts the clock so that time spent in Hold does not count towards the first increase.
        time_last_bitrate_change_ = now_ms;
        rate_control_state_ = Increase;
      }
      break;
    case BandwidthUsage::Underusing:
      rate_control_state_ = Hold;
      break;
    case BandwidthUsage::Overusing:
      rate_control_state_ = Decrease;
      break;
    case BandwidthUsage::HeavyOverusing:
      rate_control_state_ = HeavyDecrease;
      break;
  }
}

void AimdRateControl::UpdateMaxThroughputEstimate(float estimated_kbps) {
  const float alpha = 0.05f;
  if (avg_max_bitrate_kbps_ == -1) {
    avg_max_bitrate_kbps_ = estimated_kbps;
  } else {
    avg_max_bitrate_kbps_ = (1 - alpha) * avg_max_bitrate_kbps_ + alpha * estimated_kbps;
  }
  loss_adjusted_max_kbps_ = avg_max_bitrate_kbps_ / std::max(0.5f, 1.f - smoothed_loss_ratio_);
  const float norm = std::max(avg_max_bitrate_kbps_, 1.0f);
  const float diff = avg_max_bitrate_kbps_ - estimated_kbps;
  // The squared distance from the updated average is divided by that average. From 1000 kbps with
  // variance 0.4, a sample of 900 gives an average of 995 and a variance of about 0.83.
  var_max_bitrate_kbps_ = (1 - alpha) * var_max_bitrate_kbps_ + alpha * diff * diff / norm;
  var_max_bitrate_kbps_ = std::clamp(var_max_bitrate_kbps_, 0.4f, 2.5f);
}

}  // namespace zorva::nyt::webrtc
