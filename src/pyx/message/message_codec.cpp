/*
 * Packs a message record into the fields and flags word of a packet for sending, and turns a
 * received packet back into a record. On the way out fillMessagePacket copies the fields and takes
 * the flags from encodeMessageFlags; on the way in messageFromPacket unpacks the word with the
 * same bit positions. The directions are not mirror images, since offline and reservedMark use
 * different bits each way. Nothing here compresses or encrypts: it only carries the results of
 * those steps.
 */
#include "pyx/message/message_codec.h"

#include "commons/clock.h"
#include "pyx/message/message_packets.h"

namespace zorva::pyx {

namespace {

// Bit positions of the flags word (see the table in the header).
constexpr uint64_t kKindMask = 0xff;
constexpr int kOfflineSentBit = 10;
constexpr int kOfflineBit = 11;
constexpr int kCompressionShift = 12;
constexpr uint64_t kCompressionMask = 0x3;
constexpr int kIterationShift = 14;
constexpr uint64_t kIterationMask = 0xf;
constexpr int kOfflineBatchBit = 18;
constexpr int kReservedMarkSentBit = 19;
constexpr int kReservedMarkBit = 20;
constexpr int kEncryptedBit = 24;
constexpr int kOverheadShift = 25;
// Five bits hold 0 to 31, which just covers the largest encryption overhead, 16 tag bytes plus 15
// of padding.
constexpr uint64_t kOverheadMask = 0x1f;
constexpr int kStoreInHistoryBit = 30;

uint64_t bitIf(bool on, int bit) { return on ? (uint64_t{1} << bit) : 0; }
uint8_t bitOf(uint64_t flags, int bit) { return static_cast<uint8_t>((flags >> bit) & 1); }

}  // namespace

std::string keyToString(const PyxMessageKey& key) {
  return std::to_string(key.instanceId) + "-" + std::to_string(key.dialogId) + "#" +
         std::to_string(key.seq);
}

uint64_t encodeMessageFlags(const PyxMessage& m) {
  // The mask keeps a large or negative kind out of the higher flag bits: 300 travels as 44 and -1
  // as 255.
  uint64_t flags = static_cast<uint64_t>(static_cast<uint32_t>(m.kind)) & kKindMask;
  flags |= bitIf(m.offline != 0, kOfflineSentBit);
  flags |= (static_cast<uint64_t>(m.compression) & kCompressionMask) << kCompressionShift;
  flags |= (static_cast<uint64_t>(m.iteration) & kIterationMask) << kIterationShift;
  flags |= bitIf(m.reservedMark != 0, kReservedMarkSentBit);
  flags |= bitIf(m.encrypted != 0, kEncryptedBit);
  // With kind 1, encrypted set, overhead 28 and the other attributes 0, the word is 0x1 |
  // 0x1000000 | 0x38000000 = 0x39000001.
  flags |= (static_cast<uint64_t>(m.overhead) & kOverheadMask) << kOverheadShift;
  flags |= bitIf(m.storeInHistory != 0, kStoreInHistoryBit);
  return flags;
}

void fillMessagePacket(const PyxMessage& message, const std::string& localUserId,
                       PyxMessagePacket& packet) {
  packet.instanceId = message.instanceId;
  packet.dialogId = message.dialogId;
  packet.seq = message.seq;
  packet.flags = encodeMessageFlags(message);
  packet.publisher = localUserId;
  packet.target = message.target;
  packet.payload =
      message.compression == kPyxCompressionZlib ? message.compressedPayload : message.payload;
  packet.properties = message.properties;
  packet.timestamp = 0;
}

PyxMessage messageFromPacket(const PyxMessagePacket& packet, uint64_t rxTickMs) {
  PyxMessage m;
  m.publisher = packet.publisher;
  m.instanceId = packet.instanceId;
  m.dialogId = packet.dialogId;
  m.seq = packet.seq;
  m.target = packet.target;
  m.rxTick = rxTickMs;
  const uint64_t flags = packet.flags;
  m.kind = kindOfFlags(flags);
  m.compression = compressionOfFlags(flags);
  // Algorithms 2 and 3 land in compressedPayload too, so payload stays empty until the compression
  // filter inflates the message or drops it.
  if (m.compression != kPyxCompressionNone) {
    m.compressedPayload = packet.payload;
  } else {
    m.payload = packet.payload;
  }
  m.encrypted = bitOf(flags, kEncryptedBit);
  m.overhead = static_cast<uint8_t>((flags >> kOverheadShift) & kOverheadMask);
  m.properties = packet.properties;
  m.timestamp = packet.timestamp;
  m.offlineBatch = bitOf(flags, kOfflineBatchBit);
  m.offline = bitOf(flags, kOfflineBit);
  m.reservedMark = bitOf(flags, kReservedMarkBit);
  return m;
}

PyxMessage messageFromPacket(const PyxMessagePacket& packet) {
  return messageFromPacket(packet, commons::tickNowMs());
}

}  // namespace zorva::pyx
