// Receiver report (PT 201; count = report blocks): sender ssrc, then 24
// bytes per report block.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class ReceiverReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 201;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1F;

  // `packet` has type 201. False when the payload is shorter than the ssrc
  // and the blocks its count announces.
  bool Parse(const RtcpCommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False (list unchanged) above 31 blocks.
  bool SetReportBlocks(std::vector<ReportBlock> blocks);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  static constexpr size_t kRrBaseLength = 4;
  uint32_t sender_ssrc_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_RECEIVER_REPORT_H
