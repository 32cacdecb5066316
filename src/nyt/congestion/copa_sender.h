// Congestion-control type 10: a delay-based sender. It compares the target
// rate that the measured queueing delay allows with the current rate (the
// window over the standing RTT) and moves the window by a step that grows
// with a velocity, doubled while the direction stays the same. It starts
// in a slow start that doubles the window once per smoothed RTT and leaves
// it at the first decision to decrease. Losses are ignored.
#ifndef ZP_NYT_CONGESTION_COPA_SENDER_H
#define ZP_NYT_CONGESTION_COPA_SENDER_H

#include <cstdint>

#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

class CopaSender final : public SendAlgorithm {
 public:
  enum Direction : int32_t { kNone = 0, kUp = 1, kDown = 2 };
  static constexpr uint32_t kMinWindow = 5840;
  static constexpr int64_t kMinRttWindow = 10000000;  // µs
  // Doubling stops here: a velocity that wrapped to 0 would freeze the
  // window for good.
  static constexpr uint64_t kMaxVelocity = uint64_t{1} << 40;

  // rtt_stats outlives the sender; the map and the random source are not read.
  CopaSender(const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets, uint32_t initial_window_packets,
             uint32_t max_window_packets, RandomSource* random);

  // SendAlgorithm
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t, uint32_t, PacketNumber, uint32_t, bool) override {}
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return pacing_rate_; }
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override { return congestion_window_; }
  bool InSlowStart() const override { return is_slow_start_; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kCopa; }
  void ApplyConfig(const SendAlgorithmConfig& /*config*/) override {}

  uint64_t velocity() const { return velocity_; }
  Direction direction() const { return direction_; }
  int64_t last_doubling_time() const { return last_doubling_time_; }

 private:
  void CheckAndUpdateDirection(int64_t now);
  void ChangeDirection(Direction direction, int64_t now);

  const RttStats* rtt_stats_;
  uint32_t congestion_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_ = kMinWindow;
  Bandwidth pacing_rate_;
  bool is_slow_start_ = true;
  int64_t last_doubling_time_ = 0;
  TimeWindowedMinFilter rtt_min_filter_{kMinRttWindow, 0};
  TimeWindowedMinFilter rtt_standing_filter_{100000, 0};
  uint64_t velocity_ = 1;
  Direction direction_ = kNone;
  uint64_t num_times_direction_same_ = 0;
  uint32_t recorded_window_ = 0;
  int64_t recorded_time_ = 0;
  double delta_ = 0.5;
  bool use_standing_rtt_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_COPA_SENDER_H
