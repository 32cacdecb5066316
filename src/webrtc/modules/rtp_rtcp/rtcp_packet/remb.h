// Receiver-estimated maximum bitrate (PT 206, FMT 15).
//
//   | offset | size | field                                              |
//   |--------|------|----------------------------------------------------|
//   | 0      | 8    | common feedback header (media ssrc unused, as set) |
//   | 8      | 4    | "REMB"                                             |
//   | 12     | 1    | number of ssrcs                                    |
//   | 13     | 3    | exponent (6 bits), mantissa (18 bits)              |
//   | 16     | 4·n  | ssrcs                                              |
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REMB_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REMB_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Remb : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr size_t kMaxNumberOfSsrcs = 0xFF;

  // `packet` has type 206 and FMT 15. False below 16 payload bytes, without
  // the identifier, with a size other than the ssrc count gives, or with a
  // mantissa that does not survive the exponent's shift.
  bool Parse(const RtcpCommonHeader& packet);

  void SetBitrateBps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }
  // False (unchanged) above 255 ssrcs, which the count byte cannot carry.
  bool SetSsrcs(std::vector<uint32_t> ssrcs);

  uint64_t bitrate_bps() const { return bitrate_bps_; }
  const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }

  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength + 8 + 4 * ssrcs_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  static constexpr uint32_t kUniqueIdentifier = 0x52454D42;  // "REMB"
  uint64_t bitrate_bps_ = 0;
  std::vector<uint32_t> ssrcs_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_REMB_H
