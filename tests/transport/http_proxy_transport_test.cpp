#include "transport/http_proxy_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/connect_proxy.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"
#include "xpal/xpal_clock.h"

extern char** environ;

namespace transport {
namespace {

using testing::Bytes;
using testing::patternBytes;
using testing::RawPacket;
using testing::Recorder;
using zorva::testing::ConnectProxy;
using zorva::testing::makeFrame;
using zorva::testing::PacketServer;
using zorva::testing::testPki;
using zorva::testing::waitFor;

// Routes every TCP-family transport through one HTTP CONNECT proxy, as the
// proxy manager does for configuration types 17 and 19.
class HttpProxyRouting : public IFacilityProxyManager {
 public:
  HttpProxyRouting(uint32_t type, HttpProxyServer proxy) : type_(type), proxy_(std::move(proxy)) {}
  void SetProxyConfig(const ProxyConfig&, zorva::ap::IAccessPointClient*) override {}
  void FillTransportConfig(TransportConfig& config) override {
    config.proxyType = type_;
    if (config.type == kTransportTcpFamily) config.direct = 1;
    config.httpProxy = proxy_;
  }
  void Stop() override {}
  uint32_t GetProxyType() const override { return type_ == kProxyTypeHttpConnect ? 6 : 9; }
  std::string GetServerText() const override { return {}; }
  bool HasTcpProxy() const override { return false; }

 private:
  uint32_t type_;
  HttpProxyServer proxy_;
};

// tinyproxy on a loopback port with a generated configuration; stopped (by
// its process id) in the destructor.
class TinyProxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  TinyProxy() {
    if (access(kBinary, X_OK) != 0) return;
    port_ = freePort();
    char dir[] = "/tmp/zp-tinyproxy-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
        << "Allow 127.0.0.1\nLogLevel Critical\nLogFile \"" << dir_ << "/log\"\n";
    out.close();
    const char* argv[] = {kBinary, "-d", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kBinary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) ready_ = waitFor([&] { return accepts(); }, std::chrono::seconds(5));
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/tinyproxy.conf").c_str());
      std::remove((dir_ + "/log").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  static uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
  bool ready_ = false;
};

class HttpProxyTransportTest : public testing::TransportFixture {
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

  void routeThrough(uint32_t type, uint16_t proxyPort, const std::string& user = "",
                    const std::string& password = "") {
    HttpProxyServer proxy;
    proxy.host = "127.0.0.1";
    proxy.port = proxyPort;
    proxy.userName = user;
    proxy.password = password;
    onMain([&] {
      facility_->SetProxyManagerForTest(std::make_unique<HttpProxyRouting>(type, proxy));
    });
  }
  void open(uint16_t port, TlsOptions options) {
    onMain([&] {
      transport_ = facility_->CreateTcpTransport(&recorder_, false, std::move(options));
      ASSERT_TRUE(transport_);
      EXPECT_EQ(kLinkTcpHttpProxy, transport_->GetLinkType());
      EXPECT_FALSE(isTcpLinkType(transport_->GetLinkType()));
      transport_->Connect(ip::parseAddress("127.0.0.1", port), ip::sockaddr_t{});
      EXPECT_EQ(kSendNotConnected, transport_->Send("x", 1));
    });
  }
  static TlsOptions tlsTo(const std::string& domain) {
    TlsOptions o(1);
    o.verifyDomain = domain;
    o.serverName = domain;
    return o;
  }
  // A TLS packet server (echo) behind the proxy.
  static PacketServer::Options tlsServer() {
    PacketServer::Options o;
    o.udp = false;
    o.tcp_layer = zorva::testing::tlsServerLayer(testPki().leaf);
    return o;
  }
  void expectRoundTrip() {
    ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(std::vector<bool>{true}, recorder_.connects()) << shim_->logger().all();
    for (size_t size : {size_t{0}, size_t{5000}, size_t{0x7fff - 5}}) {
      ASSERT_EQ(0, onMainGet<int>([&] {
                  return transport_->SendPacket(RawPacket(9, 9, patternBytes(size, 2)));
                }));
    }
    ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(patternBytes(0x7fff - 5, 2), recorder_.packets()[2].body);
  }

  std::unique_ptr<TransportFacility> facility_;
  TransportPtr transport_;
  Recorder recorder_;
};

TEST(ConnectRequestTest, IsExactlyTheRequestLineWithoutCredentials) {
  HttpProxyServer proxy;
  proxy.userName = "u";  // a user name alone sends no credentials
  EXPECT_EQ("CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n",
            makeConnectRequest(ip::parseAddress("10.0.0.1", 443), proxy));
  EXPECT_EQ("CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n",
            makeConnectRequest(ip::parseAddress("2001:db8::1", 8443), HttpProxyServer()));
}

TEST(ConnectRequestTest, CarriesHostAndBasicCredentials) {
  HttpProxyServer proxy;
  proxy.userName = "u";
  proxy.password = "p";
  EXPECT_EQ(
      "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n"
      "Proxy-Authorization: basic dTpw\r\n\r\n",
      makeConnectRequest(ip::parseAddress("10.0.0.1", 443), proxy));
}

TEST_F(HttpProxyTransportTest, TlsTunnelsThroughTinyproxy) {
  TinyProxy tinyproxy;
  if (!tinyproxy.ready()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  PacketServer server(tlsServer());
  server.setDefaultHandler(PacketServer::echo());
  routeThrough(kProxyTypeHttpConnect, tinyproxy.port());
  open(server.tcpPort(), tlsTo("server.test"));
  expectRoundTrip();
  EXPECT_TRUE(shim_->logger().contains(
      "[hpc] http proxy tcp connection established. proxy address: 127.0.0.1:" +
      std::to_string(tinyproxy.port())));
}

TEST_F(HttpProxyTransportTest, TlsTunnelsThroughTheFakeProxyWithCredentials) {
  ConnectProxy::Options po;
  po.credentials = "alice:s3cret-pw";
  ConnectProxy proxy(po);
  PacketServer server(tlsServer());
  server.setDefaultHandler(PacketServer::echo());
  routeThrough(kProxyTypeHttpConnect, proxy.port(), "alice", "s3cret-pw");
  open(server.tcpPort(), tlsTo("server.test"));
  expectRoundTrip();
  ASSERT_EQ(1u, proxy.requests().size());
  EXPECT_EQ(0u, proxy.requests()[0].find("CONNECT 127.0.0.1:" + std::to_string(server.tcpPort()) +
                                         " HTTP/1.1\r\nHost: "));
  // The credentials never reach a log line, in clear or encoded.
  EXPECT_EQ(std::string::npos, shim_->logger().all().find("s3cret-pw"));
  EXPECT_EQ(std::string::npos, shim_->logger().all().find("YWxpY2U6czNjcmV0LXB3"));
}

TEST_F(HttpProxyTransportTest, RefusalGivesErrorFiveAndAWarning) {
  ConnectProxy::Options po;
  po.credentials = "alice:right";
  po.body = "auth needed";
  ConnectProxy proxy(po);
  routeThrough(kProxyTypeHttpConnect, proxy.port(), "alice", "wrong");
  open(9, tlsTo("server.test"));
  ASSERT_TRUE(waitFor([&] { return !recorder_.errors().empty(); }));
  EXPECT_EQ(std::vector<int>{kErrorHttpProxyRefused}, recorder_.errors());
  EXPECT_EQ(2, shim_->logger().levelOf("[hpc] http response with error, code: 407, auth needed"));
  EXPECT_EQ(std::string::npos, shim_->logger().all().find("wrong"));
}

TEST_F(HttpProxyTransportTest, BytesAfterTheAnswerReachTheTunnel) {
  ConnectProxy::Options po;
  po.afterAnswer = makeFrame(4, 5, Bytes{1, 2, 3});
  ConnectProxy proxy(po);
  PacketServer server;
  server.setDefaultHandler(PacketServer::echo());
  routeThrough(kProxyTypeHttpConnect, proxy.port());
  open(server.tcpPort(), TlsOptions());
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 1; }));
  EXPECT_EQ(std::vector<bool>{true}, recorder_.connects());
  EXPECT_EQ(5, recorder_.packets()[0].uri);
  EXPECT_EQ((Bytes{1, 2, 3}), recorder_.packets()[0].body);
  ASSERT_EQ(0, onMainGet<int>([&] { return transport_->SendPacket(RawPacket(6, 7, {8})); }));
  ASSERT_TRUE(waitFor([&] { return recorder_.packetCount() == 2; }));
  EXPECT_EQ(7, recorder_.packets()[1].uri);
}

TEST_F(HttpProxyTransportTest, AnswerSplitAcrossReadsIsUnderstood) {
  ConnectProxy::Options po;
  po.answerPiece = 5;
  ConnectProxy proxy(po);
  PacketServer server(tlsServer());
  server.setDefaultHandler(PacketServer::echo());
  routeThrough(kProxyTypeHttpConnect, proxy.port());
  open(server.tcpPort(), tlsTo("server.test"));
  expectRoundTrip();
}

TEST_F(HttpProxyTransportTest, UnreachableProxyFailsTheConnect) {
  uint16_t closed = 0;
  {
    ConnectProxy gone;
    closed = gone.port();
  }
  routeThrough(kProxyTypeHttpConnect, closed);
  open(9, TlsOptions());
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, recorder_.connects());
}

TEST_F(HttpProxyTransportTest, HttpsProxyIsVerifiedBeforeCredentialsAreSent) {
  // The proxy presents a certificate that does not name its address.
  ConnectProxy::Options po;
  po.clientLayer = zorva::testing::tlsServerLayer(testPki().leaf);
  ConnectProxy proxy(po);
  routeThrough(kProxyTypeHttpsConnect, proxy.port(), "alice", "pw");
  open(9, TlsOptions());
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, recorder_.connects());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpProxyTransportTest, HttpsProxyWithAVerifiedCertificateTunnels) {
  zorva::testing::TestCertSpec spec;
  spec.commonName = "proxy";
  spec.ipAddresses = {"127.0.0.1"};
  spec.issuer = &testPki().ca;
  spec.serial = 77;
  const zorva::testing::PemCert proxyCert = zorva::testing::makeTestCert(spec);
  ConnectProxy::Options po;
  po.clientLayer = zorva::testing::tlsServerLayer(proxyCert);
  ConnectProxy proxy(po);
  PacketServer server(tlsServer());
  server.setDefaultHandler(PacketServer::echo());
  routeThrough(kProxyTypeHttpsConnect, proxy.port());
  open(server.tcpPort(), tlsTo("server.test"));
  expectRoundTrip();
}

TEST_F(HttpProxyTransportTest, SendBeforeTheTunnelIsRefused) {
  ConnectProxy proxy;
  onMain([&] {
    HttpProxyServer p;
    p.host = "127.0.0.1";
    p.port = proxy.port();
    auto* t = new HttpProxyTransport(&recorder_, shim_, p, 0);
    transport_.reset(t);
    EXPECT_EQ(kSendTunnelNotReady, t->Send("x", 1));
    t->Connect(ip::parseAddress("127.0.0.1", 9), ip::sockaddr_t{});
    EXPECT_EQ(kSendTunnelNotReady, t->Send("x", 1));
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(-1, t->GetNativeHandle());
  });
}

TEST_F(HttpProxyTransportTest, ReleaseInsideOnConnectIsSafe) {
  ConnectProxy::Options po;
  po.afterAnswer = makeFrame(4, 5, Bytes{1});
  ConnectProxy proxy(po);
  PacketServer server;
  routeThrough(kProxyTypeHttpConnect, proxy.port());
  recorder_.onConnect = [&](INetworkTransport*, bool) { transport_.reset(); };
  open(server.tcpPort(), TlsOptions());
  ASSERT_TRUE(waitFor([&] { return !recorder_.connects().empty(); }));
  // The frame after the proxy's answer came in the same segment. The proxy
  // drops its tunnel to the server when the client's socket closes, so the
  // server seeing the close proves the released transport reads nothing more;
  // an idle main queue holds no delivery that started before.
  ASSERT_TRUE(server.waitForConnections(1));
  ASSERT_TRUE(waitFor([&] { return !server.isOpen(server.lastConnection()); }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, recorder_.packetCount());
  EXPECT_FALSE(onMainGet<bool>([&] { return transport_ != nullptr; }));
}

}  // namespace
}  // namespace transport
