/*
 * Estimates the rate a sender may use, in kbps, from round-trip times, uplink jitter, loss and the
 * bandwidth really sent. UpdateRtt and SetPacketStat fold samples into the shared state_ and may
 * mark a check as due; TimeToUpdateUserBwEst reports that mark and can set it itself after a long
 * quiet spell. CheckUserBandwidth then moves the estimate, limits it, publishes the target and
 * clears the mark, so it has to run after the samples it should judge. Delay and jitter are judged
 * against baselines (min1 and accbase) that are reset when a higher level seems to be lasting.
 */
#include "nyt/congestion/zorva_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "nyt/base/logging.h"

namespace zorva::nyt {

namespace {
// RTT samples beyond this (ms) are clamped so that the ring's sum stays in
// 32 bits.
constexpr int32_t kZorvaMaxRttSample = 1 << 26;
}  // namespace

ZorvaBandwidthEstimation::ZorvaBandwidthEstimation(int32_t aggressive_level, int32_t min_kbps, int32_t max_kbps,
                                                   int32_t start_kbps, int64_t now_ms)
    : aggressive_level_(aggressive_level),
      min_kbps_(min_kbps),
      max_kbps_(max_kbps),
      start_kbps_(start_kbps),
      no_sufficient_bw_time_(now_ms) {
  NYT_LOG(1) << "ZorvaBandwidthEstimation" << ", aggressive level = " << aggressive_level_
             << ", min_kbps = " << min_kbps_ << ", max_kbps = " << max_kbps_ << ", start_kbps = " << start_kbps_;
}

void ZorvaBandwidthEstimation::SetBitrates(int32_t min_kbps, int32_t max_kbps, int32_t start_kbps) {
  min_kbps_ = min_kbps;
  max_kbps_ = max_kbps;
  // A start rate of 0 or less keeps the old one. New limits act on the estimate at the next check.
  if (start_kbps > 0) start_kbps_ = start_kbps;
  NYT_LOG(1) << "SetBitrates" << ", min_kbps = " << min_kbps_ << ", max_kbps = " << max_kbps_
             << ", start_kbps = " << start_kbps_;
}

// Stands in for artt while the ring holds fewer than 16 samples; 0 when it holds none.
int32_t ZorvaBandwidthEstimation::HeldSampleMean() const {
  return state_.rtt_count > 0 ? state_.rtt_sum / state_.rtt_count : 0;
}

// Keeps a running sum over a ring of 16 samples, so the mean needs no loop. The means artt,
// artt_avg and min1 move only once the ring is full.
void ZorvaBandwidthEstimation::UpdateRtt(int32_t rtt_ms) {
  ZorvaBweState& s = state_;
  const int32_t rtt = std::clamp(rtt_ms, 0, kZorvaMaxRttSample);
  s.new_rtt_sample = true;
  s.rtt = rtt;
  // Zero means unset; without this seed the minimum below would stay at 0.
  if (s.startup_min_rtt == 0) s.startup_min_rtt = rtt;
  s.rttmax = std::max(s.rttmax, rtt);
  if (s.startup_phase >= -1) {
    s.startup_max_rtt = std::max(s.startup_max_rtt, rtt);
    s.startup_min_rtt = std::min(s.startup_min_rtt, rtt);
  }
  // The value leaving the slot is taken out of the sum before the slot is overwritten.
  s.rtt_sum += rtt - s.rtt_ring[s.rtt_index];
  s.rtt_ring[s.rtt_index] = rtt;
  if (s.rtt_count < 16) ++s.rtt_count;
  s.rtt_index = (s.rtt_index + 1) % 16;
  if (s.rtt_count == 16) {
    const int32_t a = s.rtt_sum / 16;
    // An artt_avg of -1 marks the first full ring, which seeds both the average and the baseline.
    if (s.artt_avg == -1) {
      s.min1 = a;
      s.artt_avg = a;
    }
    s.artt = a;
    s.min1 = std::min(s.min1, a);
    // The delay baseline stays within 15 to 800 ms, so the limits built on it stay bounded.
    if (s.min1 < 15) {
      s.min1 = 15;
    } else if (s.min1 > 800) {
      s.min1 = 800;
    }
    s.artt_avg = (s.artt_avg + a) / 2;
  }
  // Smoothed distance from the mean: a var of 10 and a sample 50 ms off give 9 + 5 = 14.
  s.var = static_cast<int32_t>(static_cast<float>(s.var) * 0.9f +
                               static_cast<float>(std::abs(rtt - s.artt)) * 0.1f);
  const int32_t x = s.artt > 0 ? s.artt : HeldSampleMean();
  s.arttmin = s.arttmin == 0 ? x : std::min(s.arttmin, x);
  // A spike asks for a check without waiting for packet statistics. The mean already includes the
  // sample: fifteen of 50 ms and one of 1000 give 109, and 1000 is above 436.
  if (s.rtt_count == 16 && rtt > 4 * s.artt && rtt >= 601) update_due_ = true;
}

// Stores the jitter and its lowest value so far; their difference is the queueing signal the
// checks use. Each call makes a check due.
void ZorvaBandwidthEstimation::SetPacketStat(int32_t average_uplink_jitter, double loss_rate,
                                             uint32_t bandwidth_kbps) {
  ZorvaBweState& s = state_;
  const int32_t jitter = average_uplink_jitter;
  s.bwsent = bandwidth_kbps;
  s.acc = jitter;
  s.accbase = std::min(s.accbase, jitter);
  // A value below -1000 counts as unset, so the first jitter seeds the average.
  if (s.acca < -1000) {
    s.acca = jitter;
  } else {
    s.acca = static_cast<int32_t>(static_cast<float>(jitter) * 0.1f + static_cast<float>(s.acca) * 0.9f);
  }
  s.accv = static_cast<int32_t>(std::fabs(static_cast<float>(jitter) - static_cast<float>(s.acca)) * 0.2f +
                                static_cast<float>(s.accv) * 0.8f);
  NYT_LOG(0) << "SetPacketStat" << ", average_uplink_jitter = " << jitter << ", loss_rate = " << loss_rate
             << ", bandwidth = " << bandwidth_kbps << ", accumulated_indicator_send = " << s.acc
             << ", accumulated_indicator_base_send = " << s.accbase;
  // NaN and out-of-range rates would poison the smoothed loss for good.
  s.curloss = std::isnan(loss_rate) ? 0.0 : std::clamp(loss_rate, 0.0, 1.0);
  // Loss rises faster than it fades: from 0, a sample of 0.08 gives 0.03, and a following 0 brings
  // it to 0.02625.
  if (s.curloss >= s.aloss) {
    s.aloss = (5 * s.aloss + 3 * s.curloss) / 8;
  } else {
    s.aloss = (7 * s.aloss + s.curloss) / 8;
  }
  if (s.startup_phase >= -1) s.startup_max_loss = std::max(s.curloss, s.startup_max_loss);
  update_due_ = true;
}

// Answers whether CheckUserBandwidth should run. During a hold only an already pending mark
// counts; otherwise a long spell without delay, loss or rate changes can also make a check due, so
// that the rate may climb.
bool ZorvaBandwidthEstimation::TimeToUpdateUserBwEst(int64_t now) {
  ZorvaBweState& s = state_;
  if (s.onhold >= 0) return update_due_;
  // The quiet spell needed grows with repeated holds: 20 s, 60 s from the fifth, 120 s from the
  // eighth.
  int64_t wait = 20000;
  if (s.holdcnt >= 8) {
    wait = 120000;
  } else if (s.holdcnt >= 5) {
    wait = 60000;
  }
  if (!(s.last_check_time > 0 && s.rtt_count >= 6)) return update_due_;
  const int32_t x = s.artt > 0 ? s.artt : HeldSampleMean();
  s.arttmin = s.arttmin == 0 ? x : std::min(s.arttmin, x);
  const bool near_min = s.arttmin > 0 && s.rtt <= s.arttmin + 50;
  if (((x > 49 || s.rtt > 99) && !near_min) || ((x <= 49 && s.rtt <= 99) && !(s.artt_avg < 50 || near_min))) {
    // Delay restarts the quiet spell. With an arttmin of 40 ms, a sample of 120 is over both 90
    // and 99 and does so, while one of 85 is near the minimum and does not.
    s.last_quick_bw_up_stop_time = now;
  }
  if (s.curloss >= 0.08) s.last_quick_bw_up_stop_time = now;
  // A rate change restarts the spell too.
  s.last_quick_bw_up_stop_time = std::max(s.last_quick_bw_up_stop_time, s.last_change_time);
  if (now - s.last_check_time >= std::max<int64_t>(s.arttmin, 140) && s.new_rtt_sample && max_kbps_ >= 300 &&
      output_kbps_ > 0 && max_kbps_ - output_kbps_ >= 101 && now - s.last_quick_bw_up_stop_time >= wait &&
      s.aloss < 0.1) {
    // Reached only with a fresh RTT sample, at least 140 ms since the last check, low loss and at
    // least 101 kbps of room below the maximum.
    update_due_ = true;
    NYT_LOG(0) << "TimeToUpdateUserBwEst" << "may be quick bw up, at_time = " << now
               << ", last_quick_bw_up_stop_time = " << s.last_quick_bw_up_stop_time
               << ", diff = " << now - s.last_quick_bw_up_stop_time;
  }
  return update_due_;
}

// Before the first check the target is 0 and the start rate is returned. Without a positive value
// it returns false and leaves *out untouched.
bool ZorvaBandwidthEstimation::GetTargetBitrate(int64_t* out) const {
  int64_t value = state_.target;
  if (value == 0) value = start_kbps_;
  if (value <= 0) return false;
  *out = value;
  return true;
}

void ZorvaBandwidthEstimation::InitFromStartBitrate() {
  // A start rate of 300 gives an estimate of 333.
  state_.bwe = static_cast<uint32_t>(static_cast<float>(start_kbps_) / 0.9f);
}

// Accepts the present delay as normal: the jitter difference becomes 0 and min1 becomes the last
// RTT plus 20, so 100 ms gives 120. The outer branches keep min1 within 15 to 800.
void ZorvaBandwidthEstimation::ResetDelayBaseline() {
  ZorvaBweState& s = state_;
  s.accbase = s.acc;
  if (s.rtt < -5) {
    s.min1 = 15;
  } else if (s.rtt > 780) {
    s.min1 = 800;
  } else {
    s.min1 = s.rtt + 20;
  }
}

void ZorvaBandwidthEstimation::EndHold(int64_t now) {
  // Without a hold nothing changes, so hold_end_time keeps the end of the last real one.
  if (state_.onhold < 0) return;
  state_.onhold = -1;
  state_.hold_end_time = now;
}

// Cuts the estimate on heavy smoothed loss and returns true if it did. It acts only when the
// estimate is above twice the sent rate: 1000 with 300 sent drops to 600, or to 300 once the
// jitter difference reaches 401.
bool ZorvaBandwidthEstimation::CheckLossDrop() {
  ZorvaBweState& s = state_;
  const int32_t diff = s.acc - s.accbase;
  double thr = 0.2;
  int32_t ref = 300;
  if (aggressive_level_ == 4) {
    thr = 0.5;
    ref = 800;
  } else if (aggressive_level_ == 3) {
    thr = diff < 60 ? 0.4 : 0.3;
  }
  // Loss above 0.2 is enough at the stricter levels too when jitter is also high.
  if (!(s.aloss > thr || (s.aloss > 0.2 && diff > ref))) return false;
  const uint64_t twice_sent = 2ull * s.bwsent;
  if (s.bwe > twice_sent && ((s.bwe >= 301 && diff > ref / 2) || s.bwsent >= 151)) {
    s.bwe = diff >= 401 ? s.bwsent : static_cast<uint32_t>(twice_sent);
    return true;
  }
  return false;
}

// Runs one check. The estimate on entry is kept in pre, and later steps compare with it to tell a
// raise from a cut, so the order of the rules matters. The cap comes after the hold is entered,
// the hold's ceiling after the cap, and the floor last.
void ZorvaBandwidthEstimation::CheckUserBandwidth(int64_t now) {
  ZorvaBweState& s = state_;
  // A maximum of 0 means 800 kbps. A minimum above the cap is ignored, so floor never exceeds cap.
  const uint32_t cap = max_kbps_ == 0 ? 800u : static_cast<uint32_t>(max_kbps_);
  const uint32_t floor = (min_kbps_ > 0 && static_cast<uint32_t>(min_kbps_) <= cap) ? static_cast<uint32_t>(min_kbps_)
                                                                                     : 0u;
  const uint32_t pre = s.bwe;
  bool fast = aggressive_level_ < 4 && s.settled;
  bool jitter_high = false;
  bool delay_triggered = false;
  bool dropped = false;
  const int32_t diff = s.acc - s.accbase;
  NYT_LOG(0) << "CheckUserBandwidth" << ", pre = " << s.bwe << ", target = " << (s.target == 0 ? -1 : s.target)
             << ", rttmax = " << s.rttmax << ", rtt = " << s.rtt << ", artt = " << s.artt << ", bwsent = " << s.bwsent
             << ", acc = " << s.acc << ", accbase = " << s.accbase << ", diff = " << diff << ", min1 = " << s.min1
             << ", aloss = " << s.aloss << ", curloss = " << s.curloss << ", arttmin = " << s.arttmin
             << ", at_time = " << now << ", no_sufficient_bw = " << no_sufficient_bw_;

  if (s.startup_phase == 1) {
    // This first check only loads the start rate and the first startup sample; the delay and loss
    // rules wait for the next one.
    s.startup_phase = 0;
    s.startup_acc = static_cast<uint32_t>(static_cast<float>(s.bwsent) * 0.15f);
    s.startup_last_bwsent = s.bwsent;
    InitFromStartBitrate();
  } else {
    // Delay rule.
    const int32_t limit = s.min1 + (fast ? 90 : 110);
    if (s.rtt < limit) {
      // Growth slows as jitter rises: an estimate of 640 goes to 665, 654 or 651. From a
      // difference of 70 on it stays put and is noted as high jitter.
      if (diff <= 29) {
        s.bwe += (s.bwe >> 6) + 15;
      } else if (diff <= 49) {
        s.bwe += (s.bwe >> 7) + 9;
      } else if (diff <= 69) {
        s.bwe += (s.bwe >> 7) + 6;
      } else {
        jitter_high = true;
      }
    } else {
      // Judged on the 16-sample mean, so one late packet does not trigger it. The second form
      // catches paths with a low baseline: with min1 at 20, a mean of 301 is already severe.
      const bool severe = (s.artt >= 401 && s.artt > s.min1 + 280) || (s.artt >= 251 && s.artt > 3 * s.min1 + 240);
      const bool moderate =
          !severe && ((s.artt >= 201 && s.artt > s.min1 + 180) || (s.artt >= 151 && s.artt > 2 * s.min1 + 160));
      if (severe) {
        // Jitter sets the depth of the cut. At 100 or less the rate stays, yet the check still
        // counts as triggered by delay.
        if (diff > 200) {
          if (s.bwe > s.bwsent) {
            s.bwe = s.bwsent;
            dropped = true;
          } else {
            s.bwe -= s.bwe >> 4;
          }
        } else if (diff > 150) {
          s.bwe -= s.bwe >> 5;
        } else if (diff > 100) {
          s.bwe -= s.bwe >> 6;
        }
        s.last_change_time = now;
        delay_triggered = true;
      } else if (moderate && s.artt > s.artt_avg) {
        if (diff > 250) {
          if (s.bwe > s.bwsent) {
            s.bwe = s.bwsent;
            dropped = true;
          }
        } else if (diff > 200) {
          s.bwe -= s.bwe >> 6;
        } else if (diff > 100) {
          s.bwe -= s.bwe >> 7;
        }
        s.last_change_time = now;
        delay_triggered = true;
      }
    }

    // Queue rule.
    if (s.settled && s.new_rtt_sample && s.bwe == pre) {
      // Looks for a standing queue when the delay rule left the rate alone; rttmax is the peak
      // since the last check.
      if ((s.rttmax > s.min1 + 140 && s.artt > s.artt_avg) || s.artt > s.min1 + 120) {
        delay_triggered = true;
        // Without fast the rate stays, but the trigger can still lead to a baseline reset below.
        if (fast) {
          s.last_change_time = now;
          if (diff > 150) {
            s.bwe = pre - (pre >> 4);
          } else if (diff > 80) {
            s.bwe = pre - (pre >> 5);
          }
        }
      }
    }

    // Baseline reset.
    const bool rtt_seen = s.settled && s.new_rtt_sample;
    // High but steady delay suggests a property of the path rather than a growing queue, so it may
    // become the new baseline.
    const bool low_var = s.var < 3;
    const bool on_hold = s.onhold >= 0;
    if (aggressive_level_ <= 2) {
      // These levels move the baseline but leave a hold in force; the higher ones below end it as
      // well.
      if (rtt_seen && delay_triggered && low_var) ResetDelayBaseline();
    } else if (rtt_seen && ((delay_triggered && low_var) || (jitter_high && low_var) ||
                            (jitter_high && s.accCnt >= 3 && s.artt < s.min1 + 50) ||
                            ((low_var || s.artt < s.min1 + 45) && on_hold && s.bwe >= s.chold) ||
                            (s.var <= 1 && s.artt > s.min1 + 90))) {
      ResetDelayBaseline();
      EndHold(now);
    }

    // Startup: the first three bandwidth samples weigh 0.15, 0.25 and 0.6.
    if (s.bwsent != s.startup_last_bwsent && s.startup_phase >= -1) {
      // A sample counts only when the sent bandwidth differs from the last one; the phase steps
      // down to -3, where startup is over.
      --s.startup_phase;
      s.startup_last_bwsent = s.bwsent;
      const bool good_rtt = s.artt > 0 && s.artt < 100 && s.artt < s.min1 + 20 && s.rttmax < s.min1 + 40;
      const bool grew = (s.arttmin > 0 && s.startup_max_rtt > s.arttmin + 400) ||
                        (s.startup_min_rtt > 0 && s.startup_max_rtt > s.startup_min_rtt + 500);
      const double sent = static_cast<double>(s.bwsent);
      if (s.startup_phase == -1) {
        s.startup_acc = static_cast<uint32_t>(s.startup_acc + 0.25 * sent);
        // Delay that grew this much ends startup early. The second sample then also takes the
        // third's weight: 200 and 400 give 30 + 100 + 240 = 370.
        if (grew && s.startup_max_rtt >= 501 && !good_rtt) {
          s.startup_acc = static_cast<uint32_t>(s.startup_acc + 0.6 * sent);
          s.bwe = s.startup_acc;
          s.settled = true;
          s.smoothed_bwe = s.bwe;
          s.startup_phase = -3;
          s.last_change_time = now;
          if (aggressive_level_ < 4) fast = true;
        }
      } else if (s.startup_phase == -2) {
        s.startup_acc = static_cast<uint32_t>(s.startup_acc + 0.6 * sent);
        const double k = std::max(s.startup_max_loss, s.aloss);
        s.startup_max_loss = k;
        const bool l = (s.arttmin > 0 && s.startup_max_rtt > s.arttmin + 250) ||
                       (s.startup_min_rtt > 0 && s.startup_max_rtt > s.startup_min_rtt + 350);
        if (!good_rtt && (grew || (l && (k > 0.4 || s.aloss > 0.25)))) {
          double w = s.startup_acc;
          // Scales up for lost packets while loss is moderate; 750 at a loss of 0.25 becomes 1000,
          // and the division by 0.9 then gives 1111. The first test keeps the divisor away from
          // zero.
          if (1 - s.aloss > 0.2 && k < 0.3) w = std::trunc(w / (1 - s.aloss));
          s.bwe = static_cast<uint32_t>(std::min(w / 0.9, 4294967295.0));
          s.settled = true;
          s.smoothed_bwe = s.bwe;
          s.last_change_time = now;
          if (aggressive_level_ < 4) fast = true;
        }
      }
    }

    // Sent-rate floor.
    if (!(aggressive_level_ <= 3 && s.settled && s.bwe <= pre)) s.bwe = std::max(s.bwe, s.bwsent);

    if (CheckLossDrop()) s.last_change_time = now;

    // Idle averaging.
    if (s.new_rtt_sample) {
      // Counts checks in a row without a new RTT. From the fifth on, an estimate far above the
      // traffic falls to twice the mean sent rate: a mean of 100 takes 1000 down to 200.
      s.idle_bwsent_sum = 0;
      s.idle_check_count = 0;
    } else {
      s.idle_bwsent_sum += s.bwsent;
      ++s.idle_check_count;
      if (s.idle_check_count >= 5) {
        const uint32_t m = s.idle_bwsent_sum / s.idle_check_count;
        if (m >= 81 && 2.0 * m < 0.9 * s.bwe - 20) {
          s.bwe = 2 * m;
          s.last_change_time = now;
          s.idle_bwsent_sum = 0;
          s.idle_check_count = 0;
        }
      }
    }

    // Applies even without a configured minimum.
    if (s.bwe <= 49) s.bwe = 49;
  }

  // Hold entry.
  if (aggressive_level_ <= 3) {
    // Follows cuts with weight 0.2 and raises with 0.1.
    auto smooth = [&s] {
      if (s.bwe >= s.smoothed_bwe) {
        s.smoothed_bwe = 0.9 * s.smoothed_bwe + 0.1 * s.bwe;
      } else {
        s.smoothed_bwe = 0.8 * s.smoothed_bwe + 0.2 * s.bwe;
      }
    };
    // Any net cut starts a hold at the smoothed estimate, or restarts a running one.
    if (s.bwe < pre) {
      s.settled = true;
      smooth();
      s.chold = s.smoothed_bwe > 0 ? static_cast<uint32_t>(s.smoothed_bwe) : static_cast<uint32_t>(max_kbps_);
      s.onhold = now;
      // A hold less than 80 above the previous one counts as a repeat and takes the lower level:
      // after 500, a 560 becomes 500, while 600 stands as new. The sum is in 64 bits so that it
      // cannot wrap.
      if (static_cast<uint64_t>(s.chold) < static_cast<uint64_t>(s.prhold) + 80) {
        ++s.holdcnt;
        s.chold = std::min(s.chold, s.prhold);
      }
      s.prhold = s.chold;
      s.up = 0;
      s.goodrtt = 0;
    } else {
      if (s.settled) {
        smooth();
        // With fast, a hold outlasts this check and ends only by a baseline reset or the release
        // rules below.
        if (!fast) EndHold(now);
      } else {
        s.smoothed_bwe = s.bwe;
        EndHold(now);
      }
      // Counts raises in a row; an unchanged estimate starts over.
      s.up = s.bwe == pre ? 0 : s.up + 1;
    }
  }

  // Counters, floor and cap.
  s.accCnt = jitter_high ? s.accCnt + 1 : 0;
  if (s.bwe < floor) {
    ++s.below_floor_count;
    // Below the floor the baselines may be out of date. They are reset at once if delay is near
    // min1 or the rate is unsettled, from the fourth such check if the RTT is steady, and from the
    // thirtieth regardless.
    if (s.artt < s.min1 + 60 || !s.settled) {
      ResetDelayBaseline();
    } else if (s.below_floor_count >= 4) {
      if (s.new_rtt_sample && s.var <= 4) {
        if (s.var <= 1) EndHold(now);
        ResetDelayBaseline();
      } else if (s.below_floor_count >= 30) {
        ResetDelayBaseline();
      }
    }
  } else {
    s.below_floor_count = 0;
  }
  // After 21 checks in a row of high jitter, that jitter becomes the baseline. The test needs
  // rttmax, so it comes before the clearing below.
  if (s.accCnt >= 21 && s.rttmax > 0 && s.artt > 0) ResetDelayBaseline();
  s.rttmax = 0;
  s.bwe = std::min(s.bwe, cap);

  // Good-delay count and hold release.
  if (aggressive_level_ <= 3) {
    // Levels up to 1 judge the variation in ms, higher ones as a percentage of the mean: 10 ms at
    // 200 ms counts as 5.
    const bool low_levels = aggressive_level_ <= 1;
    // In 64 bits: a peer's delays can make the variation large enough that
    // a hundredfold overflows.
    const int32_t m = low_levels ? s.var
                                 : (s.artt != 0 ? static_cast<int32_t>(std::clamp<int64_t>(
                                                      int64_t{s.var} * 100 / s.artt, INT32_MIN, INT32_MAX))
                                                : 0);
    const bool low_loss = s.curloss < 0.08;
    const int32_t a = low_levels ? (low_loss ? 8 : 2) : 20;
    const int32_t t = low_levels ? 10 : 30;
    const int32_t b = low_levels ? (low_loss ? 5 : 2) : 10;
    // Three repeats hold for 60 s at the low levels and 30 s at the others. With no repeats the
    // time is 0, so the hold ends within this same check.
    const int64_t hold_time = low_levels ? std::min<int64_t>(int64_t{s.holdcnt} * 20000, 150000)
                                         : std::min<int64_t>(int64_t{s.holdcnt} * 10000, 40000);
    const int32_t k = low_levels ? 10 : 5;
    const int32_t mm = low_levels ? 8 : 4;
    const int32_t l = low_levels ? 25 : 10;
    const int32_t d = s.acc - s.accbase;
    // Steady and low delay counts as good, strong variation starts the count over, and in between
    // the mean RTT and jitter decide.
    if (m <= a && d < t) {
      ++s.goodrtt;
    } else if (m > b) {
      s.goodrtt = 0;
    } else {
      const bool good = low_levels ? ((s.artt < 50 && d < 71) || s.artt < 20 || (s.artt < 90 && d < 37))
                                   : ((s.artt < s.min1 + 50 && d < 81) || (s.artt < s.min1 + 80 && d < 51) ||
                                      s.artt < s.min1 + 30);
      if (good) ++s.goodrtt;
    }
    if (s.onhold < 0) {
      // More than a minute without a hold clears the repeats, which also shortens the wait for a
      // quick raise.
      if (s.hold_end_time >= 0 && now - s.hold_end_time > 60000) s.holdcnt = 0;
    } else if (now - s.onhold >= hold_time || (s.up >= k && s.goodrtt >= mm) || s.goodrtt >= l) {
      EndHold(now);
    } else {
      // While held, the estimate may not pass the hold level.
      s.bwe = std::min(s.bwe, s.chold);
    }
  }

  NYT_LOG(0) << "CheckUserBandwidth" << ", onhold = " << s.onhold << ", chold = " << s.chold
             << ", prhold = " << s.prhold << ", holdcnt = " << s.holdcnt << ", goodrtt = " << s.goodrtt
             << ", up = " << s.up << ", var = " << s.var << ", loss = " << s.curloss << ", bwe = " << s.bwe
             << ", diff = " << s.acc - s.accbase << ", accCnt = " << s.accCnt << ", acca = " << s.acca
             << ", accv = " << s.accv;

  // Repeated because the hold level can lie below the floor.
  s.bwe = std::max(s.bwe, floor);
  const uint32_t r = s.bwe;
  s.target = static_cast<int32_t>(std::min<uint32_t>(r, 0x7FFFFFFF));
  // Marks the sample as used; if no RTT arrives before the next check, that one counts as idle.
  s.new_rtt_sample = false;
  s.last_check_time = now;
  output_kbps_ = s.target;
  update_due_ = false;
  if (s.settled) {
    // Set as soon as the rate is under 90% of the cap or was dropped to the sent rate; cleared
    // only when at least 2001 ms have passed since the last such check.
    if (dropped || r < 0.9 * cap) {
      no_sufficient_bw_ = true;
      no_sufficient_bw_time_ = now;
    } else if (no_sufficient_bw_ && now - no_sufficient_bw_time_ >= 2001) {
      no_sufficient_bw_ = false;
      no_sufficient_bw_time_ = now;
    }
  }
}

}  // namespace zorva::nyt
