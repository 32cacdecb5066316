// The steady-state mode of the second-generation model-based sender: a
// cycle of PROBE_DOWN (drain below the estimate), PROBE_CRUISE (hold),
// PROBE_REFILL (refill the pipe for a round) and PROBE_UP (probe for more
// bandwidth while raising the upper inflight bound), adapting inflight_hi
// from loss at every event.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nyt/base/logging.h"
#include "nyt/congestion/bbr2_sender.h"

namespace zorva::nyt {

const char* Bbr2ProbeBwMode::PhaseName(int32_t phase) {
  switch (phase) {
    case PROBE_NOT_STARTED:
      return "PROBE_NOT_STARTED";
    case PROBE_UP:
      return "PROBE_UP";
    case PROBE_DOWN:
      return "PROBE_DOWN";
    case PROBE_CRUISE:
      return "PROBE_CRUISE";
    case PROBE_REFILL:
      return "PROBE_REFILL";
    default:
      return "<Invalid CyclePhase>";
  }
}

// Cruise, refill and the not-started state share cruise_gain.
float Bbr2ProbeBwMode::PhaseGain() const {
  const Bbr2Settings& p = model_->params();
  switch (phase_) {
    case PROBE_UP:
      return p.probe_up_gain;
    case PROBE_DOWN:
      return p.probe_down_gain;
    default:
      return p.cruise_gain;
  }
}

Bbr2Limits Bbr2ProbeBwMode::CwndLimits() const {
  // Cruise stays below the upper bound to leave room for other flows: an inflight_hi of 100000
  // caps it at 85000 with the default headroom, the other phases at 100000. An unset bound is the
  // largest u32 and so drops out of the minimum.
  const uint32_t upper = phase_ == PROBE_CRUISE ? model_->inflight_with_headroom() : model_->inflight_hi();
  return {0, std::min(model_->inflight_lo(), upper)};
}

void Bbr2ProbeBwMode::Enter(const Bbr2AckEvent& event) {
  if (phase_ == PROBE_NOT_STARTED) {
    StartProbeDown(false, false, event);
    return;
  }
  // On a later entry the mode resumes the phase it left. OnCongestionEvent hands over to
  // kBbr2ProbeRtt only after PROBE_DOWN has moved on, so cruise and refill are the phases to
  // restart here, with a fresh cycle clock.
  cycle_start_time_ = event.event_time;
  if (phase_ == PROBE_CRUISE) {
    StartProbeCruise(event);
  } else if (phase_ == PROBE_REFILL) {
    StartProbeRefill(probe_up_rounds_, event);
  }
}

Bbr2Mode Bbr2ProbeBwMode::OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time,
                                            std::span<const AckedPacket> /*acked*/,
                                            std::span<const LostPacket> /*lost*/, const Bbr2AckEvent& event) {
  if (event.round_ended) {
    // A round that ends at the very moment the cycle or phase began belongs to what came before
    // and is not counted.
    if (event_time != cycle_start_time_) ++rounds_since_probe_;
    if (event_time != phase_start_time_) ++phase_rounds_;
  }
  switch (phase_) {
    case PROBE_UP:
      OnProbeUp(prior_in_flight, event);
      break;
    case PROBE_DOWN:
      OnProbeDown(prior_in_flight, event);
      // The phase test must come first, since ReplaceExpiredMinRtt overwrites the minimum when it
      // succeeds. This return skips the gains below, leaving them to the next mode.
      if (phase_ != PROBE_DOWN && model_->ReplaceExpiredMinRtt(event)) return kBbr2ProbeRtt;
      break;
    case PROBE_CRUISE:
      OnProbeCruise(event);
      break;
    case PROBE_REFILL:
      OnProbeRefill(event);
      break;
    case PROBE_NOT_STARTED:
      break;
  }
  // Set after the handlers, so a phase change takes effect on the same event.
  model_->set_pacing_gain(PhaseGain());
  model_->set_cwnd_gain(model_->params().probe_bw_window_gain);
  return kBbr2ProbeBw;
}

void Bbr2ProbeBwMode::LogPhaseChange(CyclePhase to, const Bbr2AckEvent& event) const {
  // Prints the old phase, its age and its rounds, so callers log before they overwrite those
  // fields.
  NYT_LOG(0) << sender_ << " Phase change: " << PhaseName(phase_) << " ==> " << PhaseName(to) << " after "
             << (event.event_time - phase_start_time_) / 1000 << ", or " << phase_rounds_ << " rounds.  @ "
             << event.event_time / 1000;
}

void Bbr2ProbeBwMode::StartProbeDown(bool probed_too_high, bool stopped_risky_probe, const Bbr2AckEvent& event) {
  NYT_LOG(0) << sender_ << " Phase change: " << PhaseName(phase_) << " ==> " << PhaseName(PROBE_DOWN) << " after "
             << (event.event_time - phase_start_time_) / 1000 << ", or " << phase_rounds_
             << " rounds. probed_too_high:" << probed_too_high << ", stopped_risky_probe:" << stopped_risky_probe
             << "  @ " << event.event_time / 1000;
  last_cycle_probed_too_high_ = probed_too_high;
  last_cycle_stopped_risky_probe_ = stopped_risky_probe;
  cycle_start_time_ = phase_start_time_ = event.event_time;
  phase_ = PROBE_DOWN;
  phase_rounds_ = 0;
  const Bbr2Settings& p = model_->params();
  // A random head start on the round count, 0 or 1 with the default of 2, keeps flows that share a
  // bottleneck from probing in step. The wait below varies likewise, from the base to 999 ms above
  // it.
  rounds_since_probe_ = p.probe_random_rounds != 0 ? sender_->RandomDraw() % p.probe_random_rounds : 0;
  probe_wait_ = p.probe_wait_base + static_cast<int64_t>(sender_->RandomDraw() % 1000) * 1000;
  probe_up_bytes_ = std::numeric_limits<uint32_t>::max();
  max_bw_advanced_ = false;
  // Clears the loss count, and makes the first round end of this phase wait for the ack of a
  // packet sent after the switch. sampling_probe_ is left as it is, so losses from the probe that
  // show up during that round can still lower inflight_hi.
  model_->StartNewRound();
}

void Bbr2ProbeBwMode::StartProbeCruise(const Bbr2AckEvent& event) {
  // Must precede the change of phase_. The round in progress carries on, as cruise does not start
  // a new one.
  if (phase_ == PROBE_DOWN) LeaveProbeDown();
  LogPhaseChange(PROBE_CRUISE, event);
  phase_ = PROBE_CRUISE;
  phase_rounds_ = 0;
  phase_start_time_ = event.event_time;
  sampling_probe_ = false;
}

void Bbr2ProbeBwMode::StartProbeRefill(uint64_t probe_up_rounds, const Bbr2AckEvent& event) {
  if (phase_ == PROBE_DOWN) LeaveProbeDown();
  NYT_LOG(0) << sender_ << " Phase change: " << PhaseName(phase_) << " ==> " << PhaseName(PROBE_REFILL)
             << " after " << (event.event_time - phase_start_time_) / 1000 << ", or " << phase_rounds_
             << " rounds. probe_up_rounds:" << probe_up_rounds << "  @ " << event.event_time / 1000;
  phase_ = PROBE_REFILL;
  phase_rounds_ = 0;
  phase_start_time_ = event.event_time;
  sampling_probe_ = false;
  last_cycle_stopped_risky_probe_ = false;
  // Drops the bounds that loss imposed in the last cycle, so that the pipe can fill before the
  // probe.
  model_->clear_bandwidth_lo();
  model_->clear_inflight_lo();
  probe_up_rounds_ = probe_up_rounds;
  probe_up_acked_ = 0;
  model_->StartNewRound();
}

void Bbr2ProbeBwMode::StartProbeUp(const Bbr2AckEvent& event) {
  LogPhaseChange(PROBE_UP, event);
  phase_ = PROBE_UP;
  phase_rounds_ = 0;
  phase_start_time_ = event.event_time;
  // Arms CheckUpperBound for one cut of inflight_hi; the first excessive loss disarms it.
  sampling_probe_ = true;
  // Sets probe_up_bytes_, which RaiseInflightHigh divides by, from its PROBE_DOWN value to a
  // usable step.
  RaiseInflightHighSlope();
  model_->StartNewRound();
}

void Bbr2ProbeBwMode::LeaveProbeDown() {
  // Covers a PROBE_DOWN that ends before its first round or whose round was app-limited; otherwise
  // OnProbeDown has already advanced the filter, and a second advance could drop a good maximum
  // early.
  if (max_bw_advanced_) return;
  NYT_LOG(0) << sender_ << " Advancing max bw filter at end of cycle.";
  model_->AdvanceMaxBwFilter();
  max_bw_advanced_ = true;
}

void Bbr2ProbeBwMode::OnProbeDown(uint32_t prior_in_flight, const Bbr2AckEvent& event) {
  // By now a packet sent after the probe has been acked, so further losses say nothing about the
  // probe and may no longer cut the bound.
  if (phase_rounds_ == 1 && event.round_ended) {
    sampling_probe_ = false;
    if (!event.last_sample_is_app_limited) {
      NYT_LOG(0) << sender_ << " Advancing max bw filter after one round in PROBE_DOWN.";
      model_->AdvanceMaxBwFilter();
      max_bw_advanced_ = true;
    }
    // The last probe was stopped as a precaution, not by loss, so the next one starts without a
    // cruise. StartProbeDown has cleared last_cycle_probed_too_high_, so the risk check in
    // OnProbeUp will not stop it again.
    if (last_cycle_stopped_risky_probe_ && !last_cycle_probed_too_high_) {
      StartProbeRefill(0, event);
      return;
    }
  }
  // Runs before the headroom is read below, because it may move inflight_hi.
  CheckUpperBound(event);
  if (ShouldStartProbe(event)) {
    StartProbeRefill(0, event);
    return;
  }
  if (ProbeDownLongEnough(event)) {
    NYT_LOG(0) << sender_ << " Proportional time based PROBE_DOWN exit";
    StartProbeCruise(event);
    return;
  }
  const uint32_t headroom = model_->inflight_with_headroom();
  NYT_LOG(0) << sender_ << " " << PhaseName(phase_)
             << " Checking if have enough inflight headroom. prior_in_flight:" << prior_in_flight
             << ", inflight_with_headroom:" << headroom;
  // Leaving for cruise needs both tests. With a headroom figure of 85000 and a BDP of 60000, 59999
  // bytes in flight leave and 60000 stay.
  if (headroom < prior_in_flight) return;
  const uint32_t bdp = model_->BDP(model_->MaxBandwidth());
  NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << " Checking if drained to target. prior_in_flight:"
             << prior_in_flight << ", bdp:" << bdp;
  if (prior_in_flight < bdp) StartProbeCruise(event);
}

void Bbr2ProbeBwMode::OnProbeCruise(const Bbr2AckEvent& event) {
  CheckUpperBound(event);
  if (ShouldStartProbe(event)) StartProbeRefill(0, event);
}

void Bbr2ProbeBwMode::OnProbeRefill(const Bbr2AckEvent& event) {
  CheckUpperBound(event);
  // The round began with the refill, so its end means that packets sent without the low bounds
  // have been acked.
  if (phase_rounds_ > 0 && event.round_ended) StartProbeUp(event);
}

void Bbr2ProbeBwMode::OnProbeUp(uint32_t prior_in_flight, const Bbr2AckEvent& event) {
  // Loss is judged before the bound is raised, so that an event with too much loss cannot also
  // push inflight_hi up.
  if (CheckUpperBound(event) == ADAPTED_PROBED_TOO_HIGH) {
    StartProbeDown(true, false, event);
    return;
  }
  RaiseInflightHigh(event);
  if (last_cycle_probed_too_high_ && prior_in_flight >= model_->inflight_hi()) {
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_)
               << " Probe is too risky. last_cycle_probed_too_high_:" << last_cycle_probed_too_high_
               << ", prior_in_flight:" << prior_in_flight << ", inflight_hi:" << model_->inflight_hi();
    StartProbeDown(false, true, event);
    return;
  }
  // The queue test waits a round, until the higher pacing can show in the inflight. A BDP of 50000
  // gives 50000 x 1.25 + 2920 = 65420.
  if (phase_rounds_ > 0) {
    const Bandwidth max_bw = model_->MaxBandwidth();
    const float t = static_cast<float>(model_->BDP(max_bw)) * model_->params().probe_up_queue_gain + 2920.0f;
    const uint32_t threshold = t >= 4294967295.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(t);
    const bool queuing = prior_in_flight >= threshold;
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_)
               << " Checking if building up a queue. prior_in_flight:" << prior_in_flight
               << ", threshold:" << threshold << ", is_queuing:" << queuing << ", max_bw:" << max_bw.ToString()
               << ", min_rtt:" << model_->min_rtt() / 1000;
    if (queuing) StartProbeDown(false, false, event);
  }
}

Bbr2ProbeBwMode::AdaptUpperBoundsResult Bbr2ProbeBwMode::CheckUpperBound(const Bbr2AckEvent& event) {
  const SendState& state = event.LargestSendState();
  if (!state.is_valid) {
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << ": NOT_ADAPTED_INVALID_SAMPLE";
    return NOT_ADAPTED_INVALID_SAMPLE;
  }
  const uint32_t inflight_at_send = state.total_bytes_sent - state.total_bytes_acked - state.total_bytes_lost;
  if (model_->IsInflightTooHigh(event)) {
    // Outside a probe, or after its one cut, heavy loss leaves inflight_hi alone; the low bounds
    // answer it instead.
    if (!sampling_probe_) return ADAPTED_DONE;
    sampling_probe_ = false;
    // An app-limited packet did not fill the path, so its inflight is no measure for the bound.
    // The probe is still reported as too high.
    if (!state.is_app_limited) model_->set_inflight_hi(inflight_at_send);
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << ": ADAPTED_PROBED_TOO_HIGH";
    return ADAPTED_PROBED_TOO_HIGH;
  }
  if (model_->inflight_hi() == Bbr2PathModel::kUnsetInflight) {
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << ": NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET";
    return NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET;
  }
  // This much was in flight without excessive loss, so the bound was too low: 100000 rises to
  // 120000 when 120000 was in flight.
  if (model_->inflight_hi() < inflight_at_send) {
    NYT_LOG(0) << sender_ << " " << PhaseName(phase_)
               << ": Adapting inflight_hi from inflight_at_send. inflight_at_send:" << inflight_at_send
               << ", old inflight_hi:" << model_->inflight_hi();
    model_->set_inflight_hi(inflight_at_send);
  }
  return ADAPTED_DONE;
}

void Bbr2ProbeBwMode::RaiseInflightHighSlope() {
  const uint32_t cwnd = sender_->GetCongestionWindow();
  // The bytes to ack per step halve each round, so growth doubles: a window of 80000 gives 80000,
  // 40000, 20000, down to one segment. The test against 32 avoids an undefined shift.
  probe_up_bytes_ = std::max(probe_up_rounds_ < 32 ? cwnd >> probe_up_rounds_ : 0u, kSegmentSize);
  probe_up_rounds_ = std::min<uint64_t>(probe_up_rounds_ + 1, 30);
  NYT_LOG(0) << sender_ << " Rasing inflight_hi slope. probe_up_rounds:" << probe_up_rounds_
             << ", probe_up_bytes:" << probe_up_bytes_;
}

void Bbr2ProbeBwMode::RaiseInflightHigh(const Bbr2AckEvent& event) {
  // If the window was not full, the acks do not show that the path would take more.
  if (!model_->WasCwndLimited(event)) {
    NYT_LOG(0) << sender_ << " Rasing inflight_hi early return: Not cwnd limited.";
    return;
  }
  probe_up_acked_ += event.bytes_acked;
  if (probe_up_acked_ >= probe_up_bytes_) {
    // With 25000 acked and a step of 10000, the bound grows by two segments and 5000 carry over to
    // the next event.
    const uint32_t delta = probe_up_acked_ / probe_up_bytes_;
    probe_up_acked_ %= probe_up_bytes_;
    const uint32_t old = model_->inflight_hi();
    // Summed in 64 bits and capped, so an unset bound stays unset instead of wrapping to a small
    // one.
    const uint64_t grown = uint64_t{old} + uint64_t{delta} * kSegmentSize;
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(grown, Bbr2PathModel::kUnsetInflight));
    NYT_LOG(0) << sender_ << " Rasing inflight_hi from " << old << " to " << next
               << ". probe_up_bytes:" << probe_up_bytes_ << ", delta:" << delta
               << ", (new)probe_up_acked:" << probe_up_acked_;
    model_->set_inflight_hi(next);
  }
  if (event.round_ended) RaiseInflightHighSlope();
}

bool Bbr2ProbeBwMode::HasCycleLasted(int64_t duration, const Bbr2AckEvent& event) const {
  const bool lasted = event.event_time - cycle_start_time_ > duration;
  NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << ": HasCycleLasted=" << lasted
             << ". elapsed:" << (event.event_time - cycle_start_time_) / 1000 << ", duration:" << duration / 1000;
  return lasted;
}

uint64_t Bbr2ProbeBwMode::RenoRounds() const {
  uint64_t rounds = static_cast<uint64_t>(std::max(model_->params().probe_max_rounds, 0));
  const float gain = model_->params().reno_rounds_gain;
  if (gain > 0) {
    const uint32_t target = std::min(sender_->GetCongestionWindow(), model_->BDP(model_->BandwidthEstimate()));
    const float reno = static_cast<float>(target) * gain / static_cast<float>(kSegmentSize);
    // The window in segments approximates the rounds a Reno flow needs to regain it, growing one
    // segment per round. At gain 1, 40 segments give 40 rounds, while 100 are held to the default
    // limit of 63. A gain of 0 leaves just the limit.
    rounds = std::min(rounds, static_cast<uint64_t>(reno));
  }
  return rounds;
}

bool Bbr2ProbeBwMode::IsTimeToProbeForRenoCoexistence(double fraction) const {
  const uint64_t rounds = RenoRounds();
  // 40 rounds at a fraction of 0.2 are reached after 8. A target below one segment gives 0 rounds
  // and is true at once.
  const bool result = static_cast<double>(rounds) * fraction <= static_cast<double>(rounds_since_probe_);
  NYT_LOG(0) << sender_ << " " << PhaseName(phase_) << ": IsTimeToProbeForRenoCoexistence=" << result
             << ". rounds_since_probe:" << rounds_since_probe_ << ", rounds:" << rounds
             << ", probe_wait_fraction:" << fraction;
  return result;
}

bool Bbr2ProbeBwMode::ShouldStartProbe(const Bbr2AckEvent& event) const {
  // Whichever clock runs out first starts the probe: wall time on long paths, rounds on short or
  // small ones.
  return HasCycleLasted(probe_wait_, event) || IsTimeToProbeForRenoCoexistence(1.0);
}

bool Bbr2ProbeBwMode::ProbeDownLongEnough(const Bbr2AckEvent& event) const {
  // A fifth of the probe wait, so 2.5 s allows 500 ms in PROBE_DOWN, even if the inflight has not
  // drained.
  return HasCycleLasted(std::llround(static_cast<double>(probe_wait_) * 0.2), event) ||
         IsTimeToProbeForRenoCoexistence(0.2);
}

}  // namespace zorva::nyt
