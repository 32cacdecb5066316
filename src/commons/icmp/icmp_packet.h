// Probes of the path finder and the decoders of what comes back: ICMP and
// ICMPv6 messages and the extended-error records of a socket's error queue.
//
// Pure functions over bytes; safe from any thread. Decoders take the bytes as
// received (tainted) and check every offset against the length before
// reading.
#ifndef ZP_COMMONS_ICMP_ICMP_PACKET_H
#define ZP_COMMONS_ICMP_ICMP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/address.h"

namespace zorva::commons::icmp {

// Every probe is 24 bytes; bytes not listed are 0. The identifier is copied
// as stored (a datagram ICMP socket's port stays in network order), the
// sequence and the send time (monotonic ms) are little-endian, addresses are
// in network order.
//
//   | probe       | 0-1             | 2-3      | 4-5 | 6-7 | 8-15      | 16-19       |
//   |-------------|-----------------|----------|-----|-----|-----------|-------------|
//   | ICMPv4 echo | type 8, code 0  | checksum | id  | seq | send time | IPv4 target |
//   | ICMPv6 echo | type 128,code 0 | checksum | id  | seq | send time | 0           |
//
//   | UDP probe   | 0-7: send time | 8-11: IPv4 target (0 for IPv6) |
inline constexpr size_t kProbeLength = 24;
inline constexpr uint16_t kUdpProbePort = 23434;

inline constexpr uint8_t kIcmpEchoReply = 0;
inline constexpr uint8_t kIcmpUnreachable = 3;
inline constexpr uint8_t kIcmpEchoRequest = 8;
inline constexpr uint8_t kIcmpTimeExceeded = 11;
inline constexpr uint8_t kIcmp6Unreachable = 1;
inline constexpr uint8_t kIcmp6TimeExceeded = 3;
inline constexpr uint8_t kIcmp6EchoRequest = 128;
inline constexpr uint8_t kIcmp6EchoReply = 129;

// RFC 1071 Internet checksum of `bytes` (as read in network order).
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// ICMPv4 echo of `type` (8 request, 0 reply) with its checksum filled in.
void buildIcmpV4Echo(uint8_t (&out)[kProbeLength], uint8_t type, uint16_t identifier,
                     uint16_t sequence, uint64_t send_ms, uint32_t target_be);
// ICMPv6 echo of `type` (128 request, 129 reply). The checksum field holds
// the plain RFC 1071 sum; the kernel replaces it with the pseudo-header form.
void buildIcmpV6Echo(uint8_t (&out)[kProbeLength], uint8_t type, uint16_t identifier,
                     uint16_t sequence, uint64_t send_ms);
void buildUdpProbe(uint8_t (&out)[kProbeLength], uint64_t send_ms, uint32_t target_be);

// Milliseconds from a probe's send time (its low 32 bits) to `now_ms`,
// modulo 2^32 so that a wrapped tick still gives the short interval.
uint32_t roundTripMs(uint64_t now_ms, uint32_t send_ms32);

enum class IcmpVerdict {
  kReply,      // one of our echo requests came back; target, sequence, send time set
  kError,      // an error about a datagram to `target`; sequence set when known
  kOther,      // a message that names no target (ours or not): dropped
  kUnmatched,  // an echo reply that is not one of ours: dropped
  kMalformed,  // bytes too short or inconsistent: dropped
};

struct IcmpMessage {
  IcmpVerdict verdict = IcmpVerdict::kMalformed;
  uint8_t type = 0;
  uint8_t code = 0;
  // The address the probe went to (port 0).
  ip::sockaddr_t target{};
  // Source address of the IPv4 header (raw sockets only; else no address).
  ip::sockaddr_t header_source{};
  bool has_sequence = false;
  uint16_t sequence = 0;
  uint32_t send_ms32 = 0;
};

// An ICMPv4 message: with `has_ip_header` (raw socket) the bytes start with
// the IPv4 header. An echo reply is ours when its ICMP part is exactly 24
// bytes and carries `identifier`. An error (types 3 and 11) names the
// destination of the embedded IPv4 header; when the embedded datagram is an
// echo request whose header is present, it must carry `identifier` too. On a
// raw socket an error is ours only when it quotes such an echo request.
IcmpMessage parseIcmpV4(std::span<const uint8_t> bytes, bool has_ip_header, uint16_t identifier);
// An ICMPv6 message (never preceded by the IPv6 header: the kernel strips it
// on raw and datagram sockets alike). An echo reply (129, code 0) is ours
// when it is exactly 24 bytes and carries `identifier`; its target is
// `source`. Time exceeded (3, code 0) and port unreachable (1, code 4) name
// the destination of the embedded IPv6 header (48 bytes at least).
IcmpMessage parseIcmpV6(std::span<const uint8_t> bytes, const ip::sockaddr_t& source,
                        uint16_t identifier);

// The record the kernel queues for an ICMP error (IP_RECVERR / IPV6_RECVERR).
struct ErrorQueueRecord {
  bool found = false;  // a control message of the family's extended-error kind
  uint32_t error = 0;  // errno value
  uint8_t origin = 0;  // 1 local, 2 ICMP, 3 ICMPv6
  uint8_t type = 0;
  uint8_t code = 0;
  ip::sockaddr_t offender{};  // no address when the kernel gave none
  // Types of the other control messages, in order.
  std::vector<int> other_types;
};
inline constexpr uint8_t kErrOriginLocal = 1;
inline constexpr uint8_t kErrOriginIcmp = 2;
inline constexpr uint8_t kErrOriginIcmp6 = 3;

// Walks the control bytes of a recvmsg(MSG_ERRQUEUE) call for `family`
// (AF_INET: IPPROTO_IP/IP_RECVERR; AF_INET6: IPPROTO_IPV6/IPV6_RECVERR).
// Control messages that overrun the bytes end the walk; an extended error
// too short for its record is not taken. Returns record.found.
bool parseErrorQueueControl(std::span<const uint8_t> control, int family, ErrorQueueRecord& record);

// The ICMP message that stands for a queued error in the receive path: IPv4
// type 11 with an embedded IPv4 header (28 bytes), IPv6 type 3 with an
// embedded IPv6 header (48 bytes), each naming `destination` as the embedded
// destination. Empty for a record holding no address of either family.
std::vector<uint8_t> synthesizeTimeExceeded(const ip::sockaddr_t& destination);

}  // namespace zorva::commons::icmp

#endif  // ZP_COMMONS_ICMP_ICMP_PACKET_H
