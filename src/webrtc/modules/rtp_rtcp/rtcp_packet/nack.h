// Generic NACK (PT 205, FMT 1): the common feedback header, then items of
// (packet id, bitmask) where bit i of the bitmask asks again for packet id
// + i + 1. All 16-bit, big-endian.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_NACK_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_NACK_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Nack : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFeedbackMessageType = 1;

  struct PackedNack {
    uint16_t first_pid = 0;
    uint16_t bitmask = 0;
  };

  // `packet` has type 205 and FMT 1. False below 12 payload bytes.
  bool Parse(const RtcpCommonHeader& packet);

  // `nack_list` in ascending order with 16-bit wrap.
  void SetPacketIds(const uint16_t* nack_list, size_t length);
  void SetPacketIds(std::vector<uint16_t> nack_list) { SetPacketIds(nack_list.data(), nack_list.size()); }
  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }
  const std::vector<PackedNack>& packed() const { return packed_; }

  size_t BlockLength() const override;
  // Spreads the items over as many packets as max_length needs, each handed
  // to the callback whole.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  void Pack();
  // Appends the ids `item` names to packet_ids_.
  void UnpackItem(const PackedNack& item);

  std::vector<PackedNack> packed_;
  std::vector<uint16_t> packet_ids_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_NACK_H
