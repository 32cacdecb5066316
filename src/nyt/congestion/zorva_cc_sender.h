// Congestion-control type 8: a rate-based sender without a window. It
// publishes a target bitrate from ZorvaBandwidthEstimation, fed with the
// per-period figures of PacketAckStat and with RTT samples from its own map
// of send times; pacing rate and bandwidth estimate follow from it.
#ifndef ZP_NYT_CONGESTION_ZORVA_CC_SENDER_H
#define ZP_NYT_CONGESTION_ZORVA_CC_SENDER_H

#include <cstdint>
#include <map>

#include "nyt/congestion/packet_ack_stat.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/zorva_bandwidth_estimation.h"

namespace zorva::nyt {

// Callers pass times in microseconds, while sent_times_ and the estimator work in milliseconds.
// Window and recovery queries get fixed answers, so sending is steered through the rates alone.
class ZorvaCCSender final : public SendAlgorithm {
 public:
  // Limits how long an unacknowledged packet is remembered; one acknowledged after its eviction
  // gives no RTT sample.
  static constexpr int64_t kSentTimeLifetimeMs = 60000;
  // Bounds memory when acknowledgements stop: the send that makes 20001 entries evicts the lowest
  // packet number.
  static constexpr size_t kMaxSentTimes = 20000;

  explicit ZorvaCCSender(int64_t now);

  // SendAlgorithm
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  // Asks for no wait, whatever the bytes in flight.
  int64_t TimeUntilSend(int64_t, uint32_t, bool) override { return 0; }
  Bandwidth PacingRate() const override;
  Bandwidth GetTargetRate() const override;
  Bandwidth BandwidthEstimate() const override;
  // The largest uint32_t, so a comparison with bytes in flight does not hold sending back.
  uint32_t GetCongestionWindow() const override { return 0xFFFFFFFFu; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kZorvaCC; }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  void SetStartBitrate(Bandwidth start);
  void SetMinMaxBitrate(Bandwidth min, Bandwidth max);

  int64_t target_bitrate_kbps() const { return target_bitrate_kbps_; }
  int32_t measured_bandwidth_kbps() const { return measured_bandwidth_kbps_; }
  size_t sent_time_count() const { return sent_times_.size(); }
  int64_t start_bitrate() const { return start_bitrate_; }
  int64_t min_bitrate() const { return min_bitrate_; }
  int64_t max_bitrate() const { return max_bitrate_; }
  const ZorvaBandwidthEstimation& estimation() const { return estimation_; }
  ZorvaBandwidthEstimation& mutable_estimation_for_test() { return estimation_; }

 private:
  void MaybeTriggerOnNetworkChanged(int64_t now_us);
  // Pushes all three stored rates together, so changing the limits also resends the start rate.
  void SetBitrates();

  PacketAckStat ack_stat_;
  ZorvaBandwidthEstimation estimation_;
  // The three configured rates are in bps; their defaults match the 300, 10 and 600 kbps the
  // constructor gives to estimation_.
  int64_t start_bitrate_ = 300000;
  int64_t min_bitrate_ = 10000;
  int64_t max_bitrate_ = 600000;
  // Packet number value -> send time, ms.
  std::map<uint32_t, int64_t> sent_times_;
  // In kbps, but 64 bits wide so that a 32-bit figure times 1000 still fits.
  int64_t target_bitrate_kbps_ = 300;
  // Rate of the last closed statistics period; it caps GetTargetRate, not PacingRate.
  int32_t measured_bandwidth_kbps_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_ZORVA_CC_SENDER_H
