// The last-mile probe protocol: service 3 of the packet framing, spoken over
// UDP between the probe client and a probe server.
//
// Every message is a `packet`: u16 service 3, u16 uri, then the body,
// little-endian; the frame carries the framing's self-counting length prefix
// (2 bytes below 0x8000). Strings are a u16 length and the bytes; a
// map<byte,u32> is a u16 count and (u8 key, u32 value) pairs, keys ascending.
//
//   uri  message                 direction  body
//   0    LastmileDetectionReq    c -> s     u32 version, u32 downlinkKbps,
//                                           u32 downlinkDurationMs,
//                                           string ticket, u32 uplinkParam,
//                                           u64 ts
//   1    LastmileDetectionRes    s -> c     u32 version, u32 code, u64 ts,
//                                           map<byte,u32> detail
//   2    LastmileDetectionData   both       u32 seq, u32 version,
//                                           string payload
//   3    LastmileDetectionStat   s -> c     u32 seq, u32 version,
//                                           map<byte,u32> stat
//   4    LastmileDetectionPing   c -> s     u32 seq, u64 ts, string payload
//   5    LastmileDetectionPong   s -> c     u32 seq, u64 sendTs, u64 serverTs,
//                                           string payload
//
// Decoding a message cut short or with a length beyond the bytes clears the
// unpacker's ok flag; the receiver drops such a message.
#ifndef ZP_RTC_NETWORK_QUALITY_LASTMILE_MESSAGES_H
#define ZP_RTC_NETWORK_QUALITY_LASTMILE_MESSAGES_H

#include <cstdint>
#include <map>
#include <string>

#include "base/packet.h"

namespace zorva::rtc {

inline constexpr uint16_t kLastmileService = 3;
inline constexpr uint16_t kLastmileReqUri = 0;
inline constexpr uint16_t kLastmileResUri = 1;
inline constexpr uint16_t kLastmileDataUri = 2;
inline constexpr uint16_t kLastmileStatUri = 3;
inline constexpr uint16_t kLastmilePingUri = 4;
inline constexpr uint16_t kLastmilePongUri = 5;

// Bytes of a data frame around its payload: prefix 2, service 2, uri 2,
// seq 4, version 4, payload length 2.
inline constexpr uint32_t kLastmileDataFraming = 16;
// Largest payload whose datagram stays within a 1500-byte MTU: 1472 bytes of
// UDP payload over IPv4, 1452 over IPv6.
inline constexpr uint32_t kLastmileDataPayloadV4 = 1472 - kLastmileDataFraming;
inline constexpr uint32_t kLastmileDataPayloadV6 = 1452 - kLastmileDataFraming;
static_assert(kLastmileDataPayloadV4 == 1456);

// Keys of the stat map.
inline constexpr uint8_t kLastmileStatTxPackets = 0;
inline constexpr uint8_t kLastmileStatRxPackets = 1;
inline constexpr uint8_t kLastmileStatRxKbps = 2;

using LastmileValueMap = std::map<uint8_t, uint32_t>;

struct LastmileDetectionReq : ::commons::packet {
  LastmileDetectionReq() : packet(kLastmileService, kLastmileReqUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t version = 0;
  uint32_t downlinkKbps = 0;
  uint32_t downlinkDurationMs = 0;
  std::string ticket;
  uint32_t uplinkParam = 0;
  uint64_t ts = 0;
};

struct LastmileDetectionRes : ::commons::packet {
  LastmileDetectionRes() : packet(kLastmileService, kLastmileResUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t version = 0;
  uint32_t code = 0;
  uint64_t ts = 0;
  LastmileValueMap detail;
};

struct LastmileDetectionData : ::commons::packet {
  LastmileDetectionData() : packet(kLastmileService, kLastmileDataUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t seq = 0;
  uint32_t version = 0;
  std::string payload;
};

struct LastmileDetectionStat : ::commons::packet {
  LastmileDetectionStat() : packet(kLastmileService, kLastmileStatUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  // A missing key reads as 0.
  uint32_t value(uint8_t key) const;
  uint32_t seq = 0;
  uint32_t version = 0;
  LastmileValueMap stat;
};

struct LastmileDetectionPing : ::commons::packet {
  LastmileDetectionPing() : packet(kLastmileService, kLastmilePingUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t seq = 0;
  uint64_t ts = 0;  // client send time, ms
  std::string payload;
};

struct LastmileDetectionPong : ::commons::packet {
  LastmileDetectionPong() : packet(kLastmileService, kLastmilePongUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;
  uint32_t seq = 0;
  uint64_t sendTs = 0;  // the ping's ts
  uint64_t serverTs = 0;
  std::string payload;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_LASTMILE_MESSAGES_H
