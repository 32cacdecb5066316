// Socket addresses and address texts: parsing, printing, masking in log
// lines, classification, comparison and NAT64 synthesis.
//
// Every function is pure over its arguments and safe from any thread, except
// the process-wide masking switch (an atomic flag, also safe from any thread).
// Parse failures never raise: tests return false, conversions yield a zeroed
// record, a zero address or an empty text.
#ifndef ZP_BASE_ADDRESS_H
#define ZP_BASE_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ip {

// Either an IPv4 socket address (family AF_INET, 16 bytes in use) or an IPv6
// one (family AF_INET6, 28 bytes); ports are in network byte order. Any other
// family means the record holds no address. Copied whole.
union sockaddr_t {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};
static_assert(sizeof(sockaddr_t) == sizeof(sockaddr_in6), "sockaddr_t is one IPv6 address wide");

// Configuration key whose bool value the configuration layer hands to
// setIpMaskingEnabled whenever it changes.
inline constexpr char kIpMaskingConfigKey[] = "rtc.desensitize.Ip";

// ---- text tests -------------------------------------------------------

// Dotted IPv4 text other than 0.0.0.0.
bool isIpv4Address(const std::string& text);
// IPv6 text, optionally with a non-empty zone suffix after "%".
bool isIpv6Address(const std::string& text);
bool isIpAddress(const std::string& text);
// Text beginning with "127.0.0.".
bool isLoopbackAddress(const std::string& text);
// IPv4: isLoopbackAddress; IPv6: exactly "::1" or "0:0:0:0:0:0:0:1".
bool isLoopbackIp(const std::string& text);
// Text beginning with "169.254.".
bool isLinkLocalAddress(const std::string& text);
// IPv4 text in one of the private ranges 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16.
bool isPrivateAddress(const std::string& text);
// IPv6 scopes: fe80::/10, fec0::/10 and 2000::/3. A text that is no IPv6
// text counts as the all-zero address (false for all three).
bool isIpv6LinkLocal(const std::string& text);
bool isIpv6SiteLocal(const std::string& text);
bool isIpv6GlobalUnicast(const std::string& text);
// The first global-unicast text of the list; else the first text; else "".
std::string pickGlobalIpv6Address(const std::vector<std::string>& texts);

// ---- conversions --------------------------------------------------------

// IPv6 record when the text is IPv6, else IPv4 when it is IPv4 (see
// isIpv4Address: 0.0.0.0 is not), else all zeros. `port` in host order.
sockaddr_t parseAddress(const std::string& text, uint16_t port);
// IPv4 record; a text that does not parse leaves the address 0.
sockaddr_t makeIpv4SocketAddress(const std::string& text, uint16_t port);
// `address` in network order, `port` in host order.
sockaddr_t makeIpv4SocketAddress(uint32_t address, uint16_t port);
// IPv6 record (a zone suffix is ignored); a text that does not parse leaves
// the address all zero.
sockaddr_t makeIpv6SocketAddress(const std::string& text, uint16_t port);
// The IPv4 address in network order; 0 when the text does not parse.
uint32_t parseIpv4Text(const std::string& text);
// The address field (network order) of an IPv4 record.
uint32_t ipv4OfSocketAddress(const sockaddr_t& addr);
// The address text without port; empty for a record holding no address and
// for the unspecified addresses 0.0.0.0 and ::.
std::string socketAddressToString(const sockaddr_t& addr);
// "a.b.c.d:port" or "[v6]:port" (port in host order), printed for any
// address including the unspecified ones; empty for any other family.
std::string addressToString(const sockaddr_t& addr);
// Port in host order; 0 for a record holding no address.
uint16_t addressPort(const sockaddr_t& addr);
// 16 for IPv4, 28 for IPv6, else 0.
socklen_t socketAddressLength(const sockaddr_t& addr);
// A zeroed record of `family`; `length` (optional) receives
// socketAddressLength of it.
sockaddr_t initSocketAddress(int family, socklen_t* length = nullptr);
// IPv4 text unchanged, IPv6 text without its zone suffix, else "".
std::string canonicalIpString(const std::string& text);
// Splits "host", "host:port", "[v6]" or "[v6]:port". The port is written only
// when the text has one; false (nothing written) when the port is not a
// decimal number from 0 to 65535 or the host part is IPv6 text without
// brackets.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port);
// Same family and port, plus the address for IPv4, or the flow information
// and address (not the scope id) for IPv6. Two records that hold no address
// are equal.
bool isSameSocketAddress(const sockaddr_t& a, const sockaddr_t& b);
// The parts between delimiters, in order; an empty part between two
// delimiters is kept, a trailing delimiter adds no empty part.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// ---- log masking ----------------------------------------------------------

// Off at start. Set by the configuration layer from kIpMaskingConfigKey.
void setIpMaskingEnabled(bool enabled);
bool isIpMaskingEnabled();
// Hides the middle of an address text: 192.168.1.20:8000 becomes
// 192.******.20:8000 and [2001:db8::1]:443 becomes [2001:******:1]:443.
// Texts of fewer than three parts are returned unchanged.
std::string maskAddressForLog(const std::string& text);
// addressToString, masked when the masking switch is on.
std::string addressToLogString(const sockaddr_t& addr);
// The text, masked when the masking switch is on.
std::string addressToLogString(const std::string& text);

// ---- NAT64 ------------------------------------------------------------------

// The IPv6 record for an IPv4 record behind a NAT64 prefix (raw bytes, not
// text): the first min(12, prefix size) address bytes come from the prefix,
// the last four are the IPv4 address; the port is kept. A record that is not
// IPv4 yields an all-zero record.
sockaddr_t synthesizeNat64Address(const sockaddr_t& v4, const std::string& prefix);
// With a non-empty prefix, replaces an IPv4 record by its synthesized form;
// otherwise leaves it unchanged.
void mapToNat64Address(const std::string& prefix, sockaddr_t& addr);
// With a non-empty prefix, replaces an IPv4 text by the text of its
// synthesized address; otherwise leaves it unchanged.
void mapToNat64AddressString(const std::string& prefix, std::string& text);

}  // namespace ip

#endif  // ZP_BASE_ADDRESS_H
