#include "webrtc/modules/congestion_controller/rtp/send_time_history.h"

#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

SendTimeHistory::SendTimeHistory(const Clock* clock, int64_t packet_age_limit_ms)
    : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

void SendTimeHistory::AddAndRemoveOld(const PacketFeedback& packet) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  while (!history_.empty() && now_ms - history_.begin()->second.creation_time_ms > packet_age_limit_ms_) {
    RemovePacketBytes(history_.begin()->second);
    history_.erase(history_.begin());
  }
  PacketFeedback entry = packet;
  entry.long_sequence_number = seq_num_unwrapper_.Unwrap(packet.sequence_number);
  auto [it, inserted] = history_.insert_or_assign(entry.long_sequence_number, entry);
  (void)inserted;
  if (it->second.send_time_ms >= 0) AddPacketBytes(it->second);
}

bool SendTimeHistory::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  SequenceNumberUnwrapper peek = seq_num_unwrapper_;
  const auto it = history_.find(peek.Unwrap(sequence_number));
  if (it == history_.end()) return false;
  const bool was_unsent = it->second.send_time_ms < 0;
  it->second.send_time_ms = send_time_ms;
  if (was_unsent) AddPacketBytes(it->second);
  return true;
}

std::optional<PacketFeedback> SendTimeHistory::GetPacket(uint16_t sequence_number) const {
  SequenceNumberUnwrapper peek = seq_num_unwrapper_;
  const auto it = history_.find(peek.Unwrap(sequence_number));
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

bool SendTimeHistory::GetFeedback(PacketFeedback* packet_feedback) {
  const int64_t acked = seq_num_unwrapper_.Unwrap(packet_feedback->sequence_number);
  UpdateAckedSeqNum(acked);
  const auto it = history_.find(acked);
  if (it == history_.end()) return false;
  const int64_t arrival_time_ms = packet_feedback->arrival_time_ms;
  *packet_feedback = it->second;
  packet_feedback->arrival_time_ms = arrival_time_ms;
  return true;
}

int64_t SendTimeHistory::GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const {
  const auto it = in_flight_bytes_.find({local_net_id, remote_net_id});
  return it == in_flight_bytes_.end() ? 0 : it->second;
}

bool SendTimeHistory::CountsInFlight(const PacketFeedback& packet) const {
  if (packet.send_time_ms < 0 || packet.payload_size == 0) return false;
  return !(last_ack_seq_num_ && *last_ack_seq_num_ >= packet.long_sequence_number);
}

void SendTimeHistory::AddPacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  in_flight_bytes_[{packet.local_net_id, packet.remote_net_id}] += static_cast<int64_t>(packet.payload_size);
}

void SendTimeHistory::RemovePacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const auto it = in_flight_bytes_.find({packet.local_net_id, packet.remote_net_id});
  if (it == in_flight_bytes_.end()) return;
  it->second -= static_cast<int64_t>(packet.payload_size);
  if (it->second == 0) in_flight_bytes_.erase(it);
}

void SendTimeHistory::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked_seq_num) return;
  // Bytes are removed while the previous acknowledgement still stands, so an
  // entry it already covered is not subtracted twice.
  auto it = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_) : history_.begin();
  for (; it != history_.end() && it->first <= acked_seq_num; ++it) RemovePacketBytes(it->second);
  last_ack_seq_num_ = acked_seq_num;
}

}  // namespace webrtc
