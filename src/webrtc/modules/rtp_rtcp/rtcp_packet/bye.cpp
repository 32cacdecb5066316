/*
 * Reads and writes goodbye packets, keeping the first source as the sender ssrc and the others as
 * CSRCs. Parse checks the lengths before it changes a field, so a rejected packet leaves the
 * object as it was. For sending, the setters enforce the limits of the 5-bit count and the
 * one-byte reason length; Create relies on them, and on BlockLength for the size.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"

#include <cstring>
#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool Bye::Parse(const RtcpCommonHeader& packet) {
  const uint8_t src_count = packet.count();
  const size_t payload_size = packet.payload_size_bytes();
  const uint8_t* const payload = packet.payload();
  if (payload_size < 4u * src_count) {
    RTC_LOG(Warning, "Packet is too small to contain CSRCs it promise to have.");
    return false;
  }
  const bool has_reason = payload_size > 4u * src_count;
  uint8_t reason_length = 0;
  if (has_reason) {
    reason_length = payload[4u * src_count];
    // The length byte itself takes one of the remaining bytes, hence >=: with count 1 and 12
    // payload bytes, 8 remain and the text may have at most 7.
    if (reason_length >= payload_size - 4u * src_count) {
      RTC_LOG(Warning, "Invalid reason length: ", static_cast<int>(reason_length));
      return false;
    }
  }
  if (src_count == 0) {
    sender_ssrc_ = 0;
    csrcs_.clear();
  } else {
    sender_ssrc_ = ReadBe32(payload);
    csrcs_.resize(src_count - 1);
    for (size_t i = 1; i < src_count; ++i) csrcs_[i - 1] = ReadBe32(&payload[4 * i]);
  }
  if (has_reason) {
    reason_.assign(reinterpret_cast<const char*>(&payload[4u * src_count + 1]), reason_length);
  } else {
    reason_.clear();
  }
  return true;
}

bool Bye::SetCsrcs(std::vector<uint32_t> csrcs) {
  if (csrcs.size() > kMaxNumberOfCsrcs) {
    RTC_LOG(Warning, "Too many CSRCs for Bye packet.");
    return false;
  }
  csrcs_ = std::move(csrcs);
  return true;
}

void Bye::SetReason(std::string reason) {
  RTC_CHECK(reason.size() <= 0xFF);
  reason_ = std::move(reason);
}

size_t Bye::BlockLength() const {
  const size_t src_count = 1 + csrcs_.size();
  // One length byte plus the text, rounded up to words: 3 bytes of text fill 1 word, 4 need 2.
  const size_t reason_size_in_32bits = reason_.empty() ? 0 : (reason_.size() / 4 + 1);
  return kHeaderLength + 4 * (src_count + reason_size_in_32bits);
}

bool Bye::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback callback) const {
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  // Taken before CreateHeader moves *index; the zero fill after the reason runs up to it.
  const size_t index_end = *index + BlockLength();
  CreateHeader(1 + csrcs_.size(), kPacketType, HeaderLength(), packet, index);
  WriteBe32(&packet[*index], sender_ssrc_);
  *index += 4;
  for (uint32_t csrc : csrcs_) {
    WriteBe32(&packet[*index], csrc);
    *index += 4;
  }
  if (!reason_.empty()) {
    packet[*index] = static_cast<uint8_t>(reason_.size());
    std::memcpy(&packet[*index + 1], reason_.data(), reason_.size());
    *index += 1 + reason_.size();
    std::memset(&packet[*index], 0, index_end - *index);
    *index = index_end;
  }
  return true;
}

}  // namespace webrtc::rtcp
