/*
 * Turns changes in limits, estimates, network state and time into lists of probe clusters for the
 * caller to send; an empty list means nothing is due. Clusters are built in InitiateProbing, which
 * also picks the next state: waiting for a result that may justify a higher probe, or done.
 * SetBitrates has to supply a rate before the first pair goes out, either at once or when the
 * network becomes available. After that SetEstimatedBitrate feeds measured rates back and may step
 * higher, while Process has to be called regularly, because it ends a wait whose result never
 * came.
 */
#include "webrtc/modules/congestion_controller/goog_cc/probe_controller.h"

#include <algorithm>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
constexpr int kMinProbeDurationMs = 15;
constexpr int kMinProbePacketsSent = 5;
// Stands in as the probing limit while no positive maximum is configured.
constexpr int64_t kDefaultMaxProbingBitrateBps = 5000000;
// A result this share of the last probed rate or more probes further.
constexpr int kRepeatedProbeMinPercentage = 70;
constexpr int64_t kAlrPeriodicProbingIntervalMs = 5000;
constexpr int64_t kMaxWaitingTimeForProbingResultMs = 1000;
// A new estimate under this share of the previous one is a large drop: from 1000000 bps, anything
// below 660000.
constexpr double kBitrateDropThreshold = 0.66;
constexpr int64_t kBitrateDropTimeoutMs = 5000;
constexpr int64_t kMinTimeBetweenAlrProbesMs = 5000;
constexpr double kProbeFractionAfterDrop = 0.85;
constexpr double kProbeUncertainty = 0.05;
constexpr int64_t kAlrEndedTimeoutMs = 3000;
constexpr double kMidCallProbingSuccessShare = 1.2;
constexpr double kMidCallProbingMaxShare = 0.9;

// Twice a tainted rate must not overflow.
int64_t doubledRate(int64_t bps) { return bps > INT64_MAX / 2 ? INT64_MAX : 2 * bps; }
}  // namespace

ProbeController::ProbeController() { Reset(0); }

// Going back to kInit with zero rates makes the next SetBitrates start the exponential probing
// again. The ALR start time and the periodic probing switch keep their values.
void ProbeController::Reset(int64_t at_time_ms) {
  network_available_ = true;
  state_ = State::kInit;
  min_bitrate_to_probe_further_bps_ = 0;
  time_last_probing_initiated_ms_ = 0;
  estimated_bitrate_bps_ = 0;
  start_bitrate_bps_ = 0;
  max_bitrate_bps_ = 0;
  last_bwe_drop_probing_time_ms_ = at_time_ms;
  alr_end_time_ms_.reset();
  mid_call_probing_waiting_for_result_ = false;
  time_of_last_large_drop_ms_ = at_time_ms;
  // With 0 here RequestProbe expects a result of 0, which no estimate from 0 up is below, so the
  // drop time set above cannot cause a probe by itself.
  bitrate_before_last_large_drop_bps_ = 0;
  max_total_allocated_bitrate_ = 0;
}

std::vector<ProbeClusterConfig> ProbeController::SetBitrates(int64_t min_bitrate_bps, int64_t start_bitrate_bps,
                                                             int64_t max_bitrate_bps, int64_t at_time_ms) {
  if (start_bitrate_bps > 0) {
    start_bitrate_bps_ = start_bitrate_bps;
    estimated_bitrate_bps_ = start_bitrate_bps;
  } else if (start_bitrate_bps_ == 0) {
    // Without a start rate, now or earlier, the minimum serves as one; the estimate is left as it
    // was.
    start_bitrate_bps_ = min_bitrate_bps;
  }
  const int64_t old_max_bitrate_bps = max_bitrate_bps_;
  max_bitrate_bps_ = max_bitrate_bps;
  switch (state_) {
    case State::kInit:
      // While the network is down the state stays kInit, and OnNetworkAvailability starts the
      // probing later from the stored start rate.
      if (network_available_) return InitiateExponentialProbing(at_time_ms);
      break;
    // No new probe while one is pending; the stored maximum caps whatever its result leads to.
    case State::kWaitingForProbingResult:
      break;
    case State::kProbingComplete:
      // A raised maximum is worth one probe when the estimate is below it.
      if (estimated_bitrate_bps_ != 0 && old_max_bitrate_bps < max_bitrate_bps_ &&
          estimated_bitrate_bps_ < max_bitrate_bps_) {
        // The lower of 120 % of the estimate and 90 % of the new maximum. With a maximum of
        // 2000000, an estimate of 1000000 gives 1200000, and one of 1700000 gives 1800000 because
        // 2040000 is out of reach.
        mid_call_probing_success_threshold_ =
            static_cast<int64_t>(std::min(static_cast<double>(estimated_bitrate_bps_) * kMidCallProbingSuccessShare,
                                          static_cast<double>(max_bitrate_bps_) * kMidCallProbingMaxShare));
        mid_call_probing_waiting_for_result_ = true;
        mid_call_probing_bitrate_bps_ = max_bitrate_bps_;
        return InitiateProbing(at_time_ms, {max_bitrate_bps_}, false);
      }
      break;
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnMaxTotalAllocatedBitrate(int64_t max_total_allocated_bitrate,
                                                                            int64_t at_time_ms) {
  if (state_ == State::kProbingComplete && max_total_allocated_bitrate != max_total_allocated_bitrate_ &&
      estimated_bitrate_bps_ != 0 && (max_bitrate_bps_ <= 0 || estimated_bitrate_bps_ < max_bitrate_bps_) &&
      estimated_bitrate_bps_ < max_total_allocated_bitrate) {
    // Stored only when a probe goes out, so the same total does not probe twice in a row, while
    // one turned down by the conditions above can still probe later.
    max_total_allocated_bitrate_ = max_total_allocated_bitrate;
    return InitiateProbing(at_time_ms, {max_total_allocated_bitrate}, false);
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnNetworkAvailability(bool network_available, Timestamp at_time) {
  network_available_ = network_available;
  // A positive start rate shows that SetBitrates has already run; otherwise there is nothing to
  // scale the first probes from.
  if (network_available_ && state_ == State::kInit && start_bitrate_bps_ > 0) {
    return InitiateExponentialProbing(at_time.ms());
  }
  if (!network_available_ && state_ == State::kWaitingForProbingResult) {
    // A result can no longer be expected, so the wait ends here. The state does not return to
    // kInit, so regaining the network does not repeat the first pair.
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_bps_ = 0;
  }
  return {};
}

// A start rate of 300000 asks for 900000 and 1800000; a result above 1260000, 70 % of the second,
// then leads to a further probe.
std::vector<ProbeClusterConfig> ProbeController::InitiateExponentialProbing(int64_t at_time_ms) {
  // A first probe well above the start rate, then one above that.
  return InitiateProbing(at_time_ms, {3 * start_bitrate_bps_, 6 * start_bitrate_bps_}, true);
}

std::vector<ProbeClusterConfig> ProbeController::SetEstimatedBitrate(int64_t bitrate_bps, int64_t at_time_ms) {
  if (mid_call_probing_waiting_for_result_ && bitrate_bps >= mid_call_probing_success_threshold_) {
    mid_call_probing_waiting_for_result_ = false;
  }
  std::vector<ProbeClusterConfig> pending_probes;
  if (state_ == State::kWaitingForProbingResult) {
    RTC_LOG(Info, "Measured bitrate: ", bitrate_bps, " Minimum to probe further: ", min_bitrate_to_probe_further_bps_);
    // Zero means no further probing is wanted. After a probe at 1800000 a result of 1300000 passes
    // the 1260000 mark, so 2600000 is probed next and the mark moves to 1820000.
    if (min_bitrate_to_probe_further_bps_ != 0 && bitrate_bps > min_bitrate_to_probe_further_bps_) {
      pending_probes = InitiateProbing(at_time_ms, {doubledRate(bitrate_bps)}, true);
    }
  }
  // Compares with the previous estimate, so this has to come before the new one is stored.
  if (static_cast<double>(bitrate_bps) < kBitrateDropThreshold * static_cast<double>(estimated_bitrate_bps_)) {
    time_of_last_large_drop_ms_ = at_time_ms;
    bitrate_before_last_large_drop_bps_ = estimated_bitrate_bps_;
  }
  estimated_bitrate_bps_ = bitrate_bps;
  return pending_probes;
}

std::vector<ProbeClusterConfig> ProbeController::RequestProbe(int64_t at_time_ms) {
  // Probe back only when the drop happened while the sender was (or just
  // was) application limited: outside that, the drop is the link's answer.
  const bool alr_ended_recently =
      alr_end_time_ms_.has_value() && at_time_ms - *alr_end_time_ms_ < kAlrEndedTimeoutMs;
  if (alr_start_time_ms_.has_value() || alr_ended_recently || in_rapid_recovery_experiment_) {
    if (state_ == State::kProbingComplete) {
      // A drop from 1000000 suggests about 850000; with the 5 % margin taken off, the probe should
      // measure about 807500. An estimate already at or above that has recovered enough and gets
      // no probe.
      const uint32_t suggested_probe_bps =
          static_cast<uint32_t>(std::clamp<double>(kProbeFractionAfterDrop * static_cast<double>(bitrate_before_last_large_drop_bps_), 0, UINT32_MAX));
      const uint32_t min_expected_probe_result_bps =
          static_cast<uint32_t>((1 - kProbeUncertainty) * suggested_probe_bps);
      const int64_t time_since_drop_ms = at_time_ms - time_of_last_large_drop_ms_;
      const int64_t time_since_probe_ms = at_time_ms - last_bwe_drop_probing_time_ms_;
      if (time_since_drop_ms < kBitrateDropTimeoutMs && time_since_probe_ms > kMinTimeBetweenAlrProbesMs &&
          estimated_bitrate_bps_ < min_expected_probe_result_bps) {
        RTC_LOG(Info, "Detected big bandwidth drop, start probing.");
        return InitiateProbing(at_time_ms, {suggested_probe_bps}, false);
      }
    }
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::Process(int64_t at_time_ms) {
  if (at_time_ms - time_last_probing_initiated_ms_ > kMaxWaitingTimeForProbingResultMs) {
    mid_call_probing_waiting_for_result_ = false;
    if (state_ == State::kWaitingForProbingResult) {
      RTC_LOG(Info, "kWaitingForProbingResult: timeout");
      // From here on a late result only updates the estimate, since SetEstimatedBitrate probes
      // further only in the waiting state.
      state_ = State::kProbingComplete;
      min_bitrate_to_probe_further_bps_ = 0;
    }
  }
  if (enable_periodic_alr_probing_ && state_ == State::kProbingComplete && alr_start_time_ms_ &&
      estimated_bitrate_bps_ > 0) {
    // Counted from the later of the two: with ALR since 10000 ms and the last probing at 12000 ms,
    // the next probe is due at 17000 ms.
    const int64_t next_probe_time_ms =
        std::max(*alr_start_time_ms_, time_last_probing_initiated_ms_) + kAlrPeriodicProbingIntervalMs;
    if (at_time_ms >= next_probe_time_ms) {
      return InitiateProbing(at_time_ms, {doubledRate(estimated_bitrate_bps_)}, true);
    }
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::InitiateProbing(int64_t now_ms,
                                                                 std::initializer_list<int64_t> bitrates_to_probe,
                                                                 bool probe_further) {
  const int64_t max_probe_bitrate_bps = max_bitrate_bps_ > 0 ? max_bitrate_bps_ : kDefaultMaxProbingBitrateBps;
  std::vector<ProbeClusterConfig> pending_probes;
  for (int64_t bitrate : bitrates_to_probe) {
    if (bitrate > max_probe_bitrate_bps) {
      bitrate = max_probe_bitrate_bps;
      // Once one rate hits the limit there is nothing higher to look for. With a maximum of
      // 1500000, a request for 900000 and 1800000 sends 900000 and 1500000 and ends in
      // kProbingComplete.
      probe_further = false;
    }
    ProbeClusterConfig config;
    config.at_time = Timestamp::Millis(now_ms);
    config.target_data_rate = DataRate::BitsPerSec(bitrate);
    config.target_duration = TimeDelta::Millis(kMinProbeDurationMs);
    config.target_probe_count = kMinProbePacketsSent;
    pending_probes.push_back(config);
  }
  // Starts both the result timeout and the periodic interval that Process checks.
  time_last_probing_initiated_ms_ = now_ms;
  if (probe_further) {
    state_ = State::kWaitingForProbingResult;
    // From the last requested rate before any capping.
    const int64_t last = *(bitrates_to_probe.end() - 1);
    // The division in the test keeps the multiplication by 70 within 64 bits.
    min_bitrate_to_probe_further_bps_ = last > INT64_MAX / kRepeatedProbeMinPercentage
                                            ? INT64_MAX / 100
                                            : last * kRepeatedProbeMinPercentage / 100;
  } else {
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_bps_ = 0;
  }
  return pending_probes;
}

}  // namespace webrtc
