/*
 * Decides which in-flight packets count as lost, through two interchangeable strategies that share
 * one walk over the unacked map. FindLosses() derives a delay from the RTT, visits packets from
 * the oldest on, appends lost numbers to the caller's vector and stores a deadline for the loss
 * alarm when a packet still has to wait. The sequence strategy combines a number gap with that
 * delay and tunes the gap from the spurious losses reported to it. The time strategy instead
 * widens its delay from the path's reordering statistics, and drops the gap test while it does so.
 */
#include "nyt/congestion/loss_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nyt/base/logging.h"
#include "nyt/config/nyt_config.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

namespace {

// Serves both as "no upper bound" for a delay and as the value that overflowing sums and products
// saturate to.
constexpr int64_t kLossNoBound = std::numeric_limits<int64_t>::max();

int64_t LossMaxRtt(const RttStats& rtt) {
  // The initial RTT stands in until a smoothed one exists. Taking the larger of the latest and
  // smoothed values lets the delay follow a sudden RTT rise before the average catches up.
  const int64_t smoothed = rtt.smoothed_rtt() != 0 ? rtt.smoothed_rtt() : rtt.initial_rtt();
  return std::max(rtt.latest_rtt(), smoothed);
}

// llround of a product, saturated to 64 bits.
int64_t LossRoundedProduct(int64_t value, double factor) {
  // The limits lie just inside the 64-bit range, because llround has no defined result outside it.
  // The negated comparison also sends NaN to the upper bound.
  const double p = static_cast<double>(value) * factor;
  if (!(p < 9.2e18)) return kLossNoBound;
  if (p < -9.2e18) return std::numeric_limits<int64_t>::min();
  return std::llround(p);
}

double LossClampMultiplier(float value) {
  if (!(value >= 1.0f)) return 1.0;  // also NaN
  return std::min(static_cast<double>(value), 2.0);
}

uint64_t LossClampThreshold(uint64_t value) {
  return std::min(value, LossDetectionAlgorithm::kMaxReorderingThreshold);
}

// Calls visit(number, slot) for every outstanding packet in sending order,
// from the oldest packet in flight (or the first slot); visit returns false
// to stop.
template <typename Visit>
void LossWalkOutstanding(UnackedPacketMap& unacked, Visit visit) {
  const PacketNumber least = unacked.least_unacked();
  if (!least.IsInitialized()) return;
  size_t i = 0;
  const PacketNumber start = unacked.oldest_in_flight();
  // Nothing in flight: the ring holds only settled packets (kept for a few
  // seconds), and walking them on every ack would cost the whole ring.
  if (!start.IsInitialized() && unacked.bytes_in_flight() == 0) return;
  // Slot i holds packet least + i, so the distance between two numbers is also a slot index.
  if (start.IsInitialized() && !start.IsOlderThan(least)) i = start.Distance(least);
  // Settled slots are skipped below anyway; jumping over them keeps an
  // acknowledgement from rescanning the whole window.
  i = std::max(i, unacked.FirstOpenSlot());
  const size_t count = unacked.slot_count();
  for (; i < count; ++i) {
    const UnackedSlot& slot = unacked.slot_at(i);
    if (slot.state != UnackedSlot::kInFlight) continue;
    if (!visit(least.Plus(static_cast<uint32_t>(i)), slot)) return;
  }
}

}  // namespace

// With a latest RTT of 60 ms, a smoothed one of 50 ms, a deviation of 10 ms and a multiplier of 2,
// the delay is 120 + 5 = 125 ms.
int64_t LossDelay(const RttStats& rtt, double multiplier, int64_t max_delay) {
  const int64_t a = LossRoundedProduct(LossMaxRtt(rtt), multiplier);
  const int64_t b = LossRoundedProduct(rtt.mean_deviation(), 0.5);
  // The test comes before the addition because a may already be saturated, and adding b would then
  // overflow.
  int64_t delay = a > kLossNoBound - std::max<int64_t>(b, 0) ? kLossNoBound : a + b;
  delay = std::min(delay, max_delay);
  // The floor is applied after the cap, so a max_delay under 5000 µs still results in 5000 µs.
  return std::max(delay, LossDetectionAlgorithm::kMinLossDelay);
}

// ---- AdaptiveSequenceLossAlgorithm -------------------------------------------

AdaptiveSequenceLossAlgorithm::AdaptiveSequenceLossAlgorithm(const TransportClock& clock,
                                                             const int64_t* max_inflight_expired_delay)
    : clock_(clock),
      max_inflight_expired_delay_(max_inflight_expired_delay != nullptr ? *max_inflight_expired_delay
                                                                        : kLossNoBound) {}

// The value is copied and the pointer is not kept, so a later change needs another call.
void AdaptiveSequenceLossAlgorithm::SetMaxInflightExpiredDelay(const int64_t* delay) {
  max_inflight_expired_delay_ = delay != nullptr ? *delay : kLossNoBound;
}

// Relies on send times not decreasing with packet number: the first packet that passes neither
// loss test ends the walk, as those behind it are both newer and younger.
void AdaptiveSequenceLossAlgorithm::FindLosses(UnackedPacketMap& unacked, int64_t now, const RttStats& rtt,
                                               PacketNumber largest, const int64_t* delay_override,
                                               std::vector<PacketNumber>* lost) {
  const bool adaptive = delay_override == nullptr || *delay_override < 0;
  int64_t delay;
  if (adaptive) {
    // Cleared before the check of `largest`, so an adaptive pass that finds nothing to wait for
    // also cancels the old alarm. A pass with an override leaves the deadline alone.
    loss_timeout_ = 0;
    delay = LossDelay(rtt, loss_delay_multiplier_, max_inflight_expired_delay_);
  } else {
    delay = *delay_override;
  }
  if (!largest.IsInitialized()) return;
  const PacketNumber la = unacked.largest_acked();
  // The narrowing loses nothing, as configured limits are clamped to kMaxReorderingThreshold.
  const uint32_t threshold = static_cast<uint32_t>(reordering_threshold_);
  const int64_t granularity = clock_.GetGranularity();
  LossWalkOutstanding(unacked, [&](PacketNumber p, const UnackedSlot& slot) {
    if (p.IsNewerThan(largest)) return false;
    // With threshold 1 and 10 as the largest acknowledged, packet 8 is lost (8 + 1 < 10) while 9
    // must wait for its delay; threshold 3 moves the limit down to 6.
    if (la.IsInitialized() && p.Plus(threshold).IsOlderThan(la)) {
      NYT_LOG(0) << "lost " << p.ToString() << ", largest: " << la.ToString();
    } else if (now - slot.send_time >= delay) {
      NYT_LOG(0) << "lost " << p.ToString() << ", expired in " << delay / 1000
                 << ", ms, time spent: " << (now - slot.send_time) / 1000
                 << " ms, max rtt: " << LossMaxRtt(rtt) / 1000;
    } else {
      // The oldest surviving packet sets the alarm, and just when something newer was
      // acknowledged. Sent at 1000000 µs with a delay of 125000 and a granularity of 1000, it
      // gives 1126000, so the packet has expired by the time the alarm is due.
      if (adaptive && la.IsInitialized() && p.IsOlderThan(la)) loss_timeout_ = slot.send_time + delay + granularity;
      return false;
    }
    lost->push_back(p);
    return true;
  });
}

// Tunes reordering_threshold_ by the share of spurious losses in a span of packet numbers. It runs
// when such a loss is reported, so a path without them keeps its threshold.
void AdaptiveSequenceLossAlgorithm::OnSpuriousLoss(const UnackedPacketMap& unacked, const RttStats& rtt,
                                                   int64_t ack_receive_time, int64_t sent_time,
                                                   PacketNumber packet_number) {
  if (!packet_number.IsInitialized()) return;
  // The first spurious loss opens the span and is not counted itself.
  if (!spurious_window_start_.IsInitialized()) {
    spurious_window_start_ = packet_number;
    return;
  }
  // Numbers at or before the start belong to an earlier span and would make the distance below
  // meaningless.
  if (!packet_number.IsNewerThan(spurious_window_start_)) return;
  const int64_t packet_rtt = ack_receive_time - sent_time;
  const PacketNumber la = unacked.largest_acked();
  NYT_LOG(0) << "spurious lost detected: " << packet_number.ToString() << ", pkt rtt: " << packet_rtt / 1000
             << ", smoothed rtt: " << rtt.smoothed_rtt() / 1000
             << ", reorder: " << (la.IsInitialized() ? la.Distance(packet_number) : 0)
             << ", spurious count: " << spurious_lost_count_ << ", reordering_threshold_: " << reordering_threshold_;
  // Far beyond the RTT the packet was delayed, not reordered.
  if (3 * std::max(rtt.latest_rtt(), rtt.smoothed_rtt()) < packet_rtt) return;
  ++spurious_lost_count_;
  // A span of packet numbers, not a count of losses. Under 300 the ratio is too coarse to act on,
  // but the loss stays counted for the next call.
  const uint32_t total = packet_number.Distance(spurious_window_start_);
  if (total < 300) return;
  const float ratio = static_cast<float>(spurious_lost_count_) / static_cast<float>(total);
  NYT_LOG(0) << "spurious ratio: " << ratio * 100 << ", total_sent: " << total
             << ", spurious_lost_count_: " << spurious_lost_count_
             << ", reordering_threshold_: " << reordering_threshold_;
  // A span this long is closed even if its ratio calls for no change, so old behaviour does not
  // dilute new measurements.
  bool restart = total >= 1501;
  // 5 spurious losses in 400 numbers are 1.25 % and raise the threshold by one; 1 in 1100 is about
  // 0.09 % and lowers it by one. Ratios in between keep collecting. At either limit the threshold
  // stays, yet the span restarts.
  if (ratio > 0.01f) {
    if (reordering_threshold_ < max_reordering_threshold_) ++reordering_threshold_;
    restart = true;
    NYT_LOG(0) << "spurious lost too much: " << ratio * 100
               << "%, adjust reordering_threshold: " << reordering_threshold_;
  } else if (ratio < 0.001f && total >= 901) {
    if (reordering_threshold_ > min_reordering_threshold_) --reordering_threshold_;
    restart = true;
  }
  if (restart) {
    spurious_window_start_ = packet_number;
    spurious_lost_count_ = 0;
  }
}

// Absent fields keep their values. New limits do not move the current threshold; they take effect
// at later adjustments.
void AdaptiveSequenceLossAlgorithm::SetFromConfig(const NytConfig& config) {
  bool any = false;
  if (config.max_reordering_threshold) {
    max_reordering_threshold_ = LossClampThreshold(*config.max_reordering_threshold);
    any = true;
  }
  if (config.min_reordering_threshold) {
    min_reordering_threshold_ = LossClampThreshold(*config.min_reordering_threshold);
    any = true;
  }
  if (config.loss_delay_multiplier) {
    loss_delay_multiplier_ = LossClampMultiplier(*config.loss_delay_multiplier);
    any = true;
  }
  if (any) {
    NYT_LOG(1) << "SetFromConfig max_reordering_threshold: " << max_reordering_threshold_
               << ", min_reordering_threshold: " << min_reordering_threshold_
               << ", loss_delay_multiplier: " << loss_delay_multiplier_;
  }
}

// ---- AdaptiveTimeLossAlgorithm -------------------------------------------------

AdaptiveTimeLossAlgorithm::AdaptiveTimeLossAlgorithm(const TransportClock& clock,
                                                     const int64_t* max_inflight_expired_delay,
                                                     const PathStats* stats)
    : clock_(clock),
      stats_(stats),
      max_inflight_expired_delay_(max_inflight_expired_delay != nullptr ? *max_inflight_expired_delay
                                                                        : kLossNoBound) {}

void AdaptiveTimeLossAlgorithm::SetMaxInflightExpiredDelay(const int64_t* delay) {
  max_inflight_expired_delay_ = delay != nullptr ? *delay : kLossNoBound;
}

void AdaptiveTimeLossAlgorithm::FindLosses(UnackedPacketMap& unacked, int64_t now, const RttStats& rtt,
                                           PacketNumber largest, const int64_t* delay_override,
                                           std::vector<PacketNumber>* lost) {
  reordering_window_ = 0;
  // Both conditions must hold, so that a high ratio from a handful of events does not open the
  // window. A windowed minimum RTT of 40 ms and a largest reorder delay of 15 ms give a window of
  // 55 ms.
  if (stats_ != nullptr && stats_->recent_reorder_ratio > 0.08f && stats_->reorder_count >= 5) {
    const int64_t reorder_delay = stats_->max_reorder_delay.ToMicroseconds();
    const int64_t window = rtt.windowed_min_rtt() > kLossNoBound - reorder_delay
                               ? kLossNoBound
                               : rtt.windowed_min_rtt() + reorder_delay;
    reordering_window_ = std::max<int64_t>(window, 1000);
  }
  NYT_LOG(0) << "Reordering window " << reordering_window_ / 1000;
  // The reordering window is applied after LossDelay() has capped its result, so it can exceed
  // max_inflight_expired_delay_.
  const int64_t delay =
      std::max(LossDelay(rtt, loss_delay_multiplier_, max_inflight_expired_delay_), reordering_window_);
  // Two limits: reorder_delay for packets older than the largest acknowledged, expire_delay for
  // the others. An override replaces the second but can just shorten the first: with a delay of
  // 100 ms, an override of 300 gives 100 and 300, one of 20 gives 20 for both.
  int64_t expire_delay = delay;
  int64_t reorder_delay = delay;
  if (delay_override != nullptr && *delay_override >= 0) {
    expire_delay = *delay_override;
    reorder_delay = std::min(delay, *delay_override);
  } else if (reordering_window_ == 0) {
    loss_timeout_ = 0;
  }
  if (!largest.IsInitialized()) return;
  const PacketNumber la = unacked.largest_acked();
  const uint32_t threshold = static_cast<uint32_t>(reordering_threshold_);
  // Looking 1 ms ahead declares a packet due within that millisecond now, rather than leaving it
  // to another alarm.
  const int64_t t = now + 1000;
  const int64_t granularity = clock_.GetGranularity();
  LossWalkOutstanding(unacked, [&](PacketNumber p, const UnackedSlot& slot) {
    if (p.IsNewerThan(largest)) return false;
    if (la.IsInitialized() && p.IsOlderThan(la)) {
      // An open reordering window switches the number gap off, so a reordered packet gets its full
      // delay before it counts as lost.
      if ((reordering_window_ == 0 && p.Plus(threshold).IsOlderThan(la)) || t - slot.send_time >= reorder_delay) {
        lost->push_back(p);
        return true;
      }
      // Packets behind this one were sent later, so the walk ends with its deadline as the alarm.
      loss_timeout_ = slot.send_time + reorder_delay + granularity;
      return false;
    }
    // Unlike the sequence strategy, the walk goes on past a packet that has not expired, and such
    // a packet sets no alarm.
    if (t - slot.send_time >= expire_delay) lost->push_back(p);
    return true;
  });
}

// Changes no state: this strategy adapts through stats_, read afresh by each FindLosses() call.
void AdaptiveTimeLossAlgorithm::OnSpuriousLoss(const UnackedPacketMap& /*unacked*/, const RttStats& /*rtt*/,
                                               int64_t ack_receive_time, int64_t sent_time,
                                               PacketNumber packet_number) {
  NYT_LOG(0) << "spurious detected: " << packet_number.ToString()
             << ", round trip delay: " << (ack_receive_time - sent_time) / 1000 << ", current reordering window "
             << reordering_window_ / 1000;
}

void AdaptiveTimeLossAlgorithm::SetFromConfig(const NytConfig& config) {
  bool any = false;
  // The threshold does not adapt here, so the configured minimum becomes the threshold itself, and
  // a configured maximum is not read.
  if (config.min_reordering_threshold) {
    reordering_threshold_ = LossClampThreshold(*config.min_reordering_threshold);
    any = true;
  }
  if (config.loss_delay_multiplier) {
    loss_delay_multiplier_ = LossClampMultiplier(*config.loss_delay_multiplier);
    any = true;
  }
  if (any) {
    NYT_LOG(1) << "SetFromConfig" << " min_reordering_threshold: " << reordering_threshold_
               << ", loss_delay_multiplier: " << loss_delay_multiplier_;
  }
}

std::unique_ptr<LossDetectionAlgorithm> CreateLossDetectionAlgorithm(int type, const TransportClock& clock,
                                                                     const int64_t* max_inflight_expired_delay,
                                                                     const PathStats* stats) {
  // The numbers must match what each class returns from GetLossDetectionType(). Callers have to
  // handle null for other types.
  switch (type) {
    case 0:
      return std::make_unique<AdaptiveSequenceLossAlgorithm>(clock, max_inflight_expired_delay);
    case 1:
      return std::make_unique<AdaptiveTimeLossAlgorithm>(clock, max_inflight_expired_delay, stats);
    default:
      return nullptr;
  }
}

const char* LossDetectionTypeName(int type) {
  switch (type) {
    case 0:
      return "AdaptiveSequence";
    case 1:
      return "AdaptiveTime";
    default:
      return "unknown type";
  }
}

}  // namespace zorva::nyt
