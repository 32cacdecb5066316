// The pieces of the edge media messages that the multipath client's media
// transport adds to the message classes of rtc/signaling/vos_media_messages.h:
// the two peer-message payloads it decodes, the broadcast record, and the
// test that picks which received stream messages reach the call.
//
// Peer-message payloads (inside a uri 143 VosPeerMessage, little-endian, the
// framing's length form for every count):
//
//   type 7 (downlink feedback)  10 x u16 figures
//                               list<{u16 value, u8 kind, u8 subKind, map<u8,u16> values}>
//                               map<u8,u16> (key 0: the sender's peer-state byte)
//                               map<u8,u64>
//   type 8                      u16, u16, u8, u8, u16, u32, set<u8>, map<u8,u16>, map<u8,u32>
//
// Maps and sets are written in ascending key order; a repeated key on
// reading keeps its first value. Decoders read from a fresh unpacker over
// the payload and succeed only when every read did (trailing bytes are
// allowed, as for every message of the framing).
#ifndef ZP_RTC_MEDIA_TRANSPORT_VOS_EDGE_MEDIA_MESSAGES_H
#define ZP_RTC_MEDIA_TRANSPORT_VOS_EDGE_MEDIA_MESSAGES_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/media_transport/media_records.h"

namespace commons {
class packer;
class unpacker;
}  // namespace commons

namespace zorva::base {
class VosBroadcastPacket;
}

namespace zorva::rtc {

inline constexpr uint16_t kPeerMessageFeedback = 7;
inline constexpr uint16_t kPeerMessageRecord8 = 8;

struct VosPeerFeedbackStream {
  uint16_t value = 0;
  uint8_t kind = 0;
  uint8_t subKind = 0;
  std::map<uint8_t, uint16_t> values;
  bool operator==(const VosPeerFeedbackStream&) const = default;
};

// The type-7 peer record.
struct VosPeerFeedback {
  // The smallest encoding of one stream entry: u16, u8, u8, empty map.
  static constexpr uint32_t kMinStreamSize = 6;

  std::array<uint16_t, 10> figures{};
  std::vector<VosPeerFeedbackStream> streams;
  std::map<uint8_t, uint16_t> values16;
  std::map<uint8_t, uint64_t> values64;

  void marshall(::commons::packer& pk) const;
  void unmarshall(::commons::unpacker& up);
  bool operator==(const VosPeerFeedback&) const = default;
};

// The type-8 peer record; its fields are carried, never interpreted here.
struct VosPeerRecord8 {
  uint16_t word1 = 0;
  uint16_t word2 = 0;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
  uint16_t word3 = 0;
  uint32_t word4 = 0;
  std::set<uint8_t> keys;
  std::map<uint8_t, uint16_t> values16;
  std::map<uint8_t, uint32_t> values32;

  void marshall(::commons::packer& pk) const;
  void unmarshall(::commons::unpacker& up);
  bool operator==(const VosPeerRecord8&) const = default;
};

// Encodes the record as a peer-message payload (no length prefix).
std::string encodePeerPayload(const VosPeerFeedback& record);
std::string encodePeerPayload(const VosPeerRecord8& record);
// Decodes a payload; false (and `out` unspecified) when any read failed.
// Nothing is allocated beyond what the payload's bytes can hold.
bool decodePeerPayload(std::string_view payload, VosPeerFeedback& out);
bool decodePeerPayload(std::string_view payload, VosPeerRecord8& out);

// Whether a received uri 119/135 stream message goes to the call: bit 12 or
// bit 13 of its stream word set, or its low 11 bits from 1 to 5. Bits 11,
// 14 and 15 play no part.
inline bool streamWordDeliverable(uint16_t word) {
  if ((word & 0x3000) != 0) return true;
  const uint16_t counter = word & 0x07FF;
  return counter >= 1 && counter <= 5;
}

// The record a received broadcast becomes: sender, sequence, second number,
// payload and its length, receive tick, channel index and source 2.
void broadcastToRecord(const base::VosBroadcastPacket& packet, uint64_t receiveTick,
                       uint32_t channelIndex, RelayPacketRecord& out);

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_VOS_EDGE_MEDIA_MESSAGES_H
