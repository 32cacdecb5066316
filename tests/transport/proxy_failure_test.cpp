// The cloud TCP proxy as the proxy manager runs it, with the real client:
// the TLS configuration types reach a TLS proxy and report their proxy
// types; a proxy whose certificate does not name it, and a proxy that never
// accepts the connection, lose the client and restart the strategy.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/packer.h"
#include "fakes/connect_proxy.h"
#include "fakes/hung_listener.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/proxy/cloud_proxy_messages.h"
#include "transport/proxy/tcp_proxy_client.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/proxy_manager/proxy_manager.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::testing {
namespace {

using zorva::testing::PacketServer;
using zorva::testing::testPki;
using zorva::testing::waitFor;

// Hands out one proxy server address per answer it is given; later requests
// are only counted.
class ProxyFailureSelector : public IProxyServerSelector {
 public:
  ProxyFailureSelector(ip::sockaddr_t server, int answers) : server_(server), answers_(answers) {}
  void SetSink(IProxyServerSink* sink) override { sink_ = sink; }
  void SetHostLists(const std::vector<std::string>[4]) override {}
  void SetPortLists(const std::vector<uint16_t>[3]) override {}
  void SetFixedApServers(const std::vector<std::string>&, uint16_t) override {}
  void SetFixedProxyAddresses(const std::vector<ip::sockaddr_t>&) override {}
  void Request(const std::string&, const std::string&, uint32_t, const std::string&,
               bool) override {
    ++requests;
    if (answers_ == 0 || sink_ == nullptr) return;
    --answers_;
    sink_->OnProxyServer(server_, "wan", "login-secret", 7);
  }
  void Stop() override {}

  int requests = 0;

 private:
  ip::sockaddr_t server_;
  int answers_;
  IProxyServerSink* sink_ = nullptr;
};

// The fake selector with the real cloud TCP proxy client.
class ProxyFailureComponents : public IProxyComponentFactory {
 public:
  ProxyFailureComponents(ip::sockaddr_t server, int answers) : server_(server), answers_(answers) {}
  std::unique_ptr<IProxyServerSelector> CreateSelector(TransportFacility*, uint32_t,
                                                       zorva::ap::IAccessPointClient*,
                                                       uint32_t) override {
    auto s = std::make_unique<ProxyFailureSelector>(server_, answers_);
    selector = s.get();
    return s;
  }
  std::shared_ptr<ITcpProxyClientLink> CreateTcpClient(TransportFacility* facility,
                                                       IProxyClientObserver* observer) override {
    return std::make_shared<proxy::TcpProxyClient>(observer, facility);
  }
  std::unique_ptr<IUdpProxyClientLink> CreateUdpClient(TransportFacility*, IProxyClientObserver*,
                                                       std::shared_ptr<UdpProxyEndpoint>) override {
    return nullptr;
  }

  ProxyFailureSelector* selector = nullptr;

 private:
  ip::sockaddr_t server_;
  int answers_;
};

// A cloud TCP proxy that accepts every login.
void proxyFailureInstallLogin(PacketServer& server) {
  server.setHandler(proxy::kTcpProxyService, proxy::kTcpLoginUri, [](const PacketServer::Packet&) {
    proxy::TcpProxyJoinResponse join;
    commons::packer pk;
    join.pack(pk);
    return std::vector<PacketServer::Reply>{
        {std::vector<uint8_t>(pk.message(), pk.message() + pk.length())}};
  });
}

using ProxyChange = std::tuple<uint32_t, uint32_t, std::string, std::string>;

class ProxyFailureTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    zorva::testing::trustTestRoot();
  }
  void cleanup() override { facility_.reset(); }

  // A facility whose proxy manager is configured with `type` towards the
  // proxy at `port` (answered `answers` times) and started.
  void start(uint32_t type, uint32_t autoFallback, uint16_t port, int answers = 1,
             std::shared_ptr<TestShim> shim = nullptr, uint16_t httpProxyPort = 0) {
    components_ =
        std::make_shared<ProxyFailureComponents>(ip::parseAddress("127.0.0.1", port), answers);
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim ? shim : shim_);
      facility_->SetProxyComponentFactory(components_);
      facility_->proxyChangeSignal.connect(
          &receiver_, [this](uint32_t o, uint32_t n, std::string a, uint32_t, std::string t) {
            changes_.emplace_back(o, n, a, t);
          });
      facility_->changeSignal.connect(&receiver_, [this](int code) { codes_.push_back(code); });
      ProxyConfig config;
      config.type = type;
      config.autoFallback = autoFallback;
      // A literal address passes all three set-up forms.
      config.servers = {"127.0.0.1"};
      config.port = 443;
      if (httpProxyPort != 0) {
        config.httpProxy.host = "127.0.0.1";
        config.httpProxy.port = httpProxyPort;
      }
      facility_->SetProxyConfig(config);
      changes_.clear();
      codes_.clear();
      static_cast<ProxyManager*>(facility_->ProxyManagerForTest())->EnsureStarted();
    });
  }
  std::vector<int> codes() {
    return onMainGet<std::vector<int>>([&] { return codes_; });
  }

  std::shared_ptr<ProxyFailureComponents> components_;
  zorva::base::SignalReceiver receiver_;
  std::unique_ptr<TransportFacility> facility_;
  std::vector<ProxyChange> changes_;
  std::vector<int> codes_;
};

struct TlsProxyCase {
  const char* name;
  uint32_t configType;
  uint32_t autoFallback;
  uint32_t proxyType;
  // Types 17 and 19 reach the cloud proxy through an HTTP CONNECT proxy,
  // with TLS towards it for 19.
  bool viaHttpProxy = false;
  bool tlsToHttpProxy = false;
};

void PrintTo(const TlsProxyCase& c, std::ostream* os) { *os << c.name; }

class TlsProxyTypeTest : public ProxyFailureTest,
                         public ::testing::WithParamInterface<TlsProxyCase> {};

TEST_P(TlsProxyTypeTest, LogsInOverVerifiedTlsAndReportsItsType) {
  const TlsProxyCase& c = GetParam();
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = zorva::testing::tlsServerLayer(testPki().localhostLeaf);
  PacketServer server(o);
  proxyFailureInstallLogin(server);
  zorva::testing::ConnectProxy::Options po;
  if (c.tlsToHttpProxy) po.clientLayer = zorva::testing::tlsServerLayer(testPki().localhostLeaf);
  zorva::testing::ConnectProxy httpProxy(po);
  start(c.configType, c.autoFallback, server.tcpPort(), 1, nullptr,
        c.viaHttpProxy ? httpProxy.port() : 0);
  ASSERT_TRUE(waitOnMain([&] { return facility_->GetProxyType() != 0; })) << shim_->logger().all();
  const std::string address = "127.0.0.1:" + std::to_string(server.tcpPort());
  onMain([&] {
    EXPECT_EQ(static_cast<int>(c.proxyType), facility_->GetProxyType());
    ASSERT_EQ(1u, changes_.size());
    EXPECT_EQ(ProxyChange(0u, c.proxyType, address, "wan"), changes_[0]);
    EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyState}, codes_);
  });
  // The login went through the TLS layer (the server decoded it) after a
  // verified handshake.
  EXPECT_EQ(1u, server.packetCount(proxy::kTcpProxyService, proxy::kTcpLoginUri));
  EXPECT_TRUE(shim_->logger().contains("tcptls handshake success with " + address));
  EXPECT_TRUE(shim_->logger().contains("[pc] proxy changed from 0 -> " +
                                       std::to_string(c.proxyType) + ", server: " + address));
  const auto connects = httpProxy.requests();
  if (c.viaHttpProxy) {
    ASSERT_EQ(1u, connects.size());
    EXPECT_EQ(0u, connects[0].rfind("CONNECT " + address + " ", 0)) << connects[0];
  } else {
    EXPECT_TRUE(connects.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, TlsProxyTypeTest,
                         ::testing::Values(TlsProxyCase{"domain", 13, 0, 4},
                                           TlsProxyCase{"domainFallback", 13, 1, 10004},
                                           TlsProxyCase{"server", 14, 0, 4},
                                           TlsProxyCase{"address", 15, 0, 4},
                                           TlsProxyCase{"fallbackDomain", 16, 0, 5},
                                           TlsProxyCase{"httpProxy", 17, 0, 6, true, false},
                                           TlsProxyCase{"httpsProxy", 19, 0, 9, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyFailureTest, TlsProxyWhoseCertificateDoesNotNameItGetsNoLogin) {
  PacketServer::Options o;
  o.udp = false;
  o.tcp_layer = zorva::testing::tlsServerLayer(testPki().leaf);  // "server.test" only
  PacketServer server(o);
  proxyFailureInstallLogin(server);
  start(13, 0, server.tcpPort());
  ASSERT_TRUE(waitOnMain([&] { return !codes_.empty(); }));
  const std::string address = "127.0.0.1:" + std::to_string(server.tcpPort());
  EXPECT_TRUE(shim_->logger().contains("tcptls handshake failure with " + address))
      << shim_->logger().all();
  EXPECT_TRUE(shim_->logger().contains("[tcp-proxy] disconnected with " + address));
  onMain([&] {
    EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted}, codes_);
    EXPECT_EQ(2, components_->selector->requests);
    EXPECT_EQ(0, facility_->GetProxyType());
    EXPECT_TRUE(changes_.empty());
  });
  EXPECT_EQ(0u, server.packetCount());
}

// The socket layer gives up a connect that is never answered after 2000 ms;
// the client's own 5000 ms timer never gets its turn.
TEST_F(ProxyFailureTest, ProxyThatNeverAcceptsIsGivenUpByTheSocketLayer) {
  zorva::testing::HungListener hung;
  start(13, 0, hung.tcpPort());
  const std::string address = "127.0.0.1:" + std::to_string(hung.tcpPort());
  advance(1999);
  onMain([&] {
    EXPECT_TRUE(codes_.empty());
    EXPECT_EQ(1, components_->selector->requests);
  });
  advance(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted}, codes_);
    // The strategy dropped the client and asked for another server (which
    // this selector does not give).
    EXPECT_EQ(2, components_->selector->requests);
    EXPECT_EQ(0, facility_->GetProxyType());
    EXPECT_TRUE(changes_.empty());
  });
  EXPECT_TRUE(shim_->logger().contains("[tcp-proxy] disconnected with " + address))
      << shim_->logger().all();
  advance(2 * proxy::TcpProxyClient::kConnectTimeoutMs);
  EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted}, codes());
  EXPECT_FALSE(shim_->logger().contains("timeout"));
  EXPECT_EQ(1, shim_->tcpConnectionsCreated());
}

// A platform connection that is never answered and never gives up by itself.
class ProxyFailureSilentConnection : public PlatformTcpConnection {
 public:
  explicit ProxyFailureSilentConnection(std::shared_ptr<int> alive) : alive_(std::move(alive)) {
    ++*alive_;
  }
  ~ProxyFailureSilentConnection() override { --*alive_; }
  void Connect() override {}
  bool IsConnected() const override { return false; }
  int Send(const void*, size_t) override {
    ADD_FAILURE() << "sent on a connection that never connected";
    return -1;
  }
  bool LastSendWouldBlock() const override { return false; }
  void SetInactivityTimeout(int) override {}
  void FlagTrafficStats() override {}

 private:
  std::shared_ptr<int> alive_;
};

class ProxyFailureSilentShim : public TestShim {
 public:
  using TestShim::TestShim;
  std::unique_ptr<PlatformTcpConnection> CreateTcpConnection(const std::string&, uint16_t,
                                                             TcpConnectionCallbacks) override {
    return std::make_unique<ProxyFailureSilentConnection>(alive);
  }
  // Connections that exist.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST_F(ProxyFailureTest, ConnectNeverAnsweredTimesOutAfterFiveSeconds) {
  auto silent = std::make_shared<ProxyFailureSilentShim>(*engine_);
  start(13, 0, 4433, 1, silent);
  const std::string line = "[tcp-proxy] connect with 127.0.0.1:4433 timeout";
  EXPECT_EQ(1, onMainGet<int>([&] { return *silent->alive; }));
  advance(proxy::TcpProxyClient::kConnectTimeoutMs - 1);
  onMain([&] {
    EXPECT_TRUE(codes_.empty());
    EXPECT_EQ(1, components_->selector->requests);
  });
  EXPECT_FALSE(silent->logger().contains(line));
  advance(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted}, codes_);
    EXPECT_EQ(2, components_->selector->requests);
    EXPECT_EQ(0, facility_->GetProxyType());
  });
  EXPECT_TRUE(silent->logger().contains(line)) << silent->logger().all();
  // The timer went with the client: no second report.
  advance(2 * proxy::TcpProxyClient::kConnectTimeoutMs);
  EXPECT_EQ(std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted}, codes());
  const auto lines = silent->logger().lines();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
              return l.second.find(line) != std::string::npos;
            }));
}

}  // namespace
}  // namespace transport::testing
