// The window-based loss-driven sender behind types 0 (CUBIC) and 1 (Reno):
// a byte-counted window and slow-start threshold, one cutback per window of
// data, slow start left by loss or by a delay-based check (followed by a few
// rounds of conservative growth). It does not pace.
#ifndef ZP_NYT_CONGESTION_TCP_CUBIC_SENDER_BYTES_H
#define ZP_NYT_CONGESTION_TCP_CUBIC_SENDER_BYTES_H

#include <cstdint>

#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {

// Leaves slow start when the smallest RTT of a round exceeds the path's
// minimum by min_rtt / 8, clamped to 4..16 ms, judged on the round's 8th
// sample.
class DelaySlowStartExit {
 public:
  // All times µs.
  bool ShouldExit(int64_t latest_rtt, int64_t min_rtt, uint32_t window_in_packets);
  void Restart() {
    started_ = false;
    exit_found_ = 0;
  }
  void EndRound() { started_ = false; }
  void set_last_sent_number(uint32_t n) { last_sent_number_ = n; }
  uint32_t round_end_number() const { return round_end_number_; }
  bool started() const { return started_; }
  bool exit_found() const { return exit_found_ != 0; }
  // The smallest RTT (µs) of the round being judged; 0 = none yet.
  int64_t round_min_rtt() const { return round_min_rtt_; }

 private:
  bool started_ = false;
  int32_t exit_found_ = 0;
  uint32_t last_sent_number_ = 0;
  uint32_t round_end_number_ = 0;
  uint32_t rtt_samples_ = 0;
  int64_t round_min_rtt_ = 0;
};

// The CUBIC window curve, in bytes, for 2 emulated connections.
class CubicBytes {
 public:
  // Called on a loss: remembers the window (reduced when the last maximum
  // was not reached) and returns the cut window.
  uint32_t WindowAfterLoss(uint32_t window);
  // The window the curve allows at event_time (µs); delay_min µs.
  uint32_t WindowAfterAck(int64_t event_time, uint32_t acked_bytes, uint32_t window, int64_t delay_min);
  void Reset();
  float Beta() const;
  float Alpha() const;
  uint32_t window_max() const { return window_max_; }

 private:
  int32_t connection_count_ = 2;
  int64_t epoch_ = 0;
  int64_t last_update_ = 0;
  uint32_t last_window_ = 0;
  uint32_t window_max_ = 0;
  uint32_t acked_bytes_sum_ = 0;
  uint32_t estimated_tcp_congestion_window_ = 0;
  uint32_t origin_window_ = 0;
  uint32_t origin_time_ = 0;  // 1/1024 s
  uint32_t last_target_window_ = 0;
};

class TcpCubicSenderBytes final : public SendAlgorithm {
 public:
  // rtt_stats must outlive the sender; stats may be null.
  TcpCubicSenderBytes(const RttStats* rtt_stats, bool reno, uint32_t initial_window_packets,
                      uint32_t max_window_packets, PathStats* stats);

  // SendAlgorithm
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  uint32_t GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return reno_ ? kRenoBytes : kCubicBytes; }
  bool SupportsPacing() const override { return false; }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  const DelaySlowStartExit& slow_start_exit() const { return slow_start_exit_; }
  // True while growing conservatively after a delay-based exit.
  bool InConservativeSlowStart() const { return in_css_ && InSlowStart(); }
  uint32_t min_congestion_window() const { return min_congestion_window_; }
  uint32_t max_congestion_window() const { return max_congestion_window_; }

 private:
  void OnPacketAcked(PacketNumber packet_number, uint32_t acked_bytes, uint32_t prior_in_flight, int64_t event_time);
  void OnPacketLost(PacketNumber packet_number, uint32_t lost_bytes);
  void GrowWindow(uint32_t acked_bytes, uint32_t prior_in_flight, int64_t event_time);
  bool IsWindowLimited(uint32_t bytes_in_flight) const;
  void EnterConservativeSlowStart();
  void OnConservativeRttSample(int64_t latest_rtt);
  void OnConservativeAck(PacketNumber packet_number);

  DelaySlowStartExit slow_start_exit_;
  const RttStats* rtt_stats_;
  PathStats* stats_;
  bool reno_;
  int32_t connection_count_ = 2;
  PacketNumber last_sent_number_;
  PacketNumber last_acked_number_;
  PacketNumber largest_sent_at_last_cutback_;
  bool cutback_in_slow_start_ = false;
  CubicBytes cubic_;
  uint64_t reno_ack_count_ = 0;
  uint32_t congestion_window_;
  uint32_t min_congestion_window_ = 2 * kSegmentSize;
  uint32_t max_congestion_window_;
  uint32_t slowstart_threshold_;
  uint32_t initial_window_;
  // A delay rise seen by slow_start_exit_ can come from a passing burst
  // rather than a filled path; leaving slow start on it strands the window far
  // below the path's capacity. So the exit first grows at a quarter of slow
  // start's rate for a few rounds, goes back to slow start when the RTT falls
  // below the one that triggered the exit, and only then hands over to
  // congestion avoidance. The window stays below the threshold meanwhile, so a
  // loss is a loss in slow start.
  bool in_css_ = false;
  PacketNumber css_round_end_;
  int64_t css_baseline_rtt_ = 0;   // µs
  int64_t css_round_min_rtt_ = 0;  // µs, 0 = none yet
  uint32_t css_rtt_samples_ = 0;
  uint32_t css_rounds_done_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_TCP_CUBIC_SENDER_BYTES_H
