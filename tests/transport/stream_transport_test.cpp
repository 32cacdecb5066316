#include "transport/stream_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/root_certs.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/proxy_link_transport.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"
#include "xpal/xpal_clock.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::patternBytes;
using testing::RawPacket;
using testing::Recorder;
using zorva::testing::makeFrame;
using zorva::testing::PacketServer;
using zorva::testing::testPki;
using zorva::testing::waitFor;

constexpr uint16_t kStreamService = 7;
constexpr uint16_t kStreamUri = 21;

class StreamTransportTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    zorva::testing::trustTestRoot();
    onMain([&] { facility_ = std::make_unique<TransportFacility>(shim_); });
  }
  void cleanup() override {
    transport_.reset();
    facility_.reset();
  }

  // A stream transport from the facility towards `port` on 127.0.0.1.
  void open(uint16_t port, TlsOptions options = TlsOptions()) {
    onMain([&] {
      transport_ = facility_->CreateTcpTransport(&recorder_, false, std::move(options));
      ASSERT_TRUE(transport_);
      EXPECT_TRUE(transport_->Connect(ip::parseAddress("127.0.0.1", port), ip::sockaddr_t{}));
      // Never reported from inside Connect.
      EXPECT_TRUE(recorder_.connects().empty());
    });
  }
  bool connected() {
    return waitFor([&] { return !recorder_.connects().empty(); }) && recorder_.connects()[0];
  }
  static TlsOptions tlsTo(const std::string& domain) {
    TlsOptions o(1);
    o.verifyDomain = domain;
    o.serverName = domain;
    return o;
  }

  std::unique_ptr<TransportFacility> facility_;
  TransportPtr transport_;
  Recorder recorder_;
};

// ---- plain TCP ------------------------------------------------------------------------------

TEST_F(StreamTransportTest, FramesOfEverySizeRoundTripOverTcp) {
  PacketServer server;
  server.setDefaultHandler(PacketServer::echo());
  open(server.tcpPort());
  ASSERT_TRUE(connected());
  EXPECT_EQ(kLinkTcp, onMainGet<int>([&] { return transport_->GetLinkType(); }));
  EXPECT_TRUE(onMainGet<bool>([&] { return transport_->IsConnected(); }));
  // Empty body, the largest two-byte frame, the smallest three-byte frame and
  // the largest frame the prefix can carry.
  const std::vector<size_t> sizes = {0, 1, 0x7fff - 6, 0x7fff - 5, 0x7fffff - 7};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const RawPacket p(static_cast<uint16_t>(kStreamService + i),
                      static_cast<uint16_t>(kStreamUri + i),
                      patternBytes(sizes[i], static_cast<uint8_t>(i)));
    ASSERT_EQ(0, onMainGet<int>([&] { return transport_->SendPacket(p); })) << sizes[i];
  }
  ASSERT_TRUE(
      waitFor([&] { return recorder_.packetCount() == sizes.size(); }, std::chrono::seconds(30)));
  const auto packets = recorder_.packets();
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(kStreamService + i, packets[i].service);
    EXPECT_EQ(kStreamUri + i, packets[i].uri);
    EXPECT_EQ(patternBytes(sizes[i], static_cast<uint8_t>(i)), packets[i].body) << sizes[i];
  }
}

TEST_F(StreamTransportTest, SplitAndCoalescedFramesAreReassembled) {
  PacketServer server;
  open(server.tcpPort());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(server.waitForConnections(1));
  Bytes stream;
  const std::vector<Bytes> bodies = {Bytes{1, 2, 3}, Bytes{}, patternBytes(40000, 9)};
  for (const auto& b : bodies) {
    const Bytes f = makeFrame(kStreamService, kStreamUri, b);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const Bytes longForm = makeFrame(kStreamService, kStreamUri, Bytes{5}, true);
  stream.insert(stream.end(), longForm.begin(), longForm.end());
  const int conn = server.lastConnection();
  // The first frames byte by byte, then the rest in one write.
  for (size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(server.injectTcp(conn, Bytes{stream[i]}));
    ASSERT_TRUE(waitOnMain([&] { return recorder_.dataCalls().size() > i; }));
  }
  ASSERT_TRUE(server.injectTcp(conn, Bytes(stream.begin() + 12, stream.end())));
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 4; }));
  const auto packets = recorder_.packets();
  EXPECT_EQ(bodies[0], packets[0].body);
  EXPECT_EQ(bodies[1], packets[1].body);
  EXPECT_EQ(bodies[2], packets[2].body);
  EXPECT_EQ(Bytes{5}, packets[3].body);
}

TEST_F(StreamTransportTest, ConnectFailureArrivesFromTheQueue) {
  uint16_t closedPort = 0;
  {
    PacketServer gone;
    closedPort = gone.tcpPort();
  }
  open(closedPort);
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, recorder_.connects());
  EXPECT_TRUE(recorder_.errors().empty());
  EXPECT_TRUE(shim_->logger().contains("[facility] generic tcp connect fail, remote: 127.0.0.1"));
  // A second Connect changes nothing.
  EXPECT_FALSE(onMainGet<bool>([&] {
    return transport_->Connect(ip::parseAddress("127.0.0.1", closedPort), ip::sockaddr_t{});
  }));
}

TEST_F(StreamTransportTest, ConnectionThatCannotBeMadeFailsFromTheQueue) {
  onMain([&] {
    transport_ = facility_->CreateTcpTransport(&recorder_, false, TlsOptions());
    // An address the platform cannot make a connection for.
    EXPECT_TRUE(transport_->Connect(ip::sockaddr_t{}, ip::sockaddr_t{}));
    EXPECT_TRUE(recorder_.connects().empty());
  });
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, recorder_.connects());
}

TEST_F(StreamTransportTest, SendBeforeConnectIsRefused) {
  PacketServer server;
  onMain([&] {
    transport_ = facility_->CreateTcpTransport(&recorder_, false, TlsOptions());
    EXPECT_EQ(kSendNotConnected, transport_->SendPacket(RawPacket(1, 2)));
    EXPECT_EQ(kSendNotConnected, transport_->Send("x", 1));
    transport_->Connect(ip::parseAddress("127.0.0.1", server.tcpPort()), ip::sockaddr_t{});
    EXPECT_EQ(kSendNotConnected, transport_->Send("x", 1));
    EXPECT_FALSE(transport_->IsConnected());
  });
  ASSERT_TRUE(connected());
}

TEST_F(StreamTransportTest, ReleaseInsideOnPacketDeletesAfterTheCallback) {
  PacketServer server;
  open(server.tcpPort());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(server.waitForConnections(1));
  recorder_.onPacket = [&](INetworkTransport*, const Recorder::Packet&) { transport_.reset(); };
  Bytes two = makeFrame(kStreamService, kStreamUri, Bytes{1});
  const Bytes second = makeFrame(kStreamService, kStreamUri, Bytes{2});
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(server.injectTcp(server.lastConnection(), two));
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 1; }));
  // The second frame of the same read reaches nobody. The server seeing the
  // connection close proves the transport's socket is gone, so nothing later
  // can arrive either; an idle main queue holds no delivery that started
  // before.
  ASSERT_TRUE(waitFor([&] { return !server.isOpen(server.lastConnection()); }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, recorder_.packetCount());
  EXPECT_TRUE(recorder_.errors().empty());
  EXPECT_FALSE(onMainGet<bool>([&] { return transport_ != nullptr; }));
}

TEST_F(StreamTransportTest, ReleaseInsideOnConnectAndOnErrorIsSafe) {
  PacketServer server;
  recorder_.onConnect = [&](INetworkTransport*, bool) { transport_.reset(); };
  open(server.tcpPort());
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_FALSE(onMainGet<bool>([&] { return transport_ != nullptr; }));

  Recorder second;
  second.onError = [&](INetworkTransport*, int) { transport_.reset(); };
  onMain([&] {
    transport_ = facility_->CreateTcpTransport(&second, false, TlsOptions());
    transport_->Connect(ip::parseAddress("127.0.0.1", server.tcpPort()), ip::sockaddr_t{});
  });
  ASSERT_TRUE(waitFor([&] { return !second.connects().empty(); }));
  ASSERT_TRUE(server.waitForConnections(2));
  server.closeConnection(server.lastConnection());
  ASSERT_TRUE(waitFor([&] { return !second.errors().empty(); }));
  EXPECT_EQ(std::vector<int>{kErrorSocket}, second.errors());
  EXPECT_FALSE(onMainGet<bool>([&] { return transport_ != nullptr; }));
}

TEST_F(StreamTransportTest, PeerCloseIsReportedAsSocketError) {
  PacketServer server;
  open(server.tcpPort());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(server.waitForConnections(1));
  server.closeConnection(server.lastConnection());
  ASSERT_TRUE(waitFor([&] { return !recorder_.errors().empty(); }));
  EXPECT_EQ(std::vector<int>{kErrorSocket}, recorder_.errors());
  EXPECT_FALSE(onMainGet<bool>([&] { return transport_->IsConnected(); }));
}

// ---- TLS --------------------------------------------------------------------------------------

TEST_F(StreamTransportTest, FramesRoundTripOverVerifiedTls) {
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = zorva::testing::tlsServerLayer(testPki().leaf);
  PacketServer server(o);
  server.setDefaultHandler(PacketServer::echo());
  open(server.tcpPort(), tlsTo("server.test"));
  ASSERT_TRUE(connected());
  EXPECT_EQ(kVerifyOk, onMainGet<int>([&] { return transport_->GetCertVerifyResult(); }));
  EXPECT_TRUE(shim_->logger().contains("tcptls handshake success with 127.0.0.1"));
  const std::vector<size_t> sizes = {0, 100, 0x7fff - 5, 300000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const RawPacket p(kStreamService, static_cast<uint16_t>(i), patternBytes(sizes[i], 3));
    ASSERT_EQ(0, onMainGet<int>([&] { return transport_->SendPacket(p); }));
  }
  ASSERT_TRUE(
      waitFor([&] { return recorder_.packetCount() == sizes.size(); }, std::chrono::seconds(20)));
  const auto packets = recorder_.packets();
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(i, packets[i].uri);
    EXPECT_EQ(patternBytes(sizes[i], 3), packets[i].body);
  }
}

struct BadCertCase {
  const char* name;
  const zorva::testing::PemCert& (*cert)();
  uint32_t result;
  const char* suffix;
  // The warning naming the refused peer and the verifier's reason.
  const char* warning;
};

class TlsCertificateTest : public StreamTransportTest,
                           public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(TlsCertificateTest, RefusedCertificateFailsTheConnect) {
  const BadCertCase& c = GetParam();
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = zorva::testing::tlsServerLayer(c.cert());
  PacketServer server(o);
  open(server.tcpPort(), tlsTo("server.test"));
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, recorder_.connects());
  EXPECT_EQ(static_cast<int>(c.result),
            onMainGet<int>([&] { return transport_->GetCertVerifyResult(); }));
  const std::string line =
      "tcptls handshake failure with 127.0.0.1:" + std::to_string(server.tcpPort()) + c.suffix;
  EXPECT_TRUE(shim_->logger().contains(line)) << shim_->logger().all();
  const std::string warning = std::string("tls peer server.test (127.0.0.1:") +
                              std::to_string(server.tcpPort()) + ") not trusted: " + c.warning;
  EXPECT_EQ(2, shim_->logger().levelOf(warning)) << shim_->logger().all();
  EXPECT_EQ(0u, server.packetCount());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsCertificateTest,
    ::testing::Values(
        BadCertCase{"expired",
                    []() -> const zorva::testing::PemCert& { return testPki().expiredLeaf; },
                    kCertHasExpired, ", cert verify code: 10 CertHasExpired, unrecoverable error!",
                    "certificate has expired (verify error 10)"},
        BadCertCase{
            "wrongHost", []() -> const zorva::testing::PemCert& { return testPki().wrongHostLeaf; },
            kHostnameMismatch, ", cert verify code: 62 HostnameMismatch, unrecoverable error!",
            "hostname mismatch (verify error 62)"},
        BadCertCase{"unknownIssuer",
                    []() -> const zorva::testing::PemCert& { return testPki().unknownCaLeaf; },
                    kCertUntrusted, ", cert verify code: 20 CertUntrusted, unrecoverable error!",
                    "unable to get local issuer certificate (verify error 20)"},
        BadCertCase{"selfSigned",
                    []() -> const zorva::testing::PemCert& { return testPki().selfSignedLeaf; },
                    kCertUntrusted, ", cert verify code: 18 CertUntrusted, unrecoverable error!",
                    "self-signed certificate (verify error 18)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTransportTest, AcceptAnyCertificateConnectsToAnUntrustedPeer) {
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = zorva::testing::tlsServerLayer(testPki().unknownCaLeaf);
  PacketServer server(o);
  server.setDefaultHandler(PacketServer::echo());
  shim_->setIgnoreCertificate(true);
  open(server.tcpPort(), tlsTo("server.test"));
  ASSERT_TRUE(connected());
  ASSERT_EQ(0, onMainGet<int>([&] { return transport_->SendPacket(RawPacket(1, 1, {9})); }));
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 1; }));
}

// ---- building blocks -------------------------------------------------------------------------------------

TEST(CertVerifyResultTest, ErrorNumbersMapToResults) {
  const std::vector<std::pair<long, uint32_t>> table = {{0, kVerifyOk},
                                                        {7, kCertSignatureFailure},
                                                        {9, kCertNotYetValid},
                                                        {10, kCertHasExpired},
                                                        {21, kUnableToVerifyLeafSignature},
                                                        {24, kInvalidCa},
                                                        {27, kCertUntrusted},
                                                        {28, kCertRejected},
                                                        {62, kHostnameMismatch},
                                                        {65, kInvalidCall},
                                                        {66, kIssuerLookupError},
                                                        {18, kCertUntrusted},
                                                        {19, kCertUntrusted},
                                                        {20, kCertUntrusted},
                                                        {2, kCertUntrusted},
                                                        {1, kCertUntrusted}};
  for (const auto& [error, result] : table) {
    EXPECT_EQ(result, certVerifyResultFromError(error)) << error;
  }
  EXPECT_STREQ("NytCertError", certVerifyResultName(kNytCertError));
  EXPECT_STREQ("Unknown", certVerifyResultName(12));
}

TEST(StreamBufferTest, HandsOverWholeUnitsAndKeepsTheRest) {
  // A consumer of 4-byte units.
  std::vector<std::string> units;
  StreamBuffer buffer(
      [&](const uint8_t* d, size_t n) -> int {
        if (n < 4) return 0;
        units.emplace_back(reinterpret_cast<const char*>(d), 4);
        return 4;
      },
      10);
  EXPECT_FALSE(buffer.Feed(nullptr, 3));
  EXPECT_FALSE(buffer.Feed(reinterpret_cast<const uint8_t*>("x"), 0));
  ASSERT_TRUE(buffer.Feed(reinterpret_cast<const uint8_t*>("aaaabb"), 6));
  EXPECT_EQ((std::vector<std::string>{"aaaa"}), units);
  EXPECT_EQ(2u, buffer.held());
  ASSERT_TRUE(buffer.Feed(reinterpret_cast<const uint8_t*>("bbccccd"), 7));
  EXPECT_EQ((std::vector<std::string>{"aaaa", "bbbb", "cccc"}), units);
  EXPECT_EQ(1u, buffer.held());
  // Held plus input beyond the capacity: refused whole, nothing taken.
  EXPECT_FALSE(buffer.Feed(reinterpret_cast<const uint8_t*>("0123456789"), 10));
  EXPECT_EQ(1u, buffer.held());
  ASSERT_TRUE(buffer.Feed(reinterpret_cast<const uint8_t*>("ddd"), 3));
  EXPECT_EQ(4u, units.size());
  EXPECT_EQ(0u, buffer.held());
}

TEST(StreamBufferTest, ConsumerErrorFailsTheFeed) {
  StreamBuffer buffer([](const uint8_t*, size_t) { return -1; }, 100);
  EXPECT_FALSE(buffer.Feed(reinterpret_cast<const uint8_t*>("abc"), 3));
  StreamBuffer none(nullptr, 100);
  EXPECT_FALSE(none.Feed(reinterpret_cast<const uint8_t*>("abc"), 3));
}

// ---- cloud-proxy link
// ----------------------------------------------------------------------------

class FakeChannelProvider : public ITcpProxyChannelProvider {
 public:
  bool CreateChannel(ITcpProxyLinkUser* u, uint32_t kind, const ip::sockaddr_t& remote) override {
    user = u;
    kinds.push_back(kind);
    lastRemote = remote;
    return true;
  }
  bool RemoveUser(uint32_t, ITcpProxyLinkUser* u) override {
    removed.push_back(u);
    return true;
  }
  int SendUdp(uint16_t link, const ip::sockaddr_t&, const char* d, size_t n) override {
    sent.emplace_back("udp" + std::to_string(link) + ":" + std::string(d, n));
    return 0;
  }
  int SendTcp(uint16_t link, const char* d, size_t n) override {
    sent.emplace_back("tcp" + std::to_string(link) + ":" + std::string(d, n));
    return 0;
  }
  int GetTransportHandle() override { return 42; }
  uint64_t GetLastSendTime() override { return 0; }
  std::string GetJoinText() override { return "joined"; }

  ITcpProxyLinkUser* user = nullptr;
  std::vector<uint32_t> kinds;
  std::vector<ITcpProxyLinkUser*> removed;
  std::vector<std::string> sent;
  ip::sockaddr_t lastRemote{};
};

TEST(ProxyLinkTransportTest, StreamChannelConnectsSendsAndReportsLoss) {
  FakeChannelProvider provider;
  Recorder recorder;
  auto* link = new ProxyLinkTransport(&recorder, &provider, 1);
  TransportPtr owner(link);
  EXPECT_EQ(kLinkTcpTcpProxy, link->GetLinkType());
  EXPECT_EQ(kSendNoProxyLink, link->Send("a", 1));
  ASSERT_TRUE(link->Connect(ip::parseAddress("127.0.0.1", 80), ip::sockaddr_t{}));
  EXPECT_EQ(std::vector<uint32_t>{ITcpProxyChannelProvider::kTcpChannel}, provider.kinds);
  link->OnLinkReady(9);
  EXPECT_EQ(std::vector<bool>{true}, recorder.connects());
  EXPECT_EQ(0, link->Send("hi", 2));
  EXPECT_EQ(std::vector<std::string>{"tcp9:hi"}, provider.sent);
  EXPECT_EQ(42, link->GetNativeHandle());
  EXPECT_EQ("joined", link->GetProxyInfo());
  link->OnProxyDisconnected();
  EXPECT_EQ(std::vector<int>{kErrorProxyDisconnected}, recorder.errors());
  EXPECT_EQ(-1, link->GetNativeHandle());
  EXPECT_EQ(kSendNoProxyLink, link->Send("a", 1));
}

TEST(ProxyLinkTransportTest, DatagramChannelLossBeforeReadyFailsTheConnect) {
  FakeChannelProvider provider;
  Recorder recorder;
  {
    auto* link = new ProxyLinkTransport(&recorder, &provider, 0);
    TransportPtr owner(link);
    EXPECT_EQ(kLinkUdpTcpProxy, link->GetLinkType());
    link->Connect(ip::parseAddress("127.0.0.1", 80), ip::sockaddr_t{});
    link->OnProxyDisconnected();
    EXPECT_EQ(std::vector<bool>{false}, recorder.connects());
    EXPECT_TRUE(recorder.errors().empty());
  }
  {
    auto* link = new ProxyLinkTransport(&recorder, &provider, 0);
    TransportPtr owner(link);
    link->Connect(ip::parseAddress("127.0.0.1", 80), ip::sockaddr_t{});
    link->OnLinkReady(3);
    EXPECT_EQ(0, link->Send("d", 1));
    EXPECT_EQ("udp3:d", provider.sent.back());
    link->OnProxyDestroyed();
    EXPECT_EQ(std::vector<int>{kErrorProxyDestroyed}, recorder.errors());
    provider.removed.clear();
  }
  // A provider that went away is not told of the release.
  EXPECT_TRUE(provider.removed.empty());
}

}  // namespace
}  // namespace transport
