#include "nyt/network/reordering_tracker.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

void ReorderingTracker::OnPacketAcked(PacketNumber n, int64_t now, int64_t rtt_sample) {
  UpdateLargest(largest_acked_, n);
  if (rtt_sample >= 0) rtt_min_.Update(rtt_sample, now);
  ++acked_;
  if (largest_acked_.IsInitialized() && n.IsOlderThan(largest_acked_)) {
    NYT_LOG(0) << "ack pkt: " << n.ToString() << ", largest acked: " << largest_acked_.ToString() << ", now: " << now
               << ", round_trip_delay: " << rtt_sample << ", min_rtt: " << rtt_min_.GetBest();
    delay_max_.Update(rtt_sample - rtt_min_.GetBest(), now);
    ++reordered_;
  } else {
    delay_max_.Update(0, now);
  }
  Rollover(now);
}

void ReorderingTracker::OnPacketsAckedInOrder(PacketNumber n, int64_t now, int64_t rtt_sample, uint32_t count) {
  UpdateLargest(largest_acked_, n);
  delay_max_.Update(0, now);
  if (rtt_sample >= 0) rtt_min_.Update(rtt_sample, now);
  acked_ += count;
  Rollover(now);
}

void ReorderingTracker::Rollover(int64_t now) {
  if (now - last_rollover_ < kRolloverPeriod) return;
  previous_acked_ = acked_;
  previous_reordered_ = reordered_;
  acked_ = 0;
  reordered_ = 0;
  last_rollover_ = now;
}

ReorderingTracker::ReorderStats ReorderingTracker::GetReorderStats() const {
  ReorderStats s;
  if (delay_max_.GetBest() <= 0) return s;
  s.delay = delay_max_.GetBest();
  s.count = reordered_ + previous_reordered_;
  const uint32_t acked = acked_ + previous_acked_;
  s.ratio = acked == 0 ? 0.0f : static_cast<float>(s.count) / static_cast<float>(acked);
  return s;
}

}  // namespace zorva::nyt
