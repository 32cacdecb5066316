// Goodbye (PT 203; count = sources): sender ssrc, up to 30 CSRCs, then an
// optional reason: length byte, text, zero bytes to 32 bits.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_BYE_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_BYE_H

#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Bye : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 203;
  static constexpr size_t kMaxNumberOfCsrcs = 0x1F - 1;

  // `packet` has type 203. False when the sources or the reason run past
  // the payload. With count 0 the sender ssrc reads as 0.
  bool Parse(const RtcpCommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False (unchanged) above 30 CSRCs.
  bool SetCsrcs(std::vector<uint32_t> csrcs);
  // A reason above 255 bytes is a fatal error.
  void SetReason(std::string reason);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<uint32_t>& csrcs() const { return csrcs_; }
  const std::string& reason() const { return reason_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  std::vector<uint32_t> csrcs_;
  std::string reason_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_BYE_H
