/*
 * Turns round-trip, loss and receive-rate readings into a target send rate in kbit/s. OnRttSample
 * maintains the round-trip minima; UpdateTarget then performs one step per call, through
 * InitTarget, ComputeRate or, once a deep buffer has been found, the delay rule. ComputeRate moves
 * the target by comparing queueing delay with the current rate, then lets the shallow-buffer check
 * (loss) and the deep-buffer check (delay) replace the result. Each check probes by cutting the
 * target over several updates and watching whether loss or delay falls in response. Probe progress
 * lives in cc2_ and deep_detection_active_ between calls, and the start conditions stop either
 * probe from beginning while the other runs.
 */
#include "webrtc/modules/congestion_controller/vos/vos_cc2.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log/log.h"

namespace webrtc {
namespace {

// Saturates instead of casting blindly, because converting an out-of-range double to an integer is
// undefined. The negated comparisons also catch NaN, which fails the first test and comes back as
// the lowest int32. In-range values lose their fraction toward zero, so -62.5 gives -62.
int32_t cc2TruncKbps(double v) {
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(v < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Loss as whole ten-thousandths, so 0.25 becomes 2500. The loss probe compares these integers,
// which makes "unchanged since last time" a meaningful equality test and lets differences below
// 0.01 percent count as none.
int32_t cc2LossTimes10000(double loss) { return static_cast<int32_t>(VosClampLoss(loss) * 10000); }

}  // namespace

VosCc2Controller::VosCc2Controller(int32_t aggressive_level, bool jump_limit_enabled,
                                   const HeldValues& held, bool vos_mode,
                                   bool shallow_detection_enabled)
    : VosCongestionController("ZorvaCC2.0", aggressive_level, jump_limit_enabled, held, vos_mode),
      shallow_detection_enabled_(shallow_detection_enabled) {}

// The hold is n^n * 5000 ms with a 60 s cap: n = 1 gives 5 s, n = 2 gives 20 s, and n = 3 would
// give 135 s and is cut to 60 s. The cap is applied while the value is still a double, so a huge
// power, even infinity, never reaches the integer cast.
int64_t VosCc2Controller::RandomLossHoldMs(int32_t n) {
  if (n < 1) return 0;
  const double d = std::pow(static_cast<double>(n), static_cast<double>(n)) * 5000.0;
  return static_cast<int64_t>(std::min(d, 60000.0));
}

// Each consecutive congestion verdict adds 45 s: counts 1, 2 and 3 give 45, 90 and 135 s, and from
// 4 on the cap of 150 s applies. A negative count is treated as zero, and the product is formed in
// 64 bits so a large count cannot overflow.
int64_t VosCc2Controller::HoldOnMs(int32_t c) {
  return std::min<int64_t>(45000 * int64_t{std::max(c, 0)}, 150000);
}

// Headroom over the bottleneck that shrinks quadratically with time: 250 kbit/s at 0 s, 188 at 5 s
// (-62 + 250), and 0 from 10 s on. For a very long time the truncation saturates at the lowest
// int32, and adding 250 to that still cannot overflow.
int32_t VosCc2Controller::ShallowAllowanceKbps(int64_t seconds) {
  const double s = static_cast<double>(seconds);
  return std::max(cc2TruncKbps(-2.5 * s * s) + 250, 0);
}

// deep_detection_active_ lives outside VosCc2State, so replacing the struct does not clear it.
// Left set, it would keep both probes from starting after the reset.
void VosCc2Controller::OnStateReset() {
  cc2_ = VosCc2State{};
  deep_detection_active_ = false;
}

// The shared handling runs first because MeasureRtt takes its clock from
// state_.last_rtt_sample_ms, read only after that call.
void VosCc2Controller::OnRttSample(int32_t rtt_ms) {
  SharedRttSample(rtt_ms);
  MeasureRtt(state_.last_rtt_sample_ms, rtt_ms);
}

// Keeps a ring of (time, round trip) pairs and derives two minima from it: srtt_ms over about 5 s
// and base_rtt_ms over about 100 s. The gap between cur_min_rtt_ms, which is the newest sample,
// and srtt_ms is what the buffer checks read as queue growth.
void VosCc2Controller::MeasureRtt(int64_t now_ms, int32_t rtt) {
  VosCc2State& c = cc2_;
  constexpr int32_t kPairs = VosCc2State::kRttPairs;
  if (c.count < kPairs) {
    c.pairs[static_cast<size_t>((c.head + c.count) % kPairs)] = {now_ms, rtt};
    c.count += 1;
  } else {
    // In a full ring head marks the oldest pair, so the new pair overwrites it and head moves on
    // to the next oldest. Readers can therefore walk count entries from head in time order.
    c.pairs[static_cast<size_t>(c.head)] = {now_ms, rtt};
    c.head = (c.head + 1) % kPairs;
  }
  if (rtt < c.base_rtt_ms) {
    c.prev_min_rtt_ms = c.cur_min_rtt_ms;
    c.base_rtt_ms = rtt;
  }
  // Zero means "not set yet", so the first sample seeds the value and starts the 5 s clock.
  if (c.srtt_ms == 0) {
    c.srtt_ms = rtt;
    c.srtt_calc_ms = now_ms;
  } else {
    // Between recalculations srtt_ms can only fall. The rescan below, run once more than 5 s have
    // passed, is what lets it rise again: with samples of 40 ms gone from the window and 60 ms the
    // lowest left, it moves from 40 to 60.
    c.srtt_ms = std::min(c.srtt_ms, rtt);
    if (now_ms > c.srtt_calc_ms + 5000) {
      int32_t lowest = 0;
      for (int32_t i = 0; i < c.count; ++i) {
        const auto& [t, r] = c.pairs[static_cast<size_t>((c.head + i) % kPairs)];
        if (now_ms - t < 5000 && r > 0 && (lowest == 0 || r < lowest)) lowest = r;
      }
      // Non-positive samples are ignored by the scan; if nothing else is in the window the old
      // value stays, since 0 would mean unset.
      if (lowest > 0) c.srtt_ms = lowest;
      zorva::base::log(
          zorva::base::kLogDebug,
          "[RTT Measurement] vos %d update srtt: srtt = %d, lastCalculationTime: %d currentTime: "
          "%ld",
          vos(), c.srtt_ms, static_cast<int>(c.srtt_calc_ms), static_cast<long>(now_ms));
      c.srtt_calc_ms = now_ms;
    }
  }
  c.prev_min_rtt_ms = c.cur_min_rtt_ms;
  c.cur_min_rtt_ms = rtt;
  zorva::base::log(
      zorva::base::kLogDebug,
      "[%s]: [RTT Measurement] vos %d Delay Measurement: curMinRtt = %d, prevMinRtt = %d, srtt = "
      "%d, baseRtt: %d "
      "send bandwidth: %d.",
      log_name(), vos(), c.cur_min_rtt_ms, c.prev_min_rtt_ms, c.srtt_ms, c.base_rtt_ms,
      state_.receive_kbps);
  // Pairs older than the base window leave; the base follows what is left.
  bool base_left = false;
  // Pairs are in time order, so expiry can stop at the first one that is young enough. The rescan
  // of the whole ring is needed only when an expired pair was at or below the base, because
  // otherwise the pair that set the base is not among those dropped.
  while (c.count > 0 && now_ms - c.pairs[static_cast<size_t>(c.head)].first > 99999) {
    if (c.pairs[static_cast<size_t>(c.head)].second <= c.base_rtt_ms) base_left = true;
    c.head = (c.head + 1) % kPairs;
    c.count -= 1;
  }
  if (base_left) {
    // Starts from the "no round trip" marker, which is what the base becomes if no positive sample
    // remains.
    int32_t lowest = VosCc2State::kNoRtt;
    for (int32_t i = 0; i < c.count; ++i) {
      const int32_t r = c.pairs[static_cast<size_t>((c.head + i) % kPairs)].second;
      if (r > 0 && r < lowest) lowest = r;
    }
    c.base_rtt_ms = lowest;
  }
}

// Lifts the target to the safe rate only when the bottleneck estimate is more than twice that
// rate. With a safe rate of 312, a bottleneck of 700 lifts a target of 200 to 312, while a
// bottleneck of 600 leaves it at 200, as the link may really be that slow.
void VosCc2Controller::SafeClamp() {
  if (2 * int64_t{cc2_.safe_target_kbps} < cc2_.bottleneck_kbps) {
    state_.target_kbps = std::max(state_.target_kbps, cc2_.safe_target_kbps);
  }
}

// Moves a fifth of the way to the newest receive rate: 1000 with a reading of 2000 becomes 1200.
// An average of 0 counts as unset and takes the reading whole.
void VosCc2Controller::SmoothReceiveRate() {
  int32_t& avg = cc2_.avg_bandwidth_kbps;
  avg = avg == 0 ? state_.receive_kbps : cc2TruncKbps(0.8 * avg + 0.2 * state_.receive_kbps);
}

// One control step. The old target is kept in p because the smoothing, hold and commit stages
// compare the new value with it. The order matters: a raw target is chosen first, then floored,
// smoothed, held and finally committed.
void VosCc2Controller::UpdateTarget(int32_t min_kbps, int32_t max_kbps, int64_t now_ms) {
  VosCcState& s = state_;
  const int32_t p = s.target_kbps;
  bool hold = aggressive_level_ <= 3 && s.backoff_seen;
  const bool low = aggressive_level_ < 4;
  bool mild = false;
  if (s.phase == 1) {
    InitTarget();
    zorva::base::log(zorva::base::kLogInfo, "[%s]: vos %d Init CWND %d", log_name(), vos(),
                     s.target_kbps);
  } else if (cc2_.limited_deep) {
    // The receive rate is smoothed here too, so that the exit below sees it.
    const int32_t smoothed_before = cc2_.avg_bandwidth_kbps;
    SmoothReceiveRate();
    MaybeLeaveDeepBuffer(now_ms);
    if (cc2_.limited_deep) {
      cc2_.bottleneck_kbps = s.target_kbps;
      AdjustTargetByDelay(p, low, mild, hold, now_ms);
    } else {
      cc2_.avg_bandwidth_kbps = smoothed_before;  // the rate computation smooths it once
      ComputeRate(now_ms, min_kbps, max_kbps);
    }
  } else {
    ComputeRate(now_ms, min_kbps, max_kbps);
  }
  // The delay rule floors at 49 kbit/s; the rate computation may reach 0,
  // which no sender can use, so the same floor holds here.
  s.target_kbps = std::max(s.target_kbps, kFloorKbps);
  SmoothTarget(p, low, hold);
  ApplyHold(p, hold, mild, min_kbps, max_kbps, now_ms);
  // Taken between ApplyHold and CommitTarget, so the mark below reflects the hold as ApplyHold
  // left it.
  const bool hold_active = s.hold_start_ms != -1;
  CommitTarget(p, min_kbps, true);
  // The mark moves forward whenever the target failed to rise or a hold is running. Its age
  // therefore tells how long the target has been rising without interruption, which
  // MaybeLeaveDeepBuffer requires to exceed 10 s.
  if (s.target_kbps <= p || hold_active) cc2_.limit_mark_ms = now_ms;
  // Cleared only at the end, since RttPeakDetection uses the flag during the step to tell a
  // repeated reading from a new sample of equal value.
  s.rtt_fresh = false;
  s.last_update_ms = now_ms;
}

void VosCc2Controller::ComputeRate(int64_t now_ms, int32_t min_kbps, int32_t max_kbps) {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  SetBandwidthAgressiveLevel(5);
  const int64_t r = s.rtt_ms;
  const int64_t b = c.base_rtt_ms;
  const int64_t a = s.avg_rtt_ms;
  const int64_t x = s.receive_kbps;
  int64_t t = s.target_kbps;

  // Increase while the target is below 12000 * r / ((r - b) * delta). With r = 100, b = 50 and
  // delta = 0.5 the turning point is 48000 kbit/s. When a positive round trip is at or under the
  // base there is no queue, the right side is not positive, and the answer is to increase. A
  // larger delta lowers the turning point.
  const bool inc = 12000.0f * static_cast<float>(r) >
                   static_cast<float>(t) * static_cast<float>(r - b) * c.delta;
  zorva::base::log(
      zorva::base::kLogDebug,
      "[%s]: vos %d compute increase: %d current RTT %d base RTT %d delta %.2f max bandwidth %d",
      log_name(), vos(), inc ? 1 : 0, static_cast<int>(r), static_cast<int>(b), c.delta,
      static_cast<int>(t));
  // Votes of +1 and -1 are summed over a window of at least two round trips; the sign of the sum
  // is the window's direction. A single vote against the previous window's direction drops a
  // raised velocity back to 1 at once, without waiting for the window to close.
  c.direction_sum += inc ? 1 : -1;
  if (c.velocity >= 2 && ((inc && c.prev_direction < 0) || (!inc && c.prev_direction > 0))) {
    c.velocity = 1;
    c.velocity_reset_ms = now_ms;
  }
  if (now_ms - c.velocity_epoch_ms >= 2 * r) {
    const bool same = (c.prev_direction > 0 && c.direction_sum > 0) ||
                      (c.prev_direction < 0 && c.direction_sum < 0);
    if (same) {
      // Doubling needs two windows in the same direction and more than three round trips since the
      // last reset, so a change of direction is followed by a spell of unaccelerated steps.
      if (now_ms - c.velocity_reset_ms > 3 * r) c.velocity *= 2;
    } else {
      c.velocity = 1;
      c.velocity_reset_ms = now_ms;
    }
    c.velocity = std::min(c.velocity, 65535);
    c.prev_direction = c.direction_sum;
    c.direction_sum = 0;
    c.velocity_epoch_ms = now_ms;
    zorva::base::log(zorva::base::kLogDebug, "[%s]: vos %d update velocity %d", log_name(), vos(),
                     c.velocity);
  }
  // Delta is the caution factor, capped at 2. Loss above 0.3 doubles it on every update, and loss
  // above 0.2 up to 0.3 leaves it where it is.
  const double loss = s.instant_loss;
  if (loss > 0.2) {
    if (loss > 0.3) c.delta *= 2;
    c.delta = std::min(c.delta, 2.0f);
  } else if (loss - 0.18 > 0.01) {
    // In the narrow band from about 0.19 to 0.2 delta doubles at most once per base round trip, so
    // one burst of loss seen by several updates is not counted repeatedly.
    if (now_ms - b > c.delta_doubled_ms) {
      c.delta = std::min(c.delta * 2, 2.0f);
      c.delta_doubled_ms = now_ms;
    }
  } else {
    // With low loss 1/delta grows by one per update: 2 becomes 0.67, and the next value, 0.4, is
    // raised to the floor of 0.5. The floor also keeps delta away from zero, which is needed as it
    // is used as a divisor.
    c.delta = std::max(1.0f / (1.0f / c.delta + 1.0f), 0.5f);
  }
  zorva::base::log(zorva::base::kLogDebug, "[%s]: vos %d update delta %.2f", log_name(), vos(),
                   c.delta);

  // Slow start grows the target by 80 percent per update (1000 to 1800). The first vote to
  // decrease ends it and cuts to 35 percent (1000 to 350), undoing the overshoot that such large
  // steps build up.
  if (c.slow_start) {
    if (inc) {
      t += static_cast<int64_t>(0.8 * static_cast<double>(t));
    } else {
      c.slow_start = false;
      t = static_cast<int64_t>(0.35 * static_cast<double>(t));
    }
    c.safe_target_kbps = 312;
    zorva::base::log(zorva::base::kLogDebug, "[%s] vos %d calculate safeTargetBitrate %u ",
                     log_name(), vos(), static_cast<unsigned>(c.safe_target_kbps));
    // Dividing the receive rate by the delivered share estimates what was sent: 900 received at
    // 0.25 loss means 1200, so a target above 1500 has outrun the path and ends slow start. The
    // test for kept > 0 avoids dividing by zero at total loss.
    const double kept = 1 - std::max(s.avg_loss, s.instant_loss);
    const bool past_receive =
        x >= 313 && kept > 0 && static_cast<double>(t) > std::trunc(x / kept) + 300;
    if (past_receive || s.last_committed_kbps >= max_kbps) {
      c.slow_start = false;
      if (s.last_committed_kbps >= 0.8 * max_kbps) {
        zorva::base::log(
            zorva::base::kLogDebug,
            "[%s]: vos %d slowstart stage ends by targetBitrate grow up to maxBandwidth.",
            log_name(), vos());
      }
    }
  } else {
    // Velocity multiplies the step only if the previous window went the same way as this vote. For
    // an increase, k is 1000 / r, so a 100 ms round trip gives 10 and short paths climb faster;
    // for a decrease it is the ratio of the current to the average round trip.
    int64_t v = 1;
    double m = c.delta;
    int64_t k = 1;
    if (inc) {
      if (c.prev_direction > 0) v = c.velocity;
      if (r >= 1 && r <= 999) k = 1000 / r;
    } else {
      if (c.prev_direction < 0) v = c.velocity;
      // A smaller divisor makes a larger step, so at moderate average loss decreases are stronger
      // than increases made with the same delta.
      if (s.avg_loss < 0.4) m = 1.0 / (1.0 / c.delta + 1.0);
      if (a > 0 && r > a) k = r / a;
    }
    // With v = 1, k = 10 and m = 0.5 this gives 240 kbit/s; at v = 2 it would be 480, which the
    // later clamp cuts to 300. The first clamp bounds the double before it is cast to an integer.
    const double raw = std::trunc(static_cast<float>(v * k * 12000) / m) / 1000.0;
    int64_t change = static_cast<int64_t>(std::clamp(raw, -1.0, 1.0e9));
    zorva::base::log(zorva::base::kLogDebug,
                     "[%s]: vos %d compute change %d: velocity %d magic_number %d delta %.2f",
                     log_name(), vos(), static_cast<int>(change), static_cast<int>(v),
                     static_cast<int>(k), m);
    // No step is smaller than 50 or larger than 300, whatever velocity has grown to.
    change = std::clamp<int64_t>(change, 50, 300);
    if (inc) {
      t += change;
    } else if (t >= 75 && t > change) {
      t -= change;
    } else {
      // Reached when the target is under 75 or the step would use it up. A target of 70 with a
      // step of 50 becomes 10, and 200 with a step of 300 becomes 0; UpdateTarget applies the
      // floor afterwards. Velocity restarts so that the recovery begins gently.
      t = change >= t ? 0 : (t - change) / 2;
      c.velocity = 1;
      c.velocity_reset_ms = now_ms;
    }
  }
  // Stored before the checks because they read it as well as replace it. The deep check runs last,
  // so its target wins, and it sees any loss probe the shallow check has just started and then
  // does not start its own.
  s.target_kbps = cc2TruncKbps(static_cast<double>(t));
  ShallowBufferDetection(min_kbps, now_ms);
  DeepBufferCheck(min_kbps, now_ms);
  SmoothReceiveRate();
  zorva::base::log(
      zorva::base::kLogDebug,
      "[%s]: vos %d Congestion Control Info: Velocity: %d Increase flag: %d Delta: %.2f CWND: %d "
      "RTT: %d Average "
      "Bandwidth: %d Instant Loss Ratio: %.6f LossRateAfterFEC %f",
      log_name(), vos(), c.velocity, inc ? 1 : 0, c.delta, s.target_kbps, s.rtt_ms,
      c.avg_bandwidth_kbps, s.instant_loss, s.loss_after_fec);
}

// ---------------------------------------------------------------- deep buffer

void VosCc2Controller::MaybeLeaveDeepBuffer(int64_t now_ms) {
  // Leaving needs four things together: over 10 s since detection, over 10 s of unbroken target
  // growth, a newest round trip within 49 ms of the recent minimum, and a smoothed receive rate at
  // least 300 above the target. Together they say that the queue has drained and the path carries
  // more than is being asked of it.
  const VosCcState& s = state_;
  VosCc2State& c = cc2_;
  // The bottleneck is overwritten with the target on every update in this
  // mode, so the smoothed receive rate stands for it.
  if (now_ms - c.detected_time_ms > 10000 && now_ms - c.limit_mark_ms > 10000 &&
      std::abs(c.cur_min_rtt_ms - c.srtt_ms) <= 49 &&
      int64_t{c.avg_bandwidth_kbps} - s.target_kbps >= 300) {
    c.limited_deep = false;
    SetBandwidthAgressiveLevel(5);
    zorva::base::log(
        zorva::base::kLogInfo,
        "[%s]: vos %d Reset to CC 2.0! Target Bitrate: %d Receive Bitrate: %d RTT Variation: %d "
        "Current MinRTT: %d "
        "BaseRTT: %d Loss Ratio: %f",
        log_name(), vos(), s.target_kbps, s.receive_kbps, s.rtt_var, c.cur_min_rtt_ms,
        c.base_rtt_ms, s.avg_loss);
  }
}

void VosCc2Controller::DeepBufferCheck(int32_t min_kbps, int64_t now_ms) {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  // Without a round-trip reading there is nothing to compare, so neither the probe nor the
  // shortcut below may act.
  if (s.rtt_ms == 0 || c.srtt_ms == VosCc2State::kNoRtt) return;
  if (s.avg_rtt_ms <= 2000) {
    DeepBufferDetection(min_kbps, now_ms);
    return;
  }
  // An average round trip above 2 s is taken as proof enough, so the mode is entered without
  // probing and the target is halved, though not below the safe rate.
  c.limited_deep = true;
  s.target_kbps = std::max(cc2TruncKbps(0.5 * s.prev_target_kbps), c.safe_target_kbps);
  SetBandwidthAgressiveLevel(initial_aggressive_level_);
  c.slow_start = false;
  c.velocity = 1;
  c.delta = 1.0f;
  if (c.bottleneck_kbps == 0) c.bottleneck_kbps = s.receive_kbps;
  // Both times start together, which makes the new mode last more than 10 s before an exit is
  // considered.
  c.limit_mark_ms = c.detected_time_ms = now_ms;
  StopRttDetection();
  zorva::base::log(
      zorva::base::kLogInfo,
      "[%s] vos %d Limitted Bandwidth scenario with a deep buffer is detected! Avg Delay %d, "
      "Detected Time %d",
      log_name(), vos(), s.avg_rtt_ms, static_cast<int>(now_ms));
}

void VosCc2Controller::DeepBufferDetection(int32_t min_kbps, int64_t now_ms) {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  // Starts on a jump of more than 350 ms over the recent minimum. The shallow check demands a gap
  // of at most 350 ms, so the same reading cannot start both probes.
  if (!c.loss_detecting && !c.shallow_limited && !(vos_mode_ && s.acc_feedback_param) &&
      !deep_detection_active_ && !c.rtt_detecting && int64_t{c.cur_min_rtt_ms} - c.srtt_ms > 350) {
    c.start_detection_target_kbps = s.prev_target_kbps;
    // The first estimate is the lower of what arrived and what was asked for, but at least the
    // configured minimum. Later rounds refine it by averaging.
    c.bottleneck_kbps = std::max(std::min(s.receive_kbps, s.prev_target_kbps), min_kbps);
    zorva::base::log(
        zorva::base::kLogInfo,
        "[%s] vos %d start detection for limited bandwidth scenario with a deep buffer! Current "
        "MinRTT %d Static RTT "
        "%d bottleneckBW %d",
        log_name(), vos(), c.cur_min_rtt_ms, c.srtt_ms, c.bottleneck_kbps);
    c.slow_start = false;
    c.velocity = 1;
    deep_detection_active_ = true;
    StartRttDetection();
  }
  if (c.rtt_detecting) RttPeakDetection();
  // Three ways out: a negative verdict returns to the safe rate, fewer than four rounds returns
  // early and leaves the probe running, and four completed rounds confirm the deep buffer.
  if (c.not_limited) {
    s.target_kbps = c.safe_target_kbps;
    zorva::base::log(
        zorva::base::kLogInfo,
        "[%s] vos %d not a limited bandwidth scenario is detected! set to start taget bitrate %d ",
        log_name(), vos(), c.start_detection_target_kbps);
  } else {
    if (c.rtt_detection_count < 4) return;
    c.limit_mark_ms = c.detected_time_ms = now_ms;
    zorva::base::log(
        zorva::base::kLogInfo,
        "[%s] vos %d Limited Bandwidth scenario with a deep buffer is detected! Target bitrate %d "
        "Current MinRTT %d "
        "Static RTT %d Bottleneck Bandwidth %d Detected Time %d",
        log_name(), vos(), s.target_kbps, c.cur_min_rtt_ms, c.srtt_ms, c.bottleneck_kbps,
        static_cast<int>(now_ms));
    c.limited_deep = true;
    // While the queue is still more than 250 ms deep the target stays under the bottleneck so it
    // can drain: a previous target and bottleneck of 1000 give 800. Once the queue is nearly gone,
    // or the target has ended far below the estimate, it goes straight to the bottleneck.
    if (int64_t{c.srtt_ms} + 250 < s.rtt_ms) {
      s.target_kbps = cc2TruncKbps(std::max(0.5 * s.prev_target_kbps, 0.8 * c.bottleneck_kbps));
    } else if ((s.rtt_ms < int64_t{c.srtt_ms} + 90 && s.target_kbps < c.bottleneck_kbps) ||
               (s.target_kbps < 250 && int64_t{s.target_kbps} + 400 < c.bottleneck_kbps)) {
      s.target_kbps = c.bottleneck_kbps;
    }
    s.target_kbps = std::max(s.target_kbps, c.safe_target_kbps);
    c.velocity = 1;
    c.delta = 1.0f;
    SetBandwidthAgressiveLevel(initial_aggressive_level_);
  }
  deep_detection_active_ = false;
  // Must come after the verdict has been read, because it clears both not_limited and the round
  // count.
  StopRttDetection();
}

// One round of the probe per update. Round 0 makes the first cut; later rounds expect the round
// trip to fall, as it should when the queue is fed by this sender. Readings of 500, 450, 380 and
// 300 ms complete the four rounds and confirm it.
void VosCc2Controller::RttPeakDetection() {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  if (TransientLimitedCheck()) return;
  const bool big = int64_t{s.max_rtt_since_update} - c.srtt_ms > 250;
  const int32_t r = s.rtt_ms;
  if (c.rtt_detection_count > 0) {
    // Only a missing sample is waited for: on a path whose round trip holds
    // to the millisecond a fresh sample equal to the last is news too, and
    // waiting on it would cut the target on every update for good.
    if (r == c.last_detected_rtt_ms && !s.rtt_fresh) {
      SetDetectionTarget(big);
      zorva::base::log(
          zorva::base::kLogDebug,
          "[%s] vos %d wait for rtt update! last detected RTT %d current detected RTT %d",
          log_name(), vos(), c.last_detected_rtt_ms, r);
      return;
    }
    if (c.rtt_detection_count == 1) {
      // After the first cut a round trip that has not fallen means the queue had not peaked yet.
      // The probe restarts with this higher value as its reference, so the later comparison with
      // first_detected_rtt_ms is made from the peak.
      if (r >= c.last_detected_rtt_ms) {
        // The estimate is averaged with the receive rate unless that is 500 or more above it,
        // which keeps a sudden surge from inflating it.
        if (int64_t{s.receive_kbps} < int64_t{c.bottleneck_kbps} + 500) {
          c.bottleneck_kbps = (c.bottleneck_kbps + s.receive_kbps) / 2;
        }
        zorva::base::log(
            zorva::base::kLogDebug,
            "[%s] vos %d detect a RTT peak! last detected RTT %d current detected RTT %d "
            "bottleneckBW %d",
            log_name(), vos(), c.last_detected_rtt_ms, r, c.bottleneck_kbps);
        StartRttDetection();
        return;
      }
      if (!c.rtt_peak_logged) {
        c.rtt_peak_logged = true;
        zorva::base::log(
            zorva::base::kLogDebug,
            "[%s] vos %d already reach the RTT peak! last detected RTT %d current detected RTT %d ",
            log_name(), vos(), c.last_detected_rtt_ms, r);
      }
    }
  }
  if (c.rtt_detection_count == 0) {
    SetDetectionTarget(big);
    zorva::base::log(zorva::base::kLogDebug, "[%s] vos %d first time set bitrate %d ", log_name(),
                     vos(), s.target_kbps);
    c.rtt_detection_count = 1;
  } else if (c.rtt_detection_count <= 3) {
    zorva::base::log(zorva::base::kLogDebug,
                     "[%s] vos %d detection! lastDetectedRtt %d current Rtt %d ", log_name(), vos(),
                     c.last_detected_rtt_ms, r);
    // Delay that climbs by 50 ms, or does not fall while still more than 90 ms over the recent
    // minimum, is not answering to the cuts. Something other than this sender's queue is then
    // behind it and the probe gives up.
    if (int64_t{r} >= int64_t{c.last_detected_rtt_ms} + 50 ||
        (r >= c.last_detected_rtt_ms && int64_t{c.srtt_ms} + 90 < r)) {
      c.not_limited = true;
      zorva::base::log(
          zorva::base::kLogDebug,
          "[%s] vos %d RTT random fluctuation is detected! %d detection lastDetectedRtt %d current "
          "Rtt %d ",
          log_name(), vos(), c.rtt_detection_count, c.last_detected_rtt_ms, r);
    } else {
      SetDetectionTarget(big);
      c.last_detected_rtt_ms = r;
      c.last_receiving_kbps = s.receive_kbps;
      c.rtt_detection_count += 1;
    }
  }
  // Falling a little each round is not enough: the total drop must reach 90 ms. Starting at 500
  // ms, a last reading of 420 is rejected, since the path itself may simply have become longer.
  if (c.rtt_detection_count > 3 && !(int64_t{c.first_detected_rtt_ms} >= int64_t{r} + 90)) {
    c.not_limited = true;
    zorva::base::log(
        zorva::base::kLogDebug,
        "[%s] vos %d Base RTT migration is detected! %d detection firstDetectedRtt %d current Rtt "
        "%d",
        log_name(), vos(), c.rtt_detection_count, c.first_detected_rtt_ms, r);
  }
}

// Ends the probe when the receive rate has moved by more than 1000 since the last round, or when
// it exceeds twice a target above 350. With a target of 1400 and 3000 arriving, the path is
// plainly not the limit. Round 0 is skipped because no cut has been made to judge.
bool VosCc2Controller::TransientLimitedCheck() {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  if (c.rtt_detection_count == 0) return false;
  const int64_t x = s.receive_kbps;
  if (std::llabs(x - c.last_receiving_kbps) <= 1000 &&
      (s.target_kbps <= 350 || 2 * int64_t{s.target_kbps} >= x)) {
    return false;
  }
  c.not_limited = true;
  if (c.bottleneck_kbps < s.prev_target_kbps) {
    c.bottleneck_kbps = (c.bottleneck_kbps + std::min(s.receive_kbps, s.prev_target_kbps)) / 2;
  }
  zorva::base::log(
      zorva::base::kLogDebug,
      "[%s] vos %d detected a transient limited bandwidth scenario with a deep buffer!last "
      "receiving bitrate %d "
      "current receiving bitrate %d bottleneck bandwidth %d ",
      log_name(), vos(), c.last_receiving_kbps, s.receive_kbps, c.bottleneck_kbps);
  return true;
}

// A deep queue gets half of the lower of the previous target and the bottleneck, with no lift to
// the safe rate, so that it drains quickly. Otherwise the cut is 20 percent and SafeClamp applies:
// a previous target of 1000 with a bottleneck of 800 gives 400 or 800.
void VosCc2Controller::SetDetectionTarget(bool big) {
  VosCcState& s = state_;
  if (big) {
    s.target_kbps = cc2TruncKbps(std::min(0.5 * s.prev_target_kbps, 0.5 * cc2_.bottleneck_kbps));
  } else {
    s.target_kbps = cc2TruncKbps(0.8 * s.prev_target_kbps);
    SafeClamp();
  }
}

// Also serves as a restart in the middle of a probe: with the count at 0, the next pass makes a
// fresh first cut against the values recorded here.
void VosCc2Controller::StartRttDetection() {
  VosCc2State& c = cc2_;
  c.rtt_detecting = true;
  c.last_detected_rtt_ms = c.first_detected_rtt_ms = state_.rtt_ms;
  c.last_receiving_kbps = state_.receive_kbps;
  c.rtt_detection_count = 0;
  c.rtt_peak_logged = false;
}

void VosCc2Controller::StopRttDetection() {
  VosCc2State& c = cc2_;
  c.not_limited = false;
  c.rtt_detecting = false;
  c.rtt_peak_logged = false;
  c.rtt_detection_count = 0;
  c.last_detected_rtt_ms = c.first_detected_rtt_ms = c.last_receiving_kbps = 0;
}

// ---------------------------------------------------------------- shallow buffer

bool VosCc2Controller::RandomLossLimitActive(int64_t now_ms) {
  const VosCc2State& c = cc2_;
  const int64_t d = RandomLossHoldMs(c.random_loss_count);
  if (c.last_random_loss_ms + d >= now_ms) return true;
  zorva::base::log(
      zorva::base::kLogDebug,
      "[%s] vos %d release high random loss trigger limit %d randomLossAccumulationCount %d "
      "lastRandomLossDetectedTime "
      "%d currentTime %d limitationDuration %d ",
      log_name(), vos(), 0, c.random_loss_count, static_cast<int>(c.last_random_loss_ms),
      static_cast<int>(now_ms), static_cast<int>(d));
  return false;
}

// Tells whether a confirmed shallow buffer still governs the target. Expiry leaves the count in
// place, so a further congestion verdict holds longer; a random-loss verdict sets it back to zero.
bool VosCc2Controller::HoldOnActive(int64_t now_ms) {
  const VosCc2State& c = cc2_;
  const int64_t h = HoldOnMs(c.loss_congestion_count);
  if (c.last_loss_congestion_ms + h >= now_ms) return true;
  zorva::base::log(
      zorva::base::kLogInfo,
      "[%s] vos %d release hold on congestion scenario %d lossCongestionAccumulationCount %d "
      "lastLossCongestionDetectedTime %d currentTime %d holdOnTime %d ",
      log_name(), vos(), 0, c.loss_congestion_count, static_cast<int>(c.last_loss_congestion_ms),
      static_cast<int>(now_ms), static_cast<int>(h));
  return false;
}

// Records the loss that the next round is compared with. Like its round-trip counterpart it is
// also used to restart a probe whose peak had not been reached.
void VosCc2Controller::StartLossDetection() {
  VosCc2State& c = cc2_;
  c.loss_detecting = true;
  c.last_detected_loss = state_.instant_loss;
  c.last_detected_avg_loss = state_.avg_loss;
  c.loss_detection_times = 0;
  c.loss_peak_logged = false;
}

void VosCc2Controller::StopLossDetection() {
  VosCc2State& c = cc2_;
  c.loss_detecting = false;
  c.random_loss_seen = false;
  c.last_detected_loss = state_.instant_loss;
  c.last_detected_avg_loss = state_.avg_loss;
  c.loss_detection_times = 0;
  c.loss_peak_logged = false;
}

void VosCc2Controller::ShallowBufferDetection(int32_t min_kbps, int64_t now_ms) {
  if (!shallow_detection_enabled_) return;
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  // Wants severe loss without a matching rise in delay: over 0.55 now with some left after FEC, or
  // over 0.85 on average. The random-loss hold is asked late in the chain, so its release message
  // is logged only when the earlier conditions pass.
  if (int64_t{c.cur_min_rtt_ms} - c.srtt_ms <= 350 && !c.slow_start &&
      !(vos_mode_ && s.acc_feedback_param) && !deep_detection_active_ && !c.rtt_detecting &&
      !c.loss_detecting && !c.shallow_limited && !RandomLossLimitActive(now_ms) &&
      ((s.loss_after_fec > 0 && s.instant_loss > 0.55) || s.avg_loss > 0.85)) {
    c.start_detection_target_kbps = s.prev_target_kbps;
    // Kept unchanged for the whole probe, unlike last_detected_loss, because the final verdict
    // compares the end with the beginning.
    c.start_loss = s.instant_loss;
    c.bottleneck_kbps = std::max(s.receive_kbps, min_kbps);
    StartLossDetection();
    c.slow_start = false;
    c.velocity = 1;
    zorva::base::log(
        zorva::base::kLogInfo,
        "[%s] vos %d start detection for limited bandwidth scenario with a shallow buffer! current "
        "loss rate %f "
        "currentLossRateAfterFEC %f bottleneckBW %d ",
        log_name(), vos(), s.instant_loss, s.loss_after_fec, c.bottleneck_kbps);
  }
  if (c.loss_detecting) {
    const int32_t li = cc2LossTimes10000(s.instant_loss);
    const int32_t la = cc2LossTimes10000(s.avg_loss);
    const int32_t ld = cc2LossTimes10000(c.last_detected_loss);
    const int32_t lad = cc2LossTimes10000(c.last_detected_avg_loss);
    const int32_t n = c.loss_detection_times;
    // Identical averages and instant values are taken to mean that no new loss report has arrived,
    // so the round is not counted. Heavy loss still cuts the target meanwhile; otherwise the
    // previous target stands. A zero average is exempt, as a loss-free path may rightly repeat it.
    if (n >= 1 && la != 0 && la == lad && li == ld) {
      zorva::base::log(
          zorva::base::kLogDebug,
          "[%s] vos %d wait for loss rate update! lastDetectedAvgLossRate %f "
          "currentDetectedAvgLossRate %f "
          "lastDetectedLossRate %f currentDetectedLossRate %f currentLossRateAfterFEC %f "
          "bottleneckBW %d ",
          log_name(), vos(), c.last_detected_avg_loss, s.avg_loss, c.last_detected_loss,
          s.instant_loss, s.loss_after_fec, c.bottleneck_kbps);
      s.target_kbps = s.instant_loss > 0.7
                          ? cc2TruncKbps(std::min(0.6 * s.prev_target_kbps, 0.6 * s.target_kbps))
                          : s.prev_target_kbps;
      SafeClamp();
      return;
    }
    // Needed because n was read before the restart and still says 1; without the flag the same
    // update would go on to judge a second round.
    bool restarted = false;
    if (n == 1) {
      if (lad < la || li >= ld) {
        // 500 is five percentage points: unless loss has dropped by at least that much, the cut
        // goes to 60 percent.
        if (ld < li + 500) s.target_kbps = cc2TruncKbps(0.6 * s.prev_target_kbps);
        SafeClamp();
        if (c.bottleneck_kbps < s.prev_target_kbps && c.bottleneck_kbps < s.receive_kbps) {
          c.bottleneck_kbps = (c.bottleneck_kbps + s.receive_kbps) / 2;
        }
        zorva::base::log(
            zorva::base::kLogDebug,
            "[%s] vos %d detect a LossRate peak! lastDetectedAvgLossRate %f "
            "currentDetectedAvgLossRate %f "
            "lastDetectedLossRate %f currentDetectedLossRate %f currentLossRateAfterFEC %f ",
            log_name(), vos(), c.last_detected_avg_loss, s.avg_loss, c.last_detected_loss,
            s.instant_loss, s.loss_after_fec);
        StartLossDetection();
        restarted = true;
      } else if (!c.loss_peak_logged) {
        c.loss_peak_logged = true;
        zorva::base::log(
            zorva::base::kLogDebug,
            "[%s] vos %d already reach the LossRate peak! last detected LossRate %f current "
            "detected LossRate %f "
            "currentLossRateAfterFEC %f ",
            log_name(), vos(), c.last_detected_loss, s.instant_loss, s.loss_after_fec);
      }
    }
    if (!restarted) {
      if (n == 0) {
        s.target_kbps = cc2TruncKbps(s.prev_target_kbps * (s.instant_loss > 0.7 ? 0.6 : 0.8));
        SafeClamp();
        zorva::base::log(zorva::base::kLogDebug, "[%s] vos %d set first bitrate %d", log_name(),
                         vos(), s.target_kbps);
        c.loss_detection_times = 1;
      } else if (n <= 4) {
        // Both the instant and the average loss rising in spite of a lower target speaks against
        // congestion. If only one rises, the probe goes on, with a cut to 60 percent when loss
        // fell by less than five points and to 80 percent otherwise.
        if (ld < li && lad < la) {
          c.random_loss_seen = true;
          zorva::base::log(
              zorva::base::kLogDebug,
              "[%s] vos %d random loss fluctuation is detected! %d detection lastDetectedLossRate "
              "%f currentLossRate "
              "%f lastDetectedAvgLossRate %f currentAvgLossRate %f ",
              log_name(), vos(), n, c.last_detected_loss, s.instant_loss, c.last_detected_avg_loss,
              s.avg_loss);
        } else {
          s.target_kbps = cc2TruncKbps(s.prev_target_kbps * (ld < li + 500 ? 0.6 : 0.8));
          SafeClamp();
          zorva::base::log(
              zorva::base::kLogDebug,
              "[%s] vos %d lossDetectionTimes %d detection set bitrate %d lastDetectedLossRate "
              "%f,currentLossRate %f, "
              "currentLossRateAfterFEC %f lastDetectedAvgLossRate %f currentAvgLossRate %f ",
              log_name(), vos(), n, s.target_kbps, c.last_detected_loss, s.instant_loss,
              s.loss_after_fec, c.last_detected_avg_loss, s.avg_loss);
          c.last_detected_loss = s.instant_loss;
          c.last_detected_avg_loss = s.avg_loss;
          c.loss_detection_times += 1;
        }
        if (c.loss_detection_times > 4) {
          // After the last round loss must have dropped by at least 20 points, and by at least
          // half if it began above 0.85. Starting at 0.6 it must end at 0.4 or lower, and starting
          // at 0.9 at 0.45 or lower, or the loss is called random.
          const double start = c.start_loss * 10000;
          if ((start > 8500 && start / 2 < li) || start - 2000 < li) {
            c.random_loss_seen = true;
            zorva::base::log(
                zorva::base::kLogDebug,
                "[%s] vos %d random loss fluctuation is detected! %d detection startLossRate %f "
                "currentLossRate %f ",
                log_name(), vos(), c.loss_detection_times, c.start_loss, s.instant_loss);
          }
        }
      }
      if (c.random_loss_seen) {
        StopLossDetection();
        c.shallow_limited = false;
        s.target_kbps = c.safe_target_kbps;
        // Each verdict lengthens its own hold and zeroes the count of the other, so the holds grow
        // only over consecutive verdicts of one kind.
        c.random_loss_count += 1;
        c.loss_congestion_count = 0;
        c.last_random_loss_ms = now_ms;
        zorva::base::log(
            zorva::base::kLogInfo,
            "[%s] vos %d not a limited bandwidth scenario with a shallow buffer!consecutive random "
            "loss counts %d set "
            "to safe taget bitrate %d",
            log_name(), vos(), c.random_loss_count, s.target_kbps);
      } else if (c.loss_detection_times > 4) {
        // The block at the end of the method then runs in this same update, so ShallowBufferTarget
        // sets the target at once.
        c.shallow_limited = true;
        c.random_loss_count = 0;
        c.loss_congestion_count += 1;
        c.last_loss_congestion_ms = now_ms;
        zorva::base::log(zorva::base::kLogInfo,
                         "[%s] vos %d Limited Bandwidth scenario with a shallow buffer is "
                         "detected!targetBitrate %d "
                         "bottleneckBandwidth %d currentLossRate %f currentLossRateAfterFEC %f ",
                         log_name(), vos(), s.target_kbps, c.bottleneck_kbps, s.instant_loss,
                         s.loss_after_fec);
        StopLossDetection();
      }
    }
  }
  if (c.shallow_limited) {
    if (HoldOnActive(now_ms)) {
      ShallowBufferTarget(now_ms);
    } else {
      c.shallow_limited = false;
    }
  }
}

void VosCc2Controller::ShallowBufferTarget(int64_t now_ms) {
  VosCcState& s = state_;
  VosCc2State& c = cc2_;
  // Loss this high while already limited means the target is still too large, so it drops 5
  // percent and the upward step below is skipped.
  if (s.avg_loss * 100 > 50 || s.instant_loss * 100 > 60) {
    s.target_kbps = cc2TruncKbps(0.95 * s.prev_target_kbps);
    SafeClamp();
    zorva::base::log(
        zorva::base::kLogDebug,
        "[%s] vos %d set Target bitrate %d for Limited Bandwidth scenario with a shallow buffer "
        "previousTargetBitrate %d averageLossRate %f currentLossRate %f currentLossRateAfterFEC "
        "%f ",
        log_name(), vos(), s.target_kbps, s.prev_target_kbps, s.avg_loss, s.instant_loss,
        s.loss_after_fec);
    return;
  }
  // Lets the estimate follow a receive rate above it, by 18 percent of the gap: 1000 with 2000
  // arriving becomes about 1180. It is raised here and not lowered.
  if (0.9 * s.prev_target_kbps > c.bottleneck_kbps && c.bottleneck_kbps < s.receive_kbps) {
    c.bottleneck_kbps = cc2TruncKbps(0.18 * s.receive_kbps + 0.82 * c.bottleneck_kbps);
    zorva::base::log(
        zorva::base::kLogDebug,
        "[%s] vos %d set bottleneck bandwidth %d for Limited Bandwidth scenario with a shallow "
        "buffer "
        "averageLossRate %f currentLossRate %f currentLossRateAfterFEC %f ",
        log_name(), vos(), c.bottleneck_kbps, s.avg_loss, s.instant_loss, s.loss_after_fec);
  }
  // Probes upward by 250 per update. The sum is taken as a double so that a target near the
  // integer limit saturates instead of overflowing.
  s.target_kbps = cc2TruncKbps(static_cast<double>(s.prev_target_kbps) + 250);
  const int64_t seconds = (now_ms - c.last_loss_congestion_ms) / 1000;
  const int32_t allowance = ShallowAllowanceKbps(seconds);
  // Caps the probe at the bottleneck plus the shrinking headroom. From a previous target of 1000
  // with a bottleneck of 1000, five seconds after the verdict, 1250 is cut to 1188; from ten
  // seconds on the bottleneck itself is the ceiling.
  if (int64_t{c.bottleneck_kbps} + allowance < s.target_kbps) {
    s.target_kbps = c.bottleneck_kbps + allowance;
    zorva::base::log(
        zorva::base::kLogDebug,
        "[%s] vos %d reach the bottleneck bandwidth %d duration %d bitrateThreshold %d "
        "averageLossRate %f "
        "currentLossRate %f currentLossRateAfterFEC %f ",
        log_name(), vos(), c.bottleneck_kbps, static_cast<int>(seconds), s.target_kbps, s.avg_loss,
        s.instant_loss, s.loss_after_fec);
  }
}

}  // namespace webrtc
