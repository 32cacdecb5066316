// Picture loss indication (PT 206, FMT 1) and rapid resynchronisation
// request (PT 205, FMT 5): the common feedback header and nothing else.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_PLI_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_PLI_H

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Pli : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
  static constexpr uint8_t kFeedbackMessageType = 1;

  // `packet` has type 206 and FMT 1. False below 8 payload bytes.
  bool Parse(const RtcpCommonHeader& packet);

  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;
};

class RapidResyncRequest : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFeedbackMessageType = 5;

  // `packet` has type 205 and FMT 5. False unless the payload is exactly 8
  // bytes.
  bool Parse(const RtcpCommonHeader& packet);

  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_PLI_H
