// The send information of every packet that carries a transport-wide
// sequence number, kept by unwrapped number until it ages out, and the bytes
// in flight per network route. Not thread-safe: the transport feedback
// adapter's history lock guards it.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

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

  size_t size() const { return history_.size(); }

 private:
  using RouteId = std::pair<uint16_t, uint16_t>;

  void AddPacketBytes(const PacketFeedback& packet);
  void RemovePacketBytes(const PacketFeedback& packet);
  void UpdateAckedSeqNum(int64_t acked_seq_num);
  bool CountsInFlight(const PacketFeedback& packet) const;

  // Fixed after construction.
  const Clock* const clock_;
  const int64_t packet_age_limit_ms_;

  SequenceNumberUnwrapper seq_num_unwrapper_;
  std::map<int64_t, PacketFeedback> history_;
  std::optional<int64_t> last_ack_seq_num_;
  std::map<RouteId, int64_t> in_flight_bytes_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_TIME_HISTORY_H
