#include "rtc/signaling/video_packet_parser.h"

namespace zorva::rtc {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool VideoPacketParser::parse(std::span<const uint8_t> message, VideoPacketRecord* record,
                              uint32_t channelIndex, uint64_t receiveTick, uint8_t kind) const {
  if (record == nullptr || message.size() < kFixedHeaderBytes) return false;
  const uint8_t* p = message.data();
  const size_t limit = le16(p);
  if (limit < kFixedHeaderBytes || message.size() < limit) return false;

  record->uid = le32(p + 10);
  record->seq = le16(p + 14);
  record->sentTime = le16(p + 16);
  record->addedWord = le32(p + 18);
  record->addedShort1 = le16(p + 22);
  record->addedShort2 = le16(p + 24);
  record->highBits = static_cast<uint8_t>(p[26] >> 4);
  record->lowBits = static_cast<uint8_t>(p[26] & 0x0f);
  record->addedBytes[0] = p[27];
  record->addedBytes[1] = p[28];
  record->addedBytes[2] = p[29];
  record->flags = le32(p + 30);
  record->receiveTs = receiveTick;
  record->channelIndex = channelIndex;
  record->source = kind;

  size_t pos = kFixedHeaderBytes;
  if (record->flags & kExtensionFlag) {
    record->hasExtension = true;
    if (limit - pos < 4) return false;
    record->extensionValue = le16(p + pos);
    const size_t count = le16(p + pos + 2);
    pos += 4;
    // The count is bounded by the bytes left before anything is reserved.
    if ((limit - pos) / 4 < count) return false;
    record->extensionWords.reserve(record->extensionWords.size() + count);
    for (size_t i = 0; i < count; ++i, pos += 4) record->extensionWords.push_back(le32(p + pos));
  }
  if (limit - pos < 2) return false;
  const size_t size = le16(p + pos);
  pos += 2;
  if (limit - pos < size) return false;
  record->payload.assign(reinterpret_cast<const char*>(p + pos), size);
  record->length = static_cast<uint16_t>(size);
  return true;
}

}  // namespace zorva::rtc
