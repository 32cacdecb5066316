// How a message record travels: the flags word of a message packet, the
// packet a sender fills from a record and the record a receiver makes from a
// packet.
//
// Flags word (u64; the sender writes bits 10 and 19, the receiver reads bits
// 11 and 20, so the two directions differ there):
//
//   | bits  | sender writes                | receiver reads       |
//   |-------|------------------------------|----------------------|
//   | 0-7   | low 8 bits of kind           | kind (0..255)        |
//   | 10    | offline byte (0 as we send)  | ignored              |
//   | 11    | 0                            | offline              |
//   | 12-13 | compression & 3              | compression          |
//   | 14-17 | iteration & 15               | ignored              |
//   | 18    | 0                            | offlineBatch         |
//   | 19    | reservedMark byte (0)        | ignored              |
//   | 20    | 0                            | reservedMark         |
//   | 24    | encrypted                    | encrypted            |
//   | 25-29 | overhead & 31                | overhead             |
//   | 30    | storeInHistory               | ignored              |
//
// Every other bit is written 0 and ignored.
#ifndef ZP_PYX_MESSAGE_MESSAGE_CODEC_H
#define ZP_PYX_MESSAGE_MESSAGE_CODEC_H

#include <cstdint>
#include <string>

#include "pyx/message/pyx_message.h"

namespace zorva::pyx {

class PyxMessagePacket;

// Compression algorithms (PyxMessage::compression); the wire holds 2 bits.
inline constexpr uint32_t kPyxCompressionNone = 0;
inline constexpr uint32_t kPyxCompressionZlib = 1;

// Flags bits 12-13: the compression algorithm of a message or history entry.
inline constexpr uint32_t compressionOfFlags(uint64_t flags) {
  return static_cast<uint32_t>((flags >> 12) & 0x3);
}
// Flags bits 0-7: the kind of a message or history entry.
inline constexpr int32_t kindOfFlags(uint64_t flags) { return static_cast<int32_t>(flags & 0xff); }

// "<instanceId>-<dialogId>#<seq>" in decimal: how log lines name a message.
std::string keyToString(const PyxMessageKey& key);

// The flags word a sender writes for `message` (see the table).
uint64_t encodeMessageFlags(const PyxMessage& message);

// Fills `packet` for sending `message`: the key, the flags, publisher =
// `localUserId`, target, properties, and the payload field = compressedPayload
// when compression is 1, else payload. The timestamp is 0.
void fillMessagePacket(const PyxMessage& message, const std::string& localUserId,
                       PyxMessagePacket& packet);

// The record of a received message: publisher, key, target, properties and
// timestamp copied; the attributes decoded from the flags (see the table);
// the payload field kept as compressedPayload when the compression bits are
// not 0, else as payload; rxTick = `rxTickMs`. Every other field 0.
PyxMessage messageFromPacket(const PyxMessagePacket& packet, uint64_t rxTickMs);
// The same with rxTick read from the monotonic clock.
PyxMessage messageFromPacket(const PyxMessagePacket& packet);

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_CODEC_H
