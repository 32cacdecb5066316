// One end of a path: a socket address (IPv4 or IPv6 with port), or an
// opaque name the host chooses when its packet transport does not work with
// socket addresses. The key of the connection and path tables.
//
// Serialized form:
//   IPv4:  u8 0 | u32 address (first octet most significant) LE | u16 port LE
//   name:  u8 3 | u16 length LE | name bytes
//   IPv6 and other families are not carried: the form is empty.
#ifndef ZP_NYT_CONFIG_ENDPOINT_H
#define ZP_NYT_CONFIG_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "nyt/base/socket_address.h"

namespace zorva::nyt {

class DataReader;

enum AddressChangeType : int {
  NO_CHANGE = 0,
  PORT_CHANGE = 1,
  IPV4_SUBNET_CHANGE = 2,
  IPV4_TO_IPV4_CHANGE = 3,
  IPV4_TO_IPV6_CHANGE = 4,
  IPV6_TO_IPV4_CHANGE = 5,
  IPV6_TO_IPV6_CHANGE = 6,
};

class Endpoint {
 public:
  // Address types: the socket address family code, or kName.
  static constexpr int kIpv4 = 0;
  static constexpr int kIpv6 = 1;
  static constexpr int kOtherFamily = 2;
  static constexpr int kName = 3;

  // An empty name.
  Endpoint() = default;
  explicit Endpoint(const SocketAddress& address);
  // The 8 bytes of `name`, least significant first.
  static Endpoint FromName(uint64_t name);
  static Endpoint FromBytes(const void* bytes, size_t length);
  static Endpoint FromBytes(const std::string& bytes) { return FromBytes(bytes.data(), bytes.size()); }

  bool operator==(const Endpoint& other) const;
  bool operator!=(const Endpoint& other) const { return !(*this == other); }

  bool is_socket_address() const { return is_address_; }
  const SocketAddress& socket_address() const { return address_; }
  const std::string& name() const { return name_; }
  int AddressType() const;

  uint64_t Hash() const;
  // 0 for a name.
  uint16_t Port() const;
  // The address text (masked when address masking is on), or the name: an
  // 8-byte name as the decimal of its little-endian integer, others as hex.
  std::string ToString() const;

  static AddressChangeType ClassifyChange(const Endpoint& old_endpoint, const Endpoint& new_endpoint);

  std::string Serialize() const;
  // False at the end of input, for IPv6 or other-family type bytes, and for a
  // truncated address or name. An unknown type byte (4 to 255) answers true
  // and leaves the endpoint as it was.
  bool Parse(DataReader& reader);

 private:
  bool is_address_ = false;
  SocketAddress address_{};
  std::string name_;  // up to 8 bytes stay inside the object
};

// The default text of a name endpoint.
std::string EndpointNameToString(const std::string& name);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONFIG_ENDPOINT_H
