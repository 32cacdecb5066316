// Sender report (PT 200; count = report blocks).
//
//   | offset | size | field                                       |
//   |--------|------|---------------------------------------------|
//   | 0      | 4    | sender ssrc                                 |
//   | 4      | 8    | NTP time: seconds, then 2^-32 s fraction    |
//   | 12     | 4    | RTP timestamp of that instant               |
//   | 16     | 4    | sender packet count                         |
//   | 20     | 4    | sender octet count                          |
//   | 24     | 24·n | report blocks                               |
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class SenderReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 200;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1F;
  static constexpr size_t kSenderInfoLength = 24;

  // `packet` has type 200. False when the payload is shorter than the
  // sender info and the blocks its count announces.
  bool Parse(const RtcpCommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetNtp(uint64_t ntp) { ntp_ = ntp; }
  void SetRtpTimestamp(uint32_t rtp_timestamp) { rtp_timestamp_ = rtp_timestamp; }
  void SetPacketCount(uint32_t packet_count) { sender_packet_count_ = packet_count; }
  void SetOctetCount(uint32_t octet_count) { sender_octet_count_ = octet_count; }
  // False (list unchanged) above 31 blocks.
  bool SetReportBlocks(std::vector<ReportBlock> blocks);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint64_t ntp() const { return ntp_; }
  uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  uint32_t sender_packet_count() const { return sender_packet_count_; }
  uint32_t sender_octet_count() const { return sender_octet_count_; }
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  uint64_t ntp_ = 0;
  uint32_t rtp_timestamp_ = 0;
  uint32_t sender_packet_count_ = 0;
  uint32_t sender_octet_count_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SENDER_REPORT_H
