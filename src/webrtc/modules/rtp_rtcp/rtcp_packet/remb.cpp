/*
 * Carries a bitrate estimate and the ssrcs it applies to, with the bitrate packed as an 18-bit
 * mantissa and a 6-bit exponent. Parse checks identifier and size before it stores anything, then
 * expands the bitrate. Create does the reverse and loses low bits of large values, so a bitrate
 * may come back slightly smaller than it was set.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/remb.h"

#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool Remb::Parse(const RtcpCommonHeader& packet) {
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < 16) {
    RTC_LOG(Warning, "Payload length ", payload_size, " is too small for Remb packet.");
    return false;
  }
  const uint8_t* const payload = packet.payload();
  if (ReadBe32(payload + 8) != kUniqueIdentifier) {
    RTC_LOG(Warning, "REMB identifier not found, not a REMB packet.");
    return false;
  }
  const uint8_t number_of_ssrcs = payload[12];
  // The size must match exactly: two ssrcs need 24 bytes, and trailing data is refused.
  if (payload_size != 16 + 4u * number_of_ssrcs) {
    RTC_LOG(Warning, "Payload size ", payload_size, " does not match ", static_cast<int>(number_of_ssrcs),
            " ssrcs.");
    return false;
  }
  ParseCommonFeedback(payload);
  // Byte 13 is shared: its upper six bits are the exponent, its lower two the top of the mantissa.
  const uint8_t exponent = payload[13] >> 2;
  const uint64_t mantissa =
      (static_cast<uint32_t>(payload[13] & 0x03) << 16) | ReadBe16(&payload[14]);
  const uint64_t bitrate_bps = mantissa << exponent;
  // Shifting back reveals bits pushed out of the 64. Mantissa 3 with exponent 63 comes back as 1
  // and is rejected. The sender and media ssrcs have been replaced by then, while the bitrate and
  // ssrc list keep their old values.
  if ((bitrate_bps >> exponent) != mantissa) {
    RTC_LOG(Error, "Invalid remb bitrate value : ", mantissa, "*2^", static_cast<int>(exponent));
    return false;
  }
  bitrate_bps_ = bitrate_bps;
  const uint8_t* next_ssrc = payload + 16;
  ssrcs_.resize(number_of_ssrcs);
  for (uint32_t& ssrc : ssrcs_) {
    ssrc = ReadBe32(next_ssrc);
    next_ssrc += 4;
  }
  return true;
}

bool Remb::SetSsrcs(std::vector<uint32_t> ssrcs) {
  if (ssrcs.size() > kMaxNumberOfSsrcs) {
    RTC_LOG(Warning, "Not enough space for all given SSRCs.");
    return false;
  }
  ssrcs_ = std::move(ssrcs);
  return true;
}

bool Remb::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback callback) const {
  if (!CreateFeedbackHeader(kFeedbackMessageType, kPacketType, packet, index, max_length, callback)) {
    return false;
  }
  WriteBe32(packet + *index, kUniqueIdentifier);
  *index += 4;
  constexpr uint64_t kMaxMantissa = 0x3FFFF;  // 18 bits
  uint64_t mantissa = bitrate_bps_;
  uint8_t exponenta = 0;
  // Halves until 18 bits suffice, rounding down: 1000003 becomes 250000 with exponent 2, which
  // reads back as 1000000. Even a full 64-bit value needs only exponent 46, which fits the six
  // bits.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponenta;
  }
  // The cast loses nothing, as both SetSsrcs and Parse keep the list to at most 255 entries.
  packet[(*index)++] = static_cast<uint8_t>(ssrcs_.size());
  packet[(*index)++] = static_cast<uint8_t>((exponenta << 2) | (mantissa >> 16));
  WriteBe16(packet + *index, static_cast<uint16_t>(mantissa & 0xFFFF));
  *index += 2;
  for (uint32_t ssrc : ssrcs_) {
    WriteBe32(packet + *index, ssrc);
    *index += 4;
  }
  return true;
}

}  // namespace webrtc::rtcp
