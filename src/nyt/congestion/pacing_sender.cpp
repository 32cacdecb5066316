/*
 * Spaces data packets in time on top of a wrapped congestion controller. OnPacketSent() charges
 * each data packet against the pacing rate and moves next_send_time_ forward; TimeUntilSend()
 * consults the controller first and then that schedule. Burst tokens let packets through unpaced,
 * and a send allowance can lift the controller's block for a limited time.
 */
#include "nyt/congestion/pacing_sender.h"

#include <algorithm>
#include <limits>

#include "nyt/base/logging.h"
#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {

namespace {
// Burst tokens after idle: one per this many bytes of window.
constexpr uint32_t kPacingBurstBytesPerPacket = 1400;
}  // namespace

PacingSender::PacingSender(int64_t granularity, uint32_t initial_burst_packets, Bandwidth min_pacing_rate)
    : granularity_(granularity),
      initial_burst_packets_(initial_burst_packets),
      burst_left_(initial_burst_packets),
      min_pacing_rate_(min_pacing_rate) {}

void PacingSender::SetEnabled(bool enabled) {
  // Without this return, a repeated call would refill the burst and drop the running schedule.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  burst_left_ = initial_burst_packets_;
  next_send_time_ = 0;
  window_open_ = false;
  send_allowance_ = 0;
  send_allowance_deadline_ = 0;
}

void PacingSender::SetPacingGranularity(int64_t granularity) {
  // The maximum value would overflow the sum in PacingDelay(); a rejected value leaves the old
  // granularity in place.
  if (granularity == std::numeric_limits<int64_t>::max() || granularity < 0) return;
  granularity_ = std::min(granularity, kMaxGranularity);
  NYT_LOG(1) << "set pacing granularity: " << granularity_ / 1000;
}

Bandwidth PacingSender::PacingRate() const {
  const Bandwidth sender_rate = sender_ != nullptr ? sender_->PacingRate() : Bandwidth::Zero();
  if (!enabled_) return sender_rate;
  // A fixed rate wins over a probe rate, and both bypass the minimum, which applies to the
  // controller's rate alone.
  if (HasFixedRate() && !fixed_pacing_rate_.IsInfinite()) return fixed_pacing_rate_;
  if (probe_rate_.ToBitsPerSecond() > 0 && !probe_rate_.IsInfinite()) return probe_rate_;
  return std::max(sender_rate, min_pacing_rate_);
}

void PacingSender::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, uint32_t bytes,
                                bool has_retransmittable_data) {
  // A disabled pacer keeps no schedule: enabling it starts a fresh one.
  if (!enabled_ || !has_retransmittable_data) return;
  if (!HasFixedRate()) {
    if (bytes_in_flight == 0 && initial_burst_packets_ != 0) {
      if (max_source_.IsInfinite()) {
        const uint32_t window = sender_ != nullptr ? sender_->GetCongestionWindow() : 0;
        // A 14000-byte window allows 10 tokens, or fewer if initial_burst_packets_ is lower.
        burst_left_ = std::min(initial_burst_packets_, window / kPacingBurstBytesPerPacket);
      } else {
        window_open_ = false;
        next_send_time_ = 0;
      }
    }
    if (burst_left_ > 0) {
      --burst_left_;
      window_open_ = false;
      next_send_time_ = 0;
      return;
    }
  }
  const int64_t rate = PacingRate().ToBitsPerSecond();
  int64_t delay = 0;
  if (rate > 0) {
    // bytes x 8e6 fits easily in 64 bits for a u32 byte count.
    delay = static_cast<int64_t>(static_cast<uint64_t>(bytes) * 8 * 1000000 / static_cast<uint64_t>(rate));
  }
  // While the window was open, time lost by a late sender is credited. With next_send_time_ at
  // 5000, a send at 8000 and a delay of 1000 (1400 bytes at 11200000 bit/s), the next slot is
  // 6000; otherwise it is 9000.
  const int64_t base = window_open_ ? next_send_time_ : std::max(next_send_time_, sent_time);
  next_send_time_ = base > std::numeric_limits<int64_t>::max() - delay ? std::numeric_limits<int64_t>::max()
                                                                        : base + delay;
  window_open_ = sender_ != nullptr && sender_->TimeUntilSend(sent_time, bytes_in_flight + bytes, true) == 0;
}

int64_t PacingSender::PacingDelay(int64_t now) const {
  // Waits up to the granularity count as none: with a slot at 10000 and a granularity of 1000,
  // 9000 may send while 8500 waits 1500.
  if (now + granularity_ < next_send_time_) return next_send_time_ - now;
  return 0;
}

int64_t PacingSender::TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!enabled_) {
    return sender_ != nullptr ? sender_->TimeUntilSend(now, bytes_in_flight, has_retransmittable_data) : 0;
  }
  // A fixed rate does not ask the controller, so its window does not hold packets back.
  if (HasFixedRate()) return has_retransmittable_data ? PacingDelay(now) : 0;
  int64_t result = sender_ != nullptr ? sender_->TimeUntilSend(now, bytes_in_flight, has_retransmittable_data) : 0;
  // The first block starts the allowance's clock. Until the deadline passes, blocks are lifted;
  // after it, both fields are cleared and the controller's answer stands.
  if (send_allowance_ != 0) {
    if (send_allowance_deadline_ != 0 && send_allowance_deadline_ < now) {
      send_allowance_ = 0;
      send_allowance_deadline_ = 0;
    } else if (send_allowance_deadline_ != 0) {
      result = 0;
    } else if (result != 0) {
      send_allowance_deadline_ = now + send_allowance_;
      result = 0;
    }
  }
  if (burst_left_ > 0 || result != 0 || (initial_burst_packets_ > 0 && bytes_in_flight == 0)) return result;
  if (!has_retransmittable_data) return 0;
  return PacingDelay(now);
}

}  // namespace zorva::nyt
