// Pairs each transport-wide feedback packet with the send information kept
// for its packets, per receiving user (the feedback's sender SSRC): each
// user has its own arrival-time base and its own last vector, and a user
// silent for more than 30 s is forgotten. Also keeps the bytes in flight of
// the current network route.
//
// Threading: any thread. Three locks, taken in the order feedback lock,
// history lock; observers are called holding only the observer lock.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/modules/congestion_controller/rtp/send_time_history.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;
namespace rtcp {
class TransportFeedback;
}

class PacketFeedbackObserver {
 public:
  virtual ~PacketFeedbackObserver() = default;
  virtual void OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) = 0;
  virtual void OnPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector) = 0;
};

class TransportFeedbackAdapter {
 public:
  // The base time's range: 2^24 units of 64 ms, in µs.
  static constexpr int64_t kBaseTimestampRangeSizeUs = 0xFA00000000;
  static constexpr int64_t kSendTimeHistoryWindowMs = 60000;
  static constexpr int64_t kUserSilenceLimitMs = 30000;

  // `clock` is borrowed and must outlive the adapter.
  explicit TransportFeedbackAdapter(const Clock* clock);
  ~TransportFeedbackAdapter();

  // Observers are borrowed; they must stay alive until deregistered.
  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  // Removes every registration of `observer`.
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);

  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length, const PacedPacketInfo& pacing_info);
  // An unknown sequence number is ignored.
  void OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;

  // The feedback's packets in status order, received or not, each with its
  // send information when the history holds it; packets of another route
  // are left out. Arrival times are engine milliseconds on the sending
  // user's own base. The caller sorts.
  std::vector<PacketFeedback> OnTransportFeedback(const rtcp::TransportFeedback& feedback);
  // As above into `out`, whose storage is reused.
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback, std::vector<PacketFeedback>& out);
  // The vector the last feedback of `feedback_ssrc` gave; empty when none.
  std::vector<PacketFeedback> GetTransportFeedbackVector(uint32_t feedback_ssrc) const;

  int64_t GetOutstandingBytes() const;
  void SetNetworkIds(uint16_t local_net_id, uint16_t remote_net_id);
  // Forgets the users whose last feedback is more than 30 s old.
  void RemoveSilentUsers();

  size_t user_count_for_test() const;

 private:
  struct UserFeedbackState {
    int64_t current_offset_ms = -1;
    int64_t last_timestamp_us = -1;
    int64_t last_feedback_ms = -1;
    std::vector<PacketFeedback> last_packet_feedback_vector;
  };

  void MatchFeedback(const rtcp::TransportFeedback& feedback, UserFeedbackState& user);

  const Clock* const clock_;

  rtc::CriticalSection history_lock_;
  SendTimeHistory send_time_history_;   // guarded by history_lock_
  uint16_t local_net_id_ = 0;           // guarded by history_lock_
  uint16_t remote_net_id_ = 0;          // guarded by history_lock_

  rtc::CriticalSection feedback_lock_;
  std::map<uint32_t, UserFeedbackState> feedback_states_;  // guarded by feedback_lock_

  rtc::CriticalSection observer_lock_;
  std::vector<PacketFeedbackObserver*> observers_;  // guarded by observer_lock_
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H
