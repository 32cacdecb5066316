// The frames a writer accepted and the peer has not acknowledged yet: a ring
// of entries indexed by sequence number, the byte budget, the frame lifetime,
// the retransmission limit, and the send queue that orders what goes next.
#ifndef ZP_NYT_STREAM_STREAM_CACHE_H
#define ZP_NYT_STREAM_STREAM_CACHE_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "nyt/base/ring_deque.h"
#include "nyt/stream/one_block_arena.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

class TransportClock;

class StreamCacheVisitor {
 public:
  virtual ~StreamCacheVisitor() = default;
  virtual void OnPendingBytesChanged(int32_t delta) = 0;
  virtual void OnFrameDiscarded(uint32_t length, bool exhausted, bool expired) = 0;
};

class SendQueue {
 public:
  virtual ~SendQueue() = default;
  virtual void Push(uint32_t sequence, uint32_t bytes, bool retransmission, uint8_t priority) = 0;
  virtual bool IsEmpty() const = 0;
  // Precondition: not empty.
  virtual uint32_t Front() const = 0;
  virtual void Pop() = 0;
  virtual uint32_t PendingBytes() const = 0;
  virtual void Clear() = 0;
};

// Retransmissions first, each kind in arrival order.
class FifoSendQueue final : public SendQueue {
 public:
  void Push(uint32_t sequence, uint32_t bytes, bool retransmission, uint8_t priority) override;
  bool IsEmpty() const override { return retransmissions_.empty() && fresh_.empty(); }
  uint32_t Front() const override;
  void Pop() override;
  uint32_t PendingBytes() const override { return pending_; }
  void Clear() override;

 private:
  using Item = std::pair<uint32_t, uint32_t>;  // sequence, bytes
  RingDeque<Item> retransmissions_;
  RingDeque<Item> fresh_;
  uint32_t pending_ = 0;
};

// A heap: retransmissions first, then the lower priority value, then the
// earlier push.
class PrioritySendQueue final : public SendQueue {
 public:
  void Push(uint32_t sequence, uint32_t bytes, bool retransmission, uint8_t priority) override;
  bool IsEmpty() const override { return heap_.empty(); }
  uint32_t Front() const override { return heap_.front().sequence; }
  void Pop() override;
  uint32_t PendingBytes() const override { return pending_; }
  void Clear() override;

 private:
  struct Item {
    uint32_t sequence;
    uint32_t bytes;
    uint8_t priority;
    uint64_t counter;
    bool retransmission;
  };
  // True when a is served after b.
  static bool Later(const Item& a, const Item& b);
  std::vector<Item> heap_;
  uint64_t counter_ = 0;
  uint32_t pending_ = 0;
};

class StreamCache {
 public:
  static constexpr uint32_t kMaxAhead = 8096;
  static constexpr uint64_t kMaxBytesCap = 16777216;
  static constexpr int64_t kDefaultLifetime = 6000000;
  // What GetAvailableBytes counts against when no byte limit is set.
  static constexpr uint64_t kUnlimitedBudget = 16777216;

  // `queue_kind`: 0 FIFO, 1 priority, anything else no send queue.
  StreamCache(const TransportClock* clock, uint32_t sequence_mask, StreamCacheVisitor* host, uint32_t queue_kind);
  StreamCache(const StreamCache&) = delete;
  StreamCache& operator=(const StreamCache&) = delete;

  // A copy of the entry (payload moved) or null when refused: over budget,
  // outside the sequence window or a duplicate.
  StreamCacheEntry* Add(int64_t now, StreamCacheEntry&& entry, bool enqueue);
  void DropExpired(int64_t now);
  void Reset();
  StreamCacheEntry* Lookup(uint32_t sequence);
  bool Ack(uint32_t sequence, int64_t now);
  bool MarkLost(uint32_t sequence, int64_t now, bool enqueue);
  void Enqueue(StreamCacheEntry& entry);
  bool EnqueueBySequence(uint32_t sequence);
  StreamCacheEntry* FrontToSend();
  // The front entry taken out of the send queue; null when none.
  StreamCacheEntry* PopNextToSend();
  bool MarkSent(uint32_t sequence);
  bool CountLoss(uint32_t sequence);
  bool CanResend(uint32_t sequence);
  bool IsFresh(uint32_t sequence, int64_t now, int64_t margin);
  // The oldest sent, unacknowledged, unpicked, live entry of at most
  // `max_length` bytes, marked picked; null when none.
  StreamCacheEntry* PickResend(int64_t now, uint32_t max_length);
  void SetMaxBytes(uint64_t bytes) { max_bytes_ = std::min<uint64_t>(bytes, kMaxBytesCap); }
  int64_t GetQueueDelay();

  void set_max_retransmit_times(uint8_t times) { max_retransmit_times_ = times; }
  void set_frame_lifetime(int64_t lifetime) { frame_lifetime_ = lifetime; }
  void set_report_threshold(uint32_t threshold) { report_threshold_ = std::min<uint32_t>(threshold, 2000000000); }

  bool IsEmpty() const { return entries_.empty(); }
  size_t entry_count() const { return entries_.size(); }
  uint64_t max_bytes() const { return max_bytes_; }
  uint64_t cached_bytes() const { return cached_bytes_; }
  uint32_t base_sequence() const { return base_sequence_; }
  uint8_t max_retransmit_times() const { return max_retransmit_times_; }
  int64_t frame_lifetime() const { return frame_lifetime_; }
  uint32_t queued_bytes() const { return send_queue_ ? send_queue_->PendingBytes() : 0; }
  bool has_send_queue() const { return static_cast<bool>(send_queue_); }
  bool send_queue_empty() const { return !send_queue_ || send_queue_->IsEmpty(); }
  bool send_queue_in_arena() const { return send_queue_.in_arena(); }
  // Entry by ring position from the oldest.
  StreamCacheEntry& at(size_t i) { return entries_[i]; }
  // Bytes the budget still allows (16 MiB minus the cached bytes without a
  // limit), 0 when over.
  uint32_t AvailableBytes() const;
  // Frames the sequence window still takes: a frame is refused once it lies
  // half the sequence space or more past the oldest entry.
  uint32_t WindowRoom() const;

  bool IsExhausted(const StreamCacheEntry& e) const;
  bool IsExpired(const StreamCacheEntry& e, int64_t now) const;

 private:
  bool After(uint32_t a, uint32_t b) const {
    const uint32_t d = (a - b) & sequence_mask_;
    return d > 0 && d < sequence_mask_ / 2;
  }
  uint32_t End() const { return static_cast<uint32_t>(base_sequence_ + entries_.size()) & sequence_mask_; }
  // Position of a sequence in the ring; entry_count() or more when outside.
  size_t PositionOf(uint32_t sequence) const { return (sequence - base_sequence_) & sequence_mask_; }
  StreamCacheEntry* EntryOf(uint32_t sequence) {
    const size_t i = PositionOf(sequence);
    return i < entries_.size() ? &entries_[i] : nullptr;
  }
  StreamCacheEntry* Append(int64_t now, StreamCacheEntry&& entry, bool enqueue);
  void ReportPending();

  const TransportClock* clock_;
  uint32_t sequence_mask_;
  uint32_t max_ahead_ = kMaxAhead;
  StreamCacheVisitor* host_;
  int64_t last_add_time_ = 0;
  int64_t last_success_time_ = 0;
  int32_t dropped_streak_count_ = 0;
  uint32_t base_sequence_ = 0;
  int64_t frame_lifetime_ = kDefaultLifetime;
  uint64_t max_bytes_ = 0;
  uint64_t cached_bytes_ = 0;
  RingDeque<StreamCacheEntry> entries_;
  int64_t last_report_time_ = 0;
  int64_t last_discard_report_time_ = 0;
  int32_t last_reported_pending_ = 0;
  uint32_t report_threshold_ = 0;
  bool has_frames_ = false;
  uint8_t max_retransmit_times_ = kUnlimitedRetransmit;
  int64_t queue_delay_eval_time_ = 0;
  int64_t queue_delay_ = -1;
  OneBlockArena<std::max(kArenaSizeFor<FifoSendQueue>, kArenaSizeFor<PrioritySendQueue>)> arena_;
  ArenaOwned<SendQueue> send_queue_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_STREAM_CACHE_H
