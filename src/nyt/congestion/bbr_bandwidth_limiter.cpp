/*
 * Turns the rates of each delivery sample into one bandwidth figure and feeds it to the sender's
 * own maximum filter, held by pointer. Filter first sets how long app-limited samples are held
 * back, then updates the window-rate filter, bounds the timestamp candidate by it, derives the
 * shaping cap, and last applies floor and caps to the bandwidth candidate. Later steps read what
 * earlier ones wrote, so their order matters. Reset brings the limiter's filters into line when
 * the sender lowers its estimate.
 */
#include "nyt/congestion/bbr_bandwidth_limiter.h"

#include <algorithm>
#include <limits>

#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {

namespace {

constexpr int64_t kLimiterMinRate = 50000;  // bit/s

// trunc(rate x factor), 0 for negative results, saturated.
int64_t LimiterScale(int64_t rate, double factor) {
  const double v = static_cast<double>(rate) * factor;
  // The negated test also sends NaN to 0. The limit of 9.2e18 lies just under 2^63, so the cast
  // below cannot overflow.
  if (!(v > 0)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(v);
}

}  // namespace

Bandwidth GrowthCap::Apply(int64_t now, Bandwidth bw, Bandwidth reference, const Inputs& in) {
  // Nothing else clears start_time_, so without this an expired growth period would never be
  // followed by another.
  if (reference < last_reference_) start_time_ = 0;
  last_reference_ = reference;
  const bool acts = in.bw_in_limit && reference < bw && in.in_probe_bw && enabled_ &&
                    (in.growth_cap_gate < 300001 || in.queueing_time < 400001 || (in.max_source_set && in.random_loss));
  if (!acts) return bw;
  if (start_time_ == 0) {
    start_time_ = now;
    base_ = reference;
  }
  const int64_t t = now - start_time_;
  double factor = 0;
  // Heavier loss gets smaller steps over 3 s instead of 2 s. A base of 10 Mbit/s at t = 1.2 s
  // allows 15 Mbit/s with low loss, but 13 Mbit/s when both loss rates exceed 5 percent.
  if (in.loss_rate >= 0.05f && in.period_loss_rate > 0.05f) {
    factor = t <= 999999 ? 1.1 : t <= 1999999 ? 1.3 : t <= 2499999 ? 1.6 : t <= 3000000 ? 2.0 : 0;
  } else {
    factor = t <= 999999 ? 1.15 : t <= 1499999 ? 1.5 : t <= 2000000 ? 2.0 : 0;
  }
  if (factor == 0) return bw;
  return std::min(bw, Bandwidth::FromBitsPerSecond(LimiterScale(base_.ToBitsPerSecond(), factor)));
}

BbrBandwidthLimiter::BbrBandwidthLimiter(const PathStats* stats, const RttStats* rtt_stats,
                                         WindowedMaxFilter<int64_t>* sender_filter)
    : stats_(stats), rtt_stats_(rtt_stats), sender_filter_(sender_filter) {}

GrowthCap::Inputs BbrBandwidthLimiter::CapInputs(int32_t mode) const {
  GrowthCap::Inputs in;
  in.in_probe_bw = mode == kProbeBw;
  in.bw_in_limit = stats_->bw_in_limit;
  in.loss_rate = stats_->loss_rate;
  in.period_loss_rate = stats_->period_loss_rate;
  // Microseconds needed to send the queued bytes: 125000 bytes at 10 Mbit/s give 100000. A send
  // rate of 0 counts as no queue.
  in.queueing_time =
      stats_->send_rate.ToBitsPerSecond() > 0
          ? static_cast<int64_t>(stats_->queued_bytes) * 8 * 1000000 / stats_->send_rate.ToBitsPerSecond()
          : 0;
  in.growth_cap_gate = stats_->growth_cap_gate;
  in.max_source_set = max_source_set_;
  in.random_loss = stats_->loss_class == 2;
  return in;
}

void BbrBandwidthLimiter::Reset(Bandwidth value, uint64_t round) {
  const int64_t v = value.ToBitsPerSecond();
  const int64_t r = static_cast<int64_t>(round);
  output_filter_.Reset(v, r);
  // These two filters are touched only when their best lies above the new value, so a reset never
  // raises them.
  if (timestamp_filter_.GetBest() > v) timestamp_filter_.Reset(v, r);
  if (window_rate_filter_.GetBest() > v) window_rate_filter_.Reset(v, r);
}

Bandwidth BbrBandwidthLimiter::Filter(int32_t mode, bool app_limited, Bandwidth bandwidth, Bandwidth timestamp_rate,
                                      Bandwidth window_rate, Bandwidth shaping_estimate, uint64_t round_count,
                                      int64_t now, int64_t last_startup_time) {
  if (stats_ == nullptr) return timestamp_rate;
  const PathStats& s = *stats_;
  const int64_t round = static_cast<int64_t>(round_count);
  const int64_t sender_max = sender_filter_->GetBest();
  const bool held = s.bandwidth_hold_state.has_value() && *s.bandwidth_hold_state == 1;
  const int64_t bw = bandwidth.ToBitsPerSecond();
  const int64_t ts = timestamp_rate.ToBitsPerSecond();
  const int64_t wr = window_rate.ToBitsPerSecond();
  const bool has_shaping_estimate = !shaping_estimate.IsInfinite();
  const int64_t srtt = rtt_stats_->smoothed_rtt();
  const int64_t min_rtt = rtt_stats_->windowed_min_rtt();

  // 1. Holds.
  if (!app_limited && !held) {
    if (wr != 0 && window_rate_hold_ >= 0) --window_rate_hold_;
    if (ts != 0 && timestamp_hold_ >= 0) --timestamp_hold_;
    if (bw != 0 && bandwidth_hold_ >= 0) --bandwidth_hold_;
  } else {
    window_rate_hold_ = 2;
    timestamp_hold_ = 1;
    bandwidth_hold_ = 1;
  }
  // 2. The largest held-back rate of each kind.
  if (window_rate_hold_ > 0 && wr < window_rate_filter_.GetBest()) window_rate_pending_ = std::max(window_rate_pending_, wr);
  if (timestamp_hold_ > 0 && ts < timestamp_filter_.GetBest()) timestamp_pending_ = std::max(timestamp_pending_, ts);
  if (bandwidth_hold_ > 0 && bw < sender_max) bandwidth_pending_ = std::max(bandwidth_pending_, bw);

  // 3. Window rate.
  if (wr != 0) {
    if (window_rate_hold_ <= 0) {
      window_rate_filter_.Update(wr, round);
      if (window_rate_pending_ > window_rate_filter_.GetBest()) window_rate_filter_.Reset(window_rate_pending_, round);
    } else if (wr >= window_rate_filter_.GetBest()) {
      window_rate_filter_.Update(held ? window_rate_filter_.GetBest() : wr, round);
    }
  }

  // 4. Jitter gain.
  float gain = 1.0f;
  // Makes up for the lost share: a jitter loss rate of 0.2 gives 1.25. The test for 1 or more
  // keeps the divisor above zero.
  if (s.jitter_flag) gain = s.jitter_loss_rate >= 1.0f ? 10.0f : std::min(1.0f / (1.0f - s.jitter_loss_rate), 10.0f);

  // 5. Timestamp candidate.
  if (ts != 0) {
    const int64_t best = timestamp_filter_.GetBest();
    int64_t c = 0;
    if (timestamp_hold_ == 0 && ts < timestamp_pending_) {
      c = timestamp_pending_;
    } else if (held && ts >= best) {
      c = best;
    } else if (!app_limited || ts >= best) {
      if (timestamp_hold_ < 1 || ts >= best) c = ts;
    } else if (srtt >= 0 && srtt < min_rtt + 100000) {
      // While the smoothed RTT is less than 100 ms above its minimum, a low app-limited rate
      // enters the known best again instead of itself.
      c = best;
    }
    if (c != 0) {
      if (s.period_loss_valid) {
        c = growth_cap_c_
                .Apply(now, Bandwidth::FromBitsPerSecond(c), Bandwidth::FromBitsPerSecond(best), CapInputs(mode))
                .ToBitsPerSecond();
      }
      if (window_rate_filter_.GetBest() != 0 && mode != kStartup) {
        c = std::min(c, LimiterScale(window_rate_filter_.GetBest(), 1.1));
      }
      timestamp_filter_.Update(c, round);
      if (timestamp_filter_.GetBest() != 0) {
        // With a best of 8 Mbit/s, a loss rate of 0.2, no shaping estimate and a loss class other
        // than 1, the cap becomes about 10 Mbit/s.
        const double g = s.loss_class == 1 ? static_cast<double>(gain)
                                           : (s.loss_rate < 1.0f ? 1.0 / (1.0 - static_cast<double>(s.loss_rate)) : 10.0);
        shaping_cap_ = Bandwidth::FromBitsPerSecond(
            has_shaping_estimate ? LimiterScale(shaping_estimate.ToBitsPerSecond(), g * 1.1)
                                 : LimiterScale(timestamp_filter_.GetBest(), g));
      }
    }
  }

  // 6. Bandwidth candidate.
  const int64_t r = LimiterScale(bw, static_cast<double>(gain));
  int64_t c = 0;
  if (bandwidth_hold_ == 0 && r < bandwidth_pending_) {
    c = bandwidth_pending_;
  } else if (mode == kStartup || r <= sender_max || !held) {
    c = r;
    // A low app-limited rate stands for the known maximum while the RTT stays near its minimum;
    // otherwise 0 drops the sample.
    if (app_limited && r < sender_max) c = (srtt >= 0 && srtt < min_rtt + 80000) ? sender_max : 0;
  }

  // 7. Floor and caps.
  int64_t res = 0;
  if (c != 0) {
    int64_t floor = std::max(min_source_floor_.ToBitsPerSecond(), kLimiterMinRate);
    // An infinite floor means that none was set; left as it is, it would lift the result to
    // infinity.
    if (floor == INT64_MAX) floor = kLimiterMinRate;
    res = std::max(c, floor);
    const bool probing = (last_startup_time > 0 && now - last_startup_time > 3200000) || s.loss_class == 2;
    if (probing && mode != kStartup && check_a_enabled_) {
      const int64_t cap = shaping_cap_.ToBitsPerSecond();
      // In these cases the cap binds directly; otherwise 1.35 times the cap does, so 10 Mbit/s
      // allows 13.5.
      if (((s.loss_rate > 0.05f && s.bw_in_limit) || s.jitter_flag || has_shaping_estimate) && cap < res) {
        res = cap;
      } else if (!shaping_cap_.IsInfinite() && cap != 0) {
        const int64_t x = LimiterScale(cap, 1.35);
        if (x < res && (now - last_below_cap_time_ < 6000000 || check_d_enabled_)) {
          res = x;
          if (app_limited) res = std::max(res, sender_max);
        }
      }
    }
    if (s.period_loss_valid) {
      // The reference here is sender_max. Sharing one GrowthCap with step 5 would let either
      // reference restart the other's clock.
      res = growth_cap_b_
                .Apply(now, Bandwidth::FromBitsPerSecond(res), Bandwidth::FromBitsPerSecond(sender_max),
                       CapInputs(mode))
                .ToBitsPerSecond();
    }
  }

  // 8. Spent holds forget their pending value.
  if (window_rate_hold_ == 0) window_rate_pending_ = 0;
  if (timestamp_hold_ == 0) timestamp_pending_ = 0;
  if (bandwidth_hold_ == 0) bandwidth_pending_ = 0;
  if ((mode == kProbeBw || mode == kProbeRtt) && !shaping_cap_.IsInfinite() &&
      std::max(sender_max, res) < LimiterScale(shaping_cap_.ToBitsPerSecond(), 1.1)) {
    last_below_cap_time_ = now;
  }

  // 9. The sender's filter learns.
  if (res == 0) return Bandwidth::Zero();
  output_filter_.Update(res, round);
  // Without one of these conditions a result below the sender's maximum is returned but kept out
  // of its filter, so they are what lets the estimate fall.
  const bool forced = s.congestion_counter >= 16 ||
                      (s.period_loss_valid && s.period_loss_rate >= kRandomLossCeiling && s.loss_class_2 != 0) ||
                      (s.early_congestion_suppression && s.early_congestion_suppression_count > 20);
  if (!forced && res < sender_max) return Bandwidth::FromBitsPerSecond(res);
  sender_filter_->Update(res, round);
  const int64_t best = sender_filter_->GetBest();
  // Saturates: a peer-inflated estimate can already sit at the top.
  const int64_t raised = best < -99999                                     ? 0
                         : best > std::numeric_limits<int64_t>::max() - 100000 ? std::numeric_limits<int64_t>::max()
                                                                           : best + 100000;
  // Keeps the sender's best from ending more than 100 kbit/s below the limiter's own: 5.0 against
  // 5.2 Mbit/s is reset to 5.2.
  if (raised < output_filter_.GetBest()) sender_filter_->Reset(output_filter_.GetBest(), round);
  return Bandwidth::FromBitsPerSecond(res);
}

}  // namespace zorva::nyt
