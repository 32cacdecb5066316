/*
 * Maintains one send rate from packet loss, a delay-based estimate and an estimate reported by the
 * receiver. UpdatePacketsLost collects counts until they are meaningful, turns them into a loss
 * fraction in 256ths and runs UpdateEstimate, which grows, cuts or holds the rate. New rates pass
 * through CapBitrateToThresholds, where the other estimates take precedence and the configured
 * limits are applied. Two short histories, kept in rising order, give the lowest recent send rate
 * and the lowest recent receiver estimate without a search.
 */
#include "webrtc/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"

#include <algorithm>

#include "webrtc/modules/congestion_controller/goog_cc/rate_math.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

using goog_cc_internal::saturatedCast;

namespace {
constexpr int64_t kBweIncreaseIntervalMs = 1000;
constexpr int64_t kBweDecreaseIntervalMs = 300;
constexpr int64_t kStartPhaseMs = 2000;
constexpr int64_t kFeedbackIntervalMs = 5000;
// 6000 ms: a loss fraction older than this no longer moves the rate.
constexpr int64_t kLossDecisionIntervalMs = kFeedbackIntervalMs * 12 / 10;
// With 20 packets a single loss already gives 12/256, about 4.7 %, which is enough to stop growth;
// fewer packets would make one loss weigh even more.
constexpr int kLimitNumPackets = 20;
constexpr int64_t kLowBitrateLogPeriodMs = 10000;
constexpr int64_t kRtcEventLogPeriodMs = 5000;
}  // namespace

SendSideBandwidthEstimation::SendSideBandwidthEstimation(RtcEventLog* /*event_log*/, const Clock* clock)
    : clock_(clock != nullptr ? clock : Clock::GetRealTimeClock()) {}

void SendSideBandwidthEstimation::SetBitrates(int send_bitrate, int min_bitrate, int max_bitrate) {
  // The limits go first so that the new rate is bounded by them. Without a positive send rate, the
  // current one meets the new limits only at the next capping.
  SetMinMaxBitrate(min_bitrate, max_bitrate);
  if (send_bitrate > 0) SetSendBitrate(send_bitrate);
}

void SendSideBandwidthEstimation::SetSendBitrate(int bitrate) {
  // A rate set from outside (a probe result, new constraints) replaces the
  // delay-based one until that reports again.
  delay_based_bitrate_bps_ = 0;
  CapBitrateToThresholds(clock_->TimeInMilliseconds(), static_cast<uint32_t>(std::max(bitrate, 0)));
  // The rate may go below what the history says; the next increase starts
  // from here.
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(int min_bitrate, int max_bitrate) {
  min_bitrate_configured_ = static_cast<uint32_t>(std::max<int>(min_bitrate, kDefaultMinBitrateBps));
  if (max_bitrate > 0) {
    // The maximum is never below the minimum: 50000 and 30000 give 50000 for both.
    max_bitrate_configured_ = std::max(min_bitrate_configured_, static_cast<uint32_t>(max_bitrate));
  } else {
    max_bitrate_configured_ = kDefaultMaxBitrateBps;
  }
}

void SendSideBandwidthEstimation::CurrentEstimate(int* bitrate, uint8_t* loss, int64_t* rtt) const {
  *bitrate = static_cast<int>(std::min<uint32_t>(current_bitrate_bps_, INT32_MAX));
  *loss = last_fraction_loss_ != 0 ? smoothed_fraction_loss_ : 0;
  *rtt = last_round_trip_time_ms_;
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(int64_t now_ms, uint32_t bandwidth) {
  // Sliding minimum over one second: dropping older entries that are not lower leaves the front as
  // the smallest. After 500000 at 0 ms and 300000 at 400 ms only 300000 is left; 600000 at 800 ms
  // goes behind it and does not count yet.
  while (!remb_history_.empty() && now_ms - remb_history_.front().first >= kBweIncreaseIntervalMs) {
    remb_history_.erase(remb_history_.begin());
  }
  while (!remb_history_.empty() && remb_history_.back().second >= bandwidth) remb_history_.pop_back();
  remb_history_.emplace_back(now_ms, bandwidth);
  bwe_incoming_ = remb_history_.front().second;
  RTC_LOG(Verbose, "debug bwe incoming ", bandwidth);
  CapBitrateToThresholds(now_ms, current_bitrate_bps_);
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(int64_t now_ms, uint32_t bitrate_bps) {
  delay_based_bitrate_bps_ = bitrate_bps;
  CapBitrateToThresholds(now_ms, current_bitrate_bps_);
}

void SendSideBandwidthEstimation::UpdatePacketsLost(int packets_lost, int number_of_packets, int64_t now_ms) {
  last_feedback_ms_ = now_ms;
  // Set before the check for an empty report, so even a report without packets starts the clock of
  // the start phase.
  if (first_report_time_ms_ == -1) first_report_time_ms_ = now_ms;
  if (number_of_packets <= 0) return;
  // Counts come from the network: saturate rather than overflow, and never
  // count more lost than expected.
  const int64_t expected = std::min<int64_t>(
      static_cast<int64_t>(expected_packets_since_last_loss_update_) + number_of_packets, INT32_MAX);
  const int64_t lost = std::clamp<int64_t>(
      static_cast<int64_t>(lost_packets_since_last_loss_update_) + std::max(packets_lost, 0), 0, expected);
  lost_packets_since_last_loss_update_ = static_cast<int>(lost);
  expected_packets_since_last_loss_update_ = static_cast<int>(expected);
  // Too few packets yet: the counts stay and add up with the next report.
  if (expected_packets_since_last_loss_update_ < kLimitNumPackets) return;

  // A new loss fraction allows one new cut.
  has_decreased_since_last_fraction_loss_ = false;
  const int64_t lost_q8 = lost * 256;
  // All packets lost gives 256, which would wrap to 0 in eight bits, hence the limit of 255.
  last_fraction_loss_ = static_cast<uint8_t>(std::min<int64_t>(lost_q8 / expected, 255));
  smoothed_fraction_loss_ = static_cast<uint8_t>(
      static_cast<int>(static_cast<float>(smoothed_fraction_loss_) * 0.8f + static_cast<float>(last_fraction_loss_) * 0.2f));
  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  // Has to precede UpdateEstimate, which ignores the loss fraction when no recent report time is
  // set.
  last_packet_report_ms_ = now_ms;
  UpdateEstimate(now_ms);
}

void SendSideBandwidthEstimation::UpdateRtt(int64_t rtt_ms, int64_t /*now_ms*/) {
  if (rtt_ms > 0) last_round_trip_time_ms_ = rtt_ms;
}

bool SendSideBandwidthEstimation::IsInStartPhase(int64_t now_ms) const {
  // The phase lasts until two seconds after the first report, so it is also on while there has
  // been none.
  return first_report_time_ms_ == -1 || now_ms - first_report_time_ms_ < kStartPhaseMs;
}

void SendSideBandwidthEstimation::UpdateEstimate(int64_t now_ms) {
  // Before any loss is seen in the start phase, take the largest of the
  // estimates at once.
  if (last_fraction_loss_ == 0 && IsInStartPhase(now_ms)) {
    const uint32_t prev_bitrate = current_bitrate_bps_;
    const uint32_t new_bitrate = std::max({current_bitrate_bps_, bwe_incoming_, delay_based_bitrate_bps_});
    if (new_bitrate != current_bitrate_bps_) {
      min_bitrate_history_.clear();
      // The rate before the jump becomes the base from which growth is counted during the next
      // second.
      min_bitrate_history_.emplace_back(now_ms, prev_bitrate);
      CapBitrateToThresholds(now_ms, new_bitrate);
      return;
    }
  }
  // Leaves at least the current rate in the history, which the front() below relies on.
  UpdateMinHistory(now_ms);
  if (last_packet_report_ms_ == -1) {
    CapBitrateToThresholds(now_ms, current_bitrate_bps_);
    return;
  }
  uint32_t new_bitrate = current_bitrate_bps_;
  if (now_ms - last_packet_report_ms_ < kLossDecisionIntervalMs) {
    // Growth needs a fraction of at most 5 (5/256 is 1.95 %), and a cut needs at least 180 (70.3
    // %); anything between keeps the rate.
    const float loss = static_cast<float>(last_fraction_loss_) / 256.0f;
    if (current_bitrate_bps_ < bitrate_threshold_bps_ || loss <= low_loss_threshold_) {
      // Grow from the lowest rate of the last second, so that a rate that
      // never took effect does not compound.
      new_bitrate = saturatedCast<uint32_t>(min_bitrate_history_.front().second * 1.08 + 0.5);
      // The extra 1000 bps keeps growth noticeable at low rates, where 8 % is little: 10000
      // becomes 11800, and 1000000 becomes 1081000. The test prevents a wrap past 32 bits.
      new_bitrate = new_bitrate > UINT32_MAX - 1000 ? UINT32_MAX : new_bitrate + 1000;
    } else if (current_bitrate_bps_ > bitrate_threshold_bps_ && loss > high_loss_threshold_ &&
               !has_decreased_since_last_fraction_loss_ &&
               now_ms - time_last_decrease_ms_ >= kBweDecreaseIntervalMs + last_round_trip_time_ms_) {
      time_last_decrease_ms_ = now_ms;
      // A fraction of 192, or 75 % loss, multiplies the rate by 320/512: 1000000 becomes 625000.
      new_bitrate = saturatedCast<uint32_t>(static_cast<double>(current_bitrate_bps_) *
                                            static_cast<double>(512 - last_fraction_loss_) / 512.0);
      // Further calls with the same loss fraction must not cut again.
      has_decreased_since_last_fraction_loss_ = true;
    }
  }
  CapBitrateToThresholds(now_ms, new_bitrate);
}

void SendSideBandwidthEstimation::UpdateMinHistory(int64_t now_ms) {
  // An entry goes when it is exactly 1000 ms old.
  while (!min_bitrate_history_.empty() && now_ms - min_bitrate_history_.front().first + 1 > kBweIncreaseIntervalMs) {
    min_bitrate_history_.erase(min_bitrate_history_.begin());
  }
  // An entry that is not below the current rate can no longer be the minimum, since the current
  // one outlives it.
  while (!min_bitrate_history_.empty() && current_bitrate_bps_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(now_ms, current_bitrate_bps_);
}

void SendSideBandwidthEstimation::CapBitrateToThresholds(int64_t now_ms, uint32_t bitrate_bps) {
  if (bwe_incoming_ > 0) bitrate_bps = bwe_incoming_;
  // Assigned after the receiver's estimate, so the delay-based one wins when both are set,
  // whichever is larger.
  if (delay_based_bitrate_bps_ > 0) bitrate_bps = delay_based_bitrate_bps_;
  bitrate_bps = std::min(bitrate_bps, max_bitrate_configured_);
  if (bitrate_bps < min_bitrate_configured_) {
    if (last_low_bitrate_log_ms_ == -1 || now_ms - last_low_bitrate_log_ms_ > kLowBitrateLogPeriodMs) {
      RTC_LOG(Warning, "Estimated available bandwidth ", bitrate_bps / 1000, " kbps is below configured min bitrate ",
              min_bitrate_configured_ / 1000, " kbps.");
      last_low_bitrate_log_ms_ = now_ms;
    }
    bitrate_bps = min_bitrate_configured_;
  }
  if (bitrate_bps != current_bitrate_bps_ || last_fraction_loss_ != last_logged_fraction_loss_ ||
      now_ms - last_rtc_event_log_ms_ > kRtcEventLogPeriodMs) {
    // The event log would take (bitrate, loss, expected packets) here; the
    // engine's log discards events, so none is built.
    last_logged_fraction_loss_ = last_fraction_loss_;
    last_rtc_event_log_ms_ = now_ms;
  }
  // Stored last because the test above compares against the previous rate.
  current_bitrate_bps_ = bitrate_bps;
}

}  // namespace webrtc
