/*
 * Packs a bitrate into a 17-bit mantissa and a 6-bit exponent beside a 9-bit overhead, and unpacks
 * it again. Both setters of the overhead enforce its 9-bit range, which Create relies on when it
 * ORs the value in unmasked.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmb_item.h"

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

TmmbItem::TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead)
    : ssrc_(ssrc), bitrate_bps_(bitrate_bps), packet_overhead_(overhead) {
  RTC_CHECK(overhead <= 0x1FF);
}

void TmmbItem::set_packet_overhead(uint16_t overhead) {
  RTC_CHECK(overhead <= 0x1FF);
  packet_overhead_ = overhead;
}

bool TmmbItem::Parse(const uint8_t* buffer) {
  ssrc_ = ReadBe32(&buffer[0]);
  const uint32_t compact = ReadBe32(&buffer[4]);
  const uint8_t exponent = static_cast<uint8_t>(compact >> 26);  // 6 bits
  const uint64_t mantissa = (compact >> 9) & 0x1FFFF;              // 17 bits
  const uint16_t overhead = compact & 0x1FF;                       // 9 bits
  bitrate_bps_ = mantissa << exponent;
  // Shifting back exposes lost high bits: mantissa 3 with exponent 63 comes back as 1. On failure
  // the ssrc and bitrate are already overwritten, but the overhead is not.
  const bool shift_overflow = (bitrate_bps_ >> exponent) != mantissa;
  if (shift_overflow) {
    RTC_LOG(Error, "Invalid tmmb bitrate value : ", mantissa, "*2^", static_cast<int>(exponent));
    return false;
  }
  packet_overhead_ = overhead;
  return true;
}

void TmmbItem::Create(uint8_t* buffer) const {
  constexpr uint64_t kMaxMantissa = 0x1FFFF;  // 17 bits
  uint64_t mantissa = bitrate_bps_;
  uint32_t exponent = 0;
  // Halves until 17 bits suffice: 1000000 becomes 125000 with exponent 3. Dropped low bits round
  // down, so 262145 is sent as 65536 * 4 = 262144.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponent;
  }
  WriteBe32(&buffer[0], ssrc_);
  const uint32_t compact = (exponent << 26) | static_cast<uint32_t>(mantissa << 9) | packet_overhead_;
  WriteBe32(&buffer[4], compact);
}

}  // namespace webrtc::rtcp
