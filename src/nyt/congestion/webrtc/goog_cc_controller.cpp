/*
 * Combines loss, round-trip time and delay signals into a target rate, pacing rates and a
 * congestion window. Handlers feed the delay-based and send-side estimators; the delay-based
 * result is passed into the send-side one, whose current estimate is what gets published.
 * Publishing goes through MaybeTriggerOnNetworkChanged, which stays silent unless the estimate
 * differs from the last one sent. The initial configuration is held back until the first
 * OnProcessInterval, so that call has to come before new constraints take effect directly.
 */
#include "nyt/congestion/webrtc/goog_cc_controller.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"

namespace zorva::nyt::webrtc {

namespace {

constexpr int64_t kGoogCcPacerTimeWindow = 1000000;  // µs
constexpr int64_t kGoogCcLossUpdateInterval = 1000000;
constexpr int64_t kGoogCcMinCongestionWindow = 3000;  // bytes

// An infinite rate counts as not given, just like a missing one.
bool GoogCcFiniteRate(const std::optional<int64_t>& rate) { return rate && IsFinite(*rate); }

// The minimum is settled first because the other two are raised to it. Zero or negative max and
// start mean "not set" and pass through. For example, min 0, max 5000 and start 3000 all become
// 10000. Start is not capped by max.
void GoogCcClampBitrates(int64_t* start, int64_t* min, int64_t* max) {
  if (*min < GoogCcController::kMinBitrateBps) *min = GoogCcController::kMinBitrateBps;
  if (*max > 0) *max = std::max(*min, *max);
  if (*start > 0) *start = std::max(*min, *start);
}

// Bytes per second of a rate, rounded half up: (rate x 1 s + 4 s) / 8 s.
int64_t GoogCcBytesPerWindow(int64_t rate) {
  // The guard keeps rate + 4 from overflowing. A rate of 12 bit/s gives 16 / 8 = 2 bytes.
  return rate > kPlusInfinity - 4 ? kPlusInfinity / 8 : (rate + 4) / 8;
}

}  // namespace

// last_bandwidth_ begins at the configured starting rate, so pacing can be computed before the
// first estimate is published.
GoogCcController::GoogCcController(const ControllerConfig& config, bool packet_feedback_only)
    : packet_feedback_only_(packet_feedback_only),
      bandwidth_estimation_(std::make_unique<SendSideBandwidthEstimation>()),
      delay_based_bwe_(std::make_unique<DelayBasedBwe>()),
      acknowledged_bitrate_(std::make_unique<AcknowledgedBitrateEstimator>()),
      initial_config_(config),
      last_bandwidth_(config.constraints.starting_rate.value_or(0)),
      pacing_factor_(config.stream_based_config.pacing_factor.value_or(2.5)),
      min_pacing_rate_(config.stream_based_config.min_pacing_rate.value_or(0)),
      max_padding_rate_(config.stream_based_config.max_padding_rate.value_or(0)) {
  delay_based_bwe_->SetMinBitrate(static_cast<int32_t>(kMinBitrateBps));
}

ControlUpdate GoogCcController::OnNetworkAvailability(int64_t /*at_time*/, bool /*network_available*/) {
  return ControlUpdate();
}

void GoogCcController::ResetConstraints(const TargetRateConstraints& constraints,
                                        std::optional<int64_t> starting_rate) {
  int64_t min = GoogCcFiniteRate(constraints.min_data_rate) ? *constraints.min_data_rate : 0;
  int64_t max = GoogCcFiniteRate(constraints.max_data_rate) ? *constraints.max_data_rate : -1;
  // With no starting rate, 30% of the maximum is used: 1000000 gives 300000. A missing maximum is
  // -1 here, which truncates to 0 and so leaves start unset.
  int64_t start = static_cast<int64_t>(static_cast<double>(max) * 0.3);
  if (starting_rate) start = IsFinite(*starting_rate) ? *starting_rate : 0;
  GoogCcClampBitrates(&start, &min, &max);

  // This estimator receives the starting rate as passed in, not the derived 30% value, which goes
  // only to the delay-based side.
  bandwidth_estimation_->SetBitrates(starting_rate, min, constraints.max_data_rate.value_or(kPlusInfinity),
                                     constraints.at_time);
  delay_based_bwe_->SetMinBitrate(SaturateInt32(min));
  // Without a max the delay-based estimate keeps the ceiling it has.
  if (max > 0) delay_based_bwe_->SetMaxBitrate(SaturateInt32(max));
  // A start at or below the current bandwidth is ignored, so repeated constraints cannot pull the
  // delay-based estimate down this way.
  if (start > 0 && start > last_bandwidth_) delay_based_bwe_->SetStartBitrate(SaturateInt32(start));
}

ControlUpdate GoogCcController::OnNetworkRouteChange(int64_t at_time, const TargetRateConstraints& constraints) {
  int64_t min = GoogCcFiniteRate(constraints.min_data_rate) ? *constraints.min_data_rate : 0;
  int64_t max = GoogCcFiniteRate(constraints.max_data_rate) ? *constraints.max_data_rate : -1;
  int64_t start = GoogCcFiniteRate(constraints.starting_rate) ? *constraints.starting_rate : -1;
  GoogCcClampBitrates(&start, &min, &max);

  // The three estimators are replaced, dropping what they learned on the old route. Pacing
  // settings, stored round-trip times, loss counters and the last published estimate carry over.
  bandwidth_estimation_ = std::make_unique<SendSideBandwidthEstimation>();
  bandwidth_estimation_->SetBitrates(constraints.starting_rate, min,
                                     constraints.max_data_rate.value_or(kPlusInfinity), at_time);
  delay_based_bwe_ = std::make_unique<DelayBasedBwe>();
  acknowledged_bitrate_ = std::make_unique<AcknowledgedBitrateEstimator>();
  delay_based_bwe_->SetMinBitrate(SaturateInt32(min));
  // A missing max or start leaves the new estimator's defaults.
  if (max > 0) delay_based_bwe_->SetMaxBitrate(SaturateInt32(max));
  if (start > 0) delay_based_bwe_->SetStartBitrate(SaturateInt32(start));

  ControlUpdate update;
  // The comparison is still against the estimate published before the route change, so the reply
  // stays empty if the new one is identical.
  MaybeTriggerOnNetworkChanged(&update, at_time);
  return update;
}

ControlUpdate GoogCcController::OnProcessInterval(int64_t at_time) {
  ControlUpdate update;
  if (initial_config_) {
    ResetConstraints(initial_config_->constraints, initial_config_->constraints.starting_rate);
    // Puts pacing into the first reply even if the estimate turns out unchanged. If it did change,
    // the call below overwrites this with newer rates.
    update.pacer_config = GetPacingRates(at_time);
    initial_config_.reset();
  }
  // REMB, round-trip and loss handlers return empty updates; their effect on the target can first
  // be published from here or from a later handler that checks the estimate.
  bandwidth_estimation_->UpdateEstimate(at_time);
  MaybeTriggerOnNetworkChanged(&update, at_time);
  return update;
}

ControlUpdate GoogCcController::OnRemoteBitrateReport(int64_t receive_time, int64_t bandwidth) {
  if (packet_feedback_only_) {
    NYT_LOG(0) << "Received REMB for packet feedback only GoogCC";
    return ControlUpdate();
  }
  bandwidth_estimation_->UpdateReceiverEstimate(receive_time, bandwidth);
  return ControlUpdate();
}

ControlUpdate GoogCcController::OnRoundTripTimeUpdate(int64_t /*receive_time*/, int64_t round_trip_time,
                                                      bool smoothed) {
  if (packet_feedback_only_) return ControlUpdate();
  // The smoothed value goes to the delay-based side in ms, the raw one to the send-side estimator
  // in µs.
  if (smoothed) {
    delay_based_bwe_->SetRtt(ToMsRounded(round_trip_time));
  } else {
    bandwidth_estimation_->UpdateRtt(round_trip_time);
  }
  return ControlUpdate();
}

ControlUpdate GoogCcController::OnSentPacket(const SentPacket& /*packet*/) { return ControlUpdate(); }

ControlUpdate GoogCcController::OnStreamsConfig(const StreamsConfig& config) {
  ControlUpdate update;
  bool changed = false;
  if (config.pacing_factor && *config.pacing_factor != pacing_factor_) {
    pacing_factor_ = *config.pacing_factor;
    changed = true;
  }
  if (config.min_pacing_rate && *config.min_pacing_rate != min_pacing_rate_) {
    min_pacing_rate_ = *config.min_pacing_rate;
    changed = true;
  }
  if (config.max_padding_rate && *config.max_padding_rate != max_padding_rate_) {
    max_padding_rate_ = *config.max_padding_rate;
    changed = true;
  }
  // Absent or equal fields leave the settings alone, and pacing is sent only after a real change.
  if (changed) update.pacer_config = GetPacingRates(config.at_time);
  return update;
}

ControlUpdate GoogCcController::OnTargetRateConstraints(const TargetRateConstraints& constraints) {
  ControlUpdate update;
  // Before the first process interval, constraints are only stored; the latest set wins and
  // OnProcessInterval applies it.
  if (initial_config_) {
    initial_config_->constraints = constraints;
    return update;
  }
  ResetConstraints(constraints, constraints.starting_rate);
  MaybeTriggerOnNetworkChanged(&update, constraints.at_time);
  return update;
}

ControlUpdate GoogCcController::OnTransportLossReport(int64_t receive_time, int32_t packets_lost,
                                                      int32_t packets_received) {
  if (packet_feedback_only_) return ControlUpdate();
  // The estimator takes lost and total counts, so 2 lost and 98 received become 2 of 100. Adding
  // in 64 bits avoids overflow before the clamp.
  const int64_t total = int64_t{packets_lost} + packets_received;
  bandwidth_estimation_->UpdatePacketsLost(packets_lost, SaturateInt32(total), receive_time);
  return ControlUpdate();
}

ControlUpdate GoogCcController::OnTransportPacketsFeedback(const TransportPacketsFeedback& report) {
  const int64_t feedback_time = report.feedback_time;
  int64_t max_recv = kMinusInfinity;
  for (const PacketResult& p : report.packet_feedbacks) {
    // The latest arrival serves as the reference for how long earlier packets waited at the
    // receiver.
    if (p.sent_packet && IsFinite(p.receive_time)) max_recv = std::max(max_recv, p.receive_time);
  }
  int64_t min_propagation_rtt = kPlusInfinity;
  for (const PacketResult& p : report.packet_feedbacks) {
    if (!p.sent_packet || !IsFinite(p.receive_time)) continue;
    const int64_t feedback_rtt = TimeDiff(feedback_time, p.sent_packet->send_time);
    // Removes that wait from the round trip. Sent at 0, received at 40000, last arrival 60000,
    // feedback at 100000: 100000 - 20000 = 80000 µs.
    const int64_t propagation_rtt = TimeDiff(feedback_rtt, TimeDiff(max_recv, p.receive_time));
    min_propagation_rtt = std::min(min_propagation_rtt, propagation_rtt);
  }
  // Stays infinite when no packet has both send information and a receive time; nothing is stored
  // then.
  const bool rtt_known = IsFinite(min_propagation_rtt);
  if (rtt_known) propagation_rtts_.push_back(ToMsRounded(min_propagation_rtt));

  if (packet_feedback_only_) {
    if (!propagation_rtts_.empty()) {
      int64_t sum = 0;
      for (size_t i = 0; i < propagation_rtts_.size(); ++i) sum = TimeAdd(sum, propagation_rtts_[i]);
      // The delay-based side gets the mean of the stored values, up to 32 of them, while the
      // send-side estimator gets only this report's minimum.
      delay_based_bwe_->SetRtt(sum / static_cast<int64_t>(propagation_rtts_.size()));
    }
    if (rtt_known) bandwidth_estimation_->UpdateRtt(min_propagation_rtt);

    expected_packets_since_last_loss_update_ += static_cast<int64_t>(report.packet_feedbacks.size());
    for (const PacketResult& p : report.packet_feedbacks) {
      if (!IsFinite(p.receive_time)) ++lost_packets_since_last_loss_update_;
    }
    // Packets acknowledged without a receive time were counted as lost just above, so they are
    // taken back out. The floor keeps the count from going negative.
    lost_packets_since_last_loss_update_ =
        std::max<int64_t>(0, lost_packets_since_last_loss_update_ - report.acked_without_receive_time);
    // next_loss_update_ starts at minus infinity, so the first finite feedback time passes at
    // once. Later reports accumulate until more than one second has gone by.
    if (feedback_time > next_loss_update_) {
      next_loss_update_ = TimeAdd(feedback_time, kGoogCcLossUpdateInterval);
      const int32_t lost = SaturateInt32(lost_packets_since_last_loss_update_);
      const int32_t expected = SaturateInt32(expected_packets_since_last_loss_update_);
      bandwidth_estimation_->UpdatePacketsLost(lost, expected, feedback_time);
      // Small samples give a coarse ratio, so at least 21 packets are required. The send-side
      // estimator above gets the counts regardless.
      if (expected > 20) {
        delay_based_bwe_->SetLossRatio(static_cast<float>(lost) / static_cast<float>(expected));
      }
      lost_packets_since_last_loss_update_ = 0;
      expected_packets_since_last_loss_update_ = 0;
    }
  }

  const int64_t feedback_ms = ToMsRounded(feedback_time);
  feedback_scratch_.clear();
  for (const PacketResult& p : report.packet_feedbacks) {
    // Only received packets go on. One without usable send information keeps send time -1, which
    // the delay-based estimator skips and, if the whole report is like that, counts as delayed
    // feedback.
    if (!IsFinite(p.receive_time)) continue;
    PacketFeedback f;
    f.arrival_time_ms = ToMsRounded(p.receive_time);
    f.creation_time_ms = feedback_ms;
    // A send time at ±infinity carries no usable send information.
    if (p.sent_packet && IsFinite(p.sent_packet->send_time)) {
      f.send_time_ms = ToMsRounded(p.sent_packet->send_time);
      f.payload_size = static_cast<uint64_t>(std::max<int64_t>(0, p.sent_packet->size));
    }
    feedback_scratch_.push_back(f);
  }
  // Has to run before the delay-based step, which takes the resulting bitrate as input.
  acknowledged_bitrate_->IncomingPacketFeedbackVector(feedback_scratch_);
  const std::optional<int32_t> acked = acknowledged_bitrate_->bitrate();
  std::optional<uint32_t> acked_bps;
  // A negative bitrate would become a huge unsigned value, so it is raised to 0 first.
  if (acked) acked_bps = static_cast<uint32_t>(std::max(0, *acked));
  const DelayBasedBwe::Result result =
      delay_based_bwe_->IncomingPacketFeedbackVector(feedback_scratch_, acked_bps, feedback_ms);

  ControlUpdate update;
  if (result.updated) {
    bandwidth_estimation_->UpdateDelayBasedEstimate(feedback_time, result.target_bitrate_bps);
    MaybeTriggerOnNetworkChanged(&update, feedback_time);
  }
  // Runs after publishing, so the target already placed in this update is unaffected.
  if (delay_based_bwe_->DelayDropDetected()) bandwidth_estimation_->RestartStartPhase();

  if (in_cwnd_experiment_ && rtt_known) {
    // Index 0 exists because a known round-trip time was pushed earlier in this call.
    int64_t min_rtt_ms = propagation_rtts_[0];
    for (size_t i = 1; i < propagation_rtts_.size(); ++i) min_rtt_ms = std::min(min_rtt_ms, propagation_rtts_[i]);
    // Window = (queue allowance + smallest stored round trip) x bandwidth, in 128 bits because the
    // product can exceed 64. With 150 + 50 ms at 1000000 bit/s the product is 2 x 10^11, and
    // dividing by 8000000 gives 25000 bytes.
    const __int128 bits = static_cast<__int128>(TimeAdd(accepted_queue_ms_, min_rtt_ms)) * last_bandwidth_ * 1000;
    const __int128 bytes = (bits + 4000000) / 8000000;
    int64_t window = bytes > kPlusInfinity ? kPlusInfinity : bytes < kMinusInfinity ? kMinusInfinity
                                                                                     : static_cast<int64_t>(bytes);
    // Averaging with the previous window damps jumps: 25000 after 35000 gives 30000. The 3000-byte
    // floor is applied last, so the stored window never falls below it.
    if (current_data_window_) window = static_cast<int64_t>((static_cast<__int128>(window) + *current_data_window_) / 2);
    current_data_window_ = std::max(kGoogCcMinCongestionWindow, window);
  }
  // Once computed, the window is repeated in each reply to a feedback report, even when this one
  // could not refresh it.
  update.congestion_window = current_data_window_;
  return update;
}

// Pacing runs above the estimate by the pacing factor: 1000000 bit/s x 2.5 = 2500000 bit/s, or
// 312500 bytes per one-second window. Padding is not scaled and never exceeds the current
// bandwidth.
PacerConfig GoogCcController::GetPacingRates(int64_t at_time) const {
  const double pacing_double =
      static_cast<double>(std::max(min_pacing_rate_, last_bandwidth_)) * pacing_factor_;
  int64_t pacing = 0;
  // llround has no defined result beyond the int64 range, so large products are cut off first. The
  // substitute is the largest rate to which 4 can still be added.
  if (pacing_double >= 9.0e18) {
    pacing = kPlusInfinity - 4;
  } else if (pacing_double > 0) {
    pacing = std::llround(pacing_double);
  }
  const int64_t padding = std::max<int64_t>(0, std::min(last_bandwidth_, max_padding_rate_));
  PacerConfig config;
  config.at_time = at_time;
  config.time_window = kGoogCcPacerTimeWindow;
  config.data_window = GoogCcBytesPerWindow(pacing);
  config.pad_window = GoogCcBytesPerWindow(padding);
  return config;
}

void GoogCcController::MaybeTriggerOnNetworkChanged(ControlUpdate* update, int64_t at_time) {
  const SendSideBandwidthEstimation::Estimate e = bandwidth_estimation_->CurrentEstimate();
  const int32_t bitrate = std::max(e.bitrate_bps, bandwidth_estimation_->GetMinBitrate());
  // Bitrate, loss and round-trip time must all match for the update to be left untouched; a change
  // in one is enough to publish.
  if (bitrate == last_estimated_bitrate_ && e.fraction_loss == last_estimated_fraction_loss_ &&
      e.rtt_ms == last_estimated_rtt_ms_) {
    return;
  }
  last_estimated_bitrate_ = bitrate;
  last_estimated_fraction_loss_ = e.fraction_loss;
  last_estimated_rtt_ms_ = e.rtt_ms;
  // Must be set before GetPacingRates below, which reads it.
  last_bandwidth_ = bitrate;

  TargetTransferRate target;
  target.at_time = at_time;
  target.network_estimate.at_time = at_time;
  target.network_estimate.bandwidth = bitrate;
  // Widened so that ms to µs cannot overflow; too large a result becomes infinity.
  const __int128 rtt_us = static_cast<__int128>(e.rtt_ms) * 1000;
  target.network_estimate.round_trip_time = rtt_us > kPlusInfinity ? kPlusInfinity : static_cast<int64_t>(rtt_us);
  target.network_estimate.bwe_period = delay_based_bwe_->GetExpectedBwePeriodMs() * 1000;
  // fraction_loss is on a 0 to 255 scale, so 51 becomes 0.2.
  target.network_estimate.loss_rate_ratio = static_cast<float>(e.fraction_loss) / 255.f;
  target.target_rate = bitrate;
  update->target_rate = target;
  update->pacer_config = GetPacingRates(at_time);
}

}  // namespace zorva::nyt::webrtc
