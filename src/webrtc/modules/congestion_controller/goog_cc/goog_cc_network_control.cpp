/*
 * Turns network events into target rates, pacer settings and probe clusters by passing each event
 * to the estimators it concerns. Sent packets feed the ALR detector, while packet feedback runs
 * through round-trip, loss, acknowledged-rate and delay-based steps in that order. Limits from the
 * initial config are held back until the first process interval and then applied once.
 * MaybeTriggerOnNetworkChanged is the one place that reads the combined estimate, compares it with
 * the last one reported and fills in a target rate. Handlers that only feed an estimator return an
 * empty update, so their effect shows at the next handler that calls it.
 */
#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
constexpr int64_t kDefaultProcessIntervalMs = 25;
// Used when the stream config gives no pacing factor; sending faster than the estimate lets the
// pacer drain bursts.
constexpr double kDefaultPaceMultiplier = 2.5;
// Lower bound for the minimum bitrate in clampBitrates, and the delay-based estimator's minimum
// until constraints arrive.
constexpr int kMinBitrateBps = 10000;

// A rate that may be absent or infinite as the int the estimators take:
// `fallback` for those, else the rate saturated to int.
int rateOr(const std::optional<DataRate>& rate, int fallback) {
  // Callers pass -1 to mean "not set", which the tests for a value above 0 further on rely on. A
  // finite rate of 3 Gbps does not wrap but becomes 2147483647.
  if (!rate || rate->IsInfinite()) return fallback;
  return static_cast<int>(std::clamp<int64_t>(rate->bps(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// min is at least the engine minimum; max and start, when set, at least min.
void clampBitrates(int* start, int* min, int* max) {
  *min = std::max(*min, kMinBitrateBps);
  // A max or start of 0 or below is left as it is, so "not set" survives. With min 0, max -1 and
  // start 5000 the result is min 10000, max -1 and start 10000. The start is not held to the max
  // here.
  if (*max > 0) *max = std::max(*min, *max);
  if (*start > 0) *start = std::max(*min, *start);
}

// Engine milliseconds of a finite time point.
int64_t msOf(Timestamp t) { return t.IsFinite() ? t.ms() : std::numeric_limits<int64_t>::max() / 1000; }
}  // namespace

// The config's pacing values take effect here, but its constraints, starting bandwidth and probing
// settings wait in initial_config_ for the first OnProcessInterval. Until an estimate is reported,
// last_bandwidth_ is the starting bandwidth, so GetPacingRates already has a base to work from.
GoogCcNetworkController::GoogCcNetworkController(RtcEventLog* event_log, NetworkControllerConfig config,
                                                 bool feedback_only, const Clock* clock)
    : event_log_(event_log),
      clock_(clock),
      packet_feedback_only_(feedback_only),
      probe_controller_(std::make_unique<ProbeController>()),
      bandwidth_estimation_(std::make_unique<SendSideBandwidthEstimation>(event_log, clock)),
      alr_detector_(std::make_unique<AlrDetector>()),
      delay_based_bwe_(std::make_unique<DelayBasedBwe>(event_log)),
      acknowledged_bitrate_estimator_(std::make_unique<AcknowledgedBitrateEstimator>()),
      initial_config_(config),
      last_bandwidth_(config.starting_bandwidth),
      pacing_factor_(config.stream_based_config.pacing_factor.value_or(kDefaultPaceMultiplier)),
      min_pacing_rate_(config.stream_based_config.min_pacing_rate.value_or(DataRate::Zero())),
      max_padding_rate_(config.stream_based_config.max_padding_rate.value_or(DataRate::Zero())) {
  delay_based_bwe_->SetMinBitrate(kMinBitrateBps);
}

GoogCcNetworkController::~GoogCcNetworkController() = default;

// Only the probe controller hears of availability; the clusters it asks for go straight back to
// the caller, who has to send them.
NetworkControlUpdate GoogCcNetworkController::OnNetworkAvailability(NetworkAvailability msg) {
  NetworkControlUpdate update;
  update.probe_cluster_configs = probe_controller_->OnNetworkAvailability(msg.network_available, msg.at_time);
  return update;
}

// Measurements of the old path say nothing about the new one, so the loss-based, delay-based and
// acknowledged-rate estimators are replaced by fresh ones. The probe controller and the ALR
// detector stay the same objects, the former being reset instead.
NetworkControlUpdate GoogCcNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  // An absent minimum enters as -1 and leaves clampBitrates as 10000, whereas an absent maximum or
  // start stays -1.
  int min_bitrate_bps = rateOr(msg.constraints.min_data_rate, -1);
  int max_bitrate_bps = rateOr(msg.constraints.max_data_rate, -1);
  int start_bitrate_bps = rateOr(msg.constraints.starting_rate, -1);
  clampBitrates(&start_bitrate_bps, &min_bitrate_bps, &max_bitrate_bps);

  bandwidth_estimation_ = std::make_unique<SendSideBandwidthEstimation>(event_log_, clock_);
  bandwidth_estimation_->SetBitrates(start_bitrate_bps, min_bitrate_bps, max_bitrate_bps);
  delay_based_bwe_ = std::make_unique<DelayBasedBwe>(event_log_);
  acknowledged_bitrate_estimator_ = std::make_unique<AcknowledgedBitrateEstimator>();
  // A route without a starting rate leaves the delay-based estimate to
  // initialise from measured throughput; -1 taken as a rate would start it
  // at the largest one.
  if (start_bitrate_bps > 0) delay_based_bwe_->SetStartBitrate(start_bitrate_bps);
  // The estimator was just rebuilt, so the minimum given to the former one has to be set again.
  delay_based_bwe_->SetMinBitrate(min_bitrate_bps);

  const int64_t at_time_ms = msOf(msg.at_time);
  // The reset goes before SetBitrates, as limits handed over first could be lost to it.
  probe_controller_->Reset(at_time_ms);
  NetworkControlUpdate update;
  update.probe_cluster_configs =
      probe_controller_->SetBitrates(min_bitrate_bps, start_bitrate_bps, max_bitrate_bps, at_time_ms);
  // Reports the fresh estimate at once when it differs from the last one reported. Its probes are
  // appended, so the clusters assigned above are kept.
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// The periodic tick: it applies the initial config on the first call, then lets the loss-based
// estimate and the probe controller act on the passing of time, and reports whatever changed.
NetworkControlUpdate GoogCcNetworkController::OnProcessInterval(ProcessInterval msg) {
  NetworkControlUpdate update;
  const int64_t at_time_ms = msOf(msg.at_time);
  // Holds a value only until the first tick, so this block runs once in the controller's life.
  if (initial_config_) {
    update.probe_cluster_configs =
        UpdateBitrateConstraints(initial_config_->constraints, initial_config_->starting_bandwidth);
    // Set here explicitly because MaybeTriggerOnNetworkChanged gives pacer settings only for a
    // changed estimate. If it does find a change below, it overwrites these with ones based on the
    // new estimate.
    update.pacer_config = GetPacingRates(msg.at_time);
    probe_controller_->EnablePeriodicAlrProbing(initial_config_->stream_based_config.requests_alr_probing);
    const std::optional<DataRate> total_bitrate = initial_config_->stream_based_config.max_total_allocated_bitrate;
    if (total_bitrate) {
      const std::vector<ProbeClusterConfig> probes =
          probe_controller_->OnMaxTotalAllocatedBitrate(rateOr(total_bitrate, 0), at_time_ms);
      update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
      // Remembered so that OnStreamsConfig does not ask for probes again when it gets the same
      // total.
      max_total_allocated_bitrate_ = *total_bitrate;
    }
    initial_config_.reset();
  }

  // Updated before MaybeTriggerOnNetworkChanged reads the estimate, so that a change brought by
  // time alone is reported in this tick.
  bandwidth_estimation_->UpdateEstimate(at_time_ms);
  // Process gets the current ALR state first, since periodic probing depends on whether the sender
  // is application limited.
  probe_controller_->SetAlrStartTimeMs(alr_detector_->GetApplicationLimitedRegionStartTime());
  const std::vector<ProbeClusterConfig> probes = probe_controller_->Process(at_time_ms);
  // Appended rather than assigned: on the first tick the list may already hold clusters from the
  // initial config.
  update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnRemoteBitrateReport(RemoteBitrateReport msg) {
  if (packet_feedback_only_) {
    RTC_LOG(Error, "Received REMB for packet feedback only GoogCC");
    return NetworkControlUpdate();
  }
  // The reported rate is saturated to 32 bits: a negative one becomes 0 and 5 Gbps becomes
  // 4294967295. Nothing is returned here; the new ceiling shows when the estimate is next read.
  bandwidth_estimation_->UpdateReceiverEstimate(
      msOf(msg.receive_time),
      static_cast<uint32_t>(std::clamp<int64_t>(msg.bandwidth.bps(), 0, std::numeric_limits<uint32_t>::max())));
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) {
  // In feedback-only mode OnTransportPacketsFeedback derives both round-trip times itself, so
  // values from elsewhere are dropped and the two sources never mix.
  if (packet_feedback_only_ || !msg.round_trip_time.IsFinite()) return NetworkControlUpdate();
  // The smoothed value goes to the delay-based estimator and the raw one to the loss-based
  // estimator; a message reaches just one of them.
  if (msg.smoothed) {
    delay_based_bwe_->OnRttUpdate(msg.round_trip_time.ms());
  } else {
    bandwidth_estimation_->UpdateRtt(msg.round_trip_time.ms(), msOf(msg.receive_time));
  }
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnSentPacket(SentPacket msg) {
  // The ALR detector measures use over time, so a packet without a finite send time is left out.
  // The size is held to the range of int32_t that the detector takes.
  if (msg.send_time.IsFinite()) {
    alr_detector_->OnBytesSent(static_cast<int32_t>(std::clamp<int64_t>(msg.size.bytes(), 0, INT32_MAX)),
                               msg.send_time.ms());
  }
  return NetworkControlUpdate();
}

// An absent field leaves its setting unchanged, and only a value that differs from the stored one
// has an effect. Repeating the same config therefore starts no new probes for the total
// allocation.
NetworkControlUpdate GoogCcNetworkController::OnStreamsConfig(StreamsConfig msg) {
  NetworkControlUpdate update;
  probe_controller_->EnablePeriodicAlrProbing(msg.requests_alr_probing);
  if (msg.max_total_allocated_bitrate && *msg.max_total_allocated_bitrate != max_total_allocated_bitrate_) {
    update.probe_cluster_configs =
        probe_controller_->OnMaxTotalAllocatedBitrate(rateOr(msg.max_total_allocated_bitrate, 0), msOf(msg.at_time));
    max_total_allocated_bitrate_ = *msg.max_total_allocated_bitrate;
  }
  bool pacing_changed = false;
  if (msg.pacing_factor && *msg.pacing_factor != pacing_factor_) {
    pacing_factor_ = *msg.pacing_factor;
    pacing_changed = true;
  }
  if (msg.min_pacing_rate && *msg.min_pacing_rate != min_pacing_rate_) {
    min_pacing_rate_ = *msg.min_pacing_rate;
    pacing_changed = true;
  }
  if (msg.max_padding_rate && *msg.max_padding_rate != max_padding_rate_) {
    max_padding_rate_ = *msg.max_padding_rate;
    pacing_changed = true;
  }
  // All three pacing settings are stored before this, so one computation reflects them together.
  // Without a change pacer_config stays empty.
  if (pacing_changed) update.pacer_config = GetPacingRates(msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTargetRateConstraints(TargetRateConstraints msg) {
  NetworkControlUpdate update;
  update.probe_cluster_configs = UpdateBitrateConstraints(msg, msg.starting_rate);
  // The new limits can move the estimate even without new feedback, for example when the minimum
  // rises above it, so it is checked right away.
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// Gives one set of limits to the probe controller and both estimators so that they agree. Used for
// the initial config and for later constraints; unlike a route change it keeps the estimators and
// what they have learned. The returned clusters must reach the caller's update or those probes are
// never sent.
std::vector<ProbeClusterConfig> GoogCcNetworkController::UpdateBitrateConstraints(
    const TargetRateConstraints& constraints, std::optional<DataRate> starting_rate) {
  int min_bitrate_bps = rateOr(constraints.min_data_rate, 0);
  int max_bitrate_bps = rateOr(constraints.max_data_rate, -1);
  int start_bitrate_bps = rateOr(starting_rate, -1);
  clampBitrates(&start_bitrate_bps, &min_bitrate_bps, &max_bitrate_bps);

  std::vector<ProbeClusterConfig> probes = probe_controller_->SetBitrates(
      min_bitrate_bps, start_bitrate_bps, max_bitrate_bps, msOf(constraints.at_time));
  bandwidth_estimation_->SetBitrates(start_bitrate_bps, min_bitrate_bps, max_bitrate_bps);
  // An unset start is -1 and must not be handed over as a rate; the delay-based estimator then
  // carries on from its present state.
  if (start_bitrate_bps > 0) delay_based_bwe_->SetStartBitrate(start_bitrate_bps);
  delay_based_bwe_->SetMinBitrate(min_bitrate_bps);
  return probes;
}

// Serves controllers fed by receiver loss reports. In feedback-only mode losses are counted from
// packet feedback instead, and taking both would count them twice.
NetworkControlUpdate GoogCcNetworkController::OnTransportLossReport(TransportLossReport msg) {
  if (packet_feedback_only_) return NetworkControlUpdate();
  const uint64_t lost = std::min<uint64_t>(msg.packets_lost_delta, INT32_MAX);
  // The estimator wants lost packets out of all expected: 5 lost and 95 received give 5 of 100.
  // Both parts are capped before the 64-bit sum, so it cannot wrap, and the total is never below
  // the lost count.
  const uint64_t total = std::min<uint64_t>(lost + std::min<uint64_t>(msg.packets_received_delta, INT32_MAX), INT32_MAX);
  bandwidth_estimation_->UpdatePacketsLost(static_cast<int>(lost), static_cast<int>(total), msOf(msg.receive_time));
  return NetworkControlUpdate();
}

// The main input. One report yields round-trip times and loss counts, then a list of received
// packets that goes first to the acknowledged-rate estimator and then to the delay-based one. The
// result updates the loss-based estimator, which holds the final estimate, and may call for a
// probe.
NetworkControlUpdate GoogCcNetworkController::OnTransportPacketsFeedback(TransportPacketsFeedback report) {
  NetworkControlUpdate update;
  // Feedback without a time has nothing to measure against.
  if (!report.feedback_time.IsFinite()) return update;
  const int64_t feedback_time_ms = report.feedback_time.ms();
  // The received packets with send information, walked in place: a copy
  // of them cost a growing vector per report.
  auto received = [](const PacketResult& packet) {
    return packet.receive_time.IsFinite() && packet.sent_packet.has_value();
  };

  // Stays at minus infinity when no packet qualifies, which the finite check below uses to skip a
  // report whose packets were all lost.
  TimeDelta feedback_max_rtt = TimeDelta::MinusInfinity();
  Timestamp max_recv_time = Timestamp::Micros(0);
  for (const PacketResult& packet : report.packet_feedbacks) {
    if (!received(packet)) continue;
    // The longest span from sending to feedback in this report, so its earliest sent packet that
    // arrived decides the sample.
    feedback_max_rtt = std::max(feedback_max_rtt, report.feedback_time - packet.sent_packet->send_time);
    max_recv_time = std::max(max_recv_time, packet.receive_time);
  }
  if (feedback_max_rtt.IsFinite()) {
    feedback_max_rtts_.push_back(feedback_max_rtt.ms());
    // Only the latest kMaxFeedbackRttWindow samples, 32 of them, are kept, so an old path delay
    // fades from the minimum and the mean.
    if (feedback_max_rtts_.size() > kMaxFeedbackRttWindow) feedback_max_rtts_.pop_front();
    int64_t min_rtt_ms = feedback_max_rtts_[0];
    for (size_t i = 1; i < feedback_max_rtts_.size(); ++i) min_rtt_ms = std::min(min_rtt_ms, feedback_max_rtts_[i]);
    min_feedback_max_rtt_ms_ = min_rtt_ms;
  }

  if (packet_feedback_only_) {
    // The window is empty until some report has held a received packet, and the mean below divides
    // by its size.
    if (!feedback_max_rtts_.empty()) {
      // Summed in 64 bits: tainted RTTs must not overflow the mean.
      int64_t sum_rtt_ms = 0;
      for (size_t i = 0; i < feedback_max_rtts_.size(); ++i)
        sum_rtt_ms = units_internal::addSat(sum_rtt_ms, feedback_max_rtts_[i]);
      // The delay-based estimator gets the mean of the window, which smooths single late reports:
      // samples of 100, 120 and 140 ms give 120.
      delay_based_bwe_->OnRttUpdate(sum_rtt_ms / static_cast<int64_t>(feedback_max_rtts_.size()));
    }
    TimeDelta feedback_min_rtt = TimeDelta::PlusInfinity();
    for (const PacketResult& packet : report.packet_feedbacks) {
      if (!received(packet)) continue;
      const TimeDelta pending_time = packet.receive_time - max_recv_time;
      const TimeDelta rtt = report.feedback_time - packet.sent_packet->send_time - pending_time;
      feedback_min_rtt = std::min(rtt, feedback_min_rtt);
    }
    // Still plus infinity when no packet qualified, in which case the loss-based estimator keeps
    // its former round-trip time.
    if (feedback_min_rtt.IsFinite()) bandwidth_estimation_->UpdateRtt(feedback_min_rtt.ms(), feedback_time_ms);

    // Every packet in the report counts as expected, even one without send information, and an
    // infinite receive time is what marks it lost.
    for (const PacketResult& packet : report.packet_feedbacks) {
      ++expected_packets_since_last_loss_update_;
      if (packet.receive_time.IsInfinite()) ++lost_packets_since_last_loss_update_;
    }
    if (report.feedback_time > next_loss_update_) {
      next_loss_update_ = next_loss_update_ + TimeDelta::Seconds(1);
      bandwidth_estimation_->UpdatePacketsLost(lost_packets_since_last_loss_update_,
                                               expected_packets_since_last_loss_update_, feedback_time_ms);
      // Both counters restart together, so each packet enters one loss update only and the ratio
      // belongs to one span.
      expected_packets_since_last_loss_update_ = 0;
      lost_packets_since_last_loss_update_ = 0;
    }
  }

  // Kept across reports, so that its storage is reused.
  std::vector<PacketFeedback>& received_feedback_vector = received_feedback_;
  // Empties the list but keeps its capacity; leftovers from the previous report would otherwise be
  // measured twice.
  received_feedback_vector.clear();
  for (const PacketResult& packet : report.packet_feedbacks) {
    // Lost packets have no arrival time to compare, so the estimators below see only received
    // ones. A received packet without send information stays in, with the send fields at their
    // defaults.
    if (!packet.receive_time.IsFinite()) continue;
    PacketFeedback feedback;
    feedback.creation_time_ms = feedback_time_ms;
    feedback.arrival_time_ms = packet.receive_time.ms();
    if (packet.sent_packet) {
      // -1 stands for an unknown send time.
      feedback.send_time_ms = packet.sent_packet->send_time.IsFinite() ? packet.sent_packet->send_time.ms() : -1;
      feedback.payload_size = static_cast<size_t>(std::max<int64_t>(packet.sent_packet->size.bytes(), 0));
      feedback.pacing_info = packet.sent_packet->pacing_info;
    }
    feedback.sequence_number = 0;
    feedback.long_sequence_number = 0;
    received_feedback_vector.push_back(feedback);
  }

  const std::optional<int64_t> alr_start_time = alr_detector_->GetApplicationLimitedRegionStartTime();
  // Acts only on the step from application limited to not limited. Both receivers need that
  // moment, as throughput measured while the sender had little to send says little about the link.
  if (previously_in_alr_ && !alr_start_time.has_value()) {
    acknowledged_bitrate_estimator_->SetAlrEndedTimeMs(feedback_time_ms);
    probe_controller_->SetAlrEndedTimeMs(feedback_time_ms);
  }
  previously_in_alr_ = alr_start_time.has_value();
  // Must run before the delay-based step, which reads bitrate_bps() and should see the throughput
  // including this very report.
  acknowledged_bitrate_estimator_->IncomingPacketFeedbackVector(received_feedback_vector);
  const DelayBasedBwe::Result result = delay_based_bwe_->IncomingPacketFeedbackVector(
      received_feedback_vector, acknowledged_bitrate_estimator_->bitrate_bps(), feedback_time_ms);

  if (result.updated) {
    // A probe measured the link directly, so its rate replaces the current send bitrate instead of
    // being approached gradually. The minimum keeps the unsigned rate within int.
    if (result.probe) {
      bandwidth_estimation_->SetSendBitrate(static_cast<int>(std::min<uint32_t>(result.target_bitrate_bps, INT32_MAX)));
    }
    // The delay-based estimate is set after a probe so that the probe's
    // rate is where the loss-based estimate starts from.
    bandwidth_estimation_->UpdateDelayBasedEstimate(feedback_time_ms, result.target_bitrate_bps);
    MaybeTriggerOnNetworkChanged(&update, report.feedback_time);
  }
  // After an overuse has passed the link may have room again, so a probe is requested to find the
  // rate faster than by slow increase. The ALR start time is refreshed first for the probe
  // controller to judge the request by.
  if (result.recovered_from_overuse) {
    probe_controller_->SetAlrStartTimeMs(alr_start_time);
    const std::vector<ProbeClusterConfig> probes = probe_controller_->RequestProbe(feedback_time_ms);
    // MaybeTriggerOnNetworkChanged may have put clusters in the list already, hence the append.
    update.probe_cluster_configs.insert(update.probe_cluster_configs.end(), probes.begin(), probes.end());
  }
  update.congestion_window = MaybeUpdateCongestionWindow();
  return update;
}

// This handler and the similar ones below feed no estimator; the empty update tells the owner that
// nothing changed.
NetworkControlUpdate GoogCcNetworkController::OnAccFeedback(const AccFeedbackReport& /*msg*/) {
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnPeerRateReport(const PeerRateReport& /*msg*/) {
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnNytFeedback(Timestamp /*at_time*/, uint32_t /*user_id*/,
                                                            const NytDownlinkFeedbackReport& /*report*/) {
  return NetworkControlUpdate();
}

void GoogCcNetworkController::OnReservedNotification(bool /*flag*/) {}

void GoogCcNetworkController::SetPeerRateLimits(std::optional<int32_t> /*first_bps*/,
                                                std::optional<int32_t> /*second_bps*/) {}

NetworkControlUpdate GoogCcNetworkController::OnNytRemoteVosFeedback(uint32_t /*user_id*/,
                                                                     const RemoteVosFeedbackReport& /*report*/,
                                                                     Timestamp /*at_time*/) {
  return NetworkControlUpdate();
}

void GoogCcNetworkController::SetEnd2EndBwe(bool /*enabled*/) {}

// Reads the estimate and, if bitrate, loss or round-trip time differs from the last report, fills
// in the target rate, pacer settings and further probes. Callers update the estimators first. It
// writes into the caller's update and leaves it untouched when nothing changed.
void GoogCcNetworkController::MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time) {
  int32_t estimated_bitrate_bps = 0;
  uint8_t fraction_loss = 0;
  int64_t rtt_ms = 0;
  int bitrate = 0;
  bandwidth_estimation_->CurrentEstimate(&bitrate, &fraction_loss, &rtt_ms);
  // The reported rate never falls below the configured minimum, even when the estimate does.
  estimated_bitrate_bps = std::max<int32_t>(bitrate, bandwidth_estimation_->GetMinBitrate());

  // All three values must match to stay silent; a new loss fraction at the same bitrate is still
  // reported.
  if (estimated_bitrate_bps == last_estimated_bitrate_bps_ && fraction_loss == last_estimated_fraction_loss_ &&
      rtt_ms == last_estimated_rtt_ms_) {
    return;
  }
  last_estimated_bitrate_bps_ = estimated_bitrate_bps;
  last_estimated_fraction_loss_ = fraction_loss;
  last_estimated_rtt_ms_ = rtt_ms;

  // The detector judges "application limited" relative to the estimate, so it needs each new one.
  alr_detector_->SetEstimatedBitrate(estimated_bitrate_bps);
  // Has to be stored before GetPacingRates below, which reads last_bandwidth_; otherwise the pacer
  // would run on the previous estimate.
  last_bandwidth_ = DataRate::BitsPerSec(estimated_bitrate_bps);

  TargetTransferRate target_rate;
  target_rate.at_time = at_time;
  target_rate.network_estimate.at_time = at_time;
  target_rate.network_estimate.bandwidth = DataRate::BitsPerSec(estimated_bitrate_bps);
  target_rate.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms);
  target_rate.network_estimate.bwe_period = TimeDelta::Millis(delay_based_bwe_->GetExpectedBwePeriodMs());
  // The loss fraction is in steps of 1/255, so 51 becomes 0.2 and 255 becomes 1.
  target_rate.network_estimate.loss_rate_ratio = static_cast<float>(fraction_loss) / 255.0f;
  target_rate.target_rate = DataRate::BitsPerSec(estimated_bitrate_bps);
  update->target_rate = target_rate;

  // A new estimate can itself lead to more probes; they join those the caller has collected.
  const std::vector<ProbeClusterConfig> probes =
      probe_controller_->SetEstimatedBitrate(estimated_bitrate_bps, msOf(at_time));
  update->probe_cluster_configs.insert(update->probe_cluster_configs.end(), probes.begin(), probes.end());
  update->pacer_config = GetPacingRates(at_time);
}

// Derives the pacer settings from the last reported estimate. At 300 kbps with factor 2.5 and no
// higher minimum, pacing is 750 kbps, and the one-second window holds 750000 bits, or 93750 bytes.
PacerConfig GoogCcNetworkController::GetPacingRates(Timestamp at_time) const {
  // The minimum pacing rate is applied before the factor, so it is multiplied as well. An infinite
  // base leaves pacing at 0.
  const DataRate base = std::max(last_bandwidth_, min_pacing_rate_);
  int64_t pacing_bps = 0;
  if (base.IsFinite()) {
    // The upper bound in the test below lies just under the largest int64_t, about 9.22e18,
    // because converting a larger double is undefined.
    const double scaled = std::round(static_cast<double>(base.bps()) * pacing_factor_);
    // A pacing factor from the streams' settings may be anything; NaN or a
    // negative product paces nothing rather than something undefined.
    pacing_bps = scaled > 0 && scaled < 9.2e18 ? static_cast<int64_t>(scaled) : 0;
  }
  const DataRate pacing_rate = DataRate::BitsPerSec(pacing_bps);
  // Padding is held to the estimate itself, without the pacing factor, so that filler alone does
  // not exceed what the link is thought to carry. By default the maximum is zero and no padding is
  // sent.
  const DataRate padding_rate = std::min(last_bandwidth_, max_padding_rate_);
  PacerConfig config;
  config.at_time = at_time;
  config.time_window = TimeDelta::Seconds(1);
  config.data_window = pacing_rate * config.time_window;
  config.pad_window = padding_rate * config.time_window;
  config.activity_hint = 0;
  return config;
}

GoogCcNetworkControllerFactory::GoogCcNetworkControllerFactory(RtcEventLog* event_log, const Clock* clock)
    : event_log_(event_log), clock_(clock) {}

std::unique_ptr<NetworkControllerInterface> GoogCcNetworkControllerFactory::Create(NetworkControllerConfig config) {
  // The `true` selects feedback-only mode, which makes the controller ignore REMB, loss reports
  // and round-trip updates. The stored log and clock pointers are shared by all controllers made
  // here.
  return std::make_unique<GoogCcNetworkController>(event_log_, config, true, clock_);
}

TimeDelta GoogCcNetworkControllerFactory::GetProcessInterval() const {
  return TimeDelta::Millis(kDefaultProcessIntervalMs);
}

}  // namespace webrtc
