// The messages of the cloud TCP proxy (service 5) and the cloud UDP proxy
// (service 6), in the packet framing of base/packer.h. Every field is
// little-endian; strings and maps use the packer's length form. An IPv4
// address travels as a u32 whose most significant byte is the first octet of
// the dotted form.
//
// Service 5:
//
//   | uri | message               | body                                          |
//   |-----|-----------------------|-----------------------------------------------|
//   | 1   | login request         | u32 1, string session id, string login text,  |
//   |     |                       | map u32->string detail                        |
//   | 2   | join response         | u32 code, map u32->string detail              |
//   | 3   | create channel        | u32 request id, u8 type (2 UDP, 4 TCP),       |
//   |     |                       | u32 IPv4, u16 port                            |
//   | 4   | create channel answer | u32 request id, u16 code, u16 link id         |
//   | 5   | release link          | u16 link id                                   |
//   | 6   | link status           | u16 link id, u16 status, string               |
//   | 7   | UDP data              | u32 IPv4, u16 port, u16 link id, string data  |
//   | 8   | TCP data              | u16 link id, string data                      |
//   | 9   | ping                  | u64 ms                                        |
//   | 10  | pong                  | u64 ms echoed                                 |
//   | 11  | configuration         | u16 link id (0xffff), map u32->string detail  |
//
// Service 6:
//
//   | uri | message               | body                                          |
//   |-----|-----------------------|-----------------------------------------------|
//   | 1   | login request         | u32 1, string session id, string login text,  |
//   |     |                       | string identity text, map u32->string detail  |
//   | 2   | login response        | u32 code, u32 connection id, map detail       |
//   | 3   | connection reset      | u32 code, u32 connection id, map detail       |
//   | 4   | ping                  | u64 ms, map detail                            |
//   | 5   | pong                  | u64 ms echoed, map detail                     |
//   | 6   | logout                | (none)                                        |
//   | 7   | configuration         | map detail                                    |
//   | 8   | configuration answer  | u16 code, string sequence in decimal          |
//
// The login texts are secrets: never logged.
#ifndef ZP_TRANSPORT_PROXY_CLOUD_PROXY_MESSAGES_H
#define ZP_TRANSPORT_PROXY_CLOUD_PROXY_MESSAGES_H

#include <cstdint>
#include <map>
#include <string>

#include "base/packet.h"

namespace transport::proxy {

using DetailMap = std::map<uint32_t, std::string>;

inline constexpr uint16_t kTcpProxyService = 5;
inline constexpr uint16_t kUdpProxyService = 6;
inline constexpr uint16_t kConfigLinkId = 0xffff;

// ---- service 5 ---------------------------------------------------------------------------

enum TcpProxyUri : uint16_t {
  kTcpLoginUri = 1,
  kTcpJoinResponseUri = 2,
  kTcpCreateChannelUri = 3,
  kTcpCreateChannelResponseUri = 4,
  kTcpReleaseLinkUri = 5,
  kTcpLinkStatusUri = 6,
  kTcpUdpDataUri = 7,
  kTcpTcpDataUri = 8,
  kTcpPingUri = 9,
  kTcpPongUri = 10,
  kTcpConfigUri = 11,
};

// Channel types of the create channel request.
inline constexpr uint8_t kChannelTypeUdp = 2;
inline constexpr uint8_t kChannelTypeTcp = 4;

struct TcpProxyLogin : commons::packet {
  TcpProxyLogin() : packet(kTcpProxyService, kTcpLoginUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t version = 1;
  std::string sessionId;
  std::string loginText;  // secret
  DetailMap detail;
};

struct TcpProxyJoinResponse : commons::packet {
  TcpProxyJoinResponse() : packet(kTcpProxyService, kTcpJoinResponseUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t code = 0;
  DetailMap detail;
};

struct TcpProxyCreateChannel : commons::packet {
  TcpProxyCreateChannel() : packet(kTcpProxyService, kTcpCreateChannelUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t requestId = 0;
  uint8_t channelType = kChannelTypeUdp;
  uint32_t ipv4 = 0;  // first octet in the most significant byte
  uint16_t port = 0;
};

struct TcpProxyCreateChannelResponse : commons::packet {
  TcpProxyCreateChannelResponse() : packet(kTcpProxyService, kTcpCreateChannelResponseUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t requestId = 0;
  uint16_t code = 0;
  uint16_t linkId = 0;
};

struct TcpProxyReleaseLink : commons::packet {
  TcpProxyReleaseLink() : packet(kTcpProxyService, kTcpReleaseLinkUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint16_t linkId = 0;
};

struct TcpProxyLinkStatus : commons::packet {
  TcpProxyLinkStatus() : packet(kTcpProxyService, kTcpLinkStatusUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint16_t linkId = 0;
  uint16_t status = 0;
  std::string text;
};

// The relayed data messages also take the checked-once path (see
// commons::FixedPrefixMessage): the same bytes, fewer checks per message.
struct TcpProxyUdpData : commons::packet {
  TcpProxyUdpData() : packet(kTcpProxyService, kTcpUdpDataUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  uint16_t linkId = 0;
  std::string payload;

  using FixedPrefixClass = TcpProxyUdpData;
  static constexpr uint32_t kFixedBytes = 4 + 2 + 2;
  void marshallFixed(commons::wire::FixedWriter& w) const {
    w.u32(ipv4);
    w.u16(port);
    w.u16(linkId);
  }
  void unmarshallFixed(commons::wire::FixedReader& r) {
    ipv4 = r.u32();
    port = r.u16();
    linkId = r.u16();
  }
  void marshallRest(commons::packer& pk) const { pk.pushString(payload); }
  void unmarshallRest(commons::unpacker& up) { payload = up.popString(); }
};

struct TcpProxyTcpData : commons::packet {
  TcpProxyTcpData() : packet(kTcpProxyService, kTcpTcpDataUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint16_t linkId = 0;
  std::string payload;

  using FixedPrefixClass = TcpProxyTcpData;
  static constexpr uint32_t kFixedBytes = 2;
  void marshallFixed(commons::wire::FixedWriter& w) const { w.u16(linkId); }
  void unmarshallFixed(commons::wire::FixedReader& r) { linkId = r.u16(); }
  void marshallRest(commons::packer& pk) const { pk.pushString(payload); }
  void unmarshallRest(commons::unpacker& up) { payload = up.popString(); }
};

// Ping (uri 9) and pong (uri 10) of service 5: one u64.
struct TcpProxyTime : commons::packet {
  explicit TcpProxyTime(uint16_t uri = kTcpPingUri) : packet(kTcpProxyService, uri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint64_t timeMs = 0;
};
struct TcpProxyPong : TcpProxyTime {
  TcpProxyPong() : TcpProxyTime(kTcpPongUri) {}
};

struct TcpProxyConfig : commons::packet {
  TcpProxyConfig() : packet(kTcpProxyService, kTcpConfigUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint16_t linkId = kConfigLinkId;
  DetailMap detail;
};

// ---- service 6 ---------------------------------------------------------------------------

enum UdpProxyUri : uint16_t {
  kUdpLoginUri = 1,
  kUdpLoginResponseUri = 2,
  kUdpResetUri = 3,
  kUdpPingUri = 4,
  kUdpPongUri = 5,
  kUdpLogoutUri = 6,
  kUdpConfigUri = 7,
  kUdpConfigResponseUri = 8,
};

struct UdpProxyLogin : commons::packet {
  UdpProxyLogin() : packet(kUdpProxyService, kUdpLoginUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t version = 1;
  std::string sessionId;
  std::string loginText;  // secret
  std::string identityText;
  DetailMap detail;
};

// Login response (uri 2) and connection reset (uri 3): code, id, detail.
struct UdpProxyStatus : commons::packet {
  explicit UdpProxyStatus(uint16_t uri = kUdpLoginResponseUri) : packet(kUdpProxyService, uri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint32_t code = 0;
  uint32_t connectionId = 0;
  DetailMap detail;
};
struct UdpProxyLoginResponse : UdpProxyStatus {
  UdpProxyLoginResponse() : UdpProxyStatus(kUdpLoginResponseUri) {}
};
struct UdpProxyReset : UdpProxyStatus {
  UdpProxyReset() : UdpProxyStatus(kUdpResetUri) {}
};

// Ping (uri 4) and pong (uri 5): time and detail.
struct UdpProxyTime : commons::packet {
  explicit UdpProxyTime(uint16_t uri = kUdpPingUri) : packet(kUdpProxyService, uri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint64_t timeMs = 0;
  DetailMap detail;
};
struct UdpProxyPong : UdpProxyTime {
  UdpProxyPong() : UdpProxyTime(kUdpPongUri) {}
};

struct UdpProxyLogout : commons::packet {
  UdpProxyLogout() : packet(kUdpProxyService, kUdpLogoutUri) {}
};

struct UdpProxyConfig : commons::packet {
  UdpProxyConfig() : packet(kUdpProxyService, kUdpConfigUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  DetailMap detail;
};

struct UdpProxyConfigResponse : commons::packet {
  UdpProxyConfigResponse() : packet(kUdpProxyService, kUdpConfigResponseUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;
  uint16_t code = 0;
  std::string sequence;
};

}  // namespace transport::proxy

#endif  // ZP_TRANSPORT_PROXY_CLOUD_PROXY_MESSAGES_H
