/*
 * Turns each feedback report into a delay-based bitrate target. Packets with a known send time
 * pass one by one through the grouping into the trendline detector; afterwards the detector's
 * state and the acknowledged bitrate steer the rate control once for the whole report. Reports
 * without a single send time bypass the detector and only advance a counter that can halve the
 * estimate.
 */
#include "nyt/congestion/webrtc/delay_based_bwe.h"

#include "nyt/base/logging.h"

namespace zorva::nyt::webrtc {

// The detector is built here because its state can be asked for before a packet arrives.
// inter_arrival_ stays null until the first usable packet creates it.
DelayBasedBwe::DelayBasedBwe()
    : trendline_(std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                      trendline_threshold_gain_)) {
  NYT_LOG(0) << "Using Trendline filter for delay change estimation with window size " << trendline_window_size_;
}

void DelayBasedBwe::SetStartBitrate(int32_t bps) {
  NYT_LOG(0) << "BWE Setting start bitrate to: " << bps;
  rate_control_.SetStartBitrate(bps);
}

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(std::span<const PacketFeedback> packets,
                                                                  std::optional<uint32_t> acked_bitrate_bps,
                                                                  int64_t now_ms) {
  if (packets.empty()) {
    NYT_LOG(0) << "Very late feedback received.";
    return Result();
  }
  bool any_processed = false;
  for (const PacketFeedback& p : packets) {
    // A negative send time means the history did not know the packet, so no send delta can be
    // formed from it.
    if (p.send_time_ms < 0) continue;
    any_processed = true;
    IncomingPacketFeedback(p, now_ms);
  }
  if (!any_processed) {
    // The fifth such report in a row triggers the cut, and the count restarts, so a further cut
    // needs five more. Empty reports neither advance nor reset it.
    if (++consecutive_delayed_feedbacks_ >= kMaxConsecutiveFailedLookups) {
      consecutive_delayed_feedbacks_ = 0;
      return OnLongFeedbackDelay(packets.back().arrival_time_ms);
    }
    return Result();
  }
  consecutive_delayed_feedbacks_ = 0;
  return MaybeUpdateEstimate(acked_bitrate_bps, now_ms);
}

DelayBasedBwe::Result DelayBasedBwe::OnLongFeedbackDelay(int64_t arrival_time_ms) {
  rate_control_.SetEstimate(static_cast<int32_t>(rate_control_.LatestEstimate() / 2), arrival_time_ms);
  Result result;
  result.updated = true;
  result.target_bitrate_bps = rate_control_.LatestEstimate();
  NYT_LOG(0) << "Long feedback delay detected, reducing BWE to " << result.target_bitrate_bps;
  return result;
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketFeedback& packet, int64_t now_ms) {
  // Both objects are replaced together so that deltas across the gap never reach the detector. A
  // gap of 2000 keeps them, 2001 rebuilds them.
  if (last_seen_packet_ms_ == -1 || TimeDiff(now_ms, last_seen_packet_ms_) > kStreamTimeOutMs) {
    inter_arrival_ = std::make_unique<InterArrival>(5, true);
    trendline_ = std::make_unique<TrendlineEstimator>(trendline_window_size_, trendline_smoothing_coeff_,
                                                      trendline_threshold_gain_);
  }
  last_seen_packet_ms_ = now_ms;
  int64_t ts_delta = 0;
  int64_t arrival_delta = 0;
  int32_t size_delta = 0;
  // Deltas exist only when ComputeDeltas returns true; otherwise the detector keeps its state.
  if (inter_arrival_->ComputeDeltas(packet.send_time_ms, packet.arrival_time_ms, now_ms, packet.payload_size,
                                    &ts_delta, &arrival_delta, &size_delta)) {
    trendline_->Update(packet.arrival_time_ms, static_cast<float>(arrival_delta), static_cast<float>(ts_delta));
  }
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, int64_t now_ms) {
  Result result;
  const BandwidthUsage state = trendline_->State();
  if (state == BandwidthUsage::Overusing || state == BandwidthUsage::HeavyOverusing) {
    // With a known throughput, overuse goes on to Update only when a further reduction is due.
    // Without one there is nothing to scale from, so the estimate is halved here and Update is
    // skipped.
    if (acked_bitrate_bps) {
      if (!rate_control_.TimeToReduceFurther(now_ms, *acked_bitrate_bps)) return result;
    } else {
      if (rate_control_.ValidEstimate() && rate_control_.InitialTimeToReduceFurther(now_ms)) {
        rate_control_.SetEstimate(static_cast<int32_t>(rate_control_.LatestEstimate() / 2), now_ms);
        result.updated = true;
        result.target_bitrate_bps = rate_control_.LatestEstimate();
      }
      return result;
    }
  }
  RateControlInput input;
  input.bw_state = state;
  input.estimated_throughput_bps = acked_bitrate_bps;
  result.target_bitrate_bps = rate_control_.Update(input, now_ms);
  // Reports that the estimate is valid, not that it changed.
  result.updated = rate_control_.ValidEstimate();
  return result;
}

}  // namespace zorva::nyt::webrtc
