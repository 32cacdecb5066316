/*
 * Decodes the 4-byte RTCP header and checks it against the bytes at hand, so that packet parsers
 * can read payload() up to payload_size_bytes(). Parse takes the announced size first, then
 * removes any padding from the payload but keeps its count, which packet_size() and NextPacket()
 * add back.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool RtcpCommonHeader::Parse(const uint8_t* buffer, size_t size_bytes) {
  constexpr uint8_t kVersion = 2;
  if (size_bytes < kHeaderSizeBytes) {
    RTC_LOG(Warning, "Too little data (", size_bytes, size_bytes == 1 ? " byte" : " bytes",
            ") remaining in buffer to parse RTCP header (4 bytes).");
    return false;
  }
  const uint8_t version = buffer[0] >> 6;
  if (version != kVersion) {
    RTC_LOG(Warning, "Invalid RTCP header: Version must be ", static_cast<int>(kVersion),
            " but was ", static_cast<int>(version));
    return false;
  }
  const bool has_padding = (buffer[0] & 0x20) != 0;
  count_or_format_ = buffer[0] & 0x1F;
  packet_type_ = buffer[1];
  payload_size_ = ReadBe16(&buffer[2]) * 4u;
  padding_size_ = 0;
  payload_ = buffer + kHeaderSizeBytes;
  // Must precede the padding check, which reads the payload's last byte.
  if (size_bytes < kHeaderSizeBytes + payload_size_) {
    RTC_LOG(Warning, "Buffer too small (", size_bytes, " bytes) to fit an RtcpPacket with a header and ",
            payload_size_, " bytes.");
    return false;
  }
  if (has_padding) {
    // With no payload, the index payload_size_ - 1 would wrap around.
    if (payload_size_ == 0) {
      RTC_LOG(Warning, "Invalid RTCP header: Padding bit set but 0 payload size specified.");
      return false;
    }
    padding_size_ = payload_[payload_size_ - 1];
    if (padding_size_ == 0) {
      RTC_LOG(Warning, "Invalid RTCP header: Padding bit set but 0 padding size specified.");
      return false;
    }
    if (padding_size_ > payload_size_) {
      RTC_LOG(Warning, "Invalid RTCP header: Too many padding bytes (", static_cast<int>(padding_size_),
              ") for a packet payload size of ", payload_size_, " bytes.");
      return false;
    }
    // A length field of 6 gives 24 payload bytes; a last byte of 4 leaves 20, while packet_size()
    // stays 28.
    payload_size_ -= padding_size_;
  }
  return true;
}

}  // namespace webrtc::rtcp
