#include "transport/transport_facility.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "transport/http_proxy_transport.h"
#include "transport/proxy_link_transport.h"
#include "transport/stream_transport.h"
#include "transport/udp_socket_allocator.h"
#include "transport_test_support.h"

namespace transport {
namespace {

using testing::Recorder;

TEST(ProxyTypeTest, PublicCodes) {
  const std::vector<std::pair<int, int>> table = {{1, 1}, {4, 2}, {6, 5},     {10006, 5},
                                                  {8, 3}, {9, 6}, {10009, 6}, {10005, 4},
                                                  {3, 0}, {0, 0}, {5, 0},     {-1, 0}};
  for (const auto& [type, code] : table) EXPECT_EQ(code, toPublicProxyType(type)) << type;
}

TEST(ProxyTypeTest, AccessPointErrorClasses) {
  const std::vector<std::pair<int, int>> table = {{0, 0},    {5, 101},  {7, 102},  {9, 110},
                                                  {10, 109}, {11, 101}, {12, 110}, {13, 109},
                                                  {1, 105},  {14, 105}, {-3, 105}};
  for (const auto& [code, cls] : table) EXPECT_EQ(cls, accessPointErrorClass(code)) << code;
  EXPECT_EQ("10-1-2-3.edges.invalid", makeEdgeHostName("10.1.2.3"));
  EXPECT_EQ(14u, std::string(kDefaultEdgeDomainSuffix).size());
}

class FakeChannels : public ITcpProxyChannelProvider {
 public:
  bool CreateChannel(ITcpProxyLinkUser*, uint32_t, const ip::sockaddr_t&) override { return true; }
  bool RemoveUser(uint32_t, ITcpProxyLinkUser*) override { return true; }
  int SendUdp(uint16_t, const ip::sockaddr_t&, const char*, size_t) override { return 0; }
  int SendTcp(uint16_t, const char*, size_t) override { return 0; }
  int GetTransportHandle() override { return -1; }
  uint64_t GetLastSendTime() override { return 0; }
  std::string GetJoinText() override { return {}; }
};

// Fills every record as a configured proxy manager would.
class ScriptedProxyManager : public IFacilityProxyManager {
 public:
  void SetProxyConfig(const ProxyConfig& config, zorva::ap::IAccessPointClient*) override {
    configs++;
    lastType = config.type;
  }
  void FillTransportConfig(TransportConfig& config) override {
    config.proxyRequired = proxyRequired;
    config.tcpProxyClient = tcpProxy;
  }
  void Stop() override { stops++; }
  uint32_t GetProxyType() const override { return type; }
  std::string GetServerText() const override { return "server-text"; }
  bool HasTcpProxy() const override { return tcpProxy != nullptr; }

  uint8_t proxyRequired = 0;
  ITcpProxyChannelProvider* tcpProxy = nullptr;
  uint32_t type = 0;
  int configs = 0;
  int stops = 0;
  uint32_t lastType = 0;
};

class FacilityTest : public testing::TransportFixture, public zorva::base::SignalReceiver {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      auto manager = std::make_unique<ScriptedProxyManager>();
      manager_ = manager.get();
      facility_->SetProxyManagerForTest(std::move(manager));
      facility_->changeSignal.connect(this, [this](int code) { changes_.push_back(code); });
    });
  }
  void cleanup() override { facility_.reset(); }

  std::unique_ptr<TransportFacility> facility_;
  ScriptedProxyManager* manager_ = nullptr;
  Recorder recorder_;
  std::vector<int> changes_;
};

TEST_F(FacilityTest, FactoryRefusesIncompleteRecords) {
  onMain([&] {
    TransportFactory& factory = *facility_->GetTransportFactory();
    TransportConfig config;
    config.type = kTransportTcpFamily;
    EXPECT_EQ(nullptr, factory.CreateTransport(&recorder_, config));  // no platform
    config.platform = shim_;
    EXPECT_EQ(nullptr, factory.CreateTransport(nullptr, config));  // no observer
    config.type = kTransportNyt;
    EXPECT_EQ(nullptr, factory.CreateTransport(&recorder_, config));
    config.type = 7;
    EXPECT_EQ(nullptr, factory.CreateTransport(&recorder_, config));
    config.type = kTransportUdp;
    EXPECT_EQ(nullptr, factory.CreateTransport(&recorder_, config));  // no provider
    config.type = kTransportTcpFamily;
    EXPECT_NE(nullptr, factory.CreateTransport(&recorder_, config));
    EXPECT_EQ(nullptr, factory.CreateUdpTransport(&recorder_, nullptr, config));
    // A record without facility gets no universal-transport adapter; the
    // facility's own call gets one.
    TransportPtr nyt = facility_->CreateNytTransport(&recorder_, true, 1, TlsOptions(1), nullptr);
    ASSERT_NE(nullptr, nyt);
    EXPECT_EQ(kLinkNyt, nyt->GetLinkType());
  });
}

TEST_F(FacilityTest, TlsOptionsFollowThePlatformAndHostCheckSettings) {
  onMain([&] {
    TlsOptions options(1);
    options.skipHostCheck = 1;
    options.verifyDomain = "server.test";
    options.serverName = "server.test";
    TransportPtr t = facility_->CreateTcpTransport(&recorder_, false, std::move(options));
    auto* wrapper = static_cast<TcpTlsTransport*>(t.get());
    EXPECT_TRUE(wrapper->options().verifyDomain.empty());
    EXPECT_EQ("server.test", wrapper->options().serverName);
    EXPECT_EQ(0, wrapper->options().acceptAnyCertificate);
    EXPECT_EQ(kLinkTcp, t->GetLinkType());

    shim_->setIgnoreCertificate(true);
    TlsOptions checked(1);
    checked.verifyDomain = "server.test";
    t = facility_->CreateTcpTransport(&recorder_, false, std::move(checked));
    wrapper = static_cast<TcpTlsTransport*>(t.get());
    EXPECT_EQ("server.test", wrapper->options().verifyDomain);
    EXPECT_EQ(1, wrapper->options().acceptAnyCertificate);
    // Plain streams are left alone.
    t = facility_->CreateTcpTransport(&recorder_, false, TlsOptions());
    EXPECT_EQ(0, static_cast<TcpTlsTransport*>(t.get())->options().acceptAnyCertificate);
  });
}

TEST_F(FacilityTest, ProxyRoutingRules) {
  FakeChannels channels;
  onMain([&] {
    // Proxy required and none logged in: no transport.
    manager_->proxyRequired = 1;
    EXPECT_EQ(nullptr, facility_->CreateTcpTransport(&recorder_, false, TlsOptions()));
    EXPECT_EQ(nullptr, facility_->CreateUdpTransport(&recorder_, false, nullptr, 1));
    // A UDP proxy endpoint makes the UDP transport possible, as link type 2.
    facility_->SetUdpProxyEndpoint(shim_->CreateServerAddress("127.0.0.1", 5000));
    TransportPtr udp = facility_->CreateUdpTransport(&recorder_, false, nullptr, 1);
    ASSERT_NE(nullptr, udp);
    EXPECT_EQ(kLinkUdpProxy, udp->GetLinkType());
    // A cloud TCP proxy carries both kinds.
    manager_->tcpProxy = &channels;
    TransportPtr tcp = facility_->CreateTcpTransport(&recorder_, false, TlsOptions());
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(kLinkTcpTcpProxy, tcp->GetLinkType());
    TransportPtr dgram = facility_->CreateUdpTransport(&recorder_, false, nullptr, 1);
    EXPECT_EQ(kLinkUdpTcpProxy, dgram->GetLinkType());
    // Direct transports ignore it.
    TransportPtr direct = facility_->CreateTcpTransport(&recorder_, true, TlsOptions());
    EXPECT_EQ(kLinkTcp, direct->GetLinkType());
  });
}

TEST_F(FacilityTest, HttpProxyTypesWrapAConnectTransport) {
  onMain([&] {
    TransportConfig config;
    config.type = kTransportTcpFamily;
    config.platform = shim_;
    config.direct = 1;
    config.proxyType = kProxyTypeHttpsConnect;
    config.httpProxy.host = "127.0.0.1";
    config.httpProxy.port = 3128;
    TransportPtr t = facility_->GetTransportFactory()->CreateTransport(&recorder_, config);
    auto* wrapper = static_cast<TcpTlsTransport*>(t.get());
    auto* inner = static_cast<HttpProxyTransport*>(wrapper->inner());
    EXPECT_EQ(kLinkTcpHttpProxy, t->GetLinkType());
    EXPECT_EQ("127.0.0.1:3128", ip::addressToString(inner->proxyAddress()));
  });
}

TEST_F(FacilityTest, SettingsReachTheAllocatorAndSignals) {
  onMain([&] {
    facility_->SetLocalIpForBinding("192.168.1.20");
    facility_->SetLocalNetworkInterfaceForBinding("eth0");
    facility_->SetLocalPortPolicy(nullptr);
    EXPECT_EQ((std::vector<int>{18, 18, 11}), changes_);
    facility_->SetVid(77);
    EXPECT_EQ(77u, facility_->GetVid());
    facility_->sidSignal.emit("sid-1");
    EXPECT_EQ("sid-1", facility_->GetSid());
    EXPECT_FALSE(facility_->IsProxyActive());
    manager_->type = 6;
    EXPECT_TRUE(facility_->IsProxyActive());
    EXPECT_EQ(6, facility_->GetProxyType());
    EXPECT_EQ("server-text", facility_->GetProxyServerText());
    ProxyConfig config;
    config.type = 17;
    EXPECT_TRUE(facility_->SetProxyConfig(config));
    EXPECT_EQ(17u, manager_->lastType);
    facility_->StopProxy();
    EXPECT_EQ(1, manager_->stops);
    EXPECT_FALSE(facility_->SetAutoFallbackConfig(AutoFallbackConfig()));
  });
  EXPECT_EQ(1, shim_->logger().levelOf("set local ip for binding: 192.168.1.20"));
  EXPECT_TRUE(shim_->logger().contains("set local network interface for binding: eth0"));
}

}  // namespace
}  // namespace transport
