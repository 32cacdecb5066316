// Value operations on the operating system's socket address as the endpoint
// keeps it (room for the IPv6 form, holding IPv4 or IPv6).
#ifndef ZP_NYT_BASE_SOCKET_ADDRESS_H
#define ZP_NYT_BASE_SOCKET_ADDRESS_H

#include <cstdint>
#include <string>

#include "base/address.h"

namespace zorva::nyt {

using SocketAddress = ::ip::sockaddr_t;

// Family 2, port and address in network order, every other byte 0.
// `address` and `port` are in host order.
SocketAddress SocketAddressFromIPv4(uint32_t address, uint16_t port);
// The whole area, whatever the family.
void CopySocketAddress(SocketAddress* destination, const SocketAddress& source);
// Equal for equal addresses; used only inside hash tables. IPv4: the first
// two address bytes above the port, so neighbours in a /16 share a hash.
uint64_t SocketAddressHash(const SocketAddress& address);
// 0 IPv4, 1 IPv6, 2 any other family.
int SocketAddressFamilyCode(const SocketAddress& address);
// Host order; 0 for other families.
uint16_t SocketAddressPort(const SocketAddress& address);
// "a.b.c.d:port" or "[v6]:port", masked when address masking is on.
std::string SocketAddressToString(const SocketAddress& address);

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_SOCKET_ADDRESS_H
