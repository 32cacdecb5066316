// Application-defined packet (PT 204; count = sub type): ssrc, four-byte
// name, then data whose size is a multiple of 4.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_APP_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_APP_H

#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class App : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 204;

  // `packet` has type 204. False below 8 payload bytes or when the payload
  // is not 32-bit aligned.
  bool Parse(const RtcpCommonHeader& packet);

  // A sub type above 31 is a fatal error.
  void SetSubType(uint8_t subtype);
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetName(uint32_t name) { name_ = name; }
  // Copies `length` bytes; a length that is not a multiple of 4 is a fatal
  // error.
  void SetData(const uint8_t* data, size_t length);

  uint8_t sub_type() const { return sub_type_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t name() const { return name_; }
  const std::vector<uint8_t>& data() const { return data_; }

  size_t BlockLength() const override { return kHeaderLength + 8 + data_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  uint8_t sub_type_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t name_ = 0;
  std::vector<uint8_t> data_;
};

// The presentation-time report carried as the 16-byte data of an APP with
// sub type 2 and name 0:
//
//   | offset | size | field                                       |
//   |--------|------|---------------------------------------------|
//   | 0      | 4    | stream id                                   |
//   | 4      | 8    | presentation time, NTP format               |
//   | 12     | 4    | RTP timestamp of that presentation time     |
struct PtsReport {
  static constexpr uint8_t kAppSubType = 2;
  static constexpr uint32_t kAppName = 0;
  static constexpr size_t kLength = 16;

  uint32_t stream_id = 0;
  uint64_t presentation_time = 0;
  uint32_t rtp_timestamp = 0;

  // Appends 16 bytes.
  void Write(std::vector<uint8_t>* out) const;
  // False below 16 bytes.
  bool Read(const uint8_t* data, size_t length);

  bool operator==(const PtsReport&) const = default;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_APP_H
