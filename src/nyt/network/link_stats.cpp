/*
 * Turns the settled packets of the recent window into the path's loss, burst and delay figures.
 * One backward walk over the unacked map fills the counters and five distributions, which are laid
 * out from the previous snapshot and then summarised into the groups of the path's record. The
 * smoothed figures build on their own earlier values in that record, so each call advances them by
 * one step.
 */
#include "nyt/network/link_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "nyt/base/value_distribution.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kLinkMaxBurst = 99;

// The layout of one distribution from the same group of the last snapshot:
// around its percentiles once it held more than 300 samples.
ValueDistribution LinkDistribution(std::optional<int32_t> base, std::optional<uint32_t> p95,
                                   std::optional<uint32_t> p80, std::optional<uint32_t> count) {
  const uint32_t expected = count.value_or(0);
  if (base && p95 && p80 && count && *count > ValueDistribution::kMaxRawSamples) {
    const int64_t upper = static_cast<int64_t>(*base) + *p95;
    // The range runs from half the p80 offset to p95 in about 20 buckets, and spans at least 100
    // ms. Base 40, p80 200 and p95 300 give 140 to 340 with width 10; base 20, p80 40 and p95 60
    // give -20 to 80 with width 5.
    const int64_t around = static_cast<int64_t>(*base) + *p80 / 2;
    const bool narrow = upper - 100 <= around;
    const int64_t lower = narrow ? upper - 100 : around;
    const int64_t width = narrow ? 5 : (upper - lower - 1) / 20 + 1;
    return ValueDistribution(static_cast<int32_t>(lower), static_cast<int32_t>(upper), static_cast<int32_t>(width),
                             expected);
  }
  return ValueDistribution(0, 100, 5, expected);
}

uint32_t LinkOffset(int32_t value, int32_t base) {
  // The subtraction is done in 64 bits because two int32 values of opposite sign can overflow; a
  // value below the base becomes 0.
  const int64_t d = static_cast<int64_t>(value) - base;
  return static_cast<uint32_t>(std::clamp<int64_t>(d, 0, 65535));
}

int32_t LinkMs(int64_t us) { return static_cast<int32_t>(std::clamp<int64_t>(us / 1000, INT32_MIN, INT32_MAX)); }

void LinkFillDelayGroup(ValueDistribution& d, LinkDelayGroup& g) {
  if (d.count() == 0) {
    // first_base outlives an empty period, so later means are still measured from the same origin.
    const std::optional<int32_t> first = g.first_base;
    g = LinkDelayGroup{};
    g.first_base = first;
    return;
  }
  const ValueDistribution::Summary s = d.GetSummary();
  if (!g.first_base) g.first_base = s.min;
  g.base = s.min;
  // The mean is stored relative to the first minimum ever seen, not to this period's: first_base
  // 40, minimum 55 and mean 62 give 22. It therefore shows delay growth across updates, which the
  // loss differentiation reads as jitter.
  g.mean = static_cast<int32_t>(static_cast<int64_t>(s.min) + LinkOffset(s.mean, s.min) - *g.first_base);
  g.max = LinkOffset(s.max, s.min);
  g.p95 = LinkOffset(s.p95, s.min);
  g.p90 = LinkOffset(s.p90, s.min);
  g.p80 = LinkOffset(s.p80, s.min);
  g.count = s.count;
}

void LinkFillLossGroup(ValueDistribution& d, LossDelayGroup& g) {
  if (d.count() == 0) {
    g = LossDelayGroup{};
    return;
  }
  const ValueDistribution::Summary s = d.GetSummary();
  // Unlike the delay groups, this mean is absolute and in µs.
  g.mean_us = (static_cast<int64_t>(s.min) + LinkOffset(s.mean, s.min)) * 1000;
  g.base = s.min;
  g.max = LinkOffset(s.max, s.min);
  g.p95 = LinkOffset(s.p95, s.min);
  g.p90 = LinkOffset(s.p90, s.min);
  g.p80 = LinkOffset(s.p80, s.min);
  g.count = s.count;
}

void LinkFillAckGroup(ValueDistribution& d, AckDelayGroup& g) {
  if (d.count() == 0) {
    g = AckDelayGroup{};
    return;
  }
  const ValueDistribution::Summary s = d.GetSummary();
  g.base = s.min;
  g.p95 = LinkOffset(s.p95, s.min);
  g.p80 = LinkOffset(s.p80, s.min);
  g.count = s.count;
}

}  // namespace

void ComputeLinkStats(UnackedPacketMap& map, int64_t now, int64_t window, PathStats& stats, const PathStats& previous,
                      int64_t min_age, uint32_t min_packets, LinkStatsState& state) {
  const PathStats& p = previous;
  ValueDistribution rtt = LinkDistribution(p.rtt_delays.base, p.rtt_delays.p95, p.rtt_delays.p80, p.rtt_delays.count);
  ValueDistribution acks = LinkDistribution(p.ack_delays.base, p.ack_delays.p95, p.ack_delays.p80, p.ack_delays.count);
  ValueDistribution losses =
      LinkDistribution(p.loss_delays.base, p.loss_delays.p95, p.loss_delays.p80, p.loss_delays.count);
  ValueDistribution forward =
      LinkDistribution(p.forward_delays.base, p.forward_delays.p95, p.forward_delays.p80, p.forward_delays.count);
  ValueDistribution reverse =
      LinkDistribution(p.reverse_delays.base, p.reverse_delays.p95, p.reverse_delays.p80, p.reverse_delays.count);

  std::array<uint32_t, kLinkMaxBurst + 1> bursts{};
  uint32_t burst = 0, counted = 0, lost = 0, spurious = 0, oversized = 0;
  uint32_t recent_counted = 0, recent_lost = 0;
  std::optional<int64_t> min_rtt;
  int64_t span = window;
  const int64_t offset = map.peer_clock_offset();
  const uint32_t max_size = map.max_packet_size();

  for (size_t i = map.slot_count(); i-- > 0;) {
    const UnackedSlot& slot = map.slot_at(i);
    const int64_t age = now - slot.send_time;
    // Stopping here instead of skipping relies on slots being ordered by send time.
    if (age >= window) break;
    // A slot younger than min_age cannot end the walk, so the recent figures are not cut short by
    // min_packets. On an early stop the span shrinks to this slot's age.
    if (counted >= min_packets && age >= min_age) {
      span = age;
      break;
    }
    // Unsettled slots are passed over without ending a burst, so losses on either side of one
    // still count as a single run.
    if (slot.state == UnackedSlot::kInFlight || slot.state == UnackedSlot::kNeverInFlight) continue;
    const bool recent = age < min_age;
    recent_counted += recent ? 1 : 0;
    if (slot.state == UnackedSlot::kLost) {
      recent_lost += recent ? 1 : 0;
      // A loss that was acknowledged later adds its delay to the acknowledgements, yet still
      // counts as lost and lengthens the burst.
      if (!slot.acked_after_loss) {
        losses.Add(LinkMs(slot.verdict_delay));
      } else {
        acks.Add(LinkMs(slot.verdict_delay));
        ++spurious;
      }
      ++lost;
      // Longer runs share the last array entry, which also keeps the index in bounds.
      burst = std::min(burst + 1, kLinkMaxBurst);
      if (slot.size > max_size) ++oversized;
    } else {
      if (burst > 0) ++bursts[burst];
      burst = 0;
      acks.Add(LinkMs(slot.verdict_delay));
    }
    const bool received = slot.peer_receive_time >= 0;
    // The offset brings the peer's receive time onto the local clock. Sent at 0, received at 20 ms
    // and with an adjusted RTT of 50 ms, a packet gives 20 forward and 30 reverse.
    if (received) forward.Add(LinkMs(slot.peer_receive_time + offset - slot.send_time));
    ++counted;
    if (slot.adjusted_rtt >= 0) {
      min_rtt = min_rtt ? std::min(*min_rtt, slot.adjusted_rtt) : slot.adjusted_rtt;
      rtt.Add(LinkMs(slot.adjusted_rtt));
      if (received) reverse.Add(LinkMs(slot.send_time + slot.adjusted_rtt - (slot.peer_receive_time + offset)));
    }
  }
  // The oldest run has no acknowledged slot before it to close it, so it is recorded here.
  if (burst > 0) ++bursts[burst];

  stats.link_span = span;
  stats.link_packets = counted;
  stats.link_lost = lost;
  stats.link_spurious = spurious;
  stats.link_oversized_lost = oversized;
  uint32_t frequent = 0, longest = 0;
  for (uint32_t len = 1; len <= kLinkMaxBurst; ++len) {
    if (bursts[len] == 0) continue;
    longest = len;
    // The strict comparison gives a tie to the shorter length. Entry 0 is never incremented, so
    // without losses both length and count come out as 0.
    if (bursts[len] > bursts[frequent]) frequent = len;
  }
  stats.burst_length_most_frequent = frequent;
  stats.burst_count_most_frequent = bursts[frequent];
  stats.burst_length_longest = longest;

  if (counted > 0) {
    const float ratio = static_cast<float>(lost) / static_cast<float>(counted);
    stats.link_loss_ratio = ratio;
    stats.link_burst_ratio = static_cast<float>(longest) / static_cast<float>(counted);
    const float old = stats.loss_rate;
    // Rises weigh the new ratio by 0.2 and falls by 1/8: from 0.10, a ratio of 0.20 gives 0.12 and
    // one of 0.02 gives 0.09. With no settled packets the old rate stands.
    stats.loss_rate = ratio >= old ? 0.8f * old + 0.2f * ratio : (7 * old + ratio) / 8;
    stats.link_figure_present = true;
  }
  // The loss of this statistics period alone, beside the smoothed figure
  // above: what the congestion controllers act on when a period shows
  // loss. A period without settled packets says nothing.
  stats.period_loss_valid = counted > 0;
  stats.period_loss_rate = counted > 0 ? static_cast<float>(lost) / static_cast<float>(counted) : 0.0f;
  // The packets the latest update interval settled (sent within it, or
  // within one RTT before it), for readers that must follow a change of
  // the link at once rather than over the whole window.
  stats.recent_loss_valid = recent_counted > 0;
  stats.recent_loss_rate =
      recent_counted > 0 ? static_cast<float>(recent_lost) / static_cast<float>(recent_counted) : 0.0f;
  if (min_rtt) stats.min_adjusted_rtt_ms = *min_rtt / 1000;

  LinkFillDelayGroup(rtt, stats.rtt_delays);
  LinkFillDelayGroup(forward, stats.forward_delays);
  LinkFillDelayGroup(reverse, stats.reverse_delays);
  LinkFillLossGroup(losses, stats.loss_delays);
  LinkFillAckGroup(acks, stats.ack_delays);

  if (stats.ack_delays.p95 && stats.rtt_delays.p95) {
    // Both p95 values are offsets from their own group's minimum, so this compares spreads, not
    // absolute delays.
    stats.peer_ack_delay_ms =
        std::max<int64_t>(0, static_cast<int64_t>(*stats.ack_delays.p95) - static_cast<int64_t>(*stats.rtt_delays.p95));
  }
  if (stats.rtt_delays.p95 && stats.ack_delays.p95 && stats.reverse_delays.p95) {
    const int64_t combined = stats.peer_ack_delay_ms + *stats.reverse_delays.p95;
    state.combined_delay_max.Update(combined, now);
    stats.combined_delay_max_ms = state.combined_delay_max.GetBest();
    const int64_t old = stats.combined_delay_smoothed_ms;
    stats.combined_delay_smoothed_ms =
        combined > old ? old + std::min<int64_t>(std::llround(0.3 * static_cast<double>(combined - old)), 10)
                       : std::llround(0.8 * static_cast<double>(old) + 0.2 * static_cast<double>(combined));
  }
  if (stats.forward_delays.p95) {
    const double old = static_cast<double>(stats.forward_p95_smoothed_ms);
    const double v = *stats.forward_delays.p95;
    stats.forward_p95_smoothed_ms = std::llround(v > old ? 0.7 * old + 0.3 * v : 0.85 * old + 0.15 * v);
  }
  stats.statistics_time = now;
}

}  // namespace zorva::nyt
