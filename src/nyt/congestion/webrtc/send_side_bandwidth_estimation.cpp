/*
 * Keeps one current bitrate and moves it as loss reports, receiver estimates and delay-based
 * estimates come in. Loss reports are pooled until they cover enough packets, then yield a loss
 * fraction that drives UpdateEstimate, which raises, holds or lowers the rate. Bitrate changes
 * pass through CapBitrateToThresholds, so the limits are applied in one place. A short history of
 * past rates gives the base for increases.
 */
#include "nyt/congestion/webrtc/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"

namespace zorva::nyt::webrtc {

namespace {
constexpr int64_t kSsbeBweIncreaseInterval = 1000000;  // µs
constexpr int64_t kSsbeFeedbackTimeout = 6000000;      // 1.2 x the 5 s feedback interval
constexpr int64_t kSsbeBweDecreaseInterval = 300000;
constexpr int64_t kSsbeStartPhase = 4000000;
constexpr int64_t kSsbeLowBitrateLogPeriod = 10000000;
constexpr int32_t kSsbeLimitNumPackets = 20;
}  // namespace

void SendSideBandwidthEstimation::SetBitrates(std::optional<int64_t> send_bitrate, int64_t min_bitrate,
                                              int64_t max_bitrate, int64_t at_time) {
  // Limits go first so that the new send rate is capped by them and not by the old ones.
  SetMinMaxBitrate(min_bitrate, max_bitrate);
  if (send_bitrate) SetSendBitrate(*send_bitrate, at_time);
}

void SendSideBandwidthEstimation::SetSendBitrate(int64_t bitrate, int64_t at_time) {
  // Dropping the delay-based estimate keeps an old value from capping the new rate. The receiver
  // estimate still applies.
  delay_based_bitrate_ = 0;
  CapBitrateToThresholds(at_time, bitrate);
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(int64_t min_bitrate, int64_t max_bitrate) {
  // A much higher ceiling reopens the fast start: with 1000000 configured, anything above 2100000
  // does. The wide type keeps the doubling from overflowing. The current rate itself is not
  // changed here, only at the next capping.
  if (static_cast<__int128>(max_bitrate) > 2 * static_cast<__int128>(max_bitrate_configured_) + 100000) {
    RestartStartPhase();
  }
  min_bitrate_configured_ = std::max(min_bitrate, kDefaultMinBitrateBps);
  if (max_bitrate <= 0 || max_bitrate == kPlusInfinity) {
    max_bitrate_configured_ = kDefaultMaxBitrateBps;
  } else {
    max_bitrate_configured_ = std::max(min_bitrate_configured_, max_bitrate);
  }
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(int64_t at_time, int64_t bandwidth) {
  bwe_incoming_ = bandwidth;
  // A higher estimate does not lift the rate here, it only loosens the cap. The rise comes from
  // UpdateEstimate.
  CapBitrateToThresholds(at_time, current_bitrate_);
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(int64_t at_time, int64_t bitrate) {
  delay_based_bitrate_ = bitrate;
  CapBitrateToThresholds(at_time, current_bitrate_);
}

bool SendSideBandwidthEstimation::InStartPhase(int64_t at_time) const {
  return !IsFinite(first_report_time_) || TimeDiff(at_time, first_report_time_) < kSsbeStartPhase;
}

void SendSideBandwidthEstimation::UpdatePacketsLost(int32_t packets_lost, int32_t number_of_packets,
                                                    int64_t at_time) {
  // Set before the packet count is checked, so even an empty report starts the clock of the start
  // phase.
  if (!IsFinite(first_report_time_)) first_report_time_ = at_time;
  if (number_of_packets <= 0) return;
  lost_packets_since_last_loss_update_ += packets_lost;
  expected_packets_since_last_loss_update_ += number_of_packets;
  if (expected_packets_since_last_loss_update_ < kSsbeLimitNumPackets) return;

  has_decreased_since_last_fraction_loss_ = false;
  // 5 lost of 20 give 5 * 256 / 20 = 64, a quarter. Total loss would give 256, which does not fit
  // the byte and is clamped to 255; a negative sum becomes 0.
  const int64_t fraction =
      lost_packets_since_last_loss_update_ * 256 / expected_packets_since_last_loss_update_;
  last_fraction_loss_ = static_cast<uint8_t>(std::clamp<int64_t>(fraction, 0, 255));

  const float v = static_cast<float>(last_fraction_loss_) / 256.f;
  loss_history_.push_back(v);
  float sum = 0;
  for (size_t i = 0; i < loss_history_.size(); ++i) sum += loss_history_[i];
  loss_mean_ = sum / static_cast<float>(loss_history_.size());
  // A fraction far from the mean shortens the history to the newest four, so later means follow
  // the new level sooner. loss_mean_ keeps the value from the longer history for the update below.
  if (std::fabs(v - loss_mean_) > 0.15f && loss_history_.size() >= 5) {
    while (loss_history_.size() > 4) loss_history_.pop_front();
  }

  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  last_loss_packet_report_ = at_time;
  UpdateEstimate(at_time);
}

void SendSideBandwidthEstimation::UpdateEstimate(int64_t at_time) {
  // Without loss in the start phase the rate jumps straight to the highest estimate. Capping still
  // applies, so with a delay-based 1000000 and a receiver estimate of 500000 it ends at 500000 at
  // most.
  if (last_fraction_loss_ == 0 && InStartPhase(at_time)) {
    const int64_t next = std::max({current_bitrate_, bwe_incoming_, delay_based_bitrate_});
    if (next != current_bitrate_) {
      min_bitrate_history_.clear();
      min_bitrate_history_.emplace_back(at_time, current_bitrate_);
      CapBitrateToThresholds(at_time, next);
      return;
    }
  }
  // Must run before the history is read below: it appends the current rate, so front() has an
  // element.
  UpdateMinHistory(at_time);
  if (!IsFinite(last_loss_packet_report_)) {
    CapBitrateToThresholds(at_time, current_bitrate_);
    return;
  }
  // Once the last usable loss report is 6 s old, its fraction no longer moves the rate, which is
  // then only capped again.
  if (TimeDiff(at_time, last_loss_packet_report_) < kSsbeFeedbackTimeout) {
    const float loss = static_cast<float>(last_fraction_loss_) / 256.f - loss_mean_;
    if (loss <= low_loss_threshold_) {
      // The smallest rate of the last second, raised by 8 % and 1 kbit/s.
      const double base = static_cast<double>(min_bitrate_history_.front().second);
      // A base of 300000 becomes 324000 and, with the added 1000, 325000. Calls within the same
      // second start from the same base, so they do not compound the 8 %.
      const double raised = base * 1.08 + 0.5;
      const int64_t next = raised >= 9.0e18 ? kPlusInfinity - 1 : static_cast<int64_t>(raised) + 1000;
      CapBitrateToThresholds(at_time, next);
      return;
    }
    // An excess between the two thresholds holds the rate. A decrease happens at most once per new
    // loss fraction and not before 300 ms plus a round trip have passed since the last one.
    if (loss > high_loss_threshold_ && !has_decreased_since_last_fraction_loss_ &&
        TimeDiff(at_time, time_last_decrease_) >= TimeAdd(kSsbeBweDecreaseInterval, last_round_trip_time_)) {
      time_last_decrease_ = at_time;
      // The cut is half the full loss fraction, not the excess: 128 (50 %) leaves 384 / 512, so
      // 1000000 becomes 750000.
      const int64_t next = static_cast<int64_t>(static_cast<__int128>(current_bitrate_) *
                                                (512 - last_fraction_loss_) / 512);
      has_decreased_since_last_fraction_loss_ = true;
      CapBitrateToThresholds(at_time, next);
      return;
    }
  }
  CapBitrateToThresholds(at_time, current_bitrate_);
}

void SendSideBandwidthEstimation::UpdateMinHistory(int64_t at_time) {
  while (!min_bitrate_history_.empty() &&
         TimeAdd(TimeDiff(at_time, min_bitrate_history_.front().first), 1000) > kSsbeBweIncreaseInterval) {
    min_bitrate_history_.pop_front();
  }
  // Removing rates not below the current one keeps the deque ascending, with the minimum in front:
  // 300, 320, 350 with a current rate of 310 becomes 300, 310.
  while (!min_bitrate_history_.empty() && current_bitrate_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(at_time, current_bitrate_);
}

// Estimates of 0 mean no cap. The configured minimum is applied last and so wins over both
// estimates.
void SendSideBandwidthEstimation::CapBitrateToThresholds(int64_t at_time, int64_t bitrate) {
  if (bwe_incoming_ > 0) bitrate = std::min(bitrate, bwe_incoming_);
  if (delay_based_bitrate_ > 0) bitrate = std::min(bitrate, delay_based_bitrate_);
  bitrate = std::min(bitrate, max_bitrate_configured_);
  if (bitrate < min_bitrate_configured_) {
    if (!IsFinite(last_low_bitrate_log_) || TimeDiff(at_time, last_low_bitrate_log_) > kSsbeLowBitrateLogPeriod) {
      NYT_LOG(0) << "Estimated available bandwidth " << bitrate << "bps is below configured min bitrate "
                 << min_bitrate_configured_ << "bps.";
      last_low_bitrate_log_ = at_time;
    }
    bitrate = min_bitrate_configured_;
  }
  current_bitrate_ = bitrate;
}

SendSideBandwidthEstimation::Estimate SendSideBandwidthEstimation::CurrentEstimate() const {
  Estimate e;
  e.bitrate_bps = SaturateInt32(current_bitrate_);
  e.fraction_loss = last_fraction_loss_;
  e.rtt_ms = ToMsRounded(last_round_trip_time_);
  return e;
}

}  // namespace zorva::nyt::webrtc
