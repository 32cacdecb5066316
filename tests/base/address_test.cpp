/*
 * Checks the address helpers of namespace ip: recognising and classifying texts, converting
 * between texts and socket records, splitting host and port, masking for logs and mapping IPv4
 * into NAT64. Much of it is tables, where a row holds an input beside its expected results and one
 * parameterised body runs each row, so a new case is a new row. The record tests build their
 * inputs with the same helpers they check, so a fault in a maker or printer can fail several
 * groups at once. The masking switch outlives a single test, and its fixture turns it off again.
 */
#include "base/address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace ip {
namespace {

using ::testing::ElementsAreArray;

// ---- text tests -------------------------------------------------------

struct TextCase {
  const char* text;
  bool v4;
  bool v6;
  bool loopbackIp;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would show the raw bytes of the struct, pointers included.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddressTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AddressTextTest, RecognisesAddressTexts) {
  const TextCase& c = GetParam();
  EXPECT_EQ(isIpv4Address(c.text), c.v4);
  EXPECT_EQ(isIpv6Address(c.text), c.v6);
  // Has no column of its own: a text is an IP address exactly when one of the two families accepts
  // it.
  EXPECT_EQ(isIpAddress(c.text), c.v4 || c.v6);
  EXPECT_EQ(isLoopbackIp(c.text), c.loopbackIp);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTextTest,
    ::testing::Values(
        TextCase{"1.2.3.4", true, false, false}, TextCase{"0.0.0.0", false, false, false},
        TextCase{"", false, false, false}, TextCase{"256.1.1.1", false, false, false},
        TextCase{"1.2.3", false, false, false}, TextCase{"1.2.3.4:80", false, false, false},
        TextCase{"host.test", false, false, false}, TextCase{"127.0.0.1", true, false, true},
        TextCase{"127.0.0.9", true, false, true}, TextCase{"::1", false, true, true},
        TextCase{"0:0:0:0:0:0:0:1", false, true, true}, TextCase{"0::1", false, true, false},
        TextCase{"::", false, true, false}, TextCase{"::ffff:1.2.3.4", false, true, false},
        TextCase{"fe80::1%eth0", false, true, false}, TextCase{"fe80::1%", false, false, false},
        TextCase{"[::1]", false, false, false}));

struct ClassCase {
  const char* text;
  bool privateV4;
  bool linkLocalV4;
  // The range is fe80::/10, so only the top ten bits decide: febf masked with ffc0 gives fe80 and
  // is in, fec0 stays fec0 and falls to the site-local range, and fe7f gives fe40 and is in
  // neither. A zone does not disturb the result.
  bool linkLocalV6;
  bool siteLocalV6;
  // The range is 2000::/3, decided by the top three bits: 3fff masked with e000 gives 2000 and is
  // in, 4000 is out. The documentation prefix 2001:db8 lies inside it and so counts as global.
  bool globalV6;
};
void PrintTo(const ClassCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddressClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(AddressClassTest, ClassifiesByRange) {
  const ClassCase& c = GetParam();
  EXPECT_EQ(isPrivateAddress(c.text), c.privateV4);
  EXPECT_EQ(isLinkLocalAddress(c.text), c.linkLocalV4);
  EXPECT_EQ(isIpv6LinkLocal(c.text), c.linkLocalV6);
  EXPECT_EQ(isIpv6SiteLocal(c.text), c.siteLocalV6);
  EXPECT_EQ(isIpv6GlobalUnicast(c.text), c.globalV6);
}

INSTANTIATE_TEST_SUITE_P(Ranges, AddressClassTest,
                         ::testing::Values(
                             // The whole of each private range, and its neighbours.
                             ClassCase{"10.0.0.1", true, false, false, false, false},
                             ClassCase{"10.1.2.3", true, false, false, false, false},
                             ClassCase{"10.255.255.255", true, false, false, false, false},
                             ClassCase{"9.255.255.255", false, false, false, false, false},
                             ClassCase{"11.0.0.0", false, false, false, false, false},
                             ClassCase{"172.16.5.1", true, false, false, false, false},
                             ClassCase{"172.16.200.1", true, false, false, false, false},
                             ClassCase{"172.31.255.255", true, false, false, false, false},
                             ClassCase{"172.15.255.255", false, false, false, false, false},
                             ClassCase{"172.32.0.0", false, false, false, false, false},
                             ClassCase{"192.168.0.1", true, false, false, false, false},
                             ClassCase{"192.169.0.1", false, false, false, false, false},
                             ClassCase{"10.0.0.999", false, false, false, false, false},
                             ClassCase{"169.254.1.1", false, true, false, false, false},
                             ClassCase{"169.255.1.1", false, false, false, false, false},
                             // IPv6 scopes.
                             ClassCase{"fe80::1", false, false, true, false, false},
                             ClassCase{"febf::1%eth0", false, false, true, false, false},
                             ClassCase{"fec0::1", false, false, false, true, false},
                             ClassCase{"feff::1", false, false, false, true, false},
                             ClassCase{"fe7f::1", false, false, false, false, false},
                             ClassCase{"2001:db8::1", false, false, false, false, true},
                             ClassCase{"3fff::1", false, false, false, false, true},
                             ClassCase{"4000::1", false, false, false, false, false},
                             ClassCase{"::1", false, false, false, false, false},
                             ClassCase{"not an address", false, false, false, false, false}));

// The first global address in list order wins, so ::5 is taken before ::6. With no global one in
// the list, the first entry comes back even though it is link-local, so a caller cannot take the
// result to be global.
TEST(AddressTest, PickGlobalIpv6Address) {
  EXPECT_EQ(pickGlobalIpv6Address({"fe80::1", "2001:db8::5", "2001:db8::6"}), "2001:db8::5");
  EXPECT_EQ(pickGlobalIpv6Address({"fe80::1", "fec0::2"}), "fe80::1");
  EXPECT_EQ(pickGlobalIpv6Address({}), "");
}

// ---- conversions --------------------------------------------------------

struct RecordCase {
  const char* text;
  uint16_t port;
  // 0 marks a text that gives no record. The remaining columns then describe an all-zero record,
  // whatever port was passed in.
  int family;
  const char* withPort;
  const char* withoutPort;
  // The size of the family's own sockaddr structure, 16 for IPv4 and 28 for IPv6, as socket calls
  // expect it, and not the size of the union.
  socklen_t length;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddressRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(AddressRecordTest, ParsesAndPrints) {
  const RecordCase& c = GetParam();
  const sockaddr_t a = parseAddress(c.text, c.port);
  EXPECT_EQ(a.sa.sa_family, c.family);
  EXPECT_EQ(addressToString(a), c.withPort);
  EXPECT_EQ(socketAddressToString(a), c.withoutPort);
  EXPECT_EQ(socketAddressLength(a), c.length);
  // The port is lost when the text does not parse: host.test with port 80 reads back as 0.
  EXPECT_EQ(addressPort(a), c.family == 0 ? 0 : c.port);
  // The record stores the port in network byte order while addressPort returns it in host order,
  // so the raw field is compared through htons.
  if (c.family == AF_INET) {
    EXPECT_EQ(a.v4.sin_port, htons(c.port));
  }
  if (c.family == AF_INET6) {
    EXPECT_EQ(a.v6.sin6_port, htons(c.port));
  }
  // The whole record is compared, so a failed parse may not leave a port or part of an address
  // behind.
  if (c.family == 0) {
    const sockaddr_t zero{};
    EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, AddressRecordTest,
    ::testing::Values(RecordCase{"1.2.3.4", 80, AF_INET, "1.2.3.4:80", "1.2.3.4", 16},
                      RecordCase{"255.255.255.255", 65535, AF_INET, "255.255.255.255:65535",
                                 "255.255.255.255", 16},
                      RecordCase{"2001:db8::1", 443, AF_INET6, "[2001:db8::1]:443", "2001:db8::1",
                                 28},
                      RecordCase{"::", 0, AF_INET6, "[::]:0", "", 28},
                      RecordCase{"fe80::1%eth0", 5, AF_INET6, "[fe80::1]:5", "fe80::1", 28},
                      RecordCase{"0.0.0.0", 80, 0, "", "", 0},
                      RecordCase{"host.test", 80, 0, "", "", 0}));

TEST(AddressTest, Ipv4Conversions) {
  // IPv4 numbers are passed around in network byte order: the bytes in memory are 1, 2, 3, 4 on
  // any machine.
  const uint32_t net = htonl(0x01020304);
  EXPECT_EQ(parseIpv4Text("1.2.3.4"), net);
  EXPECT_EQ(parseIpv4Text("1.2.3"), 0u);
  EXPECT_EQ(parseIpv4Text(""), 0u);

  const sockaddr_t fromText = makeIpv4SocketAddress("1.2.3.4", 9);
  const sockaddr_t fromNumber = makeIpv4SocketAddress(net, 9);
  EXPECT_TRUE(isSameSocketAddress(fromText, fromNumber));
  EXPECT_EQ(ipv4OfSocketAddress(fromText), net);

  // Unlike parseAddress, the makers keep the family and port when the text is bad and leave the
  // address zero. The family therefore does not tell a caller that the text failed; only the zero
  // address does.
  const sockaddr_t bad = makeIpv4SocketAddress("nope", 9);
  EXPECT_EQ(bad.sa.sa_family, AF_INET);
  EXPECT_EQ(ipv4OfSocketAddress(bad), 0u);
  EXPECT_EQ(addressToString(bad), "0.0.0.0:9");
  EXPECT_EQ(socketAddressToString(bad), "");

  const sockaddr_t badV6 = makeIpv6SocketAddress("nope", 7);
  EXPECT_EQ(badV6.sa.sa_family, AF_INET6);
  EXPECT_EQ(addressToString(badV6), "[::]:7");
}

TEST(AddressTest, InitSocketAddressGivesZeroedRecordAndLength) {
  // A family other than the two IP ones is still stored in the record, but its length is 0.
  for (const auto& [family, length] :
       std::vector<std::pair<int, socklen_t>>{{AF_INET, 16}, {AF_INET6, 28}, {AF_UNIX, 0}}) {
    // Starts at a value that no row expects, so a length that is never written shows up, also in
    // the row that expects 0.
    socklen_t got = 99;
    const sockaddr_t a = initSocketAddress(family, &got);
    EXPECT_EQ(a.sa.sa_family, family);
    EXPECT_EQ(got, length);
    EXPECT_EQ(addressPort(a), 0);
    EXPECT_EQ(socketAddressToString(a), "");
  }
}

// Only the zone is cut off; an address without one comes back the same, and a host name is not
// passed through.
TEST(AddressTest, CanonicalIpStringDropsTheZone) {
  EXPECT_EQ(canonicalIpString("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(canonicalIpString("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(canonicalIpString("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(canonicalIpString("host.test"), "");
}

struct SplitCase {
  const char* text;
  bool ok;
  const char* host;  // expected host; "<unchanged>" when not written
  int port;          // expected port; -1 when not written
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsHostAndPort) {
  const SplitCase& c = GetParam();
  // Both outputs start with values that no row uses as a result, so the test can tell a value that
  // was left alone from one that was written. A refused text must change neither, and a text
  // without a port must leave the port as it was.
  std::string host = "<unchanged>";
  uint16_t port = 0xbeef;
  EXPECT_EQ(splitHostPort(c.text, host, port), c.ok);
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(port, c.port < 0 ? 0xbeef : c.port);
}

// An IPv6 host needs brackets, since ::1 and a:b:80 have more than one colon and are refused. An
// explicit port 0 is written, unlike a port that is absent. Cut to 16 bits, 65536 would become 0
// and 70000 would become 4464, which is why those rows expect a refusal.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitHostPortTest,
    ::testing::Values(SplitCase{"[::1]", true, "::1", -1}, SplitCase{"[::1]:80", true, "::1", 80},
                      SplitCase{"[2001:db8::1]:0", true, "2001:db8::1", 0},
                      SplitCase{"host.test", true, "host.test", -1},
                      SplitCase{"host.test:8080", true, "host.test", 8080},
                      SplitCase{"1.2.3.4:65535", true, "1.2.3.4", 65535},
                      SplitCase{"", true, "", -1}, SplitCase{"a:b:80", false, "<unchanged>", -1},
                      SplitCase{"::1", false, "<unchanged>", -1},
                      // Ports that are no 16-bit decimal number are refused,
                      // not wrapped or half-read.
                      SplitCase{"1.2.3.4:65536", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:70000", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:99999999999", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:http", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:80x", false, "<unchanged>", -1},
                      SplitCase{"1.2.3.4:-1", false, "<unchanged>", -1},
                      SplitCase{"[::1]:+80", false, "<unchanged>", -1}));

TEST(AddressTest, SameSocketAddress) {
  const sockaddr_t v4 = makeIpv4SocketAddress("1.2.3.4", 80);
  const sockaddr_t v6 = makeIpv6SocketAddress("2001:db8::1", 80);

  sockaddr_t otherPort = makeIpv4SocketAddress("1.2.3.4", 81);
  sockaddr_t otherIp = makeIpv4SocketAddress("1.2.3.5", 80);
  // Two IPv6 records that differ only in scope id count as the same, while a different flow label
  // field makes them different.
  sockaddr_t otherScope = v6;
  otherScope.v6.sin6_scope_id = 3;
  sockaddr_t otherFlow = v6;
  otherFlow.v6.sin6_flowinfo = 1;
  sockaddr_t otherV6 = makeIpv6SocketAddress("2001:db8::2", 80);
  sockaddr_t noneA{};
  sockaddr_t noneB{};
  // Fills only the address bytes, so the family stays 0. Records without a family are equal
  // whatever the rest of them holds.
  std::memset(&noneB.v6.sin6_addr, 0xab, sizeof noneB.v6.sin6_addr);

  EXPECT_TRUE(isSameSocketAddress(v4, makeIpv4SocketAddress("1.2.3.4", 80)));
  EXPECT_FALSE(isSameSocketAddress(v4, otherPort));
  EXPECT_FALSE(isSameSocketAddress(v4, otherIp));
  EXPECT_FALSE(isSameSocketAddress(v4, v6));
  EXPECT_TRUE(isSameSocketAddress(v6, otherScope));
  EXPECT_FALSE(isSameSocketAddress(v6, otherFlow));
  EXPECT_FALSE(isSameSocketAddress(v6, otherV6));
  EXPECT_TRUE(isSameSocketAddress(noneA, noneB));
}

struct SplitStringCase {
  const char* text;
  std::vector<std::string> parts;
};
void PrintTo(const SplitStringCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SplitStringTest : public ::testing::TestWithParam<SplitStringCase> {};

// A comma ends a part instead of separating two, as std::getline does it: a,b, gives two parts and
// no third blank one, while a blank part before or between commas is kept.
TEST_P(SplitStringTest, SplitsLikeALineReader) {
  EXPECT_THAT(SplitString(GetParam().text, ','), ElementsAreArray(GetParam().parts));
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitStringTest,
                         ::testing::Values(SplitStringCase{"a,b,,c", {"a", "b", "", "c"}},
                                           SplitStringCase{"a,b,", {"a", "b"}},
                                           SplitStringCase{",a", {"", "a"}},
                                           SplitStringCase{",", {""}}, SplitStringCase{"", {}},
                                           SplitStringCase{"abc", {"abc"}}));

// ---- log masking ----------------------------------------------------------

struct MaskCase {
  const char* text;
  const char* masked;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MaskAddressTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskAddressTest, HidesTheMiddle) {
  EXPECT_EQ(maskAddressForLog(GetParam().text), GetParam().masked);
}

// The rows 1.2 and host.test have a single dot and so no middle to hide; they come back unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, MaskAddressTest,
                         ::testing::Values(MaskCase{"192.168.1.20:8000", "192.******.20:8000"},
                                           MaskCase{"10.0.0.1", "10.******.1"},
                                           MaskCase{"[2001:db8::1]:443", "[2001:******:1]:443"},
                                           MaskCase{"2001:db8::1", "2001:******:1"},
                                           MaskCase{"1.2", "1.2"},
                                           MaskCase{"host.test", "host.test"}, MaskCase{"", ""}));

class MaskingSwitchTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so masking does not stay on for tests that
  // run later in the same process.
  void TearDown() override { setIpMaskingEnabled(false); }
};

TEST_F(MaskingSwitchTest, LogStringsFollowTheSwitch) {
  const sockaddr_t a = makeIpv4SocketAddress("192.168.1.20", 8000);
  const sockaddr_t b = makeIpv6SocketAddress("2001:db8::1", 443);

  // Set explicitly, so the plain half of the test does not depend on the default or on what ran
  // before. The same records are printed again after the switch, which shows that it is read at
  // each call.
  setIpMaskingEnabled(false);
  EXPECT_FALSE(isIpMaskingEnabled());
  EXPECT_EQ(addressToLogString(a), "192.168.1.20:8000");
  EXPECT_EQ(addressToLogString(b), "[2001:db8::1]:443");
  EXPECT_EQ(addressToLogString(std::string("10.1.2.3")), "10.1.2.3");

  setIpMaskingEnabled(true);
  EXPECT_TRUE(isIpMaskingEnabled());
  EXPECT_EQ(addressToLogString(a), "192.******.20:8000");
  EXPECT_EQ(addressToLogString(b), "[2001:******:1]:443");
  EXPECT_EQ(addressToLogString(std::string("10.1.2.3")), "10.******.3");
}

// Compares with the literal text, so renaming the key by accident fails here instead of leaving a
// stored setting unread.
TEST(AddressTest, MaskingKeyName) { EXPECT_STREQ(kIpMaskingConfigKey, "rtc.desensitize.Ip"); }

// ---- NAT64 ------------------------------------------------------------------

// 64:ff9b::/96 as raw bytes.
const std::string kWellKnownPrefix("\x00\x64\xff\x9b\0\0\0\0\0\0\0\0", 12);

struct Nat64Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Raw bytes, not text. The rows with zero bytes pass an explicit length, because a plain literal
  // would end at the first zero.
  std::string prefix;
  const char* expected;
};
void PrintTo(const Nat64Case& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class Nat64Test : public ::testing::TestWithParam<Nat64Case> {};

TEST_P(Nat64Test, SynthesizesFromPrefixAndIpv4) {
  const sockaddr_t v4 = makeIpv4SocketAddress("192.0.2.33", 80);
  const sockaddr_t v6 = synthesizeNat64Address(v4, GetParam().prefix);
  EXPECT_EQ(v6.sa.sa_family, AF_INET6);
  EXPECT_EQ(addressToString(v6), GetParam().expected);
  EXPECT_EQ(v6.v6.sin6_flowinfo, 0u);
  EXPECT_EQ(v6.v6.sin6_scope_id, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, Nat64Test,
    ::testing::Values(Nat64Case{"wellKnown", kWellKnownPrefix, "[64:ff9b::c000:221]:80"},
                      Nat64Case{"longerPrefixUsesTwelveBytes",
                                std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 16),
                                "[2001:db8::c000:221]:80"},
                      Nat64Case{"shortPrefixIsZeroPadded", std::string("\x20\x01", 2),
                                "[2001::c000:221]:80"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record is rewritten in place. Mapping it a second time changes nothing, so a caller may map
// without first checking the family.
TEST(Nat64MapTest, MapsOnlyIpv4RecordsAndOnlyWithAPrefix) {
  sockaddr_t a = makeIpv4SocketAddress("192.0.2.33", 80);
  mapToNat64Address("", a);
  EXPECT_EQ(addressToString(a), "192.0.2.33:80");
  mapToNat64Address(kWellKnownPrefix, a);
  EXPECT_EQ(addressToString(a), "[64:ff9b::c000:221]:80");
  mapToNat64Address(kWellKnownPrefix, a);  // already IPv6: unchanged
  EXPECT_EQ(addressToString(a), "[64:ff9b::c000:221]:80");

  // Here the two functions differ: given an IPv6 record, synthesizeNat64Address returns a record
  // without a family, where mapToNat64Address leaves its argument as it was.
  EXPECT_EQ(synthesizeNat64Address(makeIpv6SocketAddress("::1", 1), kWellKnownPrefix).sa.sa_family,
            0);
}

TEST(Nat64MapTest, MapsOnlyIpv4Texts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.33", "64:ff9b::c000:221"},
      {"2001:db8::1", "2001:db8::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"host.test", "host.test"},
  };
  for (const auto& [in, out] : cases) {
    // A copy, because the function rewrites its argument and the table is const.
    std::string text = in;
    mapToNat64AddressString(kWellKnownPrefix, text);
    EXPECT_EQ(text, out) << in;
  }
  std::string text = "192.0.2.33";
  mapToNat64AddressString("", text);
  EXPECT_EQ(text, "192.0.2.33");
}

}  // namespace
}  // namespace ip
