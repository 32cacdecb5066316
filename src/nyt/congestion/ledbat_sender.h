// Congestion-control type 9: the low-priority delay-based sender. It keeps
// a base delay (minimum RTT over 60 s) and a current delay (minimum over
// 50 ms), grows the window while the queueing delay between them is below
// a 30 ms target and shrinks it above, and halves the window on the first
// loss of each window of data. No slow-start growth.
#ifndef ZP_NYT_CONGESTION_LEDBAT_SENDER_H
#define ZP_NYT_CONGESTION_LEDBAT_SENDER_H

#include <cstdint>

#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

struct PathStats;

class LedbatSender final : public SendAlgorithm {
 public:
  static constexpr uint32_t kMinWindow = 146;
  static constexpr int64_t kTargetDelay = 30000;       // µs
  static constexpr int64_t kBaseDelayWindow = 60000000;  // µs
  static constexpr int64_t kNoiseDelayWindow = 50000;    // µs

  // rtt_stats outlives the sender; stats may be null, else outlives it.
  LedbatSender(const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets, uint32_t initial_window_packets,
               uint32_t max_window_packets, PathStats* stats);

  // SendAlgorithm
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return BandwidthEstimate(); }
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return kLEDBAT; }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  int64_t base_delay() const { return base_delay_filter_.GetBest(); }
  int64_t current_delay() const { return noise_delay_filter_.GetBest(); }

 private:
  void OnPacketLost(PacketNumber packet_number, uint32_t lost_bytes);
  void OnPacketAcked(PacketNumber packet_number, uint32_t acked_bytes);
  void SetWindow(double bytes);

  const RttStats* rtt_stats_;
  PathStats* stats_;
  uint32_t connection_count_ = 1;
  PacketNumber last_sent_number_;
  PacketNumber last_acked_number_;
  PacketNumber largest_sent_at_last_cutback_;
  bool cutback_in_slow_start_ = false;
  uint32_t congestion_window_;
  uint32_t min_congestion_window_ = kMinWindow;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  TimeWindowedMinFilter base_delay_filter_{kBaseDelayWindow, INT64_MAX};
  TimeWindowedMinFilter noise_delay_filter_{kNoiseDelayWindow, INT64_MAX};
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_LEDBAT_SENDER_H
