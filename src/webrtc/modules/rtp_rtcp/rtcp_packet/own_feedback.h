// The engine's own PSFB messages, only ever sent.
//
// SsrcBitrateReport (PT 206, FMT 16), sent in place of a standard REMB:
//   | offset | size | field                                    |
//   |--------|------|------------------------------------------|
//   | 0      | 8    | common feedback header                   |
//   | 8      | 4    | entry count                              |
//   | 12     | 8·n  | per entry: ssrc, bitrate (low 32 bits)   |
//
// StringFeedback (PT 206, FMT 17):
//   | offset | size | field                                    |
//   |--------|------|------------------------------------------|
//   | 0      | 8    | common feedback header                   |
//   | 8      | 2    | value                                    |
//   | 10     | 1    | kind                                     |
//   | 11     | 2    | text length n                            |
//   | 13     | n    | text, then zero bytes to 32 bits         |
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_OWN_FEEDBACK_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_OWN_FEEDBACK_H

#include <map>
#include <string>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class SsrcBitrateReport : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
  static constexpr uint8_t kFeedbackMessageType = 16;

  // Replaces the entry of `ssrc`. Readers must not rely on the entries'
  // order on the wire (here: ascending ssrc).
  void SetBitrate(uint32_t ssrc, uint64_t bitrate_bps) { bitrates_[ssrc] = bitrate_bps; }
  const std::map<uint32_t, uint64_t>& bitrates() const { return bitrates_; }

  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength + 4 + 8 * bitrates_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::map<uint32_t, uint64_t> bitrates_;
};

class StringFeedback : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 206;
  static constexpr uint8_t kFeedbackMessageType = 17;
  static constexpr size_t kMaxTextLength = 0xFFFF;

  void SetValue(uint16_t value) { value_ = value; }
  void SetKind(uint8_t kind) { kind_ = kind; }
  // A text above 65535 bytes is a fatal error.
  void SetText(std::string text);

  uint16_t value() const { return value_; }
  uint8_t kind() const { return kind_; }
  const std::string& text() const { return text_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  uint16_t value_ = 0;
  uint8_t kind_ = 0;
  std::string text_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_OWN_FEEDBACK_H
