// Congestion-control type 7: a rate-based, utility-driven sender. Time is
// cut into monitor intervals that each carry one sending rate; once every
// packet of the useful intervals is acknowledged or lost, each interval is
// scored (throughput rewarded, loss and RTT growth penalised) and the rate
// moves: doubling in STARTING, trying rates 5 % above and below in PROBING,
// stepping in the winning direction in DECISION_MADE. The window it reports
// is the bandwidth-delay product of the rate; bytes in flight may reach 2.5
// windows.
//
// Runs on the thread that drives its path; owns no clock or socket.
#ifndef ZP_NYT_CONGESTION_PCC_SENDER_H
#define ZP_NYT_CONGESTION_PCC_SENDER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

struct MonitorInterval {
  Bandwidth sending_rate;
  int32_t useful = 0;
  float rtt_tolerance = 0;
  int64_t first_sent_time = 0;
  int64_t last_sent_time = 0;
  PacketNumber first_number = PacketNumber::FromWire(0);
  PacketNumber last_number = PacketNumber::FromWire(0);
  uint32_t bytes_sent = 0;
  uint32_t bytes_acked = 0;
  uint32_t bytes_lost = 0;
  int64_t start_rtt = 0;  // µs
  int64_t end_rtt = 0;    // µs

  bool IsComplete() const { return bytes_sent == bytes_acked + bytes_lost; }
};

// Receives the useful intervals, oldest first, once all of them completed
// with a computable utility.
class PccMonitorIntervalQueueDelegate {
 public:
  virtual ~PccMonitorIntervalQueueDelegate() = default;
  virtual void OnUtilities(std::span<const MonitorInterval* const> intervals) = 0;
};

// A ring of monitor intervals, oldest at the front. It grows (doubling, at
// least 3) only when full; nothing else allocates.
class PccMonitorIntervalQueue {
 public:
  // The most useful intervals that can be queued at once.
  static constexpr size_t kMaxUseful = 4;

  explicit PccMonitorIntervalQueue(PccMonitorIntervalQueueDelegate* delegate) : delegate_(delegate) {}

  void EnqueueNewMonitorInterval(Bandwidth sending_rate, bool useful, float rtt_tolerance, int64_t rtt);
  // Interval i from the front; i < size().
  MonitorInterval& at(size_t i) { return ring_[(front_ + i) % ring_.size()]; }
  const MonitorInterval& at(size_t i) const { return ring_[(front_ + i) % ring_.size()]; }
  MonitorInterval& back() { return at(size_ - 1); }
  const MonitorInterval& back() const { return at(size_ - 1); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return ring_.size(); }
  uint64_t useful_count() const { return useful_count_; }
  void Clear();
  // Adds the event's packets to the useful intervals they fall in; hands
  // the delegate their utilities once all are complete, and drops them.
  void OnCongestionEvent(std::span<const AckedPacket> acked, std::span<const LostPacket> lost, int64_t rtt);

 private:
  void PopFront();

  PccMonitorIntervalQueueDelegate* delegate_;
  std::vector<MonitorInterval> ring_;
  size_t front_ = 0;
  size_t size_ = 0;
  uint64_t useful_count_ = 0;
  uint64_t complete_count_ = 0;
};

class PccUtilityManager {
 public:
  // False for an interval whose utility would divide by zero: all packets
  // sent at one instant, a sending time below 1 ms, an end RTT below 1 ms.
  static bool HasUtility(const MonitorInterval& interval);
  // Throughput rewarded, loss and RTT inflation penalised; only for an
  // interval with HasUtility.
  static float Utility(const MonitorInterval& interval);
};

class PccSender final : public SendAlgorithm, public PccMonitorIntervalQueueDelegate {
 public:
  enum Mode : int32_t { STARTING = 0, PROBING = 1, DECISION_MADE = 2 };
  enum Direction : int32_t { INCREASE = 0, DECREASE = 1 };
  static const char* ModeName(int32_t mode);

  // rtt_stats outlives the sender; unacked_packets and random may be null,
  // else outlive it. The maximum window is not used.
  PccSender(const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets, uint32_t initial_window_packets,
            uint32_t max_window_packets, RandomSource* random);

  // SendAlgorithm
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override;
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kPCC; }
  void OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) override;
  void ApplyConfig(const SendAlgorithmConfig& /*config*/) override {}

  // PccMonitorIntervalQueueDelegate
  void OnUtilities(std::span<const MonitorInterval* const> intervals) override;

  Mode mode() const { return mode_; }
  Bandwidth sending_rate() const { return sending_rate_; }
  Direction direction() const { return direction_; }
  uint64_t rounds() const { return rounds_; }
  float latest_utility() const { return latest_utility_; }
  const PccMonitorIntervalQueue& interval_queue() const { return interval_queue_; }

 private:
  bool NextIntervalUseful() const;
  Bandwidth FillerRate() const;
  void PickProbeRate();
  void RestoreCentralRate();
  void BeginProbing();
  void BeginDecision();
  bool RttInflated() const;
  void SampleBandwidth(int64_t event_time, std::span<const AckedPacket> acked, std::span<const LostPacket> lost);
  float StepRatio() const;

  Mode mode_ = STARTING;
  Bandwidth sending_rate_;
  bool first_rtt_seen_ = false;
  float latest_utility_ = 0;
  int64_t interval_duration_ = 0;  // µs
  Direction direction_ = INCREASE;
  uint64_t rounds_ = 1;
  PccMonitorIntervalQueue interval_queue_{this};
  // Fixed after construction.
  const RttStats* rtt_stats_;
  const UnackedPacketMap* unacked_packets_;
  RandomSource* random_;
  BandwidthSampler sampler_;
  WindowedMaxFilter<int64_t> max_bandwidth_{6, 0};  // bit/s over rounds
  PacketNumber last_sent_number_ = PacketNumber::FromWire(0);
  PacketNumber round_end_number_ = PacketNumber::FromWire(0);
  uint64_t round_trip_count_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_PCC_SENDER_H
