/*
 * Tracks how many NACKed sequence numbers are new and stores stream identifiers in a fixed 16-byte
 * buffer.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"

#include <cstring>

#include "webrtc/rtc_base/checks.h"

namespace webrtc {

void RtcpNackStats::ReportRequest(uint16_t sequence_number) {
  // The distance is taken modulo 65536: after 65535, number 2 gives 3 and is newer, while a repeat
  // gives 0. At exactly 0x8000 the larger number wins.
  const uint16_t forward = static_cast<uint16_t>(sequence_number - max_sequence_number_);
  const bool newer = (forward >= 1 && forward <= 0x7FFF) ||
                     (forward == 0x8000 && sequence_number > max_sequence_number_);
  // The first request is unique whatever its number, even 0, the initial maximum.
  if (requests_ == 0 || newer) {
    max_sequence_number_ = sequence_number;
    ++unique_requests_;
  }
  ++requests_;
}

void StreamId::Set(const char* data, size_t size) {
  RTC_CHECK(size <= kMaxSize);
  if (size > 0) std::memcpy(value_, data, size);
  // A full 16-byte identifier has no NUL, so readers of data() need size().
  if (size < kMaxSize) value_[size] = 0;
}

size_t StreamId::size() const { return strnlen(value_, kMaxSize); }

bool StreamId::operator==(const StreamId& other) const {
  return strncmp(value_, other.value_, kMaxSize) == 0;
}

}  // namespace webrtc
