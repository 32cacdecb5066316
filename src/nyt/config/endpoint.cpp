/*
 * Implements the identity of an endpoint: building, comparing, hashing, printing and the byte
 * form. is_address_ decides whether address_ or name_ counts. ClassifyChange rests on equality and
 * the type codes, and Parse reads back what Serialize writes for IPv4 addresses and names.
 */
#include "nyt/config/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/city_hash.h"
#include "base/hex.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace zorva::nyt {

Endpoint::Endpoint(const SocketAddress& address) : is_address_(true) {
  CopySocketAddress(&address_, address);
}

Endpoint Endpoint::FromName(uint64_t name) {
  char bytes[8];
  // Shifts fix the byte order whatever the host's is; EndpointNameToString reassembles the number
  // the same way.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(name >> (8 * i));
  return FromBytes(bytes, sizeof(bytes));
}

Endpoint Endpoint::FromBytes(const void* bytes, size_t length) {
  Endpoint e;
  // Null gives an empty name, whatever the length.
  if (bytes != nullptr) e.name_.assign(static_cast<const char*>(bytes), length);
  return e;
}

bool Endpoint::operator==(const Endpoint& other) const {
  if (is_address_ != other.is_address_) return false;
  if (is_address_) return ::ip::isSameSocketAddress(address_, other.address_);
  return name_ == other.name_;
}

int Endpoint::AddressType() const {
  return is_address_ ? SocketAddressFamilyCode(address_) : kName;
}

uint64_t Endpoint::Hash() const {
  if (is_address_) return SocketAddressHash(address_);
  return ::zorva::base::CityHash64(name_.data(), name_.size());
}

uint16_t Endpoint::Port() const { return is_address_ ? SocketAddressPort(address_) : 0; }

std::string EndpointNameToString(const std::string& name) {
  // Length alone decides, so any 8-byte name prints as a number. The uint8_t cast stops a byte of
  // 0x80 or more from sign-extending over the higher ones.
  if (name.size() == 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(name[i])) << (8 * i);
    return std::to_string(v);
  }
  return ::zorva::base::toHexString(name);
}

std::string Endpoint::ToString() const {
  return is_address_ ? SocketAddressToString(address_) : EndpointNameToString(name_);
}

AddressChangeType Endpoint::ClassifyChange(const Endpoint& old_endpoint,
                                           const Endpoint& new_endpoint) {
  // Must come first: PORT_CHANGE below relies on the endpoints being different.
  if (old_endpoint == new_endpoint) return NO_CHANGE;
  const int a = old_endpoint.AddressType();
  const int b = new_endpoint.AddressType();
  // Whatever is not IPv4 counts as IPv6 here, names included: two different names give
  // IPV6_TO_IPV6_CHANGE. Past the next line both ends are IPv4, so reading v4 is valid.
  if (a == kIpv4 && b != kIpv4) return IPV4_TO_IPV6_CHANGE;
  if (a != kIpv4) return b == kIpv4 ? IPV6_TO_IPV4_CHANGE : IPV6_TO_IPV6_CHANGE;
  const uint32_t old_ip = ntohl(old_endpoint.address_.v4.sin_addr.s_addr);
  const uint32_t new_ip = ntohl(new_endpoint.address_.v4.sin_addr.s_addr);
  if (old_ip == new_ip) return PORT_CHANGE;
  if ((old_ip >> 8) == (new_ip >> 8)) return IPV4_SUBNET_CHANGE;
  return IPV4_TO_IPV4_CHANGE;
}

std::string Endpoint::Serialize() const {
  const int type = AddressType();
  if (type == kIpv4) {
    uint8_t bytes[7];
    DataWriter writer(bytes, sizeof(bytes));
    writer.WriteUInt8(kIpv4);
    writer.WriteUInt32(ntohl(address_.v4.sin_addr.s_addr));
    writer.WriteUInt16(Port());
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  if (type == kName) {
    // The length field is 16 bits: longer names are not carried.
    if (name_.size() > 0xFFFF) return {};
    std::string out(3 + name_.size(), '\0');
    DataWriter writer(out.data(), out.size());
    writer.WriteUInt8(kName);
    writer.WriteStringPiece16(name_.data(), name_.size());
    return out;
  }
  // Cannot be mistaken for an empty name, which serializes to 3 bytes.
  return {};
}

bool Endpoint::Parse(DataReader& reader) {
  uint8_t type;
  if (!reader.ReadUInt8(&type)) return false;
  switch (type) {
    case kIpv6:
    case kOtherFamily:
      return false;
    case kName: {
      std::string name;
      // Read into a local first, so a truncated name leaves the endpoint unchanged; the IPv4 case
      // does the same.
      if (!reader.ReadStringPiece16(&name)) return false;
      *this = FromBytes(name);
      return true;
    }
    case kIpv4: {
      uint32_t address;
      uint16_t port;
      if (!reader.ReadUInt32(&address) || !reader.ReadUInt16(&port)) return false;
      *this = Endpoint(SocketAddressFromIPv4(address, port));
      return true;
    }
    default:
      return true;
  }
}

}  // namespace zorva::nyt
