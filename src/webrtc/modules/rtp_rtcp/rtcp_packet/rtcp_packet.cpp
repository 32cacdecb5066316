/*
 * Supplies the shared writing steps for RTCP packets: the two Build drivers, the flush of a full
 * buffer, and the common headers. Build calls the virtual Create, which uses these helpers to make
 * room and write the front of the packet. Room and length field both come from BlockLength(), so
 * an override must return exactly what its Create writes.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

#include <cstring>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::rtcp {

bool RtcpPacket::Build(size_t max_length, PacketReadyCallback callback) const {
  // max_length is the only bound Create knows, so it must not exceed the local buffer.
  RTC_CHECK(max_length <= 1500);
  uint8_t buffer[kMaxBuildLength];
  size_t index = 0;
  if (!Create(buffer, &index, max_length, callback)) return false;
  // Create can succeed without writing, as Nack does with no items, and then there is nothing to
  // hand over.
  if (index == 0) return false;
  callback(buffer, index);
  return true;
}

// Passes an empty callback, so OnBufferFull cannot flush and Create has to fit everything into
// this one buffer.
rtc::Buffer RtcpPacket::Build() const {
  const size_t length = BlockLength();
  rtc::Buffer packet(length);
  if (length > 0) std::memset(packet.data(), 0, length);
  size_t index = 0;
  // A packet that cannot be written (transport-wide feedback without
  // statuses) gives no bytes rather than a zeroed header.
  if (!Create(packet.data(), &index, length, PacketReadyCallback())) return rtc::Buffer();
  return packet;
}

bool RtcpPacket::OnBufferFull(uint8_t* packet, size_t* index, PacketReadyCallback callback) {
  if (*index == 0 || !callback) return false;
  callback(packet, *index);
  *index = 0;
  return true;
}

size_t RtcpPacket::HeaderLength() const {
  const size_t length_in_bytes = BlockLength();
  // The division is exact only if BlockLength() is a multiple of 4. A 12-byte packet gives 2.
  return (length_in_bytes - kHeaderLength) / 4;
}

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length,
                              uint8_t* buffer, size_t* index) {
  constexpr uint8_t kVersionBits = 2 << 6;
  // Version 2 fills the top two bits and the count or format the low five, so format 4 gives 0x84.
  // Larger counts are cut by the mask, so callers must limit them.
  buffer[*index + 0] = static_cast<uint8_t>(kVersionBits | (count_or_format & 0x1F));
  buffer[*index + 1] = packet_type;
  WriteBe16(&buffer[*index + 2], static_cast<uint16_t>(length));
  *index += kHeaderLength;
}

void FeedbackPacket::ParseCommonFeedback(const uint8_t* payload) {
  sender_ssrc_ = ReadBe32(payload);
  media_ssrc_ = ReadBe32(payload + 4);
}

void FeedbackPacket::CreateCommonFeedback(uint8_t* payload) const {
  WriteBe32(payload, sender_ssrc_);
  WriteBe32(payload + 4, media_ssrc_);
}

bool FeedbackPacket::CreateFeedbackHeader(uint8_t feedback_message_type, uint8_t packet_type,
                                          uint8_t* packet, size_t* index, size_t max_length,
                                          PacketReadyCallback callback) const {
  // After one flush *index is 0, so a packet larger than max_length fails on the next pass instead
  // of looping.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  CreateHeader(feedback_message_type, packet_type, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

}  // namespace webrtc::rtcp
