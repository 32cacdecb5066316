// Several RTCP packets written back to back. Borrows its packets: each
// appended packet must outlive every Create/Build of the compound.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class CompoundPacket : public RtcpPacket {
 public:
  CompoundPacket() = default;
  CompoundPacket(const CompoundPacket&) = delete;
  CompoundPacket& operator=(const CompoundPacket&) = delete;

  // A null packet is a fatal error.
  void Append(const RtcpPacket* packet);

  size_t BlockLength() const override;
  // Each packet in order of appending; stops with false at the first that
  // fails.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::vector<const RtcpPacket*> appended_packets_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMPOUND_PACKET_H
