// The descriptors of packets waiting in the pacer, grouped per SSRC into
// streams. Among streams the best priority goes first and, at equal
// priority, the stream that has sent the fewest bytes, so that streams of
// one priority share the rate; a stream that was idle may claim at most
// kMaxLeadingBytes of catch-up. Inside a stream the best priority goes
// first, then retransmissions, then the oldest packet.
//
// The queue also sums how long its packets have waited, leaving out time
// spent paused, for the pacer's large-queue drain rule.
//
// Removal has two phases (BeginPop, then FinalizePop or CancelPop) because
// the pacer releases its lock while the packet is sent and must be able to
// put it back at its place. Broken invariants are programming errors and
// stop the process. No lock of its own: the pacer's lock guards it.
#ifndef ZP_WEBRTC_MODULES_PACING_ROUND_ROBIN_PACKET_QUEUE_H
#define ZP_WEBRTC_MODULES_PACING_ROUND_ROBIN_PACKET_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace webrtc {

class Clock;

class RoundRobinPacketQueue {
 public:
  struct Packet {
    int32_t priority = 0;  // lower goes first; 0 is audio
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    int64_t capture_time_ms = 0;
    // On Push: the insertion time. Inside the queue: the insertion time
    // minus the pause time summed up to the insertion.
    int64_t enqueue_time_ms = 0;
    int64_t stats_enqueue_time_ms = 0;  // the insertion time, unchanged
    size_t bytes = 0;
    bool retransmission = false;
    uint64_t enqueue_order = 0;  // the pacer's insertion counter
    std::multiset<int64_t>::iterator enqueue_time_it;  // set by Push
  };

  // A stream never trails the stream that sent the most by more than this.
  static constexpr uint64_t kMaxLeadingBytes = 1400;

  // `clock` is not owned and outlives the queue; it gives the start time.
  explicit RoundRobinPacketQueue(const Clock* clock);
  ~RoundRobinPacketQueue();
  RoundRobinPacketQueue(const RoundRobinPacketQueue&) = delete;
  RoundRobinPacketQueue& operator=(const RoundRobinPacketQueue&) = delete;

  // Takes a copy. `packet.enqueue_time_ms` must not be older than the last
  // time the queue was updated to.
  void Push(const Packet& packet);
  // The next packet, taken out of its stream; valid until FinalizePop or
  // CancelPop, one of which must follow before the next BeginPop. The queue
  // must not be empty.
  const Packet& BeginPop();
  // Puts the packet of BeginPop back at its place.
  void CancelPop(const Packet& packet);
  // Forgets the packet of BeginPop and charges its bytes to its stream.
  // Does nothing on an empty queue.
  void FinalizePop(const Packet& packet);

  bool Empty() const;
  uint64_t SizeInPackets() const { return size_packets_; }
  uint64_t SizeInBytes() const { return size_bytes_; }
  // The earliest insertion time among the queued packets; 0 when empty.
  int64_t OldestEnqueueTimeMs() const;
  // Advances the queue's time: waiting packets age unless paused. Time
  // must not go back.
  void UpdateQueueTime(int64_t timestamp_ms);
  // While paused the packets do not age.
  void SetPauseState(bool paused, int64_t timestamp_ms);
  // Mean wait of the queued packets, pauses left out; 0 when empty.
  int64_t AverageQueueTimeMs() const;

 private:
  struct StreamPrioKey {
    int32_t priority;
    uint64_t bytes;
    bool operator<(const StreamPrioKey& other) const {
      if (priority != other.priority) return priority < other.priority;
      return bytes < other.bytes;
    }
  };
  using PriorityMap = std::multimap<StreamPrioKey, uint32_t>;

  struct Stream {
    uint64_t bytes = 0;  // sent from this stream
    uint32_t ssrc = 0;
    std::vector<Packet> packet_queue;  // a heap whose top is served first
    PriorityMap::iterator priority_it;  // end() while not scheduled
    // The schedule entry's node while not scheduled, kept so that a stream
    // going idle and busy again allocates nothing.
    PriorityMap::node_type spare_node;
  };

  Stream* GetHighestPriorityStream();
  bool IsSsrcScheduled(uint32_t ssrc) const;
  // (Re)schedules `stream` under `key`, reusing `node` when it holds one so
  // that rescheduling allocates nothing.
  void schedule(Stream& stream, StreamPrioKey key, PriorityMap::node_type node);

  const Clock* const clock_;  // not owned
  int64_t time_last_updated_;
  std::optional<Packet> pop_packet_;
  Stream* pop_stream_ = nullptr;
  bool paused_ = false;
  uint64_t size_packets_ = 0;
  uint64_t size_bytes_ = 0;
  uint64_t max_bytes_ = kMaxLeadingBytes;
  int64_t queue_time_sum_ms_ = 0;
  int64_t pause_time_sum_ms_ = 0;
  PriorityMap stream_priorities_;
  std::map<uint32_t, Stream> streams_;
  std::multiset<int64_t> enqueue_times_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_ROUND_ROBIN_PACKET_QUEUE_H
