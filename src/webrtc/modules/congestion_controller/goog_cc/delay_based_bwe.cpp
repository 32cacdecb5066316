/*
 * Converts packet feedback into a delay-based target bitrate. Each packet with a send time passes
 * through inter_arrival_, whose deltas update delay_detector_, while probe packets also go to the
 * probe estimator. Once the whole vector is consumed, MaybeUpdateEstimate reads the detector's
 * state and any probe result and applies them to rate_control_, which owns the estimate. Feedback
 * without a single send time skips this, and a run of it halves the rate instead.
 */
#include "webrtc/modules/congestion_controller/goog_cc/delay_based_bwe.h"

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
// The 18 fraction bits plus the shift of 8 make 26, so 2^26 ticks are 1000 ms and a 32-bit
// timestamp wraps after 64 s.
constexpr int kAbsSendTimeFraction = 18;
constexpr int kAbsSendTimeInterArrivalUpshift = 8;
constexpr int kInterArrivalShift = kAbsSendTimeFraction + kAbsSendTimeInterArrivalUpshift;
constexpr double kTimestampToMs = 1000.0 / static_cast<double>(1 << kInterArrivalShift);
}  // namespace

// The detector has to exist from construction, because its state is read before the first packet
// is handled; inter_arrival_ is created with that first packet.
DelayBasedBwe::DelayBasedBwe(RtcEventLog* event_log)
    : delay_detector_(std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                           trendline_threshold_gain_)),
      probe_bitrate_estimator_(event_log) {
  RTC_LOG(Info, "Using Trendline filter for delay change estimation with window size ", trendline_window_size_);
}

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(
    const std::vector<PacketFeedback>& packet_feedback_vector, std::optional<uint32_t> acked_bitrate_bps,
    int64_t at_time_ms) {
  // An empty vector leaves the count of delayed feedbacks untouched.
  if (packet_feedback_vector.empty()) {
    RTC_LOG(Info, "Very late feedback received.");
    return Result();
  }
  // Comparing the state packet by packet catches a change from underuse to normal that happens in
  // the middle of the vector and would not show in the final state.
  BandwidthUsage prev_detector_state = delay_detector_->State();
  bool delayed_feedback = true;
  bool recovered_from_overuse = false;
  for (const PacketFeedback& packet_feedback : packet_feedback_vector) {
    if (packet_feedback.send_time_ms < 0) continue;
    delayed_feedback = false;
    IncomingPacketFeedback(packet_feedback, at_time_ms);
    if (prev_detector_state == kBwUnderusing && delay_detector_->State() == kBwNormal) recovered_from_overuse = true;
    prev_detector_state = delay_detector_->State();
  }
  // True when no packet had a usable send time. Four such vectors in a row change nothing; the
  // fifth halves the rate and restarts the count, and a single usable packet clears it.
  if (delayed_feedback) {
    ++consecutive_delayed_feedbacks_;
    if (consecutive_delayed_feedbacks_ >= kMaxConsecutiveDelayedFeedbacks) {
      consecutive_delayed_feedbacks_ = 0;
      return OnLongFeedbackDelay(packet_feedback_vector.back().arrival_time_ms);
    }
    return Result();
  }
  consecutive_delayed_feedbacks_ = 0;
  return MaybeUpdateEstimate(acked_bitrate_bps, recovered_from_overuse, at_time_ms);
}

// The halving stops at the configured minimum: 800000 bps becomes 400000, but with a minimum of
// 10000, 15000 becomes 10000 rather than 7500. The target is read back from the rate control so
// that it reflects this.
DelayBasedBwe::Result DelayBasedBwe::OnLongFeedbackDelay(int64_t arrival_time_ms) {
  // Halve the rate: the feedback stream looks broken.
  rate_control_.SetEstimate(static_cast<int>(rate_control_.LatestEstimate() / 2), arrival_time_ms);
  Result result;
  result.updated = true;
  result.probe = false;
  result.target_bitrate_bps = rate_control_.LatestEstimate();
  RTC_LOG(Warning, "Long feedback delay detected, reducing BWE to ", result.target_bitrate_bps);
  return result;
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketFeedback& packet_feedback, int64_t at_time_ms) {
  // Restart the grouping and the detector after a silence.
  if (last_seen_packet_ms_ == -1 || at_time_ms - last_seen_packet_ms_ > kStreamTimeOutMs) {
    inter_arrival_ = std::make_unique<InterArrival>(InterArrival::kDefaultGroupLengthTicks, kTimestampToMs, true);
    delay_detector_ = std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                           trendline_threshold_gain_);
  }
  // Set after the timeout test, which needs the previous time. Packets of one vector share
  // at_time_ms, so a restart can occur only at the first one handled.
  last_seen_packet_ms_ = at_time_ms;

  // The send time as a 24-bit absolute send time (6.18 fixed-point seconds)
  // moved up 8 bits, so that 32-bit wrap-around arithmetic applies.
  const uint32_t send_time_24bits = static_cast<uint32_t>(
      ((static_cast<uint64_t>(packet_feedback.send_time_ms) << kAbsSendTimeFraction) + 500) / 1000);
  // A send time of 1000 ms gives 262144, shifted to 2^26. The shift also drops the bits above the
  // 24, so 64000 ms maps to 0 again.
  const uint32_t timestamp = send_time_24bits << kAbsSendTimeInterArrivalUpshift;

  uint32_t ts_delta = 0;
  int64_t t_delta = 0;
  int size_delta = 0;
  if (inter_arrival_->ComputeDeltas(timestamp, packet_feedback.arrival_time_ms, at_time_ms,
                                    packet_feedback.payload_size, &ts_delta, &t_delta, &size_delta)) {
    // The same scale in reverse: 671089 ticks are about 10 ms. Multiplying by a double first
    // avoids integer overflow.
    const double ts_delta_ms = (1000.0 * ts_delta) / (1 << kInterArrivalShift);
    delay_detector_->Update(static_cast<double>(t_delta), ts_delta_ms, packet_feedback.arrival_time_ms);
  }
  // The estimator keeps its result until MaybeUpdateEstimate fetches it after the last packet.
  if (packet_feedback.pacing_info.probe_cluster_id != PacedPacketInfo::kNotAProbe) {
    probe_bitrate_estimator_.HandleProbeAndEstimateBitrate(packet_feedback);
  }
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps,
                                                         bool recovered_from_overuse, int64_t at_time_ms) {
  Result result;
  const int64_t now_ms = at_time_ms;
  // Fetched before the state is checked, so a probe result that arrives during overuse is
  // discarded rather than applied later, when it would be stale.
  const std::optional<int> probe_bitrate_bps = probe_bitrate_estimator_.FetchAndResetLastEstimatedBitrateBps();
  if (delay_detector_->State() == kBwOverusing) {
    // When overuse persists but the rate control refuses another cut, the result stays not updated
    // and the rate is left alone. This gives the previous cut time to take effect.
    if (acked_bitrate_bps && rate_control_.TimeToReduceFurther(now_ms, *acked_bitrate_bps)) {
      result.updated = UpdateEstimate(now_ms, acked_bitrate_bps, &result.target_bitrate_bps);
    } else if (!acked_bitrate_bps && rate_control_.ValidEstimate() && rate_control_.InitialTimeToReduceFurther(now_ms)) {
      // Without a throughput measurement, halve the rate at most once per
      // back-off interval.
      rate_control_.SetEstimate(static_cast<int>(rate_control_.LatestEstimate() / 2), now_ms);
      result.updated = true;
      result.probe = false;
      result.target_bitrate_bps = rate_control_.LatestEstimate();
    }
  } else if (probe_bitrate_bps) {
    result.probe = true;
    result.updated = true;
    result.target_bitrate_bps = static_cast<uint32_t>(*probe_bitrate_bps);
    rate_control_.SetEstimate(*probe_bitrate_bps, now_ms);
  } else {
    // Covers both normal and underuse: the rate control grows on the first and holds on the
    // second.
    result.updated = UpdateEstimate(now_ms, acked_bitrate_bps, &result.target_bitrate_bps);
    result.recovered_from_overuse = recovered_from_overuse;
  }
  const BandwidthUsage detector_state = delay_detector_->State();
  if ((result.updated && prev_bitrate_ != result.target_bitrate_bps) || detector_state != prev_state_) {
    // The event log would take (bitrate, detector state) here; the engine's
    // log discards events, so none is built.
    prev_bitrate_ = result.updated ? result.target_bitrate_bps : prev_bitrate_;
    prev_state_ = detector_state;
  }
  return result;
}

// The target is written even when the return value is false. Before initialisation that can be the
// 30 Mbps default, so callers must check the returned flag before using it.
bool DelayBasedBwe::UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps,
                                   uint32_t* target_bitrate_bps) {
  const RateControlInput input(delay_detector_->State(), acked_bitrate_bps);
  *target_bitrate_bps = rate_control_.Update(input, now_ms);
  return rate_control_.ValidEstimate();
}

// On false the output is left unwritten.
bool DelayBasedBwe::LatestEstimate(uint32_t* bitrate_bps) const {
  if (!rate_control_.ValidEstimate()) return false;
  *bitrate_bps = rate_control_.LatestEstimate();
  return true;
}

// This makes the estimate valid, so updates are reported from the first usable feedback without
// the 5 s warm-up.
void DelayBasedBwe::SetStartBitrate(int start_bitrate_bps) {
  RTC_LOG(Info, "BWE Setting start bitrate to: ", start_bitrate_bps);
  rate_control_.SetStartBitrate(start_bitrate_bps);
}

}  // namespace webrtc
