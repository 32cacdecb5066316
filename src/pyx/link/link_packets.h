// The link packets of the messaging service protocol (service 410): login,
// keep-alive, ticket renewal, kick-out, logout and sync-link setup between a
// link environment and its edge server. Framing and field encodings are
// those of base/packer.h; "properties" is a map u32 -> string (count, then
// key and string per entry in ascending key order).
//
//   | uri | class                        | from   | body fields in order                   |
//   |-----|------------------------------|--------|----------------------------------------|
//   | 4   | PyxPingPacket                | client | u64 first (0), u64 client wall ms,     |
//   |     |                              |        | u64 third (3)                          |
//   | 5   | PyxPongPacket                | server | u64 first, u64 second, u64 server ms   |
//   | 11  | PyxLoginRequestPacket        | client | u64 seq, u64 flags, u64 instanceId,    |
//   |     |                              |        | string userId, string ticket           |
//   | 12  | PyxLoginResponsePacket       | server | u64 seq, string text, u32 code         |
//   | 15  | PyxTicketWillExpirePacket    | server | u64 expireTs, string ticket            |
//   | 16  | PyxRenewTicketRequestPacket  | client | u64 instanceId, u64 seq, string        |
//   |     |                              |        | userId, string ticket                  |
//   | 17  | PyxRenewTicketResponsePacket | server | u64 seq, u32 code                      |
//   | 18  | PyxLoginRequestV2Packet      | client | as uri 11, then properties             |
//   | 19  | PyxLoginResponseV2Packet     | server | u64 seq, string text, u32 code, u64    |
//   |     |                              |        | server ms, properties                  |
//   | 22  | PyxKickedOutPacket           | server | u32 code                               |
//   | 24  | PyxLogoutPacket              | client | u64 flag                               |
//   | 751 | PyxSyncInitPacket            | client | u64 seq                                |
//   | 752 | PyxSyncInitAckPacket         | server | u64 seq, u32 code                      |
//   | 753 | PyxSyncFinPacket             | server | u32 code                               |
//   | 754 | PyxSyncInitPacket (decoupled)| client | u64 seq                                |
//
// Tickets are secrets: never log them in clear.
#ifndef ZP_PYX_LINK_LINK_PACKETS_H
#define ZP_PYX_LINK_LINK_PACKETS_H

#include <cstdint>
#include <map>
#include <string>

#include "pyx/link/pyx_packet.h"

namespace zorva::pyx {

inline constexpr uint16_t kUriPing = 4;
inline constexpr uint16_t kUriPong = 5;
inline constexpr uint16_t kUriLoginRequest = 11;
inline constexpr uint16_t kUriLoginResponse = 12;
inline constexpr uint16_t kUriTicketWillExpire = 15;
inline constexpr uint16_t kUriRenewTicketRequest = 16;
inline constexpr uint16_t kUriRenewTicketResponse = 17;
inline constexpr uint16_t kUriLoginRequestV2 = 18;
inline constexpr uint16_t kUriLoginResponseV2 = 19;
inline constexpr uint16_t kUriKickedOut = 22;
inline constexpr uint16_t kUriLogout = 24;
inline constexpr uint16_t kUriSyncInit = 751;
inline constexpr uint16_t kUriSyncInitAck = 752;
inline constexpr uint16_t kUriSyncFin = 753;
inline constexpr uint16_t kUriSyncInitDecoupled = 754;

// Login request flags: the constant, with bit 0 set unless the session is
// connecting for the first time (connection state 2).
inline constexpr uint64_t kLoginFlagsBase = 0x0030090600000000ull;
inline constexpr uint64_t loginRequestFlags(bool connecting) {
  return kLoginFlagsBase | (connecting ? 0 : 1);
}

// Login request properties (uri 18).
inline constexpr uint32_t kLoginPropReserved = 1;          // always ""
inline constexpr uint32_t kLoginPropHeartbeatSeconds = 2;  // decimal text
inline constexpr uint32_t kLoginPropKeepAliveSeconds = 3;  // decimal text, whole seconds
// Login response property (uri 19): the console configuration JSON text.
inline constexpr uint32_t kLoginRespPropConsoleConfig = 1;

// Login response code (uri 19): the service holds no configuration for us.
inline constexpr uint32_t kLoginCodeNoConfig = 10021;
// Kick-out codes the link environment tells apart.
inline constexpr uint32_t kKickedOutLinkFailure = 10001;

using PyxLinkProperties = std::map<uint32_t, std::string>;

// What a ping carries around the client's wall-clock time.
inline constexpr uint64_t kPingFirstValue = 0;
inline constexpr uint64_t kPingThirdValue = 3;

// Ping and pong share one body: three u64.
class PyxPingPacket : public PyxPacketOf<kUriPing> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t first = 0;
  // Wall-clock ms of the sender.
  uint64_t clientTime = 0;
  uint64_t third = 0;
};

class PyxPongPacket : public PyxPacketOf<kUriPong> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t first = 0;
  uint64_t second = 0;
  // The service's clock in ms; the session's time reference.
  uint64_t serverTime = 0;
};

class PyxLoginRequestPacket : public PyxPacketOf<kUriLoginRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  uint64_t flags = 0;
  uint64_t instanceId = 0;
  std::string userId;
  std::string ticket;
};

class PyxLoginResponsePacket : public PyxPacketOf<kUriLoginResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  std::string text;
  uint32_t code = 0;
};

class PyxTicketWillExpirePacket : public PyxPacketOf<kUriTicketWillExpire> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t expireTimestamp = 0;
  std::string ticket;
};

class PyxRenewTicketRequestPacket : public PyxPacketOf<kUriRenewTicketRequest> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t instanceId = 0;
  uint64_t seq = 0;
  std::string userId;
  std::string ticket;
};

class PyxRenewTicketResponsePacket : public PyxPacketOf<kUriRenewTicketResponse> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  uint32_t code = 0;
};

class PyxLoginRequestV2Packet : public PyxPacketOf<kUriLoginRequestV2> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  uint64_t flags = 0;
  uint64_t instanceId = 0;
  std::string userId;
  std::string ticket;
  PyxLinkProperties properties;
};

class PyxLoginResponseV2Packet : public PyxPacketOf<kUriLoginResponseV2> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  std::string text;
  uint32_t code = 0;
  uint64_t serverTimestamp = 0;
  PyxLinkProperties properties;
};

class PyxKickedOutPacket : public PyxPacketOf<kUriKickedOut> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint32_t code = 0;
};

class PyxLogoutPacket : public PyxPacketOf<kUriLogout> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t flag = 0;
};

// Sync-link setup; the ordinary form (751) and the decoupled-sync form (754)
// carry the same single field.
class PyxSyncInitPacket : public PyxPacket {
 public:
  // uri() reports the form made, or the form read from the wire.
  explicit PyxSyncInitPacket(bool decoupled = false)
      : PyxPacket(decoupled ? kUriSyncInitDecoupled : kUriSyncInit) {}
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
};

class PyxSyncInitAckPacket : public PyxPacketOf<kUriSyncInitAck> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint64_t seq = 0;
  uint32_t code = 0;
};

class PyxSyncFinPacket : public PyxPacketOf<kUriSyncFin> {
 public:
  void marshallBody(::commons::packer& pk) const override;
  void unmarshallBody(::commons::unpacker& up) override;

  uint32_t code = 0;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_LINK_PACKETS_H
