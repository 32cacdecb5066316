// The 4-byte header at the front of every RTCP packet, and the walk over a
// compound packet that it allows.
//
//   | byte | bits | field                                                 |
//   |------|------|-------------------------------------------------------|
//   | 0    | 7-6  | version, always 2                                     |
//   | 0    | 5    | padding: the payload's last byte counts padding bytes |
//   | 0    | 4-0  | report/source/chunk count, sub type or FMT            |
//   | 1    | 8    | packet type (200..207)                                |
//   | 2-3  | 16   | length in 32-bit words minus one                      |
//
// The next packet of a compound starts at NextPacket(). A plain value that
// points into the caller's buffer: the buffer must outlive it.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc::rtcp {

class RtcpCommonHeader {
 public:
  static constexpr size_t kHeaderSizeBytes = 4;

  // Reads the header at `buffer` and checks that the packet it announces
  // fits in `size_bytes`. False (with a warning) for fewer than 4 bytes, a
  // version other than 2, a length past the end, or a padding bit with an
  // empty payload or a padding count of 0 or above the payload. After a
  // failure the fields are partly filled and must not be used.
  bool Parse(const uint8_t* buffer, size_t size_bytes);
  bool Parse(std::span<const uint8_t> buffer) { return Parse(buffer.data(), buffer.size()); }

  uint8_t type() const { return packet_type_; }
  // The 5 low bits of byte 0, read as a count, a sub type or an FMT.
  uint8_t count() const { return count_or_format_; }
  uint8_t fmt() const { return count_or_format_; }
  // Payload bytes after the header, padding removed.
  size_t payload_size_bytes() const { return payload_size_; }
  const uint8_t* payload() const { return payload_; }
  size_t padding_size() const { return padding_size_; }
  // Header, payload and padding.
  size_t packet_size() const { return kHeaderSizeBytes + payload_size_ + padding_size_; }
  const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

 private:
  uint8_t packet_type_ = 0;
  uint8_t count_or_format_ = 0;
  uint8_t padding_size_ = 0;
  uint32_t payload_size_ = 0;
  const uint8_t* payload_ = nullptr;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_COMMON_HEADER_H
