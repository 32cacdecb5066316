// The message-channel packets of the messaging service protocol (service
// 410). Framing and field encodings are those of base/packer.h.
//
//   | uri | class                         | dir | body fields in order         |
//   |-----|-------------------------------|-----|------------------------------|
//   | 31  | PyxJoinChannelRequestPacket   | C   | u64 seq, channel             |
//   | 33  | PyxJoinChannelResponsePacket  | S   | u64 seq, channel, u32 code   |
//   | 35  | PyxChannelKickedOutPacket     | S   | channel, u32 code            |
//   | 230 | PyxLeaveChannelRequestPacket  | C   | channel, u64 seq             |
//
// The join's seq is the request id of the subscribe that sent it; the
// response carries it back. A join response code of 0 accepts the join.
// The leave is never answered.
#ifndef ZP_PYX_CHANNEL_CHANNEL_PACKETS_H
#define ZP_PYX_CHANNEL_CHANNEL_PACKETS_H

#include <cstdint>
#include <string>

#include "pyx/link/pyx_packet.h"

namespace zorva::pyx {

inline constexpr uint16_t kUriJoinChannelRequest = 31;
inline constexpr uint16_t kUriJoinChannelResponse = 33;
inline constexpr uint16_t kUriChannelKickedOut = 35;
inline constexpr uint16_t kUriLeaveChannelRequest = 230;

class PyxJoinChannelRequestPacket final : public PyxPacketOf<kUriJoinChannelRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  std::string channel;
};

class PyxJoinChannelResponsePacket final : public PyxPacketOf<kUriJoinChannelResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  std::string channel;
  uint32_t code = 0;
};

class PyxChannelKickedOutPacket final : public PyxPacketOf<kUriChannelKickedOut> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  uint32_t code = 0;
};

class PyxLeaveChannelRequestPacket final : public PyxPacketOf<kUriLeaveChannelRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  std::string channel;
  uint64_t seq = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_CHANNEL_PACKETS_H
