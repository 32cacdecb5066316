// The send information of every packet that carries a transport-wide
// sequence number, kept by unwrapped number until it ages out, and the bytes
// in flight per network route. Not thread-safe: the transport feedback
// adapter's history lock guards it.
//
// Entries sit in a ring indexed by unwrapped number: numbers are handed out
// in order, so the ring holds one slot per number between the oldest and
// the newest entry and, once grown to the traffic, stores and forgets
// packets without allocating.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

class Clock;

class SendTimeHistory {
 public:
  // `clock` is borrowed and must outlive the history.
  SendTimeHistory(const Clock* clock, int64_t packet_age_limit_ms);

  // Forgets the entries older than the age limit, then stores `packet` under
  // its unwrapped sequence number (which it sets). A packet whose send time
  // is already known counts as in flight at once.
  void AddAndRemoveOld(const PacketFeedback& packet);
  // False for a number never added or aged out; nothing changes then.
  bool OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  // Looks up without moving the unwrapper.
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;
  // Fills `packet_feedback` from the stored entry of its sequence number,
  // keeping its arrival time, and counts everything up to it acknowledged.
  // The entry stays: every receiving user reports the same packet. False
  // when no entry exists.
  bool GetFeedback(PacketFeedback* packet_feedback);
  // Bytes sent and not yet acknowledged on the route; 0 when none.
  int64_t GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const;

  size_t size() const { return size_; }

  // The most numbers, present or not, the ring spans: a number further
  // ahead drops the oldest entries, a number further back is not stored.
  static constexpr int64_t kMaxSpan = int64_t{1} << 18;

 private:
  using RouteId = std::pair<uint16_t, uint16_t>;

  void AddPacketBytes(const PacketFeedback& packet);
  void RemovePacketBytes(const PacketFeedback& packet);
  void UpdateAckedSeqNum(int64_t acked_seq_num);
  bool CountsInFlight(const PacketFeedback& packet) const;

  struct Slot {
    bool present = false;
    PacketFeedback packet;
  };
  Slot& SlotOf(int64_t seq) { return ring_[static_cast<size_t>(seq) & (ring_.size() - 1)]; }
  const Slot* Find(int64_t seq) const;
  // Makes the span [first_seq_, first_seq_ + span_) hold `seq`; false when
  // it cannot without passing kMaxSpan backwards.
  bool Cover(int64_t seq);
  void Reserve(int64_t span);
  // Forgets the oldest slot, present or not.
  void PopFront();

  // Fixed after construction.
  const Clock* const clock_;
  const int64_t packet_age_limit_ms_;

  SequenceNumberUnwrapper seq_num_unwrapper_;
  // A power-of-two ring; slot of number n: n & (size - 1).
  std::vector<Slot> ring_;
  int64_t first_seq_ = 0;  // the oldest number spanned
  int64_t span_ = 0;       // numbers spanned from first_seq_, present or not
  size_t size_ = 0;        // present entries
  std::optional<int64_t> last_ack_seq_num_;
  // Few routes at a time; a route whose bytes reach 0 keeps its place.
  std::vector<std::pair<RouteId, int64_t>> in_flight_bytes_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H
