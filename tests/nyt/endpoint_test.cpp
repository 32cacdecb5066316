#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/address.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/socket_address.h"
#include "nyt/config/endpoint.h"

namespace zorva::nyt {
namespace {

Endpoint endpointV4(const char* text, uint16_t port) {
  return Endpoint(::ip::makeIpv4SocketAddress(std::string(text), port));
}

Endpoint endpointV6(const char* text, uint16_t port) {
  return Endpoint(::ip::makeIpv6SocketAddress(std::string(text), port));
}

TEST(NytConfig, ClassifyChangeTable) {
  const Endpoint base = endpointV4("10.0.0.1", 5000);
  struct Case {
    Endpoint old_endpoint;
    Endpoint new_endpoint;
    AddressChangeType want;
  };
  const Case cases[] = {
      {base, endpointV4("10.0.0.1", 5000), NO_CHANGE},
      {base, endpointV4("10.0.0.1", 6000), PORT_CHANGE},
      {base, endpointV4("10.0.0.7", 5000), IPV4_SUBNET_CHANGE},
      {base, endpointV4("10.0.1.1", 5000), IPV4_TO_IPV4_CHANGE},
      {base, endpointV6("2001:db8::1", 5000), IPV4_TO_IPV6_CHANGE},
      {base, Endpoint::FromName(1), IPV4_TO_IPV6_CHANGE},
      {Endpoint::FromName(1), base, IPV6_TO_IPV4_CHANGE},
      {Endpoint::FromName(1), Endpoint::FromName(2), IPV6_TO_IPV6_CHANGE},
      {Endpoint::FromName(1), Endpoint::FromName(1), NO_CHANGE},
      {endpointV6("2001:db8::1", 1), endpointV6("2001:db8::1", 2), IPV6_TO_IPV6_CHANGE},
      {endpointV6("2001:db8::1", 1), base, IPV6_TO_IPV4_CHANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Endpoint::ClassifyChange(c.old_endpoint, c.new_endpoint), c.want)
        << c.old_endpoint.ToString() << " -> " << c.new_endpoint.ToString();
  }
}

TEST(NytConfig, EndpointSerialisesIpv4AndNamesAndParsesThemBack) {
  const Endpoint v4 = endpointV4("10.0.0.1", 443);
  const std::string bytes = v4.Serialize();
  EXPECT_EQ(bytes, std::string("\x00\x01\x00\x00\x0A\xBB\x01", 7));
  DataReader reader(bytes);
  Endpoint back = Endpoint::FromName(9);
  ASSERT_TRUE(back.Parse(reader));
  EXPECT_EQ(back, v4);
  EXPECT_TRUE(reader.IsDoneReading());
  EXPECT_EQ(back.ToString(), "10.0.0.1:443");
  EXPECT_EQ(back.Port(), 443);

  const Endpoint name = Endpoint::FromBytes(std::string("\x01\x02\xFF", 3));
  const std::string name_bytes = name.Serialize();
  EXPECT_EQ(name_bytes, std::string("\x03\x03\x00\x01\x02\xFF", 6));
  DataReader name_reader(name_bytes);
  Endpoint name_back;
  ASSERT_TRUE(name_back.Parse(name_reader));
  EXPECT_EQ(name_back, name);
  EXPECT_EQ(name_back.Port(), 0);
}

TEST(NytConfig, EndpointParseRejectsEveryCutForm) {
  for (const Endpoint& e : {endpointV4("192.168.7.9", 8080), Endpoint::FromName(0x1122334455667788ull)}) {
    const std::string bytes = e.Serialize();
    for (size_t n = 0; n < bytes.size(); ++n) {
      DataReader reader(bytes.data(), n);
      Endpoint target = endpointV4("1.2.3.4", 1);
      EXPECT_FALSE(target.Parse(reader)) << e.ToString() << " cut at " << n;
    }
  }
}

TEST(NytConfig, EndpointTypesThatAreNotCarried) {
  const Endpoint v6 = endpointV6("2001:db8::1", 443);
  EXPECT_EQ(v6.AddressType(), Endpoint::kIpv6);
  EXPECT_EQ(v6.Serialize(), "");
  DataReader empty(v6.Serialize());
  Endpoint target;
  EXPECT_FALSE(target.Parse(empty));
  for (uint8_t type : {1, 2}) {
    DataReader reader(&type, 1);
    EXPECT_FALSE(target.Parse(reader));
  }
  // Unknown types answer true, leave the endpoint and read nothing more.
  const uint8_t unknown[] = {0x07, 0xAA};
  DataReader reader(unknown, sizeof(unknown));
  Endpoint kept = Endpoint::FromName(5);
  EXPECT_TRUE(kept.Parse(reader));
  EXPECT_EQ(kept, Endpoint::FromName(5));
  EXPECT_EQ(reader.BytesRemaining(), 1u);
}

TEST(NytConfig, EndpointNamesPrintAndHash) {
  EXPECT_EQ(Endpoint::FromName(1).ToString(), "1");
  EXPECT_EQ(Endpoint::FromName(0xFFFFFFFFFFFFFFFFull).ToString(), "18446744073709551615");
  EXPECT_EQ(Endpoint::FromBytes(std::string("\x01\x02\xFF", 3)).ToString(), "0102ff");
  EXPECT_EQ(Endpoint::FromName(1).name(), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(Endpoint::FromName(7).Hash(), Endpoint::FromName(7).Hash());
  EXPECT_NE(Endpoint::FromName(7).Hash(), Endpoint::FromName(8).Hash());
  EXPECT_NE(Endpoint::FromName(7), endpointV4("0.0.0.7", 0));
  EXPECT_EQ(endpointV6("2001:db8::1", 9).Hash(), endpointV6("2001:db8::1", 9).Hash());
  EXPECT_NE(endpointV6("2001:db8::1", 9).Hash(), endpointV6("2001:db8::1", 10).Hash());
}

TEST(NytConfig, SocketAddressOperations) {
  const SocketAddress a = SocketAddressFromIPv4(0x7F000001, 8080);
  uint8_t raw[16];
  std::memcpy(raw, &a, sizeof(raw));
  const std::vector<uint8_t> want = {0x02, 0x00, 0x1F, 0x90, 0x7F, 0x00, 0x00, 0x01,
                                     0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), want);
  EXPECT_EQ(SocketAddressFamilyCode(a), 0);
  EXPECT_EQ(SocketAddressPort(a), 8080);
  EXPECT_EQ(SocketAddressToString(a), "127.0.0.1:8080");
  // Neighbours in a /16 share a hash; the tables still tell them apart.
  const SocketAddress b = SocketAddressFromIPv4(0x7F00FE09, 8080);
  EXPECT_EQ(SocketAddressHash(a), SocketAddressHash(b));
  EXPECT_NE(Endpoint(a), Endpoint(b));
  EXPECT_EQ(SocketAddressHash(a), (0x007Fu << 16) | 8080u);
  SocketAddress copy;
  CopySocketAddress(&copy, a);
  EXPECT_EQ(std::memcmp(&copy, &a, sizeof(a)), 0);
  SocketAddress other{};
  other.sa.sa_family = AF_UNIX;
  EXPECT_EQ(SocketAddressFamilyCode(other), 2);
  EXPECT_EQ(SocketAddressPort(other), 0);
}

}  // namespace
}  // namespace zorva::nyt
