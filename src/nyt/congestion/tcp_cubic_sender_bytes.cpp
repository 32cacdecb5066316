#include "nyt/congestion/tcp_cubic_sender_bytes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {

namespace {

constexpr int64_t kCubicMaxUpdateInterval = 30000;  // µs
// 2^40 / 410 / 1460: turns a window distance in bytes into the cube of a
// time in 1/1024 s.
constexpr uint64_t kCubicCubeFactor = 1836805;
constexpr float kCubicBetaLastMax = 0.85f;
// Conservative growth after a delay-based exit: its rounds, its share of slow
// start's growth, and the RTT samples a round needs before it may call the
// exit spurious.
constexpr uint32_t kCssRounds = 5;
constexpr uint32_t kCssGrowthDivisor = 4;
constexpr uint32_t kCssMinRttSamples = 8;

uint32_t CubicSaturateWindow(__int128 v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

// ---- DelaySlowStartExit ------------------------------------------------------

bool DelaySlowStartExit::ShouldExit(int64_t latest_rtt, int64_t min_rtt, uint32_t window_in_packets) {
  if (!started_) {
    round_end_number_ = last_sent_number_;
    round_min_rtt_ = 0;
    rtt_samples_ = 0;
    started_ = true;
  }
  if (exit_found_ != 0) return true;
  ++rtt_samples_;
  if (rtt_samples_ > 8) return false;
  if (round_min_rtt_ == 0 || round_min_rtt_ > latest_rtt) round_min_rtt_ = latest_rtt;
  if (rtt_samples_ != 8) return false;
  // A queue of min_rtt / 8, but never less than 4 ms nor more than 16 ms.
  const int64_t threshold = std::clamp<int64_t>(min_rtt / 8, 4000, 16000);
  if (round_min_rtt_ > min_rtt + threshold) {
    exit_found_ = 1;
    return window_in_packets >= 16;
  }
  return false;
}

// ---- CubicBytes ---------------------------------------------------------------

float CubicBytes::Beta() const {
  return (static_cast<float>(connection_count_) - 1.0f + 0.7f) / static_cast<float>(connection_count_);
}

float CubicBytes::Alpha() const {
  const float beta = Beta();
  const float n = static_cast<float>(connection_count_);
  return 3.0f * n * n * (1.0f - beta) / (1.0f + beta);
}

void CubicBytes::Reset() {
  const int32_t connections = connection_count_;
  *this = CubicBytes();
  connection_count_ = connections;
}

uint32_t CubicBytes::WindowAfterLoss(uint32_t window) {
  if (window < window_max_) {
    window_max_ = static_cast<uint32_t>(kCubicBetaLastMax * static_cast<float>(window));
  } else {
    window_max_ = window;
  }
  epoch_ = 0;
  return static_cast<uint32_t>(static_cast<float>(window) * Beta());
}

uint32_t CubicBytes::WindowAfterAck(int64_t event_time, uint32_t acked_bytes, uint32_t window, int64_t delay_min) {
  acked_bytes_sum_ += acked_bytes;
  if (window == last_window_ && event_time - last_update_ <= kCubicMaxUpdateInterval) {
    return std::max(last_target_window_, estimated_tcp_congestion_window_);
  }
  last_window_ = window;
  last_update_ = event_time;
  if (epoch_ <= 0) {
    epoch_ = event_time;
    acked_bytes_sum_ = acked_bytes;
    estimated_tcp_congestion_window_ = window;
    if (window_max_ > window) {
      origin_time_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(static_cast<uint64_t>(window_max_ - window) * kCubicCubeFactor)));
      origin_window_ = window_max_;
    } else {
      origin_time_ = 0;
      origin_window_ = window;
    }
    NYT_LOG(0) << "Start of epoch, estimated_tcp_congestion_window_: " << estimated_tcp_congestion_window_
               << ", current: " << window;
  }
  const int64_t elapsed = ((event_time + delay_min - epoch_) / 1000) * 1024 / 1000;
  // The cube of a long loss-free time exceeds 64 bits; the window it would
  // give saturates instead of wrapping. Beyond 2^38 units (8.5 years) the
  // window is saturated anyway, and the cube still fits in 128 bits.
  const int64_t offset = std::clamp<int64_t>(static_cast<int64_t>(origin_time_) - elapsed, -(int64_t{1} << 38),
                                             int64_t{1} << 38);
  const __int128 cube = static_cast<__int128>(offset) * offset * offset;
  const __int128 delta = ((cube * 410) >> 40) * kSegmentSize;
  const uint32_t target = CubicSaturateWindow(static_cast<__int128>(origin_window_) - delta);
  if (estimated_tcp_congestion_window_ != 0) {
    estimated_tcp_congestion_window_ = static_cast<uint32_t>(
        Alpha() * static_cast<float>(kSegmentSize) * static_cast<float>(acked_bytes_sum_) /
            static_cast<float>(estimated_tcp_congestion_window_) +
        static_cast<float>(estimated_tcp_congestion_window_));
  }
  acked_bytes_sum_ = 0;
  last_target_window_ = target;
  const uint32_t result = std::max(target, estimated_tcp_congestion_window_);
  NYT_LOG(0) << "Target congestion_window: " << result;
  return result;
}

// ---- TcpCubicSenderBytes ------------------------------------------------------

TcpCubicSenderBytes::TcpCubicSenderBytes(const RttStats* rtt_stats, bool reno, uint32_t initial_window_packets,
                                         uint32_t max_window_packets, PathStats* stats)
    : rtt_stats_(rtt_stats),
      stats_(stats),
      reno_(reno),
      congestion_window_(initial_window_packets * kSegmentSize),
      max_congestion_window_(max_window_packets * kSegmentSize),
      slowstart_threshold_(max_window_packets * kSegmentSize),
      initial_window_(initial_window_packets * kSegmentSize) {}

bool TcpCubicSenderBytes::InRecovery() const {
  return last_acked_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         !last_acked_number_.IsNewerThan(largest_sent_at_last_cutback_);
}

void TcpCubicSenderBytes::OnPacketSent(int64_t /*sent_time*/, uint32_t /*bytes_in_flight*/,
                                       PacketNumber packet_number, uint32_t /*bytes*/,
                                       bool has_retransmittable_data) {
  if (InSlowStart() && stats_ != nullptr) ++stats_->startup_packets_sent;
  if (!has_retransmittable_data || !packet_number.IsInitialized()) return;
  last_sent_number_ = packet_number;
  slow_start_exit_.set_last_sent_number(packet_number.value());
}

void TcpCubicSenderBytes::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                                            std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  if (rtt_updated && InSlowStart()) {
    if (in_css_) {
      OnConservativeRttSample(rtt_stats_->latest_rtt());
    } else if (slow_start_exit_.ShouldExit(rtt_stats_->latest_rtt(), rtt_stats_->min_rtt(),
                                           congestion_window_ / kSegmentSize)) {
      EnterConservativeSlowStart();
    }
  }
  const bool random_loss = stats_ != nullptr && stats_->loss_class == 2;
  for (const LostPacket& p : lost) {
    if (!p.packet_number.IsInitialized()) continue;
    if (random_loss) {
      OnPacketAcked(p.packet_number, p.bytes_lost, prior_in_flight, event_time);
    } else {
      OnPacketLost(p.packet_number, p.bytes_lost);
    }
  }
  for (const AckedPacket& p : acked) {
    if (!p.packet_number.IsInitialized()) continue;
    OnPacketAcked(p.packet_number, p.bytes_acked, prior_in_flight, event_time);
  }
}

void TcpCubicSenderBytes::OnPacketAcked(PacketNumber packet_number, uint32_t acked_bytes, uint32_t prior_in_flight,
                                        int64_t event_time) {
  UpdateLargest(last_acked_number_, packet_number);
  if (InRecovery()) return;
  GrowWindow(acked_bytes, prior_in_flight, event_time);
  if (InConservativeSlowStart()) {
    OnConservativeAck(packet_number);
    return;
  }
  if (InSlowStart() && packet_number.value() >= slow_start_exit_.round_end_number()) slow_start_exit_.EndRound();
}

void TcpCubicSenderBytes::EnterConservativeSlowStart() {
  in_css_ = true;
  // The round that triggered the exit is the baseline; when the exit fires
  // on the first sample of a round, the latest RTT stands for it.
  css_baseline_rtt_ = slow_start_exit_.round_min_rtt();
  if (css_baseline_rtt_ <= 0) css_baseline_rtt_ = rtt_stats_->latest_rtt();
  css_round_end_ = last_sent_number_;
  css_round_min_rtt_ = 0;
  css_rtt_samples_ = 0;
  css_rounds_done_ = 0;
  NYT_LOG(0) << "Conservative slow start; congestion window: " << congestion_window_
             << " baseline rtt: " << css_baseline_rtt_;
}

void TcpCubicSenderBytes::OnConservativeRttSample(int64_t latest_rtt) {
  if (css_round_min_rtt_ == 0 || latest_rtt < css_round_min_rtt_) css_round_min_rtt_ = latest_rtt;
  ++css_rtt_samples_;
  if (css_rtt_samples_ < kCssMinRttSamples || css_round_min_rtt_ >= css_baseline_rtt_) return;
  // The queue drained again: the rise was a burst, not the path's capacity.
  in_css_ = false;
  slow_start_exit_.Restart();
  NYT_LOG(0) << "Slow start resumed; congestion window: " << congestion_window_
             << " round min rtt: " << css_round_min_rtt_;
}

void TcpCubicSenderBytes::OnConservativeAck(PacketNumber packet_number) {
  if (css_round_end_.IsInitialized() && css_round_end_.IsNewerThan(packet_number)) return;
  if (++css_rounds_done_ >= kCssRounds) {
    in_css_ = false;
    slowstart_threshold_ = congestion_window_;
    NYT_LOG(0) << "Conservative slow start ended; congestion window: " << congestion_window_;
    return;
  }
  css_round_end_ = last_sent_number_;
  css_round_min_rtt_ = 0;
  css_rtt_samples_ = 0;
}

bool TcpCubicSenderBytes::IsWindowLimited(uint32_t bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const uint32_t available = congestion_window_ - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  if (slow_start_limited || available <= std::max<uint32_t>(congestion_window_ / 10, 7300)) {
    NYT_LOG(0) << "slow_start_limited: " << slow_start_limited << ", available_bytes: " << available;
    return true;
  }
  return false;
}

void TcpCubicSenderBytes::GrowWindow(uint32_t acked_bytes, uint32_t prior_in_flight, int64_t event_time) {
  if (!IsWindowLimited(prior_in_flight)) return;
  if (congestion_window_ >= max_congestion_window_) {
    NYT_LOG(0) << "max window reached: " << max_congestion_window_;
    return;
  }
  if (InSlowStart()) {
    const uint32_t step = in_css_ ? kSegmentSize / kCssGrowthDivisor : kSegmentSize;
    congestion_window_ = std::min(congestion_window_ + step, max_congestion_window_);
    NYT_LOG(0) << "Slow start; congestion window: " << congestion_window_
               << " slowstart threshold: " << slowstart_threshold_;
    return;
  }
  if (reno_) {
    ++reno_ack_count_;
    if (reno_ack_count_ * static_cast<uint64_t>(connection_count_) >= congestion_window_ / kSegmentSize) {
      congestion_window_ = std::min(congestion_window_ + kSegmentSize, max_congestion_window_);
      reno_ack_count_ = 0;
    }
    NYT_LOG(0) << "Reno; congestion window: " << congestion_window_ << " slowstart threshold: " << slowstart_threshold_
               << " congestion window count: " << reno_ack_count_;
    return;
  }
  congestion_window_ = std::min(
      cubic_.WindowAfterAck(event_time, acked_bytes, congestion_window_, rtt_stats_->min_rtt()),
      max_congestion_window_);
  NYT_LOG(0) << "Cubic; congestion window: " << congestion_window_ << " slowstart threshold: " << slowstart_threshold_;
}

void TcpCubicSenderBytes::OnPacketLost(PacketNumber packet_number, uint32_t lost_bytes) {
  if (largest_sent_at_last_cutback_.IsInitialized() && !packet_number.IsNewerThan(largest_sent_at_last_cutback_)) {
    if (cutback_in_slow_start_ && stats_ != nullptr) {
      ++stats_->startup_packets_lost;
      stats_->startup_bytes_lost += lost_bytes;
    }
    NYT_LOG(0) << "Ignoring loss for largest_missing:" << packet_number.ToString()
               << " because it was sent prior to the last CWND cutback. largest_sent_at_last_cutback_: "
               << largest_sent_at_last_cutback_.ToString();
    return;
  }
  cutback_in_slow_start_ = InSlowStart();
  if (stats_ != nullptr) {
    ++stats_->loss_event_count;
    if (cutback_in_slow_start_) ++stats_->startup_packets_lost;
  }
  uint32_t window;
  if (reno_) {
    const float beta = (static_cast<float>(connection_count_) - 1.0f + 0.7f) / static_cast<float>(connection_count_);
    window = static_cast<uint32_t>(static_cast<float>(congestion_window_) * beta);
  } else {
    window = cubic_.WindowAfterLoss(congestion_window_);
  }
  congestion_window_ = std::max(window, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
  in_css_ = false;
  largest_sent_at_last_cutback_ = last_sent_number_;
  reno_ack_count_ = 0;
  NYT_LOG(0) << "Incoming loss; congestion window: " << congestion_window_
             << " slowstart threshold: " << slowstart_threshold_;
}

void TcpCubicSenderBytes::OnRetransmissionTimeout(bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = PacketNumber();
  if (!packets_retransmitted) return;
  slow_start_exit_.Restart();
  in_css_ = false;
  cubic_.Reset();
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

int64_t TcpCubicSenderBytes::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return 0;
  return bytes_in_flight >= congestion_window_ ? std::numeric_limits<int64_t>::max() : 0;
}

Bandwidth TcpCubicSenderBytes::PacingRate() const {
  int64_t srtt = rtt_stats_->smoothed_rtt();
  if (srtt == 0) srtt = rtt_stats_->initial_rtt();
  if (srtt <= 0) return Bandwidth::Zero();
  const int64_t rate = std::max<int64_t>(0, static_cast<int64_t>(congestion_window_) * 8000000 / srtt);
  const double gain = InSlowStart() ? 2.0 : 1.25;
  return Bandwidth::FromBitsPerSecond(static_cast<int64_t>(static_cast<double>(rate) * gain));
}

Bandwidth TcpCubicSenderBytes::BandwidthEstimate() const {
  const int64_t srtt = rtt_stats_->smoothed_rtt();
  if (srtt <= 0) return Bandwidth::Zero();
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, static_cast<int64_t>(congestion_window_) * 8000000 / srtt));
}

void TcpCubicSenderBytes::ApplyConfig(const SendAlgorithmConfig& config) {
  if (!config.initial_cwin_in_packet) return;
  // Packets beyond the largest window would wrap in 32 bits; clamp first.
  const int64_t packets = std::clamp<int64_t>(*config.initial_cwin_in_packet, 0, kMaxCongestionWindowPackets);
  const uint32_t bytes = static_cast<uint32_t>(packets) * kSegmentSize;
  congestion_window_ = std::max(min_congestion_window_, std::min(max_congestion_window_, bytes));
}

}  // namespace zorva::nyt
