// Delivery-rate samples for the model-based senders. For every packet with
// retransmittable data the sampler keeps a snapshot of its counters at send
// time; an acknowledgement turns the snapshot into the classic send-rate /
// ack-rate sample, plus receive-side rates from the peer's receive
// timestamps and, with path statistics, a one-way-delay baseline that marks
// acknowledgements as delayed.
//
// Counters are u32 byte counts that wrap; times are µs.
#ifndef ZP_NYT_CONGESTION_BANDWIDTH_SAMPLER_H
#define ZP_NYT_CONGESTION_BANDWIDTH_SAMPLER_H

#include <cstdint>
#include <optional>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"
#include "nyt/base/units.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

class UnackedPacketMap;
struct PathStats;

struct SendState {
  bool is_valid = false;
  bool is_app_limited = false;
  uint32_t total_bytes_sent = 0;
  uint32_t total_bytes_acked = 0;
  uint32_t total_bytes_lost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth;
  Bandwidth timestamp_rate;
  Bandwidth window_receive_rate;
  Bandwidth delayed_rate = Bandwidth::Infinite();
  int64_t rtt = 0;  // µs
  SendState send_state;
};

// Bytes that arrived in excess of the bandwidth estimate since the start of
// an aggregation epoch, with a windowed maximum over round counts.
class AckAggregationTracker {
 public:
  explicit AckAggregationTracker(int64_t window_rounds) : filter_(window_rounds, 0) {}
  // The excess bytes of this ack, 0 when a new epoch starts.
  uint32_t Update(Bandwidth bandwidth, int64_t round, int64_t ack_time, uint32_t bytes_acked);
  uint32_t max_ack_height() const { return filter_.GetBest(); }
  WindowedMaxFilter<uint32_t>& filter() { return filter_; }

 private:
  WindowedMaxFilter<uint32_t> filter_;
  int64_t epoch_start_ = 0;
  uint32_t epoch_bytes_ = 0;
};

class BandwidthSampler {
 public:
  // The receive time of an ack that carried none (a whole number of ms).
  static constexpr int64_t kUnsetReceiveTime = 9223372036854775000;
  static constexpr int64_t kReceiveWindow = 400000;      // µs
  static constexpr int64_t kReceiveWindowGap = 220000;   // µs
  static constexpr int32_t kDelayedOwdVariationMs = 51;

  // unacked_packets (for logs only) may be null, else outlives the sampler.
  BandwidthSampler(const UnackedPacketMap* unacked_packets, int64_t aggregation_window_rounds);
  virtual ~BandwidthSampler() = default;

  virtual void OnPacketSent(int64_t sent_time, PacketNumber packet_number, uint32_t bytes, uint32_t bytes_in_flight,
                            bool has_retransmittable_data);
  // receive_time: the peer's receive timestamp or kUnsetReceiveTime. stats
  // may be null. A packet not tracked gives the empty sample.
  virtual BandwidthSample SampleAck(int64_t ack_time, int64_t receive_time, PacketNumber packet_number,
                                    const PathStats* stats);
  // Invalid for a packet not tracked.
  virtual SendState OnPacketLost(PacketNumber packet_number);
  virtual void MarkAppLimited(int64_t now);
  virtual void DropPacketsBefore(PacketNumber least_unacked);
  virtual uint32_t total_bytes_sent() const { return total_bytes_sent_; }
  virtual uint32_t total_bytes_acked() const { return total_bytes_acked_; }
  virtual uint32_t total_bytes_lost() const { return total_bytes_lost_; }
  virtual bool is_app_limited() const { return is_app_limited_; }
  virtual PacketNumber app_limited_until() const { return app_limited_until_; }

  uint32_t UpdateAckAggregation(Bandwidth bandwidth, int64_t round);

  void set_in_startup(bool in_startup) { in_startup_ = in_startup; }
  // Entries held: the ring's (present or not) and the lost ones set aside.
  size_t tracked_entries() const { return snapshots_.EntryCount() + lost_aside_.size(); }
  // Slots the ring has room for: what it holds in memory.
  size_t ring_slots() const { return snapshots_.SlotCount(); }
  std::optional<int64_t> owd_variation_ms() const { return owd_variation_ms_; }
  const AckAggregationTracker& ack_aggregation() const { return ack_aggregation_; }

 private:
  struct SentPacketSnapshot {
    int64_t sent_time = 0;
    uint32_t size = 0;
    uint32_t sent_at_last_ack = 0;
    int64_t last_ack_sent_time = 0;
    int64_t last_ack_time = 0;
    int64_t last_receive_time = 0;
    int64_t last_timestamped_sent_time = 0;
    uint32_t last_timestamped_total_acked = 0;
    uint32_t total_acked_without_random_loss = 0;
    uint32_t acked_with_timestamp_count = 0;
    uint32_t delayed_ack_count = 0;
    uint32_t last_timestamped_total_sent = 0;
    SendState send_state;
    // Declared lost: kept, as a late acknowledgement may still sample it.
    bool lost = false;
  };
  struct LostSnapshot {
    PacketNumber number;
    SentPacketSnapshot snapshot;
  };

  SentPacketSnapshot* Lookup(PacketNumber n);
  void MoveLostFrontAside();

  void UpdateOneWayDelay(int64_t ack_time, int64_t receive_time, int64_t sent_time,
                         const PathStats& stats);

  const UnackedPacketMap* unacked_packets_;
  uint32_t total_bytes_sent_ = 0;
  uint32_t total_bytes_acked_ = 0;
  uint32_t acked_with_timestamp_count_ = 0;
  uint32_t delayed_ack_count_ = 0;
  uint32_t total_bytes_lost_ = 0;
  uint32_t sent_at_last_ack_ = 0;
  int64_t last_ack_sent_time_ = 0;
  int64_t last_ack_time_ = 0;
  int64_t last_receive_time_ = 0;
  int64_t last_timestamped_sent_time_ = 0;
  uint32_t last_timestamped_total_acked_ = 0;
  uint32_t last_timestamped_total_sent_ = 0;
  uint32_t total_acked_without_random_loss_ = 0;
  bool in_startup_ = false;
  int64_t receive_window_start_ = 0;
  uint32_t receive_window_bytes_ = 0;
  PacketNumber last_sent_pkn_;
  bool is_app_limited_ = false;
  PacketNumber app_limited_until_ = PacketNumber::FromWire(0);
  PacketNumber app_limited_exit_packet_;
  int64_t app_limited_exit_time_ = 0;
  PacketNumberIndexedQueue<SentPacketSnapshot> snapshots_;
  // Lost packets that reached the front of the ring, oldest first. An
  // acknowledged snapshot leaves at once (no later verdict reads it); a
  // lost one stays until the unacked map settles its number, and would
  // otherwise hold the whole ring behind it for seconds, every slot fresh
  // memory.
  RingDeque<LostSnapshot> lost_aside_;
  uint32_t max_tracked_packets_ = 0;
  AckAggregationTracker ack_aggregation_;
  uint32_t acked_at_last_aggregation_ = 0;
  // One-way-delay baseline.
  int64_t owd_window_start_ = 0;
  int64_t owd_window_min_ = INT64_MAX;
  int64_t owd_sample_time_ = 0;
  int32_t owd_base_ms_ = 0;
  int32_t owd_history_[10] = {};
  size_t owd_history_count_ = 0;
  size_t owd_history_next_ = 0;
  std::optional<int64_t> owd_variation_ms_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BANDWIDTH_SAMPLER_H
