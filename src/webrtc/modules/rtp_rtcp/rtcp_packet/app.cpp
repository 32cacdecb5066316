/*
 * Turns an APP packet's payload into sub type, ssrc, name and data bytes and writes them back, and
 * does the same for the 16-byte time report that can travel as that data. To send one,
 * PtsReport::Write fills a vector, SetData copies it in and Create serializes the packet; on
 * receipt, Parse fills data() and PtsReport::Read decodes it. Both directions use big-endian
 * 32-bit words.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"

#include <cstring>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool App::Parse(const RtcpCommonHeader& packet) {
  constexpr size_t kAppBaseLength = 8;
  if (packet.payload_size_bytes() < kAppBaseLength) {
    RTC_LOG(Warning, "Packet is too small to be a valid APP packet");
    return false;
  }
  // The header's length field counts whole words, so this fails only when the padding removed was
  // not a multiple of 4, e.g. 24 - 3 = 21.
  if (packet.payload_size_bytes() % 4 != 0) {
    RTC_LOG(Warning, "Packet payload must be 32 bits aligned to make a valid APP packet");
    return false;
  }
  sub_type_ = packet.fmt();
  ssrc_ = ReadBe32(&packet.payload()[0]);
  name_ = ReadBe32(&packet.payload()[4]);
  data_.assign(packet.payload() + kAppBaseLength, packet.payload() + packet.payload_size_bytes());
  return true;
}

void App::SetSubType(uint8_t subtype) {
  RTC_CHECK(subtype <= 0x1F);
  sub_type_ = subtype;
}

void App::SetData(const uint8_t* data, size_t length) {
  RTC_CHECK(length % 4 == 0);
  data_.assign(data, data + length);
}

bool App::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  CreateHeader(sub_type_, kPacketType, HeaderLength(), packet, index);
  WriteBe32(&packet[*index + 0], ssrc_);
  WriteBe32(&packet[*index + 4], name_);
  // memcpy must not get the null pointer an empty vector may return, even for zero bytes.
  if (!data_.empty()) std::memcpy(&packet[*index + 8], data_.data(), data_.size());
  *index += 8 + data_.size();
  return true;
}

void PtsReport::Write(std::vector<uint8_t>* out) const {
  uint8_t bytes[kLength];
  WriteBe32(&bytes[0], stream_id);
  WriteBe32(&bytes[4], static_cast<uint32_t>(presentation_time >> 32));
  WriteBe32(&bytes[8], static_cast<uint32_t>(presentation_time));
  WriteBe32(&bytes[12], rtp_timestamp);
  out->insert(out->end(), bytes, bytes + kLength);
}

bool PtsReport::Read(const uint8_t* data, size_t length) {
  if (length < kLength) return false;
  stream_id = ReadBe32(&data[0]);
  // The cast comes first because shifting a 32-bit value by 32 is undefined.
  presentation_time = static_cast<uint64_t>(ReadBe32(&data[4])) << 32 | ReadBe32(&data[8]);
  rtp_timestamp = ReadBe32(&data[12]);
  return true;
}

}  // namespace webrtc::rtcp
