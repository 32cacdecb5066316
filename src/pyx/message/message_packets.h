// The messaging service's message, acknowledgement and history packets
// (service 410). Framing and field encodings are those of base/packer.h.
//
// PyxMessagePacket (uri 100), a message in either direction:
//
//   | field      | encoding   |                                         |
//   |------------|------------|-----------------------------------------|
//   | instanceId | u64        | key                                     |
//   | dialogId   | u64        | key                                     |
//   | seq        | u64        | key                                     |
//   | flags      | u64        | see pyx/message/message_codec.h         |
//   | publisher  | string     | sender's user id                        |
//   | target     | string     | channel name or target user id          |
//   | payload    | string     | compressed when flags bits 12-13 != 0   |
//   | properties | string map | "customType", "description", the rest   |
//   | timestamp  | u64        | the service's; 0 as the client sends it |
//
// PyxMessageAckPacket (uri 101), one layout both ways: u64 instanceId, u64
// dialogId, u64 seq, u32 code (0 when the client acknowledges).
//
// PyxHistoryRequestPacket (uri 633): string requestKey ("<id>_<instance>"),
// u64 start (newest ms, 0 none), u64 end (oldest ms, 0 none), string channel,
// u32 count, u64 channelKind (1 message channel, else 0).
//
// PyxHistoryResponsePacket (uri 634): string requestKey, u64 reserved, u64
// reserved, string channel, list of entries, u64 reserved, u32 code, u8
// hasMore, u64 reserved, u64 newStart.
//
// PyxHistoryEntry: string publisher, string payload, u64 flags (kind and
// compression as in a message), u64 timestamp, string map properties.
#ifndef ZP_PYX_MESSAGE_MESSAGE_PACKETS_H
#define ZP_PYX_MESSAGE_MESSAGE_PACKETS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/link/pyx_packet.h"

namespace zorva::pyx {

inline constexpr uint16_t kUriMessage = 100;
inline constexpr uint16_t kUriMessageAck = 101;
inline constexpr uint16_t kUriHistoryRequest = 633;
inline constexpr uint16_t kUriHistoryResponse = 634;

using PyxProperties = PyxStringMap;

// Messages and their acknowledgements also take the checked-once path (see
// commons::FixedPrefixMessage): the same bytes, fewer checks per message.
class PyxMessagePacket : public PyxPacketOf<kUriMessage> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  using FixedPrefixClass = PyxMessagePacket;
  static constexpr uint32_t kFixedBytes = 4 * 8;
  void marshallFixed(::commons::wire::FixedWriter& w) const {
    w.u64(instanceId);
    w.u64(dialogId);
    w.u64(seq);
    w.u64(flags);
  }
  void unmarshallFixed(::commons::wire::FixedReader& r) {
    instanceId = r.u64();
    dialogId = r.u64();
    seq = r.u64();
    flags = r.u64();
  }
  void marshallRest(::commons::packer& pk) const;
  void unmarshallRest(::commons::unpacker& up);

  uint64_t instanceId = 0;
  uint64_t dialogId = 0;
  uint64_t seq = 0;
  uint64_t flags = 0;
  std::string publisher;
  std::string target;
  std::string payload;
  PyxProperties properties;
  uint64_t timestamp = 0;
};

class PyxMessageAckPacket : public PyxPacketOf<kUriMessageAck> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  using FixedPrefixClass = PyxMessageAckPacket;
  static constexpr uint32_t kFixedBytes = 3 * 8 + 4;
  void marshallFixed(::commons::wire::FixedWriter& w) const {
    w.u64(instanceId);
    w.u64(dialogId);
    w.u64(seq);
    w.u32(code);
  }
  void unmarshallFixed(::commons::wire::FixedReader& r) {
    instanceId = r.u64();
    dialogId = r.u64();
    seq = r.u64();
    code = r.u32();
  }

  uint64_t instanceId = 0;
  uint64_t dialogId = 0;
  uint64_t seq = 0;
  uint32_t code = 0;
};

class PyxHistoryRequestPacket : public PyxPacketOf<kUriHistoryRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string requestKey;
  uint64_t start = 0;
  uint64_t end = 0;
  std::string channel;
  uint32_t count = 0;
  uint64_t channelKind = 0;
};

struct PyxHistoryEntry {
  std::string publisher;
  std::string payload;
  uint64_t flags = 0;
  uint64_t timestamp = 0;
  PyxProperties properties;
};

class PyxHistoryResponsePacket : public PyxPacketOf<kUriHistoryResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string requestKey;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  std::string channel;
  // A count the remaining bytes cannot hold fails the read; nothing is
  // reserved for it beforehand.
  std::vector<PyxHistoryEntry> entries;
  uint64_t reserved3 = 0;
  // 0 success, 4 history not available, else failure.
  uint32_t code = 0;
  uint8_t hasMore = 0;
  uint64_t reserved4 = 0;
  uint64_t newStart = 0;
};

// The request id of a history request key: its leading decimal digits; 0
// when it starts with none or they overflow 64 bits.
uint64_t requestIdFromKey(std::string_view requestKey);

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_PACKETS_H
