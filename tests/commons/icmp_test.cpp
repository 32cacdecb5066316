#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/icmp/icmp_packet.h"
#include "commons/icmp/ping_client.h"
#include "fakes/packet_server.h"
#include "io_test_support.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {
namespace {

using icmp::IcmpVerdict;
using io_testing::IoFixture;
using io_testing::PlainUdp;
using zorva::testing::waitFor;
using PingClient = ping_client_none_win_general;

std::vector<uint8_t> v4Echo(uint8_t type, uint16_t id, uint16_t seq, uint64_t send_ms,
                            const char* target) {
  uint8_t b[icmp::kProbeLength];
  icmp::buildIcmpV4Echo(b, type, id, seq, send_ms, inet_addr(target));
  return {b, b + sizeof(b)};
}

// An IPv4 header (IHL 5) of `protocol` from `src` to `dst` before `payload`.
std::vector<uint8_t> withIpHeader(const std::vector<uint8_t>& payload, const char* src,
                                  const char* dst, uint8_t protocol = IPPROTO_ICMP) {
  std::vector<uint8_t> out(20, 0);
  out[0] = 0x45;
  out[9] = protocol;
  const in_addr_t s = inet_addr(src), d = inet_addr(dst);
  std::memcpy(out.data() + 12, &s, 4);
  std::memcpy(out.data() + 16, &d, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string text(const ip::sockaddr_t& a) { return ip::socketAddressToString(a); }

ip::sockaddr_t v6Source(const char* t) { return ip::parseAddress(t, 0); }

// ---- probes and decoders -----------------------------------------------------------------

TEST(IcmpCodecTest, ChecksumFollowsRfc1071AndProbesVerify) {
  const std::vector<uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(0x220d, icmp::internetChecksum(rfc));
  const std::vector<uint8_t> odd = {0x01};
  EXPECT_EQ(0xfeff, icmp::internetChecksum(odd));

  const auto echo = v4Echo(icmp::kIcmpEchoRequest, 0x1234, 7, 0x0102030405060708ull, "10.1.2.3");
  EXPECT_EQ(0, icmp::internetChecksum(echo)) << "a filled-in checksum sums to zero";
  EXPECT_EQ(8, echo[0]);
  EXPECT_EQ(0, std::memcmp(echo.data() + 4, "\x34\x12", 2)) << "identifier copied as stored";
  EXPECT_EQ(7, echo[6]);
  EXPECT_EQ(0, echo[7]);
  EXPECT_EQ(0x08, echo[8]) << "send time little-endian";
  EXPECT_EQ(0, std::memcmp(echo.data() + 16, "\x0a\x01\x02\x03", 4));
  EXPECT_EQ(0, echo[20] | echo[21] | echo[22] | echo[23]);

  uint8_t udp[icmp::kProbeLength];
  icmp::buildUdpProbe(udp, 5, inet_addr("192.0.2.9"));
  EXPECT_EQ(5, udp[0]);
  EXPECT_EQ(0, std::memcmp(udp + 8, "\xc0\x00\x02\x09", 4));

  EXPECT_EQ(37u, icmp::roundTripMs(1037, 1000));
  EXPECT_EQ(20u, icmp::roundTripMs(0x100000010ull, 0xfffffffcu)) << "tick wrapped past 32 bits";
}

TEST(IcmpCodecTest, V4EchoReplyRoundTripsOnDatagramAndRawSockets) {
  const auto reply = v4Echo(icmp::kIcmpEchoReply, 0xbeef, 513, 123456789, "127.0.0.1");
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "datagram");
    const auto bytes = raw ? withIpHeader(reply, "127.0.0.5", "127.0.0.1") : reply;
    const icmp::IcmpMessage m = icmp::parseIcmpV4(bytes, raw, 0xbeef);
    ASSERT_EQ(IcmpVerdict::kReply, m.verdict);
    EXPECT_EQ("127.0.0.1", text(m.target));
    EXPECT_TRUE(m.has_sequence);
    EXPECT_EQ(513, m.sequence);
    EXPECT_EQ(123456789u, m.send_ms32);
    if (raw) {
      EXPECT_EQ("127.0.0.5", text(m.header_source));
    }
    for (size_t n = 0; n < bytes.size(); ++n) {
      const auto v = icmp::parseIcmpV4({bytes.data(), n}, raw, 0xbeef).verdict;
      EXPECT_TRUE(v == IcmpVerdict::kMalformed || v == IcmpVerdict::kUnmatched) << n;
    }
    EXPECT_EQ(IcmpVerdict::kUnmatched, icmp::parseIcmpV4(bytes, raw, 0xbeee).verdict)
        << "another process's identifier";
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(IcmpVerdict::kUnmatched, icmp::parseIcmpV4(longer, raw, 0xbeef).verdict);
  }
}

TEST(IcmpCodecTest, V4RawHeaderLengthIsBoundedByTheBytes) {
  const auto reply = v4Echo(icmp::kIcmpEchoReply, 1, 0, 0, "127.0.0.1");
  auto bytes = withIpHeader(reply, "127.0.0.1", "127.0.0.1");
  struct Case {
    uint8_t first;
    IcmpVerdict expect;
  } cases[] = {
      {0x44, IcmpVerdict::kMalformed},  // IHL 4 is no header
      {0x4f, IcmpVerdict::kMalformed},  // 60-byte header: only 44 bytes there
      {0x65, IcmpVerdict::kMalformed},  // not IPv4
      {0x46, IcmpVerdict::kOther},      // 24-byte header: the ICMP part starts elsewhere
  };
  for (const Case& c : cases) {
    bytes[0] = c.first;
    EXPECT_EQ(c.expect, icmp::parseIcmpV4(bytes, true, 1).verdict) << int(c.first);
  }
}

TEST(IcmpCodecTest, V4ErrorsNameTheEmbeddedDestination) {
  // Synthesized from an error-queue record: round trip of the destination.
  const std::vector<uint8_t> synthetic =
      icmp::synthesizeTimeExceeded(ip::parseAddress("198.51.100.7", 23434));
  ASSERT_EQ(28u, synthetic.size());
  icmp::IcmpMessage m = icmp::parseIcmpV4(synthetic, false, 9);
  EXPECT_EQ(IcmpVerdict::kError, m.verdict);
  EXPECT_EQ(icmp::kIcmpTimeExceeded, m.type);
  EXPECT_EQ("198.51.100.7", text(m.target));
  EXPECT_FALSE(m.has_sequence);
  for (size_t n = 0; n < synthetic.size(); ++n) {
    EXPECT_EQ(IcmpVerdict::kMalformed, icmp::parseIcmpV4({synthetic.data(), n}, false, 9).verdict)
        << n;
  }

  // As a raw socket sees a router's answer to one of our echo requests.
  auto request = v4Echo(icmp::kIcmpEchoRequest, 0x0909, 4, 0, "198.51.100.7");
  std::vector<uint8_t> error = {icmp::kIcmpTimeExceeded, 0, 0, 0, 0, 0, 0, 0};
  const auto inner = withIpHeader(request, "10.0.0.2", "198.51.100.7");
  error.insert(error.end(), inner.begin(), inner.end());
  const auto raw = withIpHeader(error, "10.0.0.1", "10.0.0.2");
  m = icmp::parseIcmpV4(raw, true, 0x0909);
  ASSERT_EQ(IcmpVerdict::kError, m.verdict);
  EXPECT_EQ("198.51.100.7", text(m.target));
  EXPECT_EQ("10.0.0.1", text(m.header_source));
  EXPECT_TRUE(m.has_sequence);
  EXPECT_EQ(4, m.sequence);
  EXPECT_EQ(IcmpVerdict::kUnmatched, icmp::parseIcmpV4(raw, true, 0x0a0a).verdict)
      << "an error about another process's echo request";
  // Prefixes: errors quote only 8 bytes of the failed datagram, so one that
  // holds the echo header is whole; anything shorter is refused.
  const size_t quote_end = 20 + 8 + 20 + 8;
  for (size_t n = 0; n < raw.size(); ++n) {
    const icmp::IcmpMessage p = icmp::parseIcmpV4({raw.data(), n}, true, 0x0909);
    if (n < quote_end) {
      EXPECT_TRUE(p.verdict == IcmpVerdict::kMalformed || p.verdict == IcmpVerdict::kUnmatched)
          << n;
    } else {
      EXPECT_EQ(IcmpVerdict::kError, p.verdict) << n;
      EXPECT_EQ(4, p.sequence) << n;
    }
  }
  // A raw socket also sees errors about other traffic, e.g. UDP datagrams.
  std::vector<uint8_t> udp_error = {icmp::kIcmpUnreachable, 3, 0, 0, 0, 0, 0, 0};
  const auto udp_inner =
      withIpHeader(std::vector<uint8_t>(8, 0), "10.0.0.2", "198.51.100.7", IPPROTO_UDP);
  udp_error.insert(udp_error.end(), udp_inner.begin(), udp_inner.end());
  EXPECT_EQ(
      IcmpVerdict::kUnmatched,
      icmp::parseIcmpV4(withIpHeader(udp_error, "198.51.100.7", "10.0.0.2"), true, 0x0909).verdict);
  EXPECT_EQ(IcmpVerdict::kError, icmp::parseIcmpV4(udp_error, false, 0x0909).verdict)
      << "the same error read from a socket's error queue is ours";

  const auto other = v4Echo(icmp::kIcmpEchoRequest, 0x0909, 0, 0, "127.0.0.1");
  EXPECT_EQ(IcmpVerdict::kOther, icmp::parseIcmpV4(other, false, 0x0909).verdict);
}

TEST(IcmpCodecTest, V6RepliesAndErrors) {
  uint8_t b[icmp::kProbeLength];
  icmp::buildIcmpV6Echo(b, icmp::kIcmp6EchoReply, 0x4242, 3, 999);
  const std::vector<uint8_t> reply(b, b + sizeof(b));
  const ip::sockaddr_t source = v6Source("2001:db8::5");
  icmp::IcmpMessage m = icmp::parseIcmpV6(reply, source, 0x4242);
  ASSERT_EQ(IcmpVerdict::kReply, m.verdict);
  EXPECT_EQ("2001:db8::5", text(m.target)) << "an echo reply's target is its sender";
  EXPECT_EQ(3, m.sequence);
  EXPECT_EQ(999u, m.send_ms32);
  for (size_t n = 0; n < reply.size(); ++n) {
    const auto v = icmp::parseIcmpV6({reply.data(), n}, source, 0x4242).verdict;
    EXPECT_TRUE(v == IcmpVerdict::kMalformed || v == IcmpVerdict::kUnmatched) << n;
  }
  EXPECT_EQ(IcmpVerdict::kUnmatched, icmp::parseIcmpV6(reply, source, 0x4243).verdict);
  EXPECT_EQ(IcmpVerdict::kUnmatched, icmp::parseIcmpV6(reply, ip::sockaddr_t{}, 0x4242).verdict)
      << "no sender, no target";

  const std::vector<uint8_t> synthetic =
      icmp::synthesizeTimeExceeded(ip::parseAddress("2001:db8::77", 0));
  ASSERT_EQ(48u, synthetic.size());
  m = icmp::parseIcmpV6(synthetic, source, 1);
  ASSERT_EQ(IcmpVerdict::kError, m.verdict);
  EXPECT_EQ("2001:db8::77", text(m.target));
  for (size_t n = 0; n < synthetic.size(); ++n) {
    EXPECT_EQ(IcmpVerdict::kMalformed, icmp::parseIcmpV6({synthetic.data(), n}, source, 1).verdict)
        << n;
  }
  struct Case {
    uint8_t type, code;
    IcmpVerdict expect;
  } cases[] = {
      {icmp::kIcmp6TimeExceeded, 0, IcmpVerdict::kError},
      {icmp::kIcmp6Unreachable, 4, IcmpVerdict::kError},
      {icmp::kIcmp6Unreachable, 3, IcmpVerdict::kOther},
      {icmp::kIcmp6TimeExceeded, 1, IcmpVerdict::kOther},
      {icmp::kIcmp6EchoRequest, 0, IcmpVerdict::kOther},
  };
  for (const Case& c : cases) {
    auto bytes = synthetic;
    bytes[0] = c.type;
    bytes[1] = c.code;
    EXPECT_EQ(c.expect, icmp::parseIcmpV6(bytes, source, 1).verdict) << int(c.type);
  }
  EXPECT_TRUE(icmp::synthesizeTimeExceeded(ip::sockaddr_t{}).empty());
}

// Control bytes as recvmsg(MSG_ERRQUEUE) hands them out.
class ControlBuilder {
 public:
  void add(int level, int type, const void* data, size_t len) {
    const size_t at = bytes_.size();
    bytes_.resize(at + CMSG_SPACE(len), 0);
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(len);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(bytes_.data() + at, &h, sizeof(h));
    std::memcpy(bytes_.data() + at + CMSG_LEN(0), data, len);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> extendedError(uint8_t origin, uint8_t type, const ip::sockaddr_t& offender,
                                   size_t offender_len) {
  sock_extended_err ee{};
  ee.ee_errno = EHOSTUNREACH;
  ee.ee_origin = origin;
  ee.ee_type = type;
  ee.ee_code = 0;
  std::vector<uint8_t> out(sizeof(ee) + offender_len);
  std::memcpy(out.data(), &ee, sizeof(ee));
  std::memcpy(out.data() + sizeof(ee), &offender, offender_len);
  return out;
}

TEST(IcmpCodecTest, ErrorQueueRecordsOfBothFamilies) {
  struct Case {
    int family, level, type;
    uint8_t origin;
    const char* offender;
    size_t offender_len;
  } cases[] = {
      {AF_INET, IPPROTO_IP, IP_RECVERR, icmp::kErrOriginIcmp, "10.9.8.7", sizeof(sockaddr_in)},
      {AF_INET6, IPPROTO_IPV6, IPV6_RECVERR, icmp::kErrOriginIcmp6, "2001:db8::9",
       sizeof(sockaddr_in6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offender);
    ControlBuilder cb;
    const int ttl = 63;
    cb.add(c.level, 2, &ttl, sizeof(ttl));
    const auto ee = extendedError(c.origin, 11, ip::parseAddress(c.offender, 0), c.offender_len);
    cb.add(c.level, c.type, ee.data(), ee.size());
    icmp::ErrorQueueRecord r;
    ASSERT_TRUE(icmp::parseErrorQueueControl(cb.bytes(), c.family, r));
    EXPECT_EQ(c.origin, r.origin);
    EXPECT_EQ(11, r.type);
    EXPECT_EQ(static_cast<uint32_t>(EHOSTUNREACH), r.error);
    EXPECT_EQ(c.offender, text(r.offender));
    EXPECT_EQ(std::vector<int>{2}, r.other_types);
    // The other family's kind is not taken.
    EXPECT_FALSE(
        icmp::parseErrorQueueControl(cb.bytes(), c.family == AF_INET ? AF_INET6 : AF_INET, r));
    // The record is last: every strict prefix cuts it.
    const size_t full = CMSG_SPACE(sizeof(ttl)) + CMSG_LEN(ee.size());
    for (size_t n = 0; n < full; ++n) {
      EXPECT_FALSE(icmp::parseErrorQueueControl({cb.bytes().data(), n}, c.family, r)) << n;
    }
  }
}

TEST(IcmpCodecTest, ErrorQueueLengthsAreBounded) {
  const ip::sockaddr_t offender = ip::parseAddress("10.0.0.1", 0);
  icmp::ErrorQueueRecord r;
  {
    // An offender the record has no room for is left out.
    ControlBuilder cb;
    const auto ee = extendedError(icmp::kErrOriginIcmp, 11, offender, 4);
    cb.add(IPPROTO_IP, IP_RECVERR, ee.data(), ee.size());
    ASSERT_TRUE(icmp::parseErrorQueueControl(cb.bytes(), AF_INET, r));
    EXPECT_EQ(AF_UNSPEC, r.offender.sa.sa_family);
  }
  {
    // Too short for the extended error itself.
    ControlBuilder cb;
    const uint8_t little[8] = {};
    cb.add(IPPROTO_IP, IP_RECVERR, little, sizeof(little));
    EXPECT_FALSE(icmp::parseErrorQueueControl(cb.bytes(), AF_INET, r));
  }
  for (size_t bad_len : {size_t{0}, size_t{8}, size_t{4096}, SIZE_MAX}) {
    ControlBuilder cb;
    const auto ee = extendedError(icmp::kErrOriginIcmp, 11, offender, sizeof(sockaddr_in));
    cb.add(IPPROTO_IP, IP_RECVERR, ee.data(), ee.size());
    cmsghdr h;
    std::memcpy(&h, cb.bytes().data(), sizeof(h));
    h.cmsg_len = bad_len;
    std::memcpy(cb.bytes().data(), &h, sizeof(h));
    EXPECT_FALSE(icmp::parseErrorQueueControl(cb.bytes(), AF_INET, r)) << bad_len;
  }
}

TEST(IcmpCodecTest, SeededRandomBytesNeverOverread) {
  std::mt19937 rng(20240605);
  const ip::sockaddr_t source = v6Source("::1");
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes(rng() % 96);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // Steer some inputs into the interesting types.
    if (!bytes.empty() && i % 3 == 0) bytes[0] = static_cast<uint8_t>(i % 2 ? 0x45 : 11);
    const uint16_t id = static_cast<uint16_t>(rng());
    for (bool raw : {false, true}) {
      const icmp::IcmpMessage m = icmp::parseIcmpV4(bytes, raw, id);
      if (m.verdict == IcmpVerdict::kReply) {
        ASSERT_EQ(icmp::kProbeLength + (raw ? (bytes[0] & 0x0f) * 4u : 0u), bytes.size());
      }
    }
    const icmp::IcmpMessage m6 = icmp::parseIcmpV6(bytes, source, id);
    if (m6.verdict == IcmpVerdict::kReply) {
      ASSERT_EQ(icmp::kProbeLength, bytes.size());
    }
    if (m6.verdict == IcmpVerdict::kError) {
      ASSERT_GE(bytes.size(), 48u);
    }
    icmp::ErrorQueueRecord r;
    icmp::parseErrorQueueControl(bytes, i % 2 ? AF_INET : AF_INET6, r);
  }
}

// ---- configuration ---------------------------------------------------------------------

class PathFinderConfigTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    xpal_kobj_rm(0, "/uw/pyx");
  }
  void TearDown() override {
    xpal_kobj_rm(0, "/uw/pyx");
    IoFixture::TearDown();
  }
};

TEST_F(PathFinderConfigTest, EitherKeyAsksForThePathFinder) {
  EXPECT_FALSE(pathFinderWanted(*engine_));
  struct Case {
    const char* json;
    bool wanted;
  } cases[] = {
      {R"({"rtc.trace_route":false,"rtc.gateway_rtt":false})", false},
      {R"({"rtc.trace_route":true})", true},
      {R"({"rtc.trace_route":false,"rtc.gateway_rtt":true})", true},
      {R"({"rtc.gateway_rtt":0})", false},
      {R"({"rtc.gateway_rtt":1})", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, setGlobalParameters(c.json, kLocalParameterPriority)) << c.json;
    EXPECT_EQ(c.wanted, pathFinderWanted(*engine_)) << c.json;
  }
}

// ---- the client ------------------------------------------------------------------------

struct PingRecord {
  std::string address;
  int kind;
  uint32_t value;
};
struct IcmpTraceRecord {
  std::string address;
  int protocol;
  std::vector<PingClient::TraceHop> hops;
};

class PingClientTest : public IoFixture {
 protected:
  void cleanup() override { client_.reset(); }

  // A client whose ICMPv4 "datagram socket" is a plain UDP socket (so no
  // privilege is needed and the test can write its replies), and whose other
  // sockets are refused.
  void makeFakeClient() {
    PingClient::Options options;
    options.open_socket_for_test = [](int family, int type, int protocol) {
      if (family == AF_INET && type == SOCK_DGRAM && protocol == IPPROTO_ICMP) {
        return xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      }
      return -EACCES;
    };
    makeClient(options);
    ASSERT_TRUE(onMainGet<bool>([&] { return client_->hasSocketForTest(0); }));
    identifier_ = onMainGet<uint16_t>([&] { return client_->identifierForTest(AF_INET); });
    fake_port_ = ntohs(identifier_);
  }
  void makeClient(const PingClient::Options& options = {}) {
    onMain([&] {
      client_ = PingClient::create(
          *engine_,
          [this](PingClient::evhost& h, int kind, uint32_t value) {
            pings_.push_back({h.address, kind, value});
            pings_seen_++;
            if (on_ping_) on_ping_();
          },
          [this](PingClient::evhost& h, int protocol, std::vector<PingClient::TraceHop> hops) {
            traces_.push_back({h.address, protocol, std::move(hops)});
            traces_seen_++;
          },
          2000, options);
    });
  }
  int add(const std::string& address, int mode, int protocol, int repeat, int probes = 1,
          int max_hops = 0) {
    return onMainGet<int>([&] {
      return client_->addPingAddress(address, 2000, mode, protocol, repeat, probes, 0, max_hops);
    });
  }
  // Sends `bytes` from 127.0.0.1 to the fake ICMP socket and waits until the
  // client has taken one more datagram.
  void deliver(const std::vector<uint8_t>& bytes) {
    const uint64_t before = counters().datagrams_received;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(fake_port_);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::sendto(sender_.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)));
    ASSERT_TRUE(waitFor([&] { return counters().datagrams_received > before; }));
  }
  PingClient::Counters counters() {
    return onMainGet<PingClient::Counters>([&] { return client_->counters(); });
  }
  uint16_t sequenceOf(const std::string& address) {
    return onMainGet<uint16_t>([&] { return client_->findHostForTest(address)->sequence; });
  }

  std::unique_ptr<PingClient> client_;
  std::vector<PingRecord> pings_;
  std::vector<IcmpTraceRecord> traces_;
  std::atomic<int> pings_seen_{0};
  std::atomic<int> traces_seen_{0};
  std::function<void()> on_ping_;
  uint16_t identifier_ = 0;
  uint16_t fake_port_ = 0;
  PlainUdp sender_;
};

TEST_F(PingClientTest, PingOfLoopbackReportsARoundTripTime) {
  makeClient();
  if (!onMainGet<bool>([&] { return client_->hasSocketForTest(0); })) {
    GTEST_SKIP() << "neither a ping socket nor a raw ICMP socket can be opened here";
  }
  ASSERT_EQ(0, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 0));
  ASSERT_TRUE(waitFor([&] { return pings_seen_ > 0; }));
  onMain([&] {
    ASSERT_EQ(1u, pings_.size());
    EXPECT_EQ(PingClient::kResultReply, pings_[0].kind);
    EXPECT_LT(pings_[0].value, 1000u) << "loopback, on a clock that did not move";
    const PingClient::evhost* h = client_->findHostForTest("127.0.0.1");
    EXPECT_EQ(1u, h->replies);
    EXPECT_EQ(1, h->sequence);
    EXPECT_EQ(1u, client_->counters().probes_sent);
  });
  // Repeat 0: probing stopped but the address stays busy until clear().
  EXPECT_EQ(PingClient::kErrBusy, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 0));
  onMain([&] { client_->clear(); });
  EXPECT_EQ(0, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 0));
}

TEST_F(PingClientTest, TraceToLoopbackEndsAtTheFirstHop) {
  makeClient();
  if (!onMainGet<bool>([&] { return client_->hasSocketForTest(0); })) {
    GTEST_SKIP() << "neither a ping socket nor a raw ICMP socket can be opened here";
  }
  ASSERT_EQ(0, add("127.0.0.1", PingClient::kModeTrace, PingClient::kProtocolIcmp, 0, 3, 30));
  ASSERT_TRUE(waitFor([&] { return traces_seen_ > 0; }));
  onMain([&] {
    ASSERT_EQ(1u, traces_.size());
    ASSERT_EQ(1u, traces_[0].hops.size());
    const PingClient::TraceHop& hop = traces_[0].hops[0];
    EXPECT_EQ(std::set<std::string>{"127.0.0.1"}, hop.responders);
    EXPECT_EQ(0, hop.lost);
    EXPECT_LE(hop.min_ms, hop.average_ms);
    EXPECT_LE(hop.average_ms, hop.max_ms);
  });
  // A finished trace without repeat frees the address.
  EXPECT_EQ(0, add("127.0.0.1", PingClient::kModeTrace, PingClient::kProtocolIcmp, 0, 3, 30));
}

TEST_F(PingClientTest, UdpProbeLearnsFromTheErrorQueue) {
  makeClient();
  if (!onMainGet<bool>([&] { return client_->hasSocketForTest(2); })) {
    GTEST_SKIP() << "no UDP socket";
  }
  // Nothing listens on the probe port: the kernel queues a port-unreachable
  // error on the socket, which stands for the answer.
  ASSERT_EQ(0, add("127.0.0.1", 0, 3, 0));
  ASSERT_TRUE(waitFor([&] { return pings_seen_ > 0; }));
  onMain([&] {
    EXPECT_EQ(PingClient::kProtocolUdp, client_->findHostForTest("127.0.0.1")->protocol);
    ASSERT_EQ(1u, pings_.size());
    EXPECT_EQ(PingClient::kResultReply, pings_[0].kind);
  });
}

TEST_F(PingClientTest, AddressesAreCheckedAndBusyOnesRefused) {
  makeFakeClient();
  EXPECT_EQ(PingClient::kErrBadAddress, add("localhost", 0, 1, 1));
  EXPECT_EQ(PingClient::kErrBadAddress, add("", 0, 1, 1));
  EXPECT_EQ(0, add("127.0.0.1", 0, 1, 1));
  EXPECT_EQ(PingClient::kErrBusy, add("127.0.0.1", 0, 1, 1));
  onMain([&] { client_->clear(); });
  EXPECT_EQ(nullptr, onMainGet<const PingClient::evhost*>(
                         [&] { return client_->findHostForTest("127.0.0.1"); }));
  EXPECT_EQ(0, add("127.0.0.1", 0, 1, 1));
}

TEST_F(PingClientTest, MissingReplyIsReportedAtTheTimeOutAndProbingGoesOn) {
  makeFakeClient();
  ASSERT_EQ(0, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 0));
  EXPECT_EQ(1u, counters().send_failures) << "a UDP socket refuses port 0";
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs - 1);
  EXPECT_EQ(0, pings_seen_);
  xpal_vclock_advance(1);
  ASSERT_EQ(1, pings_seen_);
  onMain([&] {
    EXPECT_EQ(PingClient::kResultNoReply, pings_[0].kind);
    EXPECT_EQ(PingClient::kNoReplyTimeoutMs, pings_[0].value);
    EXPECT_EQ(1u, client_->findHostForTest("127.0.0.1")->no_replies);
  });
  EXPECT_EQ(1, sequenceOf("127.0.0.1"));
  // The next probe one ping interval later, its time-out after that.
  xpal_vclock_advance(1999);
  EXPECT_EQ(1u, counters().send_failures);
  xpal_vclock_advance(1);
  EXPECT_EQ(2u, counters().send_failures);
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs);
  EXPECT_EQ(2, pings_seen_);
}

TEST_F(PingClientTest, OnlyOurOwnRepliesCount) {
  makeFakeClient();
  ASSERT_EQ(0, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 1));
  const uint64_t sent_at = io_testing::kStartTickMs;

  deliver(v4Echo(icmp::kIcmpEchoReply, static_cast<uint16_t>(identifier_ + 1), 0, sent_at,
                 "127.0.0.1"));
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 5, sent_at, "127.0.0.1"));
  auto short_reply = v4Echo(icmp::kIcmpEchoReply, identifier_, 0, sent_at, "127.0.0.1");
  short_reply.pop_back();
  deliver(short_reply);
  EXPECT_EQ(3u, counters().unmatched_replies) << "other id, stale sequence, 23 bytes";
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 0, sent_at, "127.0.0.9"));
  EXPECT_EQ(1u, counters().unknown_hosts);
  deliver({0x45});
  EXPECT_EQ(1u, counters().malformed);
  EXPECT_EQ(0, pings_seen_);

  xpal_vclock_advance(42);
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 0, sent_at, "127.0.0.1"));
  ASSERT_EQ(1, pings_seen_);
  onMain([&] {
    EXPECT_EQ(PingClient::kResultReply, pings_[0].kind);
    EXPECT_EQ(42u, pings_[0].value);
    const PingClient::evhost* h = client_->findHostForTest("127.0.0.1");
    EXPECT_EQ(42u, h->min_rtt_ms);
    EXPECT_EQ(42u * 42u, h->rtt_square_sum);
  });
  // The same reply again is a duplicate of a finished sequence.
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 0, sent_at, "127.0.0.1"));
  EXPECT_EQ(1, pings_seen_);
  // Repeat 1: the no-reply timer is off and the next probe comes one ping
  // interval after the reply.
  const uint64_t failures = counters().send_failures;
  xpal_vclock_advance(1999);
  EXPECT_EQ(failures, counters().send_failures);
  xpal_vclock_advance(1);
  EXPECT_EQ(failures + 1, counters().send_failures);
  xpal_vclock_advance(4999);
  EXPECT_EQ(1, pings_seen_);
}

TEST_F(PingClientTest, TraceHopWithOneOfThreeAnswersLosesTwo) {
  makeFakeClient();
  ASSERT_EQ(0, add("127.0.0.1", PingClient::kModeTrace, PingClient::kProtocolIcmp, 0, 3, 30));
  xpal_vclock_advance(10);
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 0, io_testing::kStartTickMs, "127.0.0.1"));
  EXPECT_EQ(0, traces_seen_);
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs - 10);
  ASSERT_EQ(1, traces_seen_);
  onMain([&] {
    ASSERT_EQ(1u, traces_[0].hops.size());
    const PingClient::TraceHop& hop = traces_[0].hops[0];
    EXPECT_EQ(2, hop.lost);
    EXPECT_EQ(std::set<std::string>{"127.0.0.1"}, hop.responders);
    EXPECT_DOUBLE_EQ(10.0, hop.average_ms);
    EXPECT_DOUBLE_EQ(10.0, hop.min_ms);
    EXPECT_DOUBLE_EQ(10.0, hop.max_ms);
    EXPECT_DOUBLE_EQ(0.0, hop.stddev_ms);
  });
  // Timers gone: a late answer only logs, and the address may be added again.
  deliver(v4Echo(icmp::kIcmpEchoReply, identifier_, 1, io_testing::kStartTickMs, "127.0.0.1"));
  EXPECT_EQ(1, traces_seen_);
  EXPECT_EQ(0, add("127.0.0.1", PingClient::kModeTrace, PingClient::kProtocolIcmp, 0, 3, 30));
}

TEST_F(PingClientTest, SilentHopsEndAtTheMaximum) {
  makeFakeClient();
  ASSERT_EQ(0, add("127.0.0.2", PingClient::kModeTrace, PingClient::kProtocolIcmp, 0, 3, 2));
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs);
  EXPECT_EQ(0, traces_seen_);
  EXPECT_EQ(1, sequenceOf("127.0.0.2"));
  xpal_vclock_advance(1);  // the next hop's probes
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs - 1);
  EXPECT_EQ(0, traces_seen_);
  xpal_vclock_advance(1);
  ASSERT_EQ(1, traces_seen_);
  onMain([&] {
    ASSERT_EQ(2u, traces_[0].hops.size());
    for (const PingClient::TraceHop& hop : traces_[0].hops) {
      EXPECT_TRUE(hop.responders.empty());
      EXPECT_EQ(3, hop.lost);
      EXPECT_DOUBLE_EQ(PingClient::kNoSample, hop.average_ms);
      EXPECT_DOUBLE_EQ(PingClient::kNoSample, hop.min_ms);
      EXPECT_DOUBLE_EQ(0.0, hop.max_ms);
      EXPECT_DOUBLE_EQ(0.0, hop.stddev_ms);
    }
    EXPECT_EQ(PingClient::kProtocolIcmp, traces_[0].protocol);
  });
}

TEST_F(PingClientTest, ClientMayBeDestroyedInsideItsCallback) {
  makeFakeClient();
  on_ping_ = [&] { client_.reset(); };
  ASSERT_EQ(0, add("127.0.0.1", 0, PingClient::kProtocolIcmp, 1));
  xpal_vclock_advance(PingClient::kNoReplyTimeoutMs);
  EXPECT_EQ(1, pings_seen_);
  EXPECT_EQ(nullptr, onMainGet<PingClient*>([&] { return client_.get(); }));
  xpal_vclock_advance(10000);
  EXPECT_EQ(1, pings_seen_);
}

TEST_F(PingClientTest, ClientWithoutSocketsSendsNothing) {
  PingClient::Options options;
  options.open_socket_for_test = [](int, int, int) { return -EPERM; };
  makeClient(options);
  onMain([&] {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(client_->hasSocketForTest(i));
  });
  ASSERT_EQ(0, add("::1", 0, PingClient::kProtocolIcmp, 1));
  EXPECT_EQ(0u, counters().probes_sent);
  EXPECT_EQ(1u, counters().send_failures);
}

}  // namespace
}  // namespace zorva::commons
