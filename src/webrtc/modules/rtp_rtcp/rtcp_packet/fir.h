// Full intra request (PT 206, FMT 4): the common feedback header, then per
// request ssrc (4 bytes), command sequence number (1 byte), 3 zero bytes.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_FIR_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_FIR_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Fir : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
  static constexpr uint8_t kFeedbackMessageType = 4;

  struct Request {
    uint32_t ssrc = 0;
    uint8_t seq_nr = 0;
    bool operator==(const Request&) const = default;
  };

  // `packet` has type 206 and FMT 4. False below 16 payload bytes or when
  // the entries are not whole.
  bool Parse(const RtcpCommonHeader& packet);

  void AddRequestTo(uint32_t ssrc, uint8_t seq_num) { items_.push_back(Request{ssrc, seq_num}); }
  const std::vector<Request>& requests() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::vector<Request> items_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_FIR_H
