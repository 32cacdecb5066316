// Temporary maximum media bitrate request (PT 205, FMT 3) and notification
// (PT 205, FMT 4): the common feedback header, then 8-byte items.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMBR_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMBR_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmb_item.h"

namespace webrtc::rtcp {

class Tmmbr : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFeedbackMessageType = 3;

  // `packet` has type 205 and FMT 3. False below 16 payload bytes, for
  // partial items, or at the first item that fails (the items before it
  // stay).
  bool Parse(const RtcpCommonHeader& packet);

  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& requests() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::vector<TmmbItem> items_;
};

class Tmmbn : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFeedbackMessageType = 4;

  // `packet` has type 205 and FMT 4. As Tmmbr::Parse, but an empty list is
  // fine.
  bool Parse(const RtcpCommonHeader& packet);

  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& items() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::vector<TmmbItem> items_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMBR_H
