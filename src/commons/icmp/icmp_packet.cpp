#include "commons/icmp/icmp_packet.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zorva::commons::icmp {
namespace {

constexpr size_t kIcmpHeader = 8;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t stored16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void fillChecksum(uint8_t (&out)[kProbeLength]) {
  out[2] = out[3] = 0;
  const uint16_t sum = internetChecksum(out);
  out[2] = static_cast<uint8_t>(sum >> 8);
  out[3] = static_cast<uint8_t>(sum);
}

ip::sockaddr_t v4Address(const uint8_t* be) {
  ip::sockaddr_t a = ip::initSocketAddress(AF_INET);
  std::memcpy(&a.v4.sin_addr, be, 4);
  return a;
}
ip::sockaddr_t v6Address(const uint8_t* be) {
  ip::sockaddr_t a = ip::initSocketAddress(AF_INET6);
  std::memcpy(&a.v6.sin6_addr, be, 16);
  return a;
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void buildIcmpV4Echo(uint8_t (&out)[kProbeLength], uint8_t type, uint16_t identifier,
                     uint16_t sequence, uint64_t send_ms, uint32_t target_be) {
  std::memset(out, 0, sizeof(out));
  out[0] = type;
  std::memcpy(out + 4, &identifier, 2);
  putLe16(out + 6, sequence);
  putLe64(out + 8, send_ms);
  std::memcpy(out + 16, &target_be, 4);
  fillChecksum(out);
}

void buildIcmpV6Echo(uint8_t (&out)[kProbeLength], uint8_t type, uint16_t identifier,
                     uint16_t sequence, uint64_t send_ms) {
  std::memset(out, 0, sizeof(out));
  out[0] = type;
  std::memcpy(out + 4, &identifier, 2);
  putLe16(out + 6, sequence);
  putLe64(out + 8, send_ms);
  fillChecksum(out);
}

void buildUdpProbe(uint8_t (&out)[kProbeLength], uint64_t send_ms, uint32_t target_be) {
  std::memset(out, 0, sizeof(out));
  putLe64(out, send_ms);
  std::memcpy(out + 8, &target_be, 4);
}

uint32_t roundTripMs(uint64_t now_ms, uint32_t send_ms32) {
  return static_cast<uint32_t>(now_ms) - send_ms32;
}

IcmpMessage parseIcmpV4(std::span<const uint8_t> bytes, bool has_ip_header, uint16_t identifier) {
  IcmpMessage m;
  size_t offset = 0;
  if (has_ip_header) {
    if (bytes.size() < kIpv4MinHeader) return m;
    const size_t ihl = bytes[0] & 0x0f;
    if ((bytes[0] >> 4) != 4 || ihl <= 4 || bytes.size() < ihl * 4 + kIcmpHeader) return m;
    m.header_source = v4Address(bytes.data() + 12);
    offset = ihl * 4;
  } else if (bytes.size() < kIcmpHeader) {
    return m;
  }
  const std::span<const uint8_t> icmp = bytes.subspan(offset);
  m.type = icmp[0];
  m.code = icmp[1];
  if (m.type == kIcmpEchoReply) {
    if (icmp.size() != kProbeLength || stored16(icmp.data() + 4) != identifier) {
      m.verdict = IcmpVerdict::kUnmatched;
      return m;
    }
    m.verdict = IcmpVerdict::kReply;
    m.has_sequence = true;
    m.sequence = le16(icmp.data() + 6);
    m.send_ms32 = le32(icmp.data() + 8);
    m.target = v4Address(icmp.data() + 16);
    return m;
  }
  if (m.type != kIcmpUnreachable && m.type != kIcmpTimeExceeded) {
    m.verdict = IcmpVerdict::kOther;
    return m;
  }
  // Embedded IPv4 header of the failed datagram, its destination at 16.
  const std::span<const uint8_t> inner = icmp.subspan(kIcmpHeader);
  if (inner.size() < kIpv4MinHeader || (inner[0] >> 4) != 4) return m;
  const size_t inner_ihl = static_cast<size_t>(inner[0] & 0x0f) * 4;
  if (inner_ihl < kIpv4MinHeader) return m;
  m.target = v4Address(inner.data() + 16);
  const bool echo_present = inner[9] == IPPROTO_ICMP && inner.size() >= inner_ihl + kIcmpHeader;
  if (echo_present) {
    const uint8_t* echo = inner.data() + inner_ihl;
    if (echo[0] != kIcmpEchoRequest || stored16(echo + 4) != identifier) {
      m.verdict = IcmpVerdict::kUnmatched;
      return m;
    }
    m.has_sequence = true;
    m.sequence = le16(echo + 6);
  } else if (has_ip_header) {
    // A raw socket sees every ICMP error of the host; only those quoting one
    // of our echo requests are ours (errors of our UDP probes arrive through
    // the UDP socket's error queue).
    m.verdict = IcmpVerdict::kUnmatched;
    return m;
  }
  m.verdict = IcmpVerdict::kError;
  return m;
}

IcmpMessage parseIcmpV6(std::span<const uint8_t> bytes, const ip::sockaddr_t& source,
                        uint16_t identifier) {
  IcmpMessage m;
  if (bytes.size() < kIcmpHeader) return m;
  m.type = bytes[0];
  m.code = bytes[1];
  if (m.type == kIcmp6EchoReply && m.code == 0) {
    if (bytes.size() != kProbeLength || stored16(bytes.data() + 4) != identifier ||
        source.sa.sa_family != AF_INET6) {
      m.verdict = IcmpVerdict::kUnmatched;
      return m;
    }
    m.verdict = IcmpVerdict::kReply;
    m.has_sequence = true;
    m.sequence = le16(bytes.data() + 6);
    m.send_ms32 = le32(bytes.data() + 8);
    m.target = ip::initSocketAddress(AF_INET6);
    m.target.v6.sin6_addr = source.v6.sin6_addr;
    return m;
  }
  if ((m.type == kIcmp6TimeExceeded && m.code == 0) ||
      (m.type == kIcmp6Unreachable && m.code == 4)) {
    if (bytes.size() < kIcmpHeader + kIpv6Header) return m;  // malformed
    m.target = v6Address(bytes.data() + kIcmpHeader + 24);
    m.verdict = IcmpVerdict::kError;
    return m;
  }
  m.verdict = IcmpVerdict::kOther;
  return m;
}

bool parseErrorQueueControl(std::span<const uint8_t> control, int family,
                            ErrorQueueRecord& record) {
  record = ErrorQueueRecord{};
  const int want_level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int want_type = family == AF_INET6 ? IPV6_RECVERR : IP_RECVERR;
  const size_t header = CMSG_LEN(0);
  size_t offset = 0;
  while (control.size() - offset >= sizeof(cmsghdr)) {
    cmsghdr h;
    std::memcpy(&h, control.data() + offset, sizeof(h));
    if (h.cmsg_len < header || h.cmsg_len > control.size() - offset) break;
    const uint8_t* data = control.data() + offset + header;
    const size_t data_len = h.cmsg_len - header;
    if (h.cmsg_level == want_level && h.cmsg_type == want_type) {
      if (!record.found && data_len >= sizeof(sock_extended_err)) {
        sock_extended_err ee;
        std::memcpy(&ee, data, sizeof(ee));
        record.found = true;
        record.error = ee.ee_errno;
        record.origin = ee.ee_origin;
        record.type = ee.ee_type;
        record.code = ee.ee_code;
        // The offender follows the record, when the kernel knew one.
        const uint8_t* off = data + sizeof(ee);
        const size_t off_len = data_len - sizeof(ee);
        sa_family_t fam = AF_UNSPEC;
        if (off_len >= sizeof(fam)) std::memcpy(&fam, off, sizeof(fam));
        if (fam == AF_INET && off_len >= sizeof(sockaddr_in)) {
          std::memcpy(&record.offender.v4, off, sizeof(sockaddr_in));
        } else if (fam == AF_INET6 && off_len >= sizeof(sockaddr_in6)) {
          std::memcpy(&record.offender.v6, off, sizeof(sockaddr_in6));
        }
      }
    } else {
      record.other_types.push_back(h.cmsg_type);
    }
    const size_t step = CMSG_ALIGN(h.cmsg_len);
    if (step >= control.size() - offset) break;
    offset += step;
  }
  return record.found;
}

std::vector<uint8_t> synthesizeTimeExceeded(const ip::sockaddr_t& destination) {
  std::vector<uint8_t> out;
  if (destination.sa.sa_family == AF_INET) {
    out.assign(kIcmpHeader + kIpv4MinHeader, 0);
    out[0] = kIcmpTimeExceeded;
    out[kIcmpHeader] = 0x45;
    std::memcpy(out.data() + kIcmpHeader + 16, &destination.v4.sin_addr, 4);
  } else if (destination.sa.sa_family == AF_INET6) {
    out.assign(kIcmpHeader + kIpv6Header, 0);
    out[0] = kIcmp6TimeExceeded;
    out[kIcmpHeader] = 0x60;
    std::memcpy(out.data() + kIcmpHeader + 24, &destination.v6.sin6_addr, 16);
  }
  return out;
}

}  // namespace zorva::commons::icmp
