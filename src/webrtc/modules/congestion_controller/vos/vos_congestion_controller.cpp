/*
 * Turns feedback reports (round trips, loss, receive rate, delay samples) into a target bitrate.
 * OnFeedback drives it: ApplyFeedback folds a report into state_, NeedsUpdate decides whether to
 * act, and RunUpdate calls the virtual UpdateTarget and publishes the committed rate, which
 * GetTarget later reads out in bps. Inside UpdateTarget the order matters, because the delay,
 * smoothing, hold and commit steps each work on the target_kbps left by the step before. A reset
 * report replaces state_ as a whole, while the limits, the last target and the notification fields
 * sit outside it and survive.
 */
#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log/log.h"

namespace webrtc {
namespace {

// Round trips beyond an hour say nothing more than an hour does; the cap
// keeps every sum and product of them inside 32 bits.
constexpr int32_t kMaxRttSampleMs = 3600000;

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int32_t vosClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The negated comparisons send NaN to the int32 minimum. Both tests must come before the cast,
// since converting an out-of-range double to an integer is undefined.
int32_t vosTruncKbps(double v) {
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(v < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Rising loss counts 3/8 and falling loss only 1/8, so the average climbs fast and decays slowly.
// From 0, a sample of 0.4 gives 0.15; a following sample of 0 leaves 0.13125.
double vosSmoothLoss(double x, double s) { return x >= s ? (3 * x + 5 * s) / 8 : (x + 7 * s) / 8; }

}  // namespace

int64_t VosKbpsFromBps(int64_t bps) { return bps / 1000; }
int64_t VosBpsFromKbps(int64_t kbps) { return kbps * 1000; }
// NaN is caught first because its comparisons are all false and a clamp would let it through.
double VosClampLoss(double loss) { return std::isnan(loss) ? 0.0 : std::clamp(loss, 0.0, 1.0); }
int32_t VosLossTo255(double loss) { return static_cast<int32_t>(VosClampLoss(loss) * 255); }

// Subtracts in 64 bits because the difference of two int32 values can overflow. Once ApplyFeedback
// has taken a sample the base is at or below it, so the result is not negative then.
int32_t VosCcState::QueuingDelayMs() const {
  return vosClampInt32(int64_t{delay_sample_ms} - base_delay_ms);
}

VosCongestionController::VosCongestionController(int32_t aggressive_level, bool jump_limit_enabled,
                                                 const HeldValues& held, bool vos_mode)
    : VosCongestionController("ZorvaCC", aggressive_level, jump_limit_enabled, held, vos_mode) {}

// A level outside 0 to 4 is replaced by 3. Members are initialised in declaration order, so
// initial_aggressive_level_ has to be declared before aggressive_level_, which reads it.
VosCongestionController::VosCongestionController(std::string_view name, int32_t aggressive_level,
                                                 bool jump_limit_enabled, const HeldValues& held,
                                                 bool vos_mode)
    : name_(name),
      vos_mode_(vos_mode),
      jump_limit_enabled_(jump_limit_enabled),
      held_(held),
      initial_aggressive_level_(aggressive_level >= 0 && aggressive_level <= 4 ? aggressive_level
                                                                               : 3),
      aggressive_level_(initial_aggressive_level_) {}

VosCongestionController::~VosCongestionController() = default;

// A rejected level leaves the current one in force. An accepted one is read directly by the delay,
// loss and hold rules, so it acts from the next update. From level 4 up, a fall in the target no
// longer starts a hold.
void VosCongestionController::SetBandwidthAgressiveLevel(int32_t level) {
  if (level > 5) {
    zorva::base::log(zorva::base::kLogWarning, "SetBandwidthAgressiveLevel out of bounds, value %d",
                     level);
    return;
  }
  zorva::base::log(zorva::base::kLogDebug, "SetBandwidthAgressiveLevel to %d.", level);
  aggressive_level_ = level;
}

// Values that fail their test leave the earlier setting untouched, so a caller can change one
// limit by passing 0 for the others.
void VosCongestionController::SetBitrates(int64_t min_bps, int64_t max_bps, int64_t start_bps) {
  if (min_bps > 0) min_kbps_ = vosClampInt32(VosKbpsFromBps(min_bps));
  if (max_bps > 0) max_kbps_ = vosClampInt32(VosKbpsFromBps(max_bps));
  if (start_bps > 1000) start_kbps_ = vosClampInt32(VosKbpsFromBps(start_bps));
  zorva::base::log(zorva::base::kLogDebug, "[%s] vos %d SetBitrates min %ld, max %ld, start %ld",
                   log_name(), vos_mode_ ? 1 : 0, static_cast<long>(min_bps),
                   static_cast<long>(max_bps), static_cast<long>(start_bps));
}

void VosCongestionController::OnPacketSent(int64_t bytes, int64_t now_ms) {
  packets_sent_ += 1;
  // A negative size is raised to 0 before the unsigned cast, which would otherwise turn it into a
  // huge byte count.
  send_rate_.Update(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), now_ms);
}

int32_t VosCongestionController::GetSendRateKbps(int64_t now_ms) {
  const std::optional<uint32_t> bps = send_rate_.Rate(now_ms);
  return bps ? static_cast<int32_t>(VosKbpsFromBps(*bps)) : fallback_send_kbps_;
}

// True while smoothed loss is above 20%, for two minutes after a decrease, and for as long as
// backoff_seen stays set; the rules below set that flag but leave clearing it to a state reset.
bool VosCongestionController::IsInBackoff(int64_t now_ms) const {
  if (state_.avg_loss > 0.2 || now_ms - state_.last_decrease_ms < 120000) return true;
  return state_.backoff_seen;
}

void VosCongestionController::OnFeedback(const AccFeedbackInfo& info, int64_t now_ms) {
  now_ms_ = now_ms;
  ApplyFeedback(info, now_ms);
  if (NeedsUpdate(now_ms)) RunUpdate(now_ms);
  // Kept outside state_ so that, after a reset, InitTarget resumes from the last rate instead of
  // the default start.
  if (last_target_kbps_ > 0) start_target_kbps_ = last_target_kbps_;
}

void VosCongestionController::ApplyFeedback(const AccFeedbackInfo& info, int64_t now_ms) {
  VosCcState& s = state_;
  if (info.reset.value_or(false)) {
    // The reset wipes notify_pending, so an open notification is closed here with kind 1, or its
    // reader would never see the end of it.
    if (s.notify_pending) {
      notify_kind_ = 1;
      notify_kbps_ = last_target_kbps_;
    }
    // The state is assigned in place, so the reference s stays valid and the remaining fields of
    // this same report fill the fresh state.
    state_ = VosCcState{};
    OnStateReset();
  }
  if (info.rtt_ms) {
    s.last_rtt_sample_ms = now_ms;
    OnRttSample(std::clamp(*info.rtt_ms, 0, kMaxRttSampleMs));
  }
  if (info.loss_rate) {
    const double x = VosClampLoss(*info.loss_rate);
    s.instant_loss = x;
    // The peak serves the start-up decision, so it stops being collected once phase drops below
    // -1.
    if (s.phase >= -1) s.max_loss = std::max(s.max_loss, x);
    s.avg_loss = vosSmoothLoss(x, s.avg_loss);
  }
  if (info.receive_bitrate_kbps) {
    // A receive rate alone is enough to make NeedsUpdate return true for this report.
    s.force_update = true;
    s.receive_kbps = std::max(*info.receive_bitrate_kbps, 0);
  }
  if (info.delay_sample_ms) {
    const int32_t sample = *info.delay_sample_ms;
    s.delay_sample_ms = sample;
    // A jump of 15 s or more is a new time base, not queuing.
    if (std::llabs(int64_t{sample} - s.base_delay_ms) <= 14999) {
      s.base_delay_ms = std::min(s.base_delay_ms, sample);
    } else {
      // With a base of 100, a sample of 20000 becomes the new base and the queuing delay restarts
      // at 0 instead of reading 19900.
      s.base_delay_ms = sample;
    }
  }
  if (info.loss_br_1) s.loss_br_1 = *info.loss_br_1;
  if (info.loss_br_2) s.loss_br_2 = *info.loss_br_2;
  if (info.loss_br_3) s.loss_br_3 = *info.loss_br_3;
  if (info.good_bad_report) s.good_bad_seen = *info.good_bad_report;
  if (info.lr) s.lr = VosClampLoss(*info.lr);
  if (info.lr_arq) s.lr_arq = VosClampLoss(*info.lr_arq);
  if (info.lr_fec) s.loss_after_fec = VosClampLoss(*info.lr_fec);
  if (info.acc_feedback_param) s.acc_feedback_param = *info.acc_feedback_param;
  if (info.dl_rexfer_delay_ms) s.dl_rexfer_delay_ms = *info.dl_rexfer_delay_ms;
  if (info.dl_rtt_ms) s.dl_rtt_ms = *info.dl_rtt_ms;
  if (info.dl_loss) s.dl_loss = VosClampLoss(*info.dl_loss);
}

void VosCongestionController::OnRttSample(int32_t rtt_ms) { SharedRttSample(rtt_ms); }

// Gives the full-ring average once there is one, before that the mean of the samples so far, and 0
// with no samples. Callers fold it into lowest_avg_rtt by minimum.
int32_t VosCongestionController::LowestAverageCandidate() const {
  const VosCcState& s = state_;
  if (s.avg_rtt_ms > 0) return s.avg_rtt_ms;
  return s.rtt_ring_count > 0 ? static_cast<int32_t>(s.rtt_sum / s.rtt_ring_count) : 0;
}

void VosCongestionController::SharedRttSample(int32_t rtt) {
  VosCcState& s = state_;
  s.rtt_ms = rtt;
  s.rtt_fresh = true;
  // 0 means unset here; without this seed the minimum below would stay at 0.
  if (s.interval_min_rtt == 0) s.interval_min_rtt = rtt;
  s.max_rtt_since_update = std::max(s.max_rtt_since_update, rtt);
  if (s.phase >= -1) {
    s.interval_min_rtt = std::min(s.interval_min_rtt, rtt);
    s.interval_max_rtt = std::max(s.interval_max_rtt, rtt);
  }
  // The running sum swaps the oldest sample for the new one, so the slot has to be read before the
  // next line overwrites it.
  s.rtt_sum += rtt - s.rtt_ring[static_cast<size_t>(s.rtt_ring_pos)];
  s.rtt_ring[static_cast<size_t>(s.rtt_ring_pos)] = rtt;
  s.rtt_ring_count = std::min(s.rtt_ring_count + 1, VosCcState::kRttRingSize);
  s.rtt_ring_pos = (s.rtt_ring_pos + 1) % VosCcState::kRttRingSize;
  const bool full = s.rtt_ring_count == VosCcState::kRttRingSize;
  if (full) {
    const int32_t avg = static_cast<int32_t>(s.rtt_sum / VosCcState::kRttRingSize);
    // -1 marks the first full ring. Seeding all three from a real average keeps the start value
    // out of the minima and the mean.
    if (s.mean_avg_rtt_ms == -1) s.mean_avg_rtt_ms = s.min_avg_rtt_a = s.min_avg_rtt_b = avg;
    s.avg_rtt_ms = avg;
    // The lower bound of 15 keeps very short paths from getting too tight a limit: an average of 4
    // ms counts as 15, which puts the cut threshold at 125 ms.
    s.min_avg_rtt_a = std::clamp(std::min(s.min_avg_rtt_a, avg), 15, 800);
    s.min_avg_rtt_b = std::clamp(std::min(s.min_avg_rtt_b, avg), 15, 800);
    s.mean_avg_rtt_ms = (avg + s.mean_avg_rtt_ms) / 2;
  }
  // Truncation hides small jitter: starting from 0, deviations below 10 ms leave the variation at
  // 0.
  s.rtt_var = static_cast<int32_t>(0.9 * s.rtt_var + 0.1 * std::abs(rtt - s.avg_rtt_ms));
  const int32_t a = LowestAverageCandidate();
  s.lowest_avg_rtt = s.lowest_avg_rtt == 0 ? a : std::min(s.lowest_avg_rtt, a);
  // A spike does not wait for the next receive report: with an average of 150, a sample of 700
  // forces an update, while one of 600 does not.
  if (full && rtt >= 601 && int64_t{rtt} > 4 * int64_t{s.avg_rtt_ms}) s.force_update = true;
}

bool VosCongestionController::NeedsUpdate(int64_t now_ms) {
  VosCcState& s = state_;
  // The quiet time asked for before a probe grows with the number of repeated holds, so a path
  // that keeps failing is tested less often.
  const int64_t timeout = s.hold_count < 5 ? 20000 : (s.hold_count <= 7 ? 60000 : 120000);
  // Stability is judged only outside a hold. A round trip more than 50 ms above the lowest
  // average, loss of 8% or more, or a recent decrease restarts the quiet period.
  if (s.hold_start_ms <= 0 && s.last_update_ms > 0 && s.rtt_ring_count >= 6) {
    const int32_t a = LowestAverageCandidate();
    s.lowest_avg_rtt = s.lowest_avg_rtt == 0 ? a : std::min(s.lowest_avg_rtt, a);
    bool stable = s.lowest_avg_rtt > 0 && s.lowest_avg_rtt + 50 >= s.rtt_ms;
    // Short paths get more room: with a lowest average of 20, a round trip of 90 fails the 50 ms
    // test but still counts as stable here.
    if (a < 50 && s.rtt_ms < 100 && s.mean_avg_rtt_ms < 50) stable = true;
    if (!stable || s.instant_loss >= 0.08) s.last_unstable_ms = now_ms;
    s.last_unstable_ms = std::max(s.last_unstable_ms, s.last_decrease_ms);
  }
  if (now_ms - s.last_update_ms >= std::max(140, s.lowest_avg_rtt) && s.rtt_fresh &&
      s.good_bad_seen) {
    // Probe upwards after a quiet period below the ceiling.
    if (max_kbps_ >= 300 && last_target_kbps_ > 0 && max_kbps_ - last_target_kbps_ > 100 &&
        now_ms - s.last_unstable_ms >= timeout && s.avg_loss < 0.1) {
      s.force_update = true;
      // The flag is used up, so the next probe needs another good_bad_report.
      s.good_bad_seen = false;
    }
  }
  return s.force_update;
}

void VosCongestionController::RunUpdate(int64_t now_ms) {
  // Limits are scaled by 1/0.9, so 900 becomes 1000. An unset ceiling counts as 800, giving 888. A
  // minimum that would exceed the scaled ceiling is dropped to 0 below, so the two limits cannot
  // cross.
  const int32_t max_kbps = static_cast<int32_t>((max_kbps_ != 0 ? max_kbps_ : 800) / 0.9);
  int32_t min_kbps = 0;
  if (min_kbps_ > 0) {
    const int32_t scaled = static_cast<int32_t>(min_kbps_ / 0.9);
    if (scaled - 1 < max_kbps) min_kbps = scaled;
  }
  UpdateTarget(min_kbps, max_kbps, now_ms);
  current_kbps_ = last_target_kbps_ = start_target_kbps_ = state_.last_committed_kbps;
  state_.force_update = false;
}

// A configured start wins. Otherwise ceilings up to 600 start at 200, those from 1000 up at 400
// because of the cap, and those between, or an unset ceiling, at 350. The result does not exceed a
// set ceiling.
int32_t VosCongestionController::DefaultStartBitrate(int32_t max_kbps) const {
  const int32_t m = max_kbps != 0 ? max_kbps : 750;
  const int32_t c = m <= 600 ? 200 : (m >= 1000 ? m / 2 : 350);
  const int32_t s = start_kbps_ > 0 ? start_kbps_ : std::min(c, 400);
  return max_kbps != 0 && s >= max_kbps ? max_kbps : s;
}

void VosCongestionController::InitTarget() {
  VosCcState& s = state_;
  s.phase = 0;
  if (s.committed_kbps <= 0) {
    // Start-up mixes three receive rates with weights 0.15, 0.25 and 0.6, the later two added in
    // AdjustTargetByDelay. Rates of 400, 600 and 500 give 60 + 150 + 300 = 510.
    s.startup_accumulator_kbps = vosTruncKbps(0.15 * s.receive_kbps);
    s.receive_snapshot_kbps = s.receive_kbps;
  } else {
    // A rate is already committed, so the phase is set past the start-up decision, which runs only
    // from -1 upwards.
    s.phase = -3;
  }
  if (s.committed_kbps > 0 && s.prev_target_kbps != 0) {
    s.target_kbps = s.prev_target_kbps;
    s.last_committed_kbps = s.committed_kbps;
    return;
  }
  int32_t start = start_target_kbps_;
  if (start <= 0) {
    start = DefaultStartBitrate(max_kbps_);
    start_target_kbps_ = start;
  }
  s.committed_kbps = s.last_committed_kbps = start;
  // The target is scaled like the limits from RunUpdate: a start of 360 gives 400.
  s.prev_target_kbps = s.target_kbps = vosTruncKbps(start / 0.9);
}

void VosCongestionController::UpdateTarget(int32_t min_kbps, int32_t max_kbps, int64_t now_ms) {
  VosCcState& s = state_;
  // The target before this update; every later step compares against p to tell a rise from a fall.
  const int32_t p = s.target_kbps;
  bool hold = aggressive_level_ <= 3 && s.backoff_seen;
  const bool low = aggressive_level_ < 4;
  bool mild = false;
  if (s.phase == 1) {
    InitTarget();
  } else {
    AdjustTargetByDelay(p, low, mild, hold, now_ms);
  }
  SmoothTarget(p, low, hold);
  ApplyHold(p, hold, mild, min_kbps, max_kbps, now_ms);
  CommitTarget(p, min_kbps, false);
  // Cleared last, because the delay and hold steps still need to know whether a round trip came in
  // since the previous update.
  s.rtt_fresh = false;
  s.last_update_ms = now_ms;
}

void VosCongestionController::CommitTarget(int32_t p, int32_t min_kbps, bool drop_notification) {
  VosCcState& s = state_;
  s.target_kbps = std::max(s.target_kbps, min_kbps);
  // No rise while the committed rate is still above the last target.
  if (p != 0 && p < s.target_kbps && last_target_kbps_ > 0 &&
      last_target_kbps_ < s.committed_kbps) {
    s.target_kbps = p;
  }
  s.last_committed_kbps = s.committed_kbps = s.target_kbps;
  s.prev_target_kbps = s.target_kbps;
  if (drop_notification) {
    s.notify_pending = false;
    return;
  }
  // The target did not fall, so an open notification is closed with kind 1. In vos mode the target
  // also becomes the level from which the next drop is measured.
  if (s.target_kbps >= p) {
    if (s.notify_pending) {
      notify_kind_ = 1;
      notify_kbps_ = s.last_committed_kbps;
      s.notify_pending = false;
    }
    if (vos_mode_) notify_ceiling_kbps_ = s.target_kbps;
  }
}

// At or above a round-trip threshold the target is cut by a share that grows with the queuing
// delay; below it, the target grows while that delay is small. A backoff check, baseline resets,
// the start-up decision and the loss rule follow. `mild` and `hold` are passed back for
// SmoothTarget and ApplyHold.
void VosCongestionController::AdjustTargetByDelay(int32_t p, bool low, bool& mild, bool& hold,
                                                  int64_t now_ms) {
  VosCcState& s = state_;
  const int64_t d = s.QueuingDelayMs();
  const int64_t r = s.rtt_ms;
  const int64_t a = s.avg_rtt_ms;
  const int64_t ma = s.min_avg_rtt_a;
  const int64_t mb = s.min_avg_rtt_b;
  const int64_t x = s.receive_kbps;
  int64_t t = s.target_kbps;
  bool changed = false;

  // Holding makes the rule 20 ms stricter when both minima are equal: with minima of 50, cuts
  // start at 140 instead of 160.
  const int64_t threshold = hold ? mb + 90 : ma + 110;
  if (r >= threshold) {
    bool no_change = false;
    // -1 means no collapse. Otherwise the target falls straight to the receive rate if that is
    // lower, and by this amount if not: 1600 loses 100 at 1/16.
    int64_t collapse_cut = -1;
    if ((a > 400 && ma + 280 < a) || (a > 250 && 3 * ma + 240 < a)) {
      if (d >= 201) {
        collapse_cut = t / 16;
      } else if (d > 150) {
        t -= t >> 5;
      } else if (d > 100) {
        t -= t >> 6;
      }
    } else if (((a <= 200 || ma + 180 >= a) && (a <= 150 || 2 * ma >= a)) ||
               s.mean_avg_rtt_ms >= a) {
      // One long round trip is not enough: while the average is still near its minimum, or not
      // above its longer-term mean, neither the target nor the decrease time changes.
      no_change = true;
    } else if (d >= 251) {
      collapse_cut = t / 32;
    } else if (d > 200) {
      t -= t >> 6;
    } else if (d > 100) {
      t -= t >> 7;
    }
    if (collapse_cut >= 0) {
      if (x < t) {
        t = x;
        if (vos_mode_ && !s.notify_pending && t < int64_t{notify_ceiling_kbps_} - 150) {
          int64_t send = GetSendRateKbps(now_ms);
          if (send < 1) send = p;
          const int64_t m = std::min<int64_t>(send, p);
          // The drop is reported only if the path delivers clearly less than was offered. With
          // 1000 sent, a previous target of 900 and 700 received, 800 < 900 holds and 0.9 x 700 =
          // 630 goes out as kind 0.
          if (x + 100 < m || x < static_cast<int64_t>(0.6 * static_cast<double>(m))) {
            s.notify_pending = true;
            notify_kind_ = 0;
            notify_kbps_ = vosTruncKbps(0.9 * static_cast<double>(t));
          }
        }
      } else {
        t -= collapse_cut;
      }
    }
    if (!no_change) {
      // Also reached when the queuing delay is 100 or less and t was left alone; the long round
      // trip still counts as a decrease for the backoff and probe timers.
      s.last_decrease_ms = now_ms;
      changed = true;
    }
  } else if (d <= 19) {
    // Growth slows as the queue builds: 640 rises to 665 here, to 654 in the next band and to 651
    // in the third. From 60 to 79 ms it stays put, and from 80 ms it shrinks to 588.
    t += t / 64 + 15;
  } else if (d <= 39) {
    t += t / 128 + 9;
  } else if (d <= 59) {
    t += t / 128 + 6;
  } else if (d < 80) {
    mild = true;
  } else {
    t = static_cast<int64_t>(0.92 * static_cast<double>(t));
  }

  bool h2 = false;
  if (s.backoff_seen) {
    // Catches what the rules above left unchanged: fresh round trips well above the minimum
    // although t still equals p. A hold then cuts by its own steps, for example 800 to 775 at a
    // delay of 100.
    const bool calm =
        !s.rtt_fresh || p != t ||
        ((mb + 140 >= s.max_rtt_since_update || s.mean_avg_rtt_ms >= a) && mb + 120 >= a);
    if (!calm) {
      if (hold) {
        if (d > 150) {
          t = p - p / 16;
        } else if (d > 80) {
          t = p - p / 32;
        }
        s.last_decrease_ms = now_ms;
      }
      changed = true;
    }
    h2 = s.rtt_fresh;
  }
  s.target_kbps = vosClampInt32(t);

  // Baseline reset once the delay has settled.
  const int32_t v = s.rtt_var;
  // Conditions for taking the present delay as the new normal: m1 is a repeated mild delay near
  // the minimum, m2 a hold whose value has been regained, and m3 and m4 an average far above its
  // minimum but steady, which fits a longer path better than a queue.
  const bool m1 = mild && s.mild_count > 2 && a < mb + 50;
  bool m2 = false;
  bool m3 = false;
  if (v < 3 || a < mb + 45) {
    m2 = s.hold_start_ms >= 1 && s.target_kbps >= s.hold_value_kbps;
    m3 = v <= 1 && mb + 90 < a;
  }
  const bool m4 = r - a <= 19 && 4 * mb < a && s.max_rtt_since_update - r < 20;
  if (aggressive_level_ <= 2) {
    if (h2 && changed && v < 3) ResetDelayBaselines();
  } else if (h2 && (m1 || m2 || m3 || m4 || (v < 3 && (mild || changed)))) {
    ResetDelayBaselines();
    if (s.hold_start_ms > 0) {
      // -1 means no hold is running; the end time lets ApplyHold forget the hold count a minute
      // later.
      s.hold_start_ms = -1;
      s.hold_end_ms = now_ms;
    }
  }

  // Start-up: the first receive reports decide whether the path backs off.
  if (s.receive_kbps != s.receive_snapshot_kbps && s.phase >= -1) {
    // Only a receive rate that differs from the last snapshot advances start-up, so repeated
    // values do not use up a step.
    s.phase -= 1;
    s.receive_snapshot_kbps = s.receive_kbps;
    const bool calm = vos_mode_
                          ? (a > 0 && a <= 99 && s.max_rtt_since_update < ma + 40 && a < ma + 20)
                          : (a >= 1 && a <= 249 && a < ma + 40);
    const int64_t j = s.lowest_avg_rtt;
    const int64_t n = s.interval_min_rtt;
    if (s.phase == -2) {
      const int64_t k = s.interval_max_rtt;
      s.startup_accumulator_kbps += vosTruncKbps(0.6 * x);
      s.max_loss = std::max(s.max_loss, s.avg_loss);
      // A moderate peak needs loss as support. With a lowest average of 80 and a peak of 350, 330
      // < 350 sets f but 480 < 350 fails, so only heavy loss, or a large enough rise over the
      // shortest round trip, triggers the backoff.
      const bool f = (j > 0 && j + 250 < k) || (n >= 1 && n + 350 < k);
      const bool decide = !calm && ((j > 0 && j + 400 < k) || (s.max_loss > 0.4 && f) ||
                                    (n >= 1 && n + 500 < k) || (s.avg_loss > 0.25 && f));
      if (decide) {
        double start = s.startup_accumulator_kbps;
        // Loss that is high but even is added back to the estimate: 300 received at 25% loss
        // stands for 400 sent.
        if (s.avg_loss > 0.2 && s.max_loss < 0.3) start /= 1 - s.avg_loss;
        s.target_kbps = vosTruncKbps(start / 0.9);
        s.backoff_seen = true;
        if (low) hold = true;
        s.smoothed_target_kbps = s.target_kbps;
        s.last_decrease_ms = now_ms;
      }
    } else if (s.phase == -1) {
      s.startup_accumulator_kbps += vosTruncKbps(0.25 * x);
      int64_t h = s.interval_max_rtt;
      const bool no_peak = j < 1 || j + 400 >= h;
      const bool skip = no_peak && n < 1;
      // Clearing h cancels the early decision when the peak is not far enough above the shortest
      // round trip either. Otherwise a peak above 500 ms decides one report early, taking this
      // rate for the last 0.6 share as well.
      if (no_peak && n >= 1 && n + 500 >= h) h = 0;
      if (!skip && !calm && h > 500) {
        s.startup_accumulator_kbps += vosTruncKbps(0.6 * x);
        s.target_kbps = s.startup_accumulator_kbps;
        s.backoff_seen = true;
        if (low) hold = true;
        s.smoothed_target_kbps = s.target_kbps;
        s.phase = -3;
        s.last_decrease_ms = now_ms;
      }
    }
  }

  if (aggressive_level_ > 3 || !s.backoff_seen || p < s.target_kbps) {
    // What already arrives shows what the path can carry. After a backoff at levels up to 3 this
    // applies only to a rising target, so that a cut is not undone.
    s.target_kbps = std::max(s.target_kbps, s.receive_kbps);
  }
  if (LossBackoff(p, now_ms)) s.last_decrease_ms = now_ms;

  // Reports without round trips: do not run far ahead of what arrives.
  if (!s.rtt_fresh) {
    s.idle_receive_sum += s.receive_kbps;
    s.idle_update_count += 1;
    if (s.idle_update_count > 4) {
      // From the fifth such update on, the target is held to twice the mean receive rate: with a
      // mean of 200 and a target of 600, 520 > 400 lowers it to 400.
      const int64_t mean = s.idle_receive_sum / s.idle_update_count;
      if (mean > 80 && 0.9 * s.target_kbps - 20 > 2.0 * static_cast<double>(mean)) {
        s.target_kbps = vosClampInt32(2 * mean);
        s.last_decrease_ms = now_ms;
        s.idle_receive_sum = 0;
        s.idle_update_count = 0;
      }
    }
  } else {
    s.idle_receive_sum = 0;
    s.idle_update_count = 0;
  }
  s.target_kbps = std::max(s.target_kbps, kFloorKbps);
}

// Cuts the target when loss is high and less than half of the expected rate arrives, and returns
// whether it did. At level 2 with 25% loss, target and p at 1000, 900 sent and 300 received, the
// limit is 880 and 600 is below it, so the target becomes 600, or 300 once the queuing delay
// exceeds 400 ms.
bool VosCongestionController::LossBackoff(int32_t p, int64_t now_ms) {
  VosCcState& s = state_;
  const int64_t t = s.target_kbps;
  const int64_t x = s.receive_kbps;
  const int64_t d = s.QueuingDelayMs();
  const int64_t c = static_cast<int64_t>(0.9 * static_cast<double>(t)) - 20;
  const int64_t send = GetSendRateKbps(now_ms);
  const int64_t limit =
      p <= 0 || send <= 0
          ? c
          : std::min({c, static_cast<int64_t>(0.9 * static_cast<double>(p)) - 20, send});
  int64_t delay_limit = 300;
  double loss_limit = 0.2;
  if (aggressive_level_ == 4) {
    delay_limit = 800;
    loss_limit = 0.5;
  } else if (aggressive_level_ == 3) {
    loss_limit = d < 60 ? 0.4 : 0.3;
  }
  if (!(s.avg_loss > loss_limit || (d > delay_limit && s.avg_loss > 0.2))) return false;
  // Receive rates up to 150 are left alone while the limit or the delay is low as well.
  if (2 * x >= limit || ((limit <= 300 || delay_limit / 2 >= d) && x <= 150)) return false;
  s.target_kbps = vosClampInt32(d > 400 ? x : 2 * x);
  return true;
}

// Any fall below p marks the backoff and, below level 4, starts a hold. Until the first backoff
// the smoothed value just follows the target, which seeds the average that ApplyHold later uses as
// its cap.
void VosCongestionController::SmoothTarget(int32_t p, bool low, bool& hold) {
  VosCcState& s = state_;
  if (s.target_kbps < p) {
    s.backoff_seen = true;
    hold = low;
  }
  if (!s.backoff_seen) {
    s.smoothed_target_kbps = s.target_kbps;
    return;
  }
  const double t = s.target_kbps;
  const double sm = s.smoothed_target_kbps;
  s.smoothed_target_kbps = t >= sm ? 0.1 * t + 0.9 * sm : 0.2 * t + 0.8 * sm;
}

void VosCongestionController::ApplyHold(int32_t p, bool hold, bool mild, int32_t min_kbps,
                                        int32_t max_kbps, int64_t now_ms) {
  VosCcState& s = state_;
  auto countChange = [&] { s.change_count = s.target_kbps == p ? 0 : s.change_count + 1; };
  auto endHold = [&] {
    s.hold_start_ms = -1;
    s.hold_end_ms = now_ms;
  };
  if (hold && s.target_kbps < p) {
    int32_t v = vosTruncKbps(s.smoothed_target_kbps);
    if (v <= 0) v = max_kbps_;
    s.hold_value_kbps = v;
    s.hold_start_ms = now_ms;
    // A fall to less than 80 above the last hold level counts as hitting the same limit again:
    // with a base of 500, a value of 560 raises the count and holds at 500, while 600 starts a new
    // level. The base must be compared before it is overwritten below.
    if (v < s.hold_base_kbps + 80) {
      s.hold_count += 1;
      s.hold_value_kbps = std::min(v, s.hold_base_kbps);
    }
    s.stable_count = 0;
    s.hold_base_kbps = s.hold_value_kbps;
    s.change_count = 0;
  } else {
    if (!hold && s.hold_start_ms != -1) endHold();
    countChange();
  }
  s.mild_count = mild ? s.mild_count + 1 : 0;

  if (s.target_kbps < min_kbps) {
    if (s.notify_pending) {
      notify_kind_ = 1;
      notify_kbps_ = min_kbps;
      s.notify_pending = false;
      notify_ceiling_kbps_ = min_kbps;
    }
    s.below_min_count += 1;
    // g is the number of updates below the minimum to wait before the baselines reset. 0 resets at
    // once; a hold with a raised average waits for 30, unless the round trip has become steady.
    int32_t g = 0;
    if (hold && s.avg_rtt_ms >= s.min_avg_rtt_b + 60) {
      g = 30;
      if (s.below_min_count > 3 && s.rtt_fresh && s.rtt_var <= 4) {
        g = 0;
        if (s.rtt_var <= 1 && s.hold_start_ms != -1) endHold();
      }
    }
    if (s.below_min_count >= g) ResetDelayBaselines();
  } else {
    s.below_min_count = 0;
  }

  // A delay stuck in the mild band neither raises nor lowers the target, so after more than 20
  // updates in a row it is accepted as the base and growth can resume.
  if (s.mild_count > 20 && s.max_rtt_since_update > 0 && s.avg_rtt_ms > 0) ResetDelayBaselines();
  s.max_rtt_since_update = 0;
  s.target_kbps = std::min(s.target_kbps, max_kbps);
  CountStability();

  if (s.hold_start_ms == -1) {
    if (s.hold_end_ms > 0 && now_ms - s.hold_end_ms > 60000) s.hold_count = 0;
    return;
  }
  const bool patient = aggressive_level_ <= 1;
  // Time allowed per hold grows with the repeats: a count of 3 gives 30 s, or 60 s at levels 0 and
  // 1. A count of 0 gives no time, so a first fall to a new level ends its hold without capping
  // the target.
  const int64_t limit = patient ? std::min<int64_t>(20000 * int64_t{s.hold_count}, 150000)
                                : std::min<int64_t>(10000 * int64_t{s.hold_count}, 40000);
  const int32_t changes = patient ? 10 : 5;
  const int32_t stable = patient ? 8 : 4;
  const int32_t stable_max = patient ? 25 : 10;
  if (now_ms - s.hold_start_ms < limit && (s.change_count < changes || s.stable_count < stable) &&
      s.stable_count < stable_max) {
    s.target_kbps = std::min(s.target_kbps, s.hold_value_kbps);
  } else {
    endHold();
  }
}

// Counts updates in a row with steady round trips, which can end a hold early. Levels 0 and 1
// judge the variation in ms; higher levels use percent of the average, so 6 ms on 120 ms is 5.
void VosCongestionController::CountStability() {
  VosCcState& s = state_;
  const bool low = aggressive_level_ < 2;
  const int64_t v =
      low ? s.rtt_var : (s.avg_rtt_ms > 0 ? int64_t{s.rtt_var} * 100 / s.avg_rtt_ms : 0);
  const bool calm_loss = s.instant_loss < 0.08;
  const int64_t t1 = low ? (calm_loss ? 8 : 2) : 20;
  const int64_t t2 = low ? (calm_loss ? 5 : 2) : 10;
  const int64_t delay_limit = low ? 10 : 30;
  const int64_t d = s.QueuingDelayMs();
  const int64_t a = s.avg_rtt_ms;
  const int64_t ma = s.min_avg_rtt_a;
  if (v > t1 || d >= delay_limit) {
    // Small variation with a high delay can be a standing queue: if the average is raised too, the
    // count is left as it is, neither growing nor restarting.
    if (v <= t2) {
      const bool keep =
          low ? ((d > 70 || a > 49) && a > 19 && (d > 36 || a > 89))
              : ((d > 80 || a >= ma + 50) && a >= ma + 30 && (d > 50 || a >= ma + 80));
      if (!keep) s.stable_count += 1;
      return;
    }
    if (v >= (low ? 1 : 5)) {
      s.stable_count = 0;
      return;
    }
  }
  s.stable_count += 1;
}

// Makes the present conditions the new normal: the queuing delay becomes 0, and a round trip of
// 200 puts both minima at 220, which moves the cut threshold to 330.
void VosCongestionController::ResetDelayBaselines() {
  VosCcState& s = state_;
  s.base_delay_ms = s.delay_sample_ms;
  s.min_avg_rtt_a = std::clamp(s.rtt_ms + 20, 15, 800);
  s.min_avg_rtt_b = s.min_avg_rtt_a;
}

int64_t VosCongestionController::LimitTargetJump(int64_t bps) {
  if (!jump_limit_enabled_ || !last_output_bps_) {
    last_output_bps_ = bps;
    return bps;
  }
  const int64_t last = *last_output_bps_;
  if (static_cast<double>(bps) > 2.5 * static_cast<double>(last)) {
    // The whole-number ratio sets how long a jump must last before it becomes the new reference: 3
    // gives 1200 ms, 5 or more the full 2000. The test avoids dividing by a zero reference.
    const int64_t r = last > 0 ? bps / last : 0;
    if (!jump_limiting_) {
      jump_limiting_ = true;
      jump_limit_start_ms_ = now_ms_;
      return last;
    }
    if (now_ms_ > jump_limit_start_ms_ + std::min<int64_t>(400 * r, 2000)) {
      last_output_bps_ = bps;
      jump_limiting_ = false;
    }
    return bps;
  }
  jump_limiting_ = false;
  last_output_bps_ = bps;
  return bps;
}

// Until an update has set a rate, a configured start is handed out on each call with zero metrics.
// After that the result is false when rate, average round trip and loss are all unchanged; a
// change in queuing delay alone does not count.
bool VosCongestionController::GetTarget(int64_t& bps, int32_t& loss_255, int32_t& avg_rtt_ms,
                                        int32_t& queuing_delay_ms) {
  if (current_kbps_ == 0 && start_kbps_ > 0) {
    bps = LimitTargetJump(VosBpsFromKbps(start_kbps_));
    loss_255 = 0;
    avg_rtt_ms = 0;
    queuing_delay_ms = 0;
    return true;
  }
  const VosCcState& s = state_;
  bps = VosBpsFromKbps(current_kbps_);
  avg_rtt_ms = s.avg_rtt_ms;
  loss_255 = VosLossTo255(s.avg_loss);
  queuing_delay_ms = s.QueuingDelayMs();
  if (last_reported_kbps_ && *last_reported_kbps_ == current_kbps_ &&
      last_reported_rtt_ == s.avg_rtt_ms && last_reported_loss_ == loss_255) {
    return false;
  }
  last_reported_kbps_ = current_kbps_;
  last_reported_rtt_ = s.avg_rtt_ms;
  last_reported_loss_ = loss_255;
  bps = LimitTargetJump(bps);
  return true;
}

bool VosCongestionController::GetStats(VosCcStats& stats) const {
  const VosCcState& s = state_;
  // Starts from a cleared struct, then stores fractions as scaled integers, so a loss of 0.25
  // reads 25 in the x100 field and 2500 in an x10000 one. The output rate reads 50000 until
  // LimitTargetJump has stored one.
  stats = VosCcStats{};
  stats.avg_loss_x100 = static_cast<int32_t>(s.avg_loss * 100);
  stats.avg_rtt_ms = s.avg_rtt_ms;
  stats.queuing_delay_ms = s.QueuingDelayMs();
  stats.last_output_bps = last_output_bps_ ? vosClampInt32(*last_output_bps_) : 50000;
  stats.delay_sample_ms = s.delay_sample_ms;
  stats.base_delay_ms = s.base_delay_ms;
  stats.loss_br_1 = s.loss_br_1;
  stats.loss_br_2 = s.loss_br_2;
  stats.loss_br_3 = s.loss_br_3;
  stats.lr_x10000 = static_cast<int32_t>(s.lr * 10000);
  stats.lr_arq_x10000 = static_cast<int32_t>(s.lr_arq * 10000);
  stats.loss_after_fec_x10000 = static_cast<int32_t>(s.loss_after_fec * 10000);
  stats.dl_rexfer_delay_ms = s.dl_rexfer_delay_ms;
  stats.dl_rtt_ms = s.dl_rtt_ms;
  stats.dl_loss_x10000 = static_cast<int32_t>(s.dl_loss * 10000);
  stats.shallow_buffer_limited = ShallowLimited() ? 1 : 0;
  stats.receive_kbps = s.receive_kbps;
  stats.reserved = 0;
  stats.aggressive_level = aggressive_level_;
  return true;
}

// Reading empties the single slot, so each notification is delivered once, and one not read in
// time is overwritten by the next. -1 in kbps means there was nothing to take.
bool VosCongestionController::TakePendingNotification(int32_t& kind, int32_t& kbps) {
  kind = notify_kind_;
  kbps = notify_kbps_;
  notify_kind_ = -1;
  notify_kbps_ = -1;
  return kbps != -1;
}

}  // namespace webrtc
