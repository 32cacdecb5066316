// Per-period figures of one path for a rate-based sender: loss rate,
// delivered bandwidth, the longest and the most frequent run of consecutive
// losses, and an uplink jitter estimate from one-way timing relative to a
// baseline. A period ends at the first congestion event more than 1 s after
// it began.
#ifndef ZP_NYT_CONGESTION_PACKET_ACK_STAT_H
#define ZP_NYT_CONGESTION_PACKET_ACK_STAT_H

#include <cstdint>
#include <span>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/base/units.h"
#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {

struct SentPacketEntry {
  int64_t sent_time = 0;
  uint32_t bytes = 0;
  bool acked = false;
};

struct PacketAckStatResult {
  int32_t average_uplink_jitter = 0;  // ms
  float loss_rate = 0;
  int64_t bandwidth = 0;  // kbps
  float max_burst_loss = 0;
  int64_t most_burst_loss = 0;
  int64_t most_burst_loss_count = 0;
  int64_t total_pkts = 0;
};

class PacketAckStat {
 public:
  static constexpr int64_t kPeriod = 1000000;          // µs
  static constexpr int64_t kSentPacketLifetime = 10000000;  // µs
  static constexpr size_t kTimingWindow = 10;
  static constexpr int64_t kMaxLossRun = 99;

  // Only packets with retransmittable data are recorded; numbers not newer
  // than the last recorded one are ignored.
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data);
  // True when the event completed a period. Numbers never sent or
  // uninitialised are ignored.
  bool OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost);
  // The figures of the last completed period and the current jitter.
  PacketAckStatResult OnStat() const;

  uint64_t sample_count() const { return sample_count_; }
  const PacketNumberIndexedQueue<SentPacketEntry>& sent_packets() const { return sent_packets_; }

 private:
  void OnSample(int64_t sent_time, int64_t receive_time);
  void FinishPeriod(int64_t event_time);
  void UpdateLargestPacket(PacketNumber n);
  bool WasSent(PacketNumber n) const;

  // A ring of the latest kTimingWindow millisecond times.
  struct TimingRing {
    int64_t values[kTimingWindow] = {};
    size_t count = 0;
    size_t next = 0;
    int64_t sum = 0;
    void Add(int64_t v);
    int64_t Average() const { return count == 0 ? 0 : sum / static_cast<int64_t>(count); }
  };

  PacketNumberIndexedQueue<SentPacketEntry> sent_packets_;
  PacketNumber last_sent_;
  uint64_t sample_count_ = 0;
  PacketNumber largest_packet_;
  uint64_t period_packets_ = 0;
  uint64_t period_acked_packets_ = 0;
  uint64_t period_lost_packets_ = 0;
  uint32_t period_acked_bytes_ = 0;
  int64_t period_start_ = 0;
  PacketNumber period_first_packet_;
  TimingRing send_times_;
  TimingRing receive_times_;
  // Millisecond times of the host clock exceed 32 bits after 24.8 days.
  int64_t base_send_average_ = 0;
  int64_t base_receive_average_ = 0;
  float loss_rate_ = 0;
  Bandwidth bandwidth_;
  float max_burst_loss_ = 0;
  int64_t most_burst_loss_ = 0;
  int64_t most_burst_loss_count_ = 0;
  int64_t total_pkts_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_PACKET_ACK_STAT_H
