// The sent packets from which the sender of types 4-6 builds feedback,
// keyed by the unwrapped 16-bit sequence number, with the bytes in flight
// per network route.
//
// The entries sit in a ring ordered by key. Keys arrive ascending in the
// common case (append at the back), feedback erases mostly from the front,
// so the ring stays about one flight long and in steady state allocates
// nothing per packet; an erased entry in the middle stays as a hole until
// the front reaches it. A key older than the back is inserted in place.
#ifndef ZP_NYT_CONGESTION_WEBRTC_SEND_TIME_HISTORY_H
#define ZP_NYT_CONGESTION_WEBRTC_SEND_TIME_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nyt/congestion/webrtc/gcc_types.h"

namespace zorva::nyt::webrtc {

// 16-bit sequence numbers to a monotonic 64-bit sequence.
class SequenceNumberUnwrapper {
 public:
  int64_t Unwrap(uint16_t value, bool update);
  std::optional<int64_t> last_value() const { return last_value_; }

 private:
  std::optional<int64_t> last_value_;
};

class SendTimeHistory {
 public:
  explicit SendTimeHistory(int64_t packet_age_limit_ms);

  // Drops entries older than the age limit (by creation time), then stores
  // the packet under its unwrapped sequence number unless that key is held.
  void AddAndRemoveOld(int64_t now_ms, const PacketFeedback& packet);
  // False when the packet is not held.
  bool SetSendTime(uint16_t sequence_number, int64_t send_time_ms);
  // Marks everything up to the feedback's sequence number acknowledged,
  // then fills *feedback from the stored entry (keeping its arrival time).
  // False, *feedback untouched, when the packet is not held.
  bool GetFeedback(PacketFeedback* feedback, bool remove);
  uint64_t GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const;

  size_t size() const { return live_count_; }
  // Entries the ring holds, holes included; capacity it reserved.
  size_t ring_span() const { return count_; }
  size_t ring_capacity() const { return slots_.size(); }
  std::optional<int64_t> last_acked_seq_num() const { return last_acked_seq_num_; }

 private:
  struct Slot {
    PacketFeedback packet;
    bool live = false;
  };

  void UpdateAckedSeqNum(int64_t acked_seq_num);
  void AddPacketBytes(const PacketFeedback& packet);
  void RemovePacketBytes(const PacketFeedback& packet);
  bool CountsInFlight(const PacketFeedback& packet) const;

  Slot& At(size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const Slot& At(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  // Index of the first slot whose key is >= key (count_ when none).
  size_t LowerBound(int64_t key) const;
  // Index of the live or dead slot holding key, or count_.
  size_t Find(int64_t key) const;
  void Grow();
  void Erase(size_t index);

  // Fixed after construction.
  int64_t packet_age_limit_ms_;

  SequenceNumberUnwrapper seq_num_unwrapper_;
  // Power-of-two ring; slots [0, count_) from head_ in ascending key order.
  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t live_count_ = 0;
  std::optional<int64_t> last_acked_seq_num_;
  // ((local << 16) | remote, bytes), few routes.
  std::vector<std::pair<uint32_t, uint64_t>> in_flight_bytes_;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_SEND_TIME_HISTORY_H
