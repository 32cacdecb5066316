/*
 * Moves one congestion window, in bytes, by measured queueing delay on acknowledgements and by a
 * cut on losses. Each congestion event first feeds the newest RTT to two windowed minimum filters,
 * then handles losses, then acknowledgements, so the steps for acknowledgements use fresh delays
 * and the already reduced window. The number of the last data packet sent marks each cut, which
 * keeps a burst of losses from cutting repeatedly. Rates are derived from the window and the
 * smoothed RTT, not sampled.
 */
#include "nyt/congestion/ledbat_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {

namespace {

// window x 8e6 / rtt in 128 bits; 0 without an RTT.
Bandwidth LedbatWindowRate(uint32_t window, int64_t rtt) {
  if (rtt <= 0) return Bandwidth::Zero();
  // The factor turns bytes per µs into bits per second: 14600 bytes over 50000 µs gives 2336000
  // bit/s.
  const __int128 bps = static_cast<__int128>(window) * 8000000 / rtt;
  return Bandwidth::FromBitsPerSecond(
      static_cast<int64_t>(std::clamp<__int128>(bps, 0, std::numeric_limits<int64_t>::max())));
}

}  // namespace

LedbatSender::LedbatSender(const RttStats* rtt_stats, const UnackedPacketMap* /*unacked_packets*/,
                           uint32_t initial_window_packets, uint32_t max_window_packets, PathStats* stats)
    : rtt_stats_(rtt_stats),
      stats_(stats),
      congestion_window_(initial_window_packets * kSegmentSize),
      max_congestion_window_(max_window_packets * kSegmentSize),
      slowstart_threshold_(max_window_packets * kSegmentSize) {
  // std::clamp needs its lower bound to be no larger than its upper one, so max_window_packets
  // must yield at least kMinWindow bytes.
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

// Takes a double so that window plus growth cannot wrap 32 bits; clamping before the cast keeps
// the value representable. Fractions of a byte are dropped.
void LedbatSender::SetWindow(double bytes) {
  const double clamped = std::clamp(bytes, static_cast<double>(min_congestion_window_),
                                    static_cast<double>(max_congestion_window_));
  congestion_window_ = static_cast<uint32_t>(clamped);
}

void LedbatSender::OnCongestionEvent(bool rtt_updated, uint32_t /*prior_in_flight*/, int64_t event_time,
                                     std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  if (rtt_updated) {
    noise_delay_filter_.Update(rtt_stats_->latest_rtt(), event_time);
    base_delay_filter_.Update(rtt_stats_->latest_rtt(), event_time);
  }
  for (const LostPacket& p : lost) OnPacketLost(p.packet_number, p.bytes_lost);
  for (const AckedPacket& p : acked) OnPacketAcked(p.packet_number, p.bytes_acked);
}

void LedbatSender::OnPacketLost(PacketNumber packet_number, uint32_t lost_bytes) {
  // Losses at or below the marker belong to a window already cut. If the last cut set the marker
  // to 120, a loss of 115 just updates the startup counters, while a loss of 121 cuts again.
  if (largest_sent_at_last_cutback_.IsInitialized() && !packet_number.IsNewerThan(largest_sent_at_last_cutback_)) {
    if (stats_ != nullptr && cutback_in_slow_start_) {
      ++stats_->startup_packets_lost;
      stats_->startup_bytes_lost += lost_bytes;
    }
    return;
  }
  // Sampled before the threshold is set equal to the window below, since InSlowStart() is false
  // from then on.
  cutback_in_slow_start_ = InSlowStart();
  if (stats_ != nullptr) {
    ++stats_->loss_event_count;
    if (InSlowStart()) ++stats_->startup_packets_lost;
  }
  const float n = static_cast<float>(connection_count_);
  // One connection gives 0.5, so 14600 bytes become 7300; a count of 2 would give 0.75.
  const float beta = (n - 1.0f + 0.5f) / n;
  congestion_window_ = static_cast<uint32_t>(beta * static_cast<float>(congestion_window_));
  largest_sent_at_last_cutback_ = last_sent_number_;
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
}

void LedbatSender::OnPacketAcked(PacketNumber packet_number, uint32_t acked_bytes) {
  UpdateLargest(last_acked_number_, packet_number);
  // At the minimum window, as after a timeout, the threshold returns to its maximum, replacing the
  // value the timeout set.
  if (congestion_window_ <= min_congestion_window_) slowstart_threshold_ = max_congestion_window_;
  const int64_t base = base_delay_filter_.GetBest() / 1000;
  const int64_t current = noise_delay_filter_.GetBest() / 1000;
  const int64_t target = kTargetDelay / 1000;
  // In doubles: a filter still at INT64_MAX beside a real sample would
  // overflow any integer product.
  const double queue = current >= base ? static_cast<double>(current - base) : static_cast<double>(base - current);
  // With a 40 ms base, a current delay of 50 ms leaves an offset of +20 and one of 90 ms gives
  // -20. A current delay below the base would exceed the target, so the next line caps it.
  double off_target = current >= base ? static_cast<double>(target) - queue : static_cast<double>(target) + queue;
  off_target = std::min(off_target, static_cast<double>(target));
  const double x = off_target * kSegmentSize / (static_cast<double>(congestion_window_) * static_cast<double>(target));
  const uint32_t before = congestion_window_;
  if (x > 0) {
    // With a window of 10 segments and an offset of 20 out of 30, x is 1/15, so one
    // acknowledgement adds a fifteenth of a segment, and no more than the bytes it acknowledged.
    const double grow = std::min(static_cast<double>(acked_bytes), std::trunc(connection_count_ * x * kSegmentSize));
    SetWindow(static_cast<double>(congestion_window_) + grow);
    NYT_LOG(0) << "queue_delay: " << queue << ", offset: " << off_target << ", inc: " << x
               << ", snd_cwnd_cnt: " << off_target * kSegmentSize << ", congestion_window before: " << before
               << ", acked bytes: " << acked_bytes << ", noise min: " << noise_delay_filter_.GetBest() / 1000
               << ", base min: " << base_delay_filter_.GetBest() / 1000 << ", congestion_window after: "
               << congestion_window_;
  } else {
    // Shrinking is not limited by the acknowledged bytes. An offset of exactly zero also lands
    // here and leaves the window as it is.
    SetWindow(std::max(0.0, static_cast<double>(congestion_window_) - std::trunc(-x * kSegmentSize)));
  }
}

void LedbatSender::OnPacketSent(int64_t /*sent_time*/, uint32_t /*bytes_in_flight*/, PacketNumber packet_number,
                                uint32_t /*bytes*/, bool has_retransmittable_data) {
  if (stats_ != nullptr && InSlowStart()) ++stats_->startup_packets_sent;
  // The cutback marker follows the packets that carry data, so that one
  // window of data is cut once.
  if (has_retransmittable_data) last_sent_number_ = packet_number;
}

void LedbatSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Without a marker the next loss may cut the window again, and InRecovery() turns false.
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

int64_t LedbatSender::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // The maximum value means blocked by the window, not a time to wait for. Packets without
  // retransmittable data pass regardless.
  if (has_retransmittable_data && bytes_in_flight >= congestion_window_) return std::numeric_limits<int64_t>::max();
  return 0;
}

Bandwidth LedbatSender::BandwidthEstimate() const {
  return LedbatWindowRate(congestion_window_, rtt_stats_->smoothed_rtt());
}

bool LedbatSender::InRecovery() const {
  return last_acked_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         !last_acked_number_.IsNewerThan(largest_sent_at_last_cutback_);
}

void LedbatSender::ApplyConfig(const SendAlgorithmConfig& config) {
  if (config.initial_cwin_in_packet) {
    // The initial bandwidth estimate below, when also configured, overwrites the window set here.
    const int64_t packets = std::clamp<int64_t>(*config.initial_cwin_in_packet, 0, kMaxCongestionWindowPackets);
    SetWindow(static_cast<double>(packets * kSegmentSize));
  }
  if (config.initial_bandwidth_estimation) {
    const int64_t rtt = rtt_stats_->smoothed_rtt() != 0 ? rtt_stats_->smoothed_rtt() : rtt_stats_->initial_rtt();
    // Bandwidth times RTT in bytes: 8000000 bit/s over 50000 µs gives 50000 bytes, before the cap
    // of 292000.
    const __int128 bytes =
        static_cast<__int128>(config.initial_bandwidth_estimation->ToBitsPerSecond() / 8) * rtt / 1000000;
    SetWindow(static_cast<double>(std::clamp<__int128>(bytes, 0, 292000)));
  }
}

}  // namespace zorva::nyt
