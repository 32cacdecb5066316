/*
 * Reads and writes the little-endian header in front of a stream packet: a word with length and
 * properties flag, a sequence number whose width depends on kind_, a timestamp and an optional
 * property block. The kind is not in the bytes, so both ends have to set the same one first.
 * packetHeaderSize gives the room that writeTo fills, and parse takes the same layout apart again.
 */
#include "rtc/media_transport/stream_packet_info.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace zorva::rtc {

namespace {

constexpr uint16_t kStreamHeaderLengthMask = 0x3FFF;

constexpr uint16_t kStreamHeaderPropertiesBit = 0x8000;

}  // namespace

// Two bytes for the length word, two for the timestamp, and between them a sequence number of 0, 2
// or 4 bytes for kinds 0, 1 and 2.
void StreamPacketInfo::setKind(uint8_t kind) {
  kind_ = kind;
  header_length_ = kind == 2 ? 8 : kind == 1 ? 6 : 4;
}

// The extra 2 are the block's form and size bytes: kind 1 with one narrow property of 3 bytes
// takes 6 + 4 + 2 = 12.
size_t StreamPacketInfo::packetHeaderSize(const StreamPacketHeader&, const PropertyMap& properties) const {
  size_t n = static_cast<size_t>(header_length_);
  if (!properties.empty()) n += properties.encodedSize() + 2;
  return n;
}

int StreamPacketInfo::parse(DataReader& reader, StreamPacketHeader& header, PropertyMap& properties) const {
  // The reader moves past the header only when it parsed.
  const std::span<const uint8_t> bytes = reader.rest();
  const int consumed = parse(bytes.data(), bytes.size(), header, properties);
  if (consumed > 0) {
    std::span<const uint8_t> header_bytes;
    reader.ReadSpan(static_cast<size_t>(consumed), header_bytes);
  }
  return consumed;
}

// Returns the header's size in bytes, 0 when more bytes are needed, or -1 when the header is
// malformed. After 0 or -1 the outputs may be partly filled and must not be used.
int StreamPacketInfo::parse(const uint8_t* p, size_t n, StreamPacketHeader& header, PropertyMap& properties) const {
  // One pass over the bytes in place, every read bounded by what is there.
  auto u16 = [p](size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); };
  if (n < 4) return 0;
  // A word of 0x8064 means length 100 with a property block.
  const uint16_t word = u16(0);
  header.length = word & kStreamHeaderLengthMask;
  if (n < header.length) return 0;
  properties.clear();

  size_t at = 2;
  switch (kind_) {
    case 0:
      header.sequence = 0;
      break;
    case 1:
      if (n < at + 2) return -1;
      header.sequence = u16(at);
      at += 2;
      break;
    case 2:
      if (n < at + 4) return -1;
      header.sequence = static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
      at += 4;
      break;
    default:
      return -1;
  }
  if (n < at + 2) return -1;
  header.timestamp = u16(at);
  at += 2;
  if ((word & kStreamHeaderPropertiesBit) != 0) {
    if (n < at + 2) return -1;
    const uint8_t form = p[at];
    const size_t size = p[at + 1];
    at += 2;
    // Compared by subtraction from what is left; `at` cannot exceed n here, so it does not wrap.
    if (form > 1 || n - at < size) return -1;
    // Every entry, header and value, must lie inside the block's size.
    const size_t end = at + size;
    while (at < end) {
      uint8_t key = 0;
      size_t length = 0;
      if (form == 0) {
        // The narrow form packs both into one byte: 0x35 is key 5 with a value of 3 bytes.
        key = p[at] & 0x0F;
        length = p[at] >> 4;
        at += 1;
      } else {
        if (end - at < 2) return -1;
        key = p[at];
        length = p[at + 1];
        at += 2;
      }
      if (end - at < length) return -1;
      if (!properties.setInOrder(key, std::string_view(reinterpret_cast<const char*>(p + at), length))) return -1;
      at += length;
    }
  }
  return static_cast<int>(at);
}

// False can come after some fields have already gone to the writer, so the caller has to discard
// that output.
bool StreamPacketInfo::write(DataWriter& writer, const StreamPacketHeader& header,
                             const PropertyMap& properties) const {
  if (header.length > kMaxLength) return false;
  const bool has_properties = !properties.empty();
  uint16_t word = header.length;
  if (has_properties) word |= kStreamHeaderPropertiesBit;
  if (!writer.WriteUInt16(word)) return false;
  if (kind_ == 1 && !writer.WriteUInt16(static_cast<uint16_t>(header.sequence))) return false;
  if (kind_ == 2 && !writer.WriteUInt32(header.sequence)) return false;
  if (!writer.WriteUInt16(header.timestamp)) return false;
  if (!has_properties) return true;
  const bool wide = properties.isWide();
  // The size field is one byte, so the encoded entries have to fit in 255.
  if (!writer.WriteUInt8(wide ? 1 : 0) || !writer.WriteUInt8(static_cast<uint8_t>(properties.encodedSize()))) {
    return false;
  }
  for (const auto& [key, value] : properties.entries()) {
    const auto length = static_cast<uint8_t>(value.size());
    // Four bits each for key and length: isWide has to be true as soon as either exceeds 15.
    const bool ok = wide ? writer.WriteUInt8(key) && writer.WriteUInt8(length)
                         : writer.WriteUInt8(static_cast<uint8_t>(length << 4 | key));
    if (!ok || !writer.WriteBytes(value.data(), value.size())) return false;
  }
  return true;
}

// Same layout as write, straight into memory: `out` needs room for packetHeaderSize bytes, as
// nothing is checked here.
size_t StreamPacketInfo::writeTo(uint8_t* out, uint32_t sequence, uint16_t timestamp, uint16_t length,
                                 const PropertyMap& properties) const {
  uint8_t* at = out;
  auto put16 = [&at](uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at += 2;
  };
  const bool has_properties = !properties.empty();
  // The length is masked rather than refused, which keeps it out of the flag bit.
  put16(static_cast<uint16_t>((length & kStreamHeaderLengthMask) | (has_properties ? kStreamHeaderPropertiesBit : 0)));
  if (kind_ == 1) put16(static_cast<uint16_t>(sequence));
  if (kind_ == 2) {
    put16(static_cast<uint16_t>(sequence));
    put16(static_cast<uint16_t>(sequence >> 16));
  }
  put16(timestamp);
  if (has_properties) {
    const bool wide = properties.isWide();
    *at++ = wide ? 1 : 0;
    *at++ = static_cast<uint8_t>(properties.encodedSize());
    for (const auto& [key, value] : properties.entries()) {
      const auto size = static_cast<uint8_t>(value.size());
      if (wide) {
        *at++ = key;
        *at++ = size;
      } else {
        *at++ = static_cast<uint8_t>(size << 4 | key);
      }
      // An empty value may come with a null pointer, which memcpy does not allow even for zero
      // bytes.
      if (size != 0) std::memcpy(at, value.data(), size);
      at += size;
    }
  }
  return static_cast<size_t>(at - out);
}

}  // namespace zorva::rtc
