/*
 * Stores sent packets in a ring and keeps running totals of unacknowledged bytes per route. A
 * packet enters through AddAndRemoveOld, starts to count in OnSentPacket once its send time is
 * known, and stops counting when GetFeedback moves the acknowledgement mark past it or PopFront
 * drops it. The totals change only through AddPacketBytes and RemovePacketBytes, which both ask
 * CountsInFlight. Code that changes a send time, the mark or a slot therefore has to call them
 * while that test still gives the matching answer.
 */
#include "webrtc/modules/congestion_controller/rtp/send_time_history.h"

#include <algorithm>

#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

SendTimeHistory::SendTimeHistory(const Clock* clock, int64_t packet_age_limit_ms)
    : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

void SendTimeHistory::AddAndRemoveOld(const PacketFeedback& packet) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Ageing stops at the first present entry within the limit, so absent slots at the front go too
  // and the span begins at a live entry or is empty.
  while (span_ > 0) {
    Slot& front = SlotOf(first_seq_);
    if (front.present && now_ms - front.packet.creation_time_ms <= packet_age_limit_ms_) break;
    PopFront();
  }
  const int64_t seq = seq_num_unwrapper_.Unwrap(packet.sequence_number);
  if (!Cover(seq)) return;
  Slot& slot = SlotOf(seq);
  if (slot.present) {
    RemovePacketBytes(slot.packet);
  } else {
    slot.present = true;
    ++size_;
  }
  slot.packet = packet;
  slot.packet.long_sequence_number = seq;
  if (slot.packet.send_time_ms >= 0) AddPacketBytes(slot.packet);
}

bool SendTimeHistory::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  // Works on a copy of the unwrapper, so a late socket report cannot shift the reference the next
  // Unwrap relies on.
  SequenceNumberUnwrapper peek = seq_num_unwrapper_;
  const Slot* found = Find(peek.Unwrap(sequence_number));
  if (!found) return false;
  PacketFeedback& packet = const_cast<Slot*>(found)->packet;
  const bool was_unsent = packet.send_time_ms < 0;
  packet.send_time_ms = send_time_ms;
  // Only the first send time adds bytes; a repeated report just updates the time.
  if (was_unsent) AddPacketBytes(packet);
  return true;
}

std::optional<PacketFeedback> SendTimeHistory::GetPacket(uint16_t sequence_number) const {
  SequenceNumberUnwrapper peek = seq_num_unwrapper_;
  const Slot* found = Find(peek.Unwrap(sequence_number));
  if (!found) return std::nullopt;
  return found->packet;
}

bool SendTimeHistory::GetFeedback(PacketFeedback* packet_feedback) {
  const int64_t acked = seq_num_unwrapper_.Unwrap(packet_feedback->sequence_number);
  // The mark moves before the lookup, so a number whose entry is gone still acknowledges
  // everything older.
  UpdateAckedSeqNum(acked);
  const Slot* found = Find(acked);
  if (!found) return false;
  const int64_t arrival_time_ms = packet_feedback->arrival_time_ms;
  *packet_feedback = found->packet;
  packet_feedback->arrival_time_ms = arrival_time_ms;
  return true;
}

int64_t SendTimeHistory::GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const {
  for (const auto& [route, bytes] : in_flight_bytes_)
    if (route == RouteId(local_net_id, remote_net_id)) return bytes;
  return 0;
}

// An entry acknowledged before its send time arrives does not start to count later, because the
// mark already covers its number.
bool SendTimeHistory::CountsInFlight(const PacketFeedback& packet) const {
  if (packet.send_time_ms < 0 || packet.payload_size == 0) return false;
  return !(last_ack_seq_num_ && *last_ack_seq_num_ >= packet.long_sequence_number);
}

void SendTimeHistory::AddPacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const RouteId route(packet.local_net_id, packet.remote_net_id);
  for (auto& [r, bytes] : in_flight_bytes_) {
    if (r == route) {
      bytes += static_cast<int64_t>(packet.payload_size);
      return;
    }
  }
  in_flight_bytes_.emplace_back(route, static_cast<int64_t>(packet.payload_size));
}

void SendTimeHistory::RemovePacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const RouteId route(packet.local_net_id, packet.remote_net_id);
  for (auto& [r, bytes] : in_flight_bytes_) {
    if (r == route) {
      bytes -= static_cast<int64_t>(packet.payload_size);
      return;
    }
  }
}

void SendTimeHistory::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked_seq_num) return;
  // Bytes are removed while the previous acknowledgement still stands, so an
  // entry it already covered is not subtracted twice.
  if (span_ > 0) {
    // Example: 10, 11 and 12 of 100 bytes each are in flight; acknowledging 11 leaves 100.
    // Acknowledging 12 then starts at 11, which CountsInFlight rejects, and takes off only 12.
    int64_t seq = last_ack_seq_num_ ? std::max(*last_ack_seq_num_, first_seq_) : first_seq_;
    const int64_t last = std::min(acked_seq_num, first_seq_ + span_ - 1);
    for (; seq <= last; ++seq) {
      const Slot& slot = SlotOf(seq);
      if (slot.present) RemovePacketBytes(slot.packet);
    }
  }
  last_ack_seq_num_ = acked_seq_num;
}

const SendTimeHistory::Slot* SendTimeHistory::Find(int64_t seq) const {
  if (seq < first_seq_ || seq >= first_seq_ + span_) return nullptr;
  const Slot& slot = ring_[static_cast<size_t>(seq) & (ring_.size() - 1)];
  return slot.present ? &slot : nullptr;
}

bool SendTimeHistory::Cover(int64_t seq) {
  if (span_ == 0) {
    Reserve(1);
    first_seq_ = seq;
    span_ = 1;
    SlotOf(seq).present = false;
    return true;
  }
  if (seq >= first_seq_ + span_) {
    // Ahead: the oldest entries go when the span would pass its bound.
    while (span_ > 0 && seq - first_seq_ + 1 > kMaxSpan) PopFront();
    if (span_ == 0) return Cover(seq);
    const int64_t end = first_seq_ + span_;
    Reserve(seq - first_seq_ + 1);
    for (int64_t n = end; n <= seq; ++n) SlotOf(n).present = false;
    span_ = seq - first_seq_ + 1;
    return true;
  }
  if (seq < first_seq_) {
    const int64_t new_span = first_seq_ + span_ - seq;
    if (new_span > kMaxSpan) return false;
    Reserve(new_span);
    for (int64_t n = seq; n < first_seq_; ++n) SlotOf(n).present = false;
    first_seq_ = seq;
    span_ = new_span;
  }
  return true;
}

// Capacity stays a power of two so that masking picks the slot, and growing moves entries: number
// 70 sits in slot 6 of 64 but in slot 70 of 128.
void SendTimeHistory::Reserve(int64_t span) {
  if (static_cast<int64_t>(ring_.size()) >= span) return;
  size_t capacity = std::max<size_t>(ring_.size(), 64);
  while (static_cast<int64_t>(capacity) < span) capacity *= 2;
  std::vector<Slot> grown(capacity);
  for (int64_t n = first_seq_; n < first_seq_ + span_; ++n)
    grown[static_cast<size_t>(n) & (capacity - 1)] = ring_[static_cast<size_t>(n) & (ring_.size() - 1)];
  ring_.swap(grown);
}

void SendTimeHistory::PopFront() {
  Slot& front = SlotOf(first_seq_);
  if (front.present) {
    // A packet that was sent but not acknowledged leaves the in-flight total here, when it ages
    // out or the span is full.
    RemovePacketBytes(front.packet);
    front.present = false;
    --size_;
  }
  ++first_seq_;
  --span_;
}

}  // namespace webrtc
