// The header that starts a data-stream message on the multipath transport's
// media streams.
//
//   | offset   | size  | field                                             |
//   |----------|-------|---------------------------------------------------|
//   | 0        | 2     | bits 0-13 total length; bit 15: properties follow |
//   | 2        | 0/2/4 | sequence: none (kind 0), u16 (kind 1), u32 (kind 2) |
//   | 2/4/6    | 2     | timestamp, the sender's ms tick, low 16 bits      |
//   | hdr len  | ...   | property block: form (0 compact, 1 wide), size,   |
//   |          |       | then `size` bytes of entries in ascending key order |
//
// All fields little-endian; bit 14 of the first word is ignored on reading.
#ifndef ZP_RTC_MEDIA_TRANSPORT_STREAM_PACKET_INFO_H
#define ZP_RTC_MEDIA_TRANSPORT_STREAM_PACKET_INFO_H

#include <cstddef>
#include <cstdint>

#include "rtc/media_transport/data_io.h"
#include "rtc/media_transport/property_map.h"

namespace zorva::rtc {

struct StreamPacketHeader {
  uint16_t timestamp = 0;
  uint32_t sequence = 0;
  uint16_t length = 0;  // the whole packet: header, properties and payload
  PropertyMap properties;
};

class StreamPacketInfo {
 public:
  // The largest length the 14-bit field carries.
  static constexpr uint16_t kMaxLength = 0x3FFF;

  // Kind and header length from the stream's description.
  void init(const MediaStreamMeta& meta) { setKind(meta.dataHeaderKind()); }
  void setKind(uint8_t kind);
  uint8_t kind() const { return kind_; }
  uint64_t headerLength() const { return header_length_; }

  // Header bytes, property block included; add the payload for the length.
  size_t packetHeaderSize(const StreamPacketHeader& header) const {
    return packetHeaderSize(header, header.properties);
  }
  // Bytes consumed; 0 when the bytes present are too few (under 4, or under
  // the length field); -1 when malformed (also for a kind without a layout).
  int parse(DataReader& reader, StreamPacketHeader& header) const { return parse(reader, header, header.properties); }
  // False when the writer runs out of room or the length does not fit its
  // 14 bits (it would spill into the flag bits).
  bool write(DataWriter& writer, const StreamPacketHeader& header) const {
    return write(writer, header, header.properties);
  }
  // The same with the options held apart from the header (whose own
  // `properties` are then left alone), so that a caller's map is neither
  // copied in nor moved out.
  size_t packetHeaderSize(const StreamPacketHeader& header, const PropertyMap& properties) const;
  int parse(DataReader& reader, StreamPacketHeader& header, PropertyMap& properties) const;
  // The same over `n` bytes at `p`, for a caller holding the packet itself.
  int parse(const uint8_t* p, size_t n, StreamPacketHeader& header, PropertyMap& properties) const;
  bool write(DataWriter& writer, const StreamPacketHeader& header, const PropertyMap& properties) const;

  // Header bytes, property block included, for a packet carrying
  // `properties`.
  size_t headerSize(const PropertyMap& properties) const {
    return static_cast<size_t>(header_length_) + (properties.empty() ? 0 : properties.encodedSize() + 2);
  }
  // The bytes write() would produce, for a sender that has sized the packet
  // already: `out` holds headerSize(properties) bytes and `length` is at
  // most kMaxLength (both the caller's to ensure). Returns the bytes
  // written, headerSize(properties).
  size_t writeTo(uint8_t* out, uint32_t sequence, uint16_t timestamp, uint16_t length,
                 const PropertyMap& properties) const;

 private:
  uint8_t kind_ = 0;
  uint64_t header_length_ = 4;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_STREAM_PACKET_INFO_H
