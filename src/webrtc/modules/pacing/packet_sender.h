// The pacer's two faces: what it calls to put a packet or padding on the
// wire (PacketSender, implemented by the PacketRouter), and what the RTP
// senders call to announce packets to it (RtpPacketSender).
#ifndef ZP_WEBRTC_MODULES_PACING_PACKET_SENDER_H
#define ZP_WEBRTC_MODULES_PACING_PACKET_SENDER_H

#include <cstddef>
#include <cstdint>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Sends the stored packet (ssrc, sequence_number). True when the packet
  // was handled and leaves the queue; false keeps it queued. Called without
  // the pacer's lock, so the callee may call back into the pacer.
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PacedPacketInfo& pacing_info) = 0;
  // Sends up to `bytes` of padding; the bytes actually sent.
  virtual size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) = 0;
};

class RtpPacketSender {
 public:
  // Lower goes first; only kHighPriority (audio) is treated apart.
  using Priority = int32_t;
  static constexpr Priority kHighPriority = 0;
  static constexpr Priority kNormalPriority = 2;
  static constexpr Priority kLowPriority = 3;

  virtual ~RtpPacketSender() = default;
  // Announces a stored packet; a negative capture time stands for now.
  virtual void InsertPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                            int64_t capture_time_ms, size_t bytes, bool retransmission) = 0;
  // Whether audio bytes count against the pacing budget.
  virtual void SetAccountForAudioPackets(bool account_for_audio) = 0;
  // Whether packets must go through the pacer now; false lets the caller
  // send directly.
  virtual bool IsPacing() = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_PACKET_SENDER_H
