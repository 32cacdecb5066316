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

void StreamPacketInfo::setKind(uint8_t kind) {
  kind_ = kind;
  header_length_ = kind == 2 ? 8 : kind == 1 ? 6 : 4;
}

size_t StreamPacketInfo::packetHeaderSize(const StreamPacketHeader&, const PropertyMap& properties) const {
  size_t n = static_cast<size_t>(header_length_);
  if (!properties.empty()) n += properties.encodedSize() + 2;
  return n;
}

int StreamPacketInfo::parse(DataReader& reader, StreamPacketHeader& header, PropertyMap& properties) const {
  const size_t start = reader.position();
  if (reader.remaining() < 4) return 0;
  const size_t available = std::min<size_t>(reader.remaining(), 0xFFFF);
  uint16_t word = 0;
  reader.ReadUInt16(word);
  header.length = word & kStreamHeaderLengthMask;
  if (available < header.length) return 0;
  properties.clear();

  switch (kind_) {
    case 0:
      header.sequence = 0;
      break;
    case 1: {
      uint16_t seq = 0;
      if (!reader.ReadUInt16(seq)) return -1;
      header.sequence = seq;
      break;
    }
    case 2:
      if (!reader.ReadUInt32(header.sequence)) return -1;
      break;
    default:
      return -1;
  }
  if (!reader.ReadUInt16(header.timestamp)) return -1;
  if ((word & kStreamHeaderPropertiesBit) == 0) {
    return static_cast<int>(reader.position() - start);
  }

  uint8_t form = 0;
  uint8_t size = 0;
  if (!reader.ReadUInt8(form) || form > 1 || !reader.ReadUInt8(size)) return -1;
  if (reader.remaining() < size) return -1;
  size_t consumed = 0;
  std::string_view value;
  while (consumed < size) {
    uint8_t key = 0;
    uint8_t length = 0;
    if (form == 0) {
      uint8_t packed = 0;
      if (!reader.ReadUInt8(packed)) return -1;
      key = packed & 0x0F;
      length = packed >> 4;
      consumed += 1;
    } else {
      if (!reader.ReadUInt8(key) || !reader.ReadUInt8(length)) return -1;
      consumed += 2;
    }
    if (!reader.ReadView(length, value)) return -1;
    consumed += length;
    if (!properties.set(key, value)) return -1;
  }
  if (consumed > size) return -1;
  return static_cast<int>(reader.position() - start);
}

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
  if (!writer.WriteUInt8(wide ? 1 : 0) || !writer.WriteUInt8(static_cast<uint8_t>(properties.encodedSize()))) {
    return false;
  }
  for (const auto& [key, value] : properties.entries()) {
    const auto length = static_cast<uint8_t>(value.size());
    const bool ok = wide ? writer.WriteUInt8(key) && writer.WriteUInt8(length)
                         : writer.WriteUInt8(static_cast<uint8_t>(length << 4 | key));
    if (!ok || !writer.WriteBytes(value.data(), value.size())) return false;
  }
  return true;
}

}  // namespace zorva::rtc
