/*
 * Decides whether recent losses come with signs of congestion or look random. OnTick gathers the
 * link statistics, maintains the RTT and jitter minima and runs Classify about once a second;
 * Classify shifts its two verdicts into bit histories. The query methods read those histories, so
 * one odd decision does not necessarily turn the answer.
 */
#include "nyt/network/loss_differentiation_algorithm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {
namespace {

// Counts the set bits among the three latest decisions; bit 0 is the newest.
int LdaCount3(uint32_t history) { return std::popcount(history & 7u); }

}  // namespace

void LossDifferentiation::OnTick(int64_t now, const PathStats& stats, const RttStats& rtt) {
  if (last_run_ <= 0) last_run_ = now;
  const double srtt_ms = static_cast<double>(rtt.smoothed_rtt()) / 1000.0;
  std::optional<int32_t> jitter = stats.forward_delays.mean;
  if (!jitter) jitter = stats.rtt_delays.mean;
  // Between runs, or while a figure is missing, only the RTT minimum is followed. The first tick
  // sets last_run_ to now, so a full interval passes before the first decision.
  if (!jitter || !stats.link_loss_ratio || !stats.link_burst_ratio || now - last_run_ <= kRunInterval) {
    if (min_smoothed_rtt_ms_ < 0 || srtt_ms < min_smoothed_rtt_ms_) min_smoothed_rtt_ms_ = srtt_ms;
  } else {
    last_run_ = now;
    const int64_t stable_seconds = stable_since_ > 0 ? (now - stable_since_) / 1000000 : 0;
    const double local_min_ms = static_cast<double>(rtt.windowed_min_rtt()) / 1000.0;
    // Old minima would make a lasting route change look like queueing for good. They are replaced
    // after 2 whole stable seconds if the windowed minimum lies more than 80 ms higher, or after 9
    // in any case.
    if ((local_min_ms > min_smoothed_rtt_ms_ + 80 && stable_seconds > 1) || stable_seconds > 8) {
      NYT_LOG(0) << "Seems delay changed, Reset Min rtt from " << min_smoothed_rtt_ms_ << " to " << srtt_ms
                 << ", accum " << *jitter << ", stable time " << stable_seconds << ", local min " << local_min_ms;
      stable_since_ = 0;
      min_jitter_ms_ = *jitter;
      jitter_divergence_ = -1;
      min_smoothed_rtt_ms_ = srtt_ms;
    }
    Inputs in;
    in.loss = *stats.link_loss_ratio;
    in.burst_loss = *stats.link_burst_ratio;
    in.smoothed_rtt_ms = srtt_ms;
    in.jitter_ms = *jitter;
    in.frequent_bursts = stats.burst_count_most_frequent;
    in.packets = stats.link_packets;
    in.rate_kbps = std::max(stats.acked_bitrate, stats.sent_bitrate) / 1000;
    in.policing = stats.policing_active;
    Classify(in);
  }
  // RTT counts as stable while its deviation stays within 4% of the smoothed value, but at least 5
  // ms: 8 ms at 200 ms, 5 ms at 50 ms.
  const int64_t threshold = std::max<int64_t>(std::llround(0.04 * static_cast<double>(rtt.smoothed_rtt())), 5000);
  if (rtt.mean_deviation() > threshold) {
    stable_since_ = 0;
  } else if (stable_since_ <= 0) {
    stable_since_ = now;
  }
}

void LossDifferentiation::Classify(const Inputs& in) {
  const double L = in.loss, BL = in.burst_loss, S = in.smoothed_rtt_ms, J = in.jitter_ms;
  const double A = in.frequent_bursts;
  if (min_smoothed_rtt_ms_ < 0 || S < min_smoothed_rtt_ms_) min_smoothed_rtt_ms_ = S;
  if (J < min_jitter_ms_) min_jitter_ms_ = J;
  const double JD = J - min_jitter_ms_;
  jitter_divergence_ = JD;
  const double RD = S - min_smoothed_rtt_ms_;
  if (!enabled_) return;

  // Low means under 100 kbit/s, under 200 with fewer than 60 packets, or fewer than 30 packets at
  // any rate. It mutes the guess below, but not the other congestion signs.
  const bool low_traffic = (in.rate_kbps < 200 || in.packets <= 29) && (in.rate_kbps < 100 || in.packets < 60);
  // The share of all losses that fell into the longest burst: 10 lost of 100 with a longest run of
  // 4 gives 0.04 / 0.1 = 0.4.
  const double R = (L > 0 && BL > 0.01) ? BL / L : 0;

  bool guess = false;
  if (L > 0.05 && L < 0.1) {
    guess = A < 3 && R > 0.25 && JD > 20 && RD > 20;
  } else if (L >= 0.1 && L < 0.65) {
    guess = (R > 0.75 && A <= 3 && L >= 0.2) ||
            (JD > 20 && RD > 20 && A <= 3 && (R > 0.25 || (R >= 0.2 && JD > 400 && RD > 400)));
  } else if (L >= 0.7) {
    guess = (R > 0.8 && A < 4) || (JD > 20 && RD > 20 && ((A <= 2 && R > 0.34) || (A < 4 && R > 0.5)));
  }

  // Must run before the two updates below, since it measures the jump against the earlier values:
  // from 0.05 in both, a loss of 0.7 is a boost.
  const bool boost = L > previous_loss_ + 0.6 && L > smoothed_loss_ + 0.5;
  previous_loss_ = L;
  smoothed_loss_ = L >= smoothed_loss_ ? (3 * L + 5 * smoothed_loss_) / 8 : (L + 7 * smoothed_loss_) / 8;

  const bool congestion = (guess && !low_traffic) || boost || in.policing || smoothed_loss_ >= max_random_loss_rate_;
  // Read before the histories shift, as the wider limits below apply only after a random verdict.
  const bool was_random = last_random();
  const bool random =
      L > 0 && !congestion &&
      ((JD <= 50 && RD <= 50) || (A >= 7 && JD < 150) || (A >= 12 && R < 0.125 && JD < 200) ||
       (was_random && R < 0.2 && A >= 10 && JD < 250) || (A >= 7 && R < 0.25 && was_random) ||
       (A >= 5 && R < 0.25 && LdaCount3(random_history_) >= 2 && was_random));

  congestion_history_ = (congestion_history_ << 1) | (congestion ? 1u : 0u);
  random_history_ = (random_history_ << 1) | (random ? 1u : 0u);

  if (IsDebugChartEnabled.load() == 0) return;
  DebugChart chart;
  chart.description = "loss differentiation";
  chart.key = "loss differentiation";
  auto row = [&chart](const char* name, double v) {
    DebugChartValues values;
    values.push_back({name, static_cast<int32_t>(v)});
    chart.AddSeries(name, name, values);
  };
  row("loss rate", L * 100);
  row("burst loss rate", BL * 100);
  row("most often burst count", A);
  row("avg jitter", J);
  row("min jitter", min_jitter_ms_);
  row("avg sent bitrate", static_cast<double>(in.rate_kbps));
  row("sent pkt count", static_cast<double>(in.packets));
  row("congest guest", guess);
  row("loss boost", boost);
  row("is congest", congestion);
  row("is random", random);
  row("likely congest lost", LikelyCongestionLoss());
  row("likely random lost", LikelyRandomLoss());
  row("jitter diverge", JD);
  NYT_LOG(1) << chart.ToString();
}

bool LossDifferentiation::LikelyCongestionLoss() const {
  // A random verdict requires no congestion in the same decision, so this yields false even when
  // the two decisions before it were congestion.
  if (last_random()) return last_congestion();
  return LdaCount3(congestion_history_) >= 2 || last_congestion();
}

bool LossDifferentiation::LikelyRandomLoss() const {
  if ((congestion_history_ & 3u) != 0) return false;
  return LdaCount3(random_history_) >= 2;
}

uint8_t LossDifferentiation::Classification() const {
  if (LikelyCongestionLoss()) return 1;
  if (LikelyRandomLoss()) return 2;
  return 0;
}

uint8_t LossDifferentiation::RandomLossVerdict() const {
  const bool likely = LikelyRandomLoss();
  // When just one of the two holds, as with random, random, then not random, the verdict stays 0.
  if (!likely && !last_random()) return 1;
  if (likely && last_random()) return 2;
  return 0;
}

}  // namespace zorva::nyt
