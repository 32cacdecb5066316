/*
 * Converts between IP address text and socket addresses, tests address ranges, masks addresses for
 * logs and maps IPv4 into IPv6 for NAT64. Text is read through parseIpv4 and parseIpv6, and bad
 * input often comes back as a zero address, a zeroed sockaddr_t or an empty string, not as an
 * error. Ports are in host order as parameters and results and in network order inside sockaddr_t,
 * while IPv4 values passed as uint32_t stay in network order. The shared state is the atomic
 * masking flag, which addressToLogString reads on each call.
 */
#include "base/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace ip {

namespace {

// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> g_masking{false};

bool startsWith(const std::string& text, std::string_view prefix) {
  return std::string_view(text).starts_with(prefix);
}

// Parses dotted IPv4 text (any address, 0.0.0.0 included).
bool parseIpv4(const std::string& text, in_addr& out) {
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// Parses IPv6 text; a zone suffix after "%" must be non-empty and is ignored.
bool parseIpv6(const std::string& text, in6_addr& out) {
  if (text.empty()) return false;
  const size_t zone = text.find('%');
  if (zone == std::string::npos) return inet_pton(AF_INET6, text.c_str(), &out) == 1;
  if (zone + 1 == text.size()) return false;
  const std::string bare = text.substr(0, zone);
  return inet_pton(AF_INET6, bare.c_str(), &out) == 1;
}

// The IPv6 address of the text, all zero when it is none.
in6_addr ipv6OrZero(const std::string& text) {
  in6_addr a{};
  // Cleared again on failure so that callers see zero, which matches none of the prefix tests
  // below.
  if (!parseIpv6(text, a)) a = in6_addr{};
  return a;
}

bool isZero(const in6_addr& a) {
  static constexpr in6_addr kZero{};
  return std::memcmp(&a, &kZero, sizeof a) == 0;
}

std::string maskWithSeparator(const std::string& text, char separator) {
  const std::vector<std::string> parts = SplitString(text, separator);
  // Fewer than three parts leave nothing between the first and the last to hide, so the text comes
  // back unchanged. This also keeps front() and back() off an empty list.
  if (parts.size() < 3) return text;
  std::string out = parts.front();
  out += separator;
  out += "******";
  out += separator;
  out += parts.back();
  return out;
}

}  // namespace

// ---- text tests -------------------------------------------------------

bool isIpv4Address(const std::string& text) {
  in_addr a{};
  return parseIpv4(text, a) && a.s_addr != 0;
}

bool isIpv6Address(const std::string& text) {
  in6_addr a{};
  return parseIpv6(text, a);
}

bool isIpAddress(const std::string& text) { return isIpv4Address(text) || isIpv6Address(text); }

// Compares the text prefix only and does not parse the rest; isLoopbackIp checks that the text is
// an address first.
bool isLoopbackAddress(const std::string& text) { return startsWith(text, "127.0.0."); }

bool isLoopbackIp(const std::string& text) {
  if (isIpv4Address(text)) return isLoopbackAddress(text);
  // The IPv6 case is a text comparison with these two spellings.
  if (isIpv6Address(text)) return text == "::1" || text == "0:0:0:0:0:0:0:1";
  return false;
}

bool isLinkLocalAddress(const std::string& text) { return startsWith(text, "169.254."); }

bool isPrivateAddress(const std::string& text) {
  in_addr a{};
  if (!parseIpv4(text, a)) return false;
  // Host order puts the first dotted number in the top byte, so the masks read left to right. For
  // 172.20.x.x the top 12 bits are 0xac1, which matches; for 172.32.x.x they are 0xac2, which does
  // not.
  const uint32_t h = ntohl(a.s_addr);
  return (h & 0xff000000u) == 0x0a000000u      // 10.0.0.0/8
         || (h & 0xfff00000u) == 0xac100000u   // 172.16.0.0/12
         || (h & 0xffff0000u) == 0xc0a80000u;  // 192.168.0.0/16
}

bool isIpv6LinkLocal(const std::string& text) {
  const in6_addr a = ipv6OrZero(text);
  // Tests fe80::/10: the top two bits of the second byte must be 10, so it ranges from 0x80 to
  // 0xbf.
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

bool isIpv6SiteLocal(const std::string& text) {
  const in6_addr a = ipv6OrZero(text);
  // Tests fec0::/10, the quarter of the fe block right above link-local.
  return a.s6_addr[0] == 0xfe && a.s6_addr[1] >= 0xc0;
}

bool isIpv6GlobalUnicast(const std::string& text) {
  const in6_addr a = ipv6OrZero(text);
  // Tests 2000::/3, which is a first byte from 0x20 to 0x3f.
  return (a.s6_addr[0] & 0xe0) == 0x20;
}

std::string pickGlobalIpv6Address(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (isIpv6GlobalUnicast(t)) return t;
  }
  // Without a global address the first entry is returned whatever it is, so a non-empty result
  // need not be global.
  return texts.empty() ? std::string() : texts.front();
}

// ---- conversions --------------------------------------------------------

sockaddr_t parseAddress(const std::string& text, uint16_t port) {
  if (isIpv6Address(text)) return makeIpv6SocketAddress(text, port);
  if (isIpv4Address(text)) return makeIpv4SocketAddress(text, port);
  return sockaddr_t{};
}

sockaddr_t makeIpv4SocketAddress(const std::string& text, uint16_t port) {
  in_addr a{};
  if (!parseIpv4(text, a)) a.s_addr = 0;
  return makeIpv4SocketAddress(a.s_addr, port);
}

// Takes the address in network order, as parseIpv4Text returns it, but the port in host order.
sockaddr_t makeIpv4SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_t r{};
  r.v4.sin_family = AF_INET;
  r.v4.sin_port = htons(port);
  r.v4.sin_addr.s_addr = address;
  return r;
}

sockaddr_t makeIpv6SocketAddress(const std::string& text, uint16_t port) {
  sockaddr_t r{};
  r.v6.sin6_family = AF_INET6;
  r.v6.sin6_port = htons(port);
  // A zone suffix is dropped in parsing, and sin6_scope_id stays 0.
  r.v6.sin6_addr = ipv6OrZero(text);
  return r;
}

// Returns network order; 0 stands both for a failure and for 0.0.0.0.
uint32_t parseIpv4Text(const std::string& text) {
  in_addr a{};
  return parseIpv4(text, a) ? a.s_addr : 0;
}

// Reads the IPv4 view without checking the family, so the value has meaning only for an AF_INET
// address.
uint32_t ipv4OfSocketAddress(const sockaddr_t& addr) { return addr.v4.sin_addr.s_addr; }

std::string socketAddressToString(const sockaddr_t& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.sa.sa_family == AF_INET) {
    // The any address gives an empty string, unlike in addressToString, which prints it with its
    // port.
    if (addr.v4.sin_addr.s_addr == 0) return {};
    if (inet_ntop(AF_INET, &addr.v4.sin_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  if (addr.sa.sa_family == AF_INET6) {
    if (isZero(addr.v6.sin6_addr)) return {};
    if (inet_ntop(AF_INET6, &addr.v6.sin6_addr, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return {};
}

std::string addressToString(const sockaddr_t& addr) {
  char ipbuf[INET6_ADDRSTRLEN] = {};
  char out[128];
  if (addr.sa.sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &addr.v4.sin_addr, ipbuf, sizeof ipbuf) == nullptr) return {};
    std::snprintf(out, sizeof out, "%s:%u", ipbuf, unsigned{ntohs(addr.v4.sin_port)});
    return out;
  }
  if (addr.sa.sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &addr.v6.sin6_addr, ipbuf, sizeof ipbuf) == nullptr) return {};
    // The brackets keep the port apart from the colons of the address, the form that splitHostPort
    // takes apart again.
    std::snprintf(out, sizeof out, "[%s]:%u", ipbuf, unsigned{ntohs(addr.v6.sin6_port)});
    return out;
  }
  return {};
}

uint16_t addressPort(const sockaddr_t& addr) {
  if (addr.sa.sa_family == AF_INET) return ntohs(addr.v4.sin_port);
  if (addr.sa.sa_family == AF_INET6) return ntohs(addr.v6.sin6_port);
  return 0;
}

socklen_t socketAddressLength(const sockaddr_t& addr) {
  if (addr.sa.sa_family == AF_INET) return sizeof(sockaddr_in);
  if (addr.sa.sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

sockaddr_t initSocketAddress(int family, socklen_t* length) {
  sockaddr_t r{};
  r.sa.sa_family = static_cast<sa_family_t>(family);
  // The length follows from the family just set, so a family other than the two IP ones stores 0.
  if (length != nullptr) *length = socketAddressLength(r);
  return r;
}

std::string canonicalIpString(const std::string& text) {
  if (isIpv4Address(text)) return text;
  // Only the zone is cut off; the spelling is not normalized, so two spellings of one address stay
  // different. Without a zone, find returns npos and the whole text is kept.
  if (isIpv6Address(text)) return text.substr(0, text.find('%'));
  return {};
}

// Accepts a host alone, host:port, [v6] and [v6]:port. Without a port it returns true and leaves
// port as the caller set it, so the caller can preset a default. On false neither output has
// changed.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = text;
    return true;
  }
  // A colon was found, so the text is not empty and front() is valid. A closing bracket at the
  // very end means that the colons belong to the address and no port follows.
  if (text.front() == '[' && text.find(']') == text.size() - 1) {
    host = text.substr(1, text.size() - 2);
    return true;
  }
  const std::string left = text.substr(0, colon);
  std::string h;
  if (left.find(':') == std::string::npos) {
    h = left;
  } else {
    const size_t open = left.find('[');
    const size_t close = left.find(']');
    // More than one colon without brackets is ambiguous, so a bare ::1 is refused, while [::1]:80
    // gives ::1 and 80.
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    h = left.substr(open + 1, close - open - 1);
  }
  // The port must be a whole decimal number that fits 16 bits: a larger one
  // would otherwise wrap to some other port.
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Refuses an empty port, trailing characters and values such as 70000.
  if (first == last || ec != std::errc() || end != last || value > 0xffff) return false;
  host = std::move(h);
  port = static_cast<uint16_t>(value);
  return true;
}

bool isSameSocketAddress(const sockaddr_t& a, const sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) {
    return a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  }
  if (a.sa.sa_family == AF_INET6) {
    // The flow label takes part in the comparison; the scope id does not.
    return a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_flowinfo == b.v6.sin6_flowinfo &&
           std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  // For other families an equal family is enough, so two zeroed addresses compare as the same.
  return true;
}

// Empty parts in the middle are kept, but a delimiter at the end adds none: "a..b." gives "a", ""
// and "b". Empty text gives an empty list.
std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// ---- log masking ----------------------------------------------------------

void setIpMaskingEnabled(bool enabled) { g_masking.store(enabled, std::memory_order_relaxed); }

bool isIpMaskingEnabled() { return g_masking.load(std::memory_order_relaxed); }

std::string maskAddressForLog(const std::string& text) {
  // At most one colon means IPv4 or a host name, perhaps with a port, which stays readable:
  // a.b.c.d:80 becomes a.******.d:80.
  if (text.find(':') == text.rfind(':')) return maskWithSeparator(text, '.');
  const size_t bracket = text.find("]:");
  if (bracket == std::string::npos) return maskWithSeparator(text, ':');
  // The port is set aside first, or it would be taken for the last group. [a:b:c:d]:80 becomes
  // [a:******:d]:80.
  const std::string host = text.substr(0, bracket + 1);
  const std::string port = text.substr(bracket + 2);
  return maskWithSeparator(host, ':') + ":" + port;
}

std::string addressToLogString(const sockaddr_t& addr) {
  std::string s = addressToString(addr);
  return isIpMaskingEnabled() ? maskAddressForLog(s) : s;
}

std::string addressToLogString(const std::string& text) {
  return isIpMaskingEnabled() ? maskAddressForLog(text) : text;
}

// ---- NAT64 ------------------------------------------------------------------

sockaddr_t synthesizeNat64Address(const sockaddr_t& v4, const std::string& prefix) {
  sockaddr_t r{};
  if (v4.sa.sa_family != AF_INET) return r;
  r.v6.sin6_family = AF_INET6;
  r.v6.sin6_port = v4.v4.sin_port;
  // The prefix is raw address bytes, not text. At most 12 are used, and a shorter prefix leaves
  // zeros up to the IPv4 part.
  std::memcpy(r.v6.sin6_addr.s6_addr, prefix.data(), std::min<size_t>(12, prefix.size()));
  // The IPv4 address fills the last four bytes, copied as it stands since both sides are in
  // network order; the port above is likewise copied without conversion.
  std::memcpy(r.v6.sin6_addr.s6_addr + 12, &v4.v4.sin_addr.s_addr, 4);
  return r;
}

void mapToNat64Address(const std::string& prefix, sockaddr_t& addr) {
  // An empty prefix leaves the address as it is, and so does any family but AF_INET, so an address
  // already mapped is not mapped twice.
  if (prefix.empty() || addr.sa.sa_family != AF_INET) return;
  addr = synthesizeNat64Address(addr, prefix);
}

void mapToNat64AddressString(const std::string& prefix, std::string& text) {
  if (prefix.empty() || !isIpv4Address(text)) return;
  // The port is 0 because only the address part is printed back into text.
  const sockaddr_t v6 = synthesizeNat64Address(makeIpv4SocketAddress(text, 0), prefix);
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &v6.v6.sin6_addr, buf, sizeof buf) != nullptr) text = buf;
}

}  // namespace ip
