#include "nyt/base/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/city_hash.h"

namespace zorva::nyt {

SocketAddress SocketAddressFromIPv4(uint32_t address, uint16_t port) {
  SocketAddress out;
  std::memset(&out, 0, sizeof(out));
  out.v4.sin_family = AF_INET;
  out.v4.sin_port = htons(port);
  out.v4.sin_addr.s_addr = htonl(address);
  return out;
}

void CopySocketAddress(SocketAddress* destination, const SocketAddress& source) {
  std::memcpy(destination, &source, sizeof(SocketAddress));
}

uint64_t SocketAddressHash(const SocketAddress& address) {
  const uint16_t port = SocketAddressPort(address);
  if (address.sa.sa_family == AF_INET) {
    uint8_t b[4];
    std::memcpy(b, &address.v4.sin_addr.s_addr, 4);
    const uint32_t le = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                        (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return static_cast<uint64_t>(static_cast<uint32_t>(le << 16) | port);
  }
  uint8_t bytes[18];
  std::memcpy(bytes, &address.v6.sin6_addr, 16);
  std::memcpy(bytes + 16, &port, 2);
  return ::zorva::base::CityHash64(bytes, sizeof(bytes));
}

int SocketAddressFamilyCode(const SocketAddress& address) {
  if (address.sa.sa_family == AF_INET) return 0;
  if (address.sa.sa_family == AF_INET6) return 1;
  return 2;
}

uint16_t SocketAddressPort(const SocketAddress& address) { return ::ip::addressPort(address); }

std::string SocketAddressToString(const SocketAddress& address) {
  return ::ip::addressToLogString(address);
}

}  // namespace zorva::nyt
