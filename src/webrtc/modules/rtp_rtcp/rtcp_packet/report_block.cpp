/*
 * Converts one 24-byte reception report between its members and big-endian wire form. Parse and
 * Create use the same fixed offsets and must be changed together.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
  if (length < kLength) {
    RTC_LOG(Error, "Report Block should be 24 bytes long");
    return false;
  }
  source_ssrc_ = ReadBe32(&buffer[0]);
  fraction_lost_ = buffer[4];
  // Moving the 24-bit value to the top puts its sign bit in bit 31, and the signed shift back
  // copies it down: 0xFFFFFF becomes -1.
  cumulative_lost_ = static_cast<int32_t>(ReadBe24(&buffer[5]) << 8) >> 8;  // sign-extend
  extended_high_seq_num_ = ReadBe32(&buffer[8]);
  jitter_ = ReadBe32(&buffer[12]);
  last_sr_ = ReadBe32(&buffer[16]);
  delay_since_last_sr_ = ReadBe32(&buffer[20]);
  return true;
}

void ReportBlock::Create(uint8_t* buffer) const {
  WriteBe32(&buffer[0], source_ssrc_);
  buffer[4] = fraction_lost_;
  // The mask drops the sign-extension byte, so -1 is written as 0xFFFFFF.
  WriteBe24(&buffer[5], static_cast<uint32_t>(cumulative_lost_) & 0xFFFFFF);
  WriteBe32(&buffer[8], extended_high_seq_num_);
  WriteBe32(&buffer[12], jitter_);
  WriteBe32(&buffer[16], last_sr_);
  WriteBe32(&buffer[20], delay_since_last_sr_);
}

bool ReportBlock::SetCumulativeLost(int32_t cumulative_lost) {
  constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;
  constexpr int32_t kMinCumulativeLost = -0x800000;
  // A value outside this range would change when cut to 24 bits: 0x800000 would read back as
  // -8388608.
  if (cumulative_lost < kMinCumulativeLost || cumulative_lost > kMaxCumulativeLost) {
    RTC_LOG(Warning, "Cumulative lost is too big to fit into Report Block");
    return false;
  }
  cumulative_lost_ = cumulative_lost;
  return true;
}

}  // namespace webrtc::rtcp
