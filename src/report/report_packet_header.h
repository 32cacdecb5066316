// The header of every report packet and of its acknowledgement.
//
// A report packet, as sent over a report link (little-endian):
//
//   | bytes  | field                                                  |
//   |--------|--------------------------------------------------------|
//   | 2 or 3 | packer length prefix of the whole packet (self-counting)|
//   | 1      | type (8 compressed event payload, else 4 or 6)         |
//   | 1      | qos byte                                               |
//   | 4      | seq                                                    |
//   | 4      | sent time, wall-clock seconds                          |
//   | 4      | vendor id                                              |
//   | 4      | channel id                                             |
//   | 2      | payload length, types 6 and 8 only                     |
//   | rest   | payload                                                |
//
// There is no service or uri. The acknowledgement is a frame of the prefix
// and the six header fields alone.
#ifndef ZP_REPORT_REPORT_PACKET_HEADER_H
#define ZP_REPORT_REPORT_PACKET_HEADER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorva::report {

struct ReportPacketHeader {
  static constexpr size_t kSize = 18;
  static constexpr uint8_t kTypeCompressedEvent = 8;
  static constexpr uint8_t kTypeWithLength = 6;

  uint8_t type = 4;
  uint8_t qos = 0;
  uint32_t seq = 0;
  uint32_t sentTime = 0;
  uint32_t vendorId = 0;
  uint32_t channelId = 0;

  // Types 6 and 8 carry the payload length before the payload.
  bool carriesPayloadLength() const {
    return type == kTypeCompressedEvent || type == kTypeWithLength;
  }

  bool operator==(const ReportPacketHeader&) const = default;
};

// The whole packet, prefix included; empty when it cannot be framed (a
// payload over 65535 bytes for a type that states its length, or a packet
// beyond the framing's limit).
std::string encodeReportPacket(const ReportPacketHeader& header, std::string_view payload);

// The six header fields of an acknowledgement body (the frame after its
// length prefix); none unless `body` is exactly the header.
std::optional<ReportPacketHeader> decodeReportAckBody(std::span<const uint8_t> body);

// A whole acknowledgement frame: its prefix must count exactly the frame's
// bytes and frame the header alone; none otherwise.
std::optional<ReportPacketHeader> decodeReportAckFrame(std::span<const uint8_t> frame);

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_PACKET_HEADER_H
