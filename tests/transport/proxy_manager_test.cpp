#include "transport/proxy_manager/proxy_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "commons/helpers.h"
#include "transport/proxy_link_transport.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::testing {
namespace {

// A selector that records its set-up and hands out one scripted server.
class FakeSelector : public IProxyServerSelector {
 public:
  void SetSink(IProxyServerSink* sink) override { sink_ = sink; }
  void SetHostLists(const std::vector<std::string> lists[4]) override {
    for (int i = 0; i < 4; ++i) hosts[i] = lists[i];
  }
  void SetPortLists(const std::vector<uint16_t> lists[3]) override {
    for (int i = 0; i < 3; ++i) ports[i] = lists[i];
  }
  void SetFixedApServers(const std::vector<std::string>& servers, uint16_t) override {
    fixedAp = servers;
  }
  void SetFixedProxyAddresses(const std::vector<ip::sockaddr_t>& a) override { fixed = a; }
  void Request(const std::string&, const std::string&, uint32_t, const std::string& d,
               bool) override {
    ++requests;
    sessionId = d;
  }
  void Stop() override { ++stops; }
  void Answer(const std::string& ip, uint16_t port) {
    sink_->OnProxyServer(ip::parseAddress(ip, port), "wan", "login", 7);
  }

  IProxyServerSink* sink_ = nullptr;
  std::vector<std::string> hosts[4];
  std::vector<uint16_t> ports[3];
  std::vector<std::string> fixedAp;
  std::vector<ip::sockaddr_t> fixed;
  int requests = 0;
  int stops = 0;
  std::string sessionId;
};

class FakeTcpClient : public ITcpProxyClientLink {
 public:
  explicit FakeTcpClient(IProxyClientObserver* o) : observer(o) {}
  void Connect(const ip::sockaddr_t&, bool t, const std::string&, const std::string&,
               const std::string&, uint32_t) override {
    tls = t;
  }
  bool IsConnected() const override { return connected; }
  uint64_t GetLastSendTime() const override { return lastSend; }
  ITcpProxyChannelProvider* ChannelProvider() override { return nullptr; }

  IProxyClientObserver* observer;
  bool tls = false;
  bool connected = true;
  uint64_t lastSend = 0;
};

class FakeComponents : public IProxyComponentFactory {
 public:
  std::unique_ptr<IProxyServerSelector> CreateSelector(TransportFacility*, uint32_t type,
                                                       zorva::ap::IAccessPointClient*,
                                                       uint32_t fallback) override {
    auto s = std::make_unique<FakeSelector>();
    selector = s.get();
    lastType = type;
    lastFallback = fallback;
    return s;
  }
  std::shared_ptr<ITcpProxyClientLink> CreateTcpClient(TransportFacility*,
                                                       IProxyClientObserver* o) override {
    auto c = std::make_shared<FakeTcpClient>(o);
    tcp = c.get();
    return c;
  }
  std::unique_ptr<IUdpProxyClientLink> CreateUdpClient(TransportFacility*, IProxyClientObserver*,
                                                       std::shared_ptr<UdpProxyEndpoint>) override {
    return nullptr;
  }
  FakeSelector* selector = nullptr;
  FakeTcpClient* tcp = nullptr;
  uint32_t lastType = 0;
  uint32_t lastFallback = 0;
};

using Change = std::tuple<uint32_t, uint32_t, std::string, std::string>;

class ProxyManagerTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      facility_->SetProxyComponentFactory(components_);
      facility_->proxyChangeSignal.connect(
          &receiver_, [this](uint32_t o, uint32_t n, std::string a, uint32_t, std::string t) {
            changes_.emplace_back(o, n, a, t);
          });
      facility_->changeSignal.connect(&receiver_, [this](int code) { codes_.push_back(code); });
    });
  }
  void cleanup() override { facility_.reset(); }
  ProxyManager& manager() { return *static_cast<ProxyManager*>(facility_->ProxyManagerForTest()); }

  std::shared_ptr<FakeComponents> components_ = std::make_shared<FakeComponents>();
  zorva::base::SignalReceiver receiver_;
  std::unique_ptr<TransportFacility> facility_;
  std::vector<Change> changes_;
  std::vector<int> codes_;
};

TEST_F(ProxyManagerTest, FixedUdpProxyReportsTypeTwoWhenStarted) {
  onMain([&] {
    ProxyConfig config;
    config.type = 0;
    config.servers = {"127.0.0.1"};
    config.port = 4000;
    facility_->SetProxyConfig(config);
    EXPECT_EQ(facility_->GetProxyType(), 0);
    codes_.clear();
    changes_.clear();
    manager().EnsureStarted();
    EXPECT_EQ(facility_->GetProxyType(), 2);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], Change(0u, 2u, "127.0.0.1:4000", ""));
    EXPECT_EQ(codes_, std::vector<int>{TransportFacility::kChangeProxyState});
    EXPECT_TRUE(facility_->IsProxyActive());
  });
}

TEST_F(ProxyManagerTest, FixedUdpProxyNeedsLiteralAddress) {
  onMain([&] {
    ProxyConfig config;
    config.type = 0;
    config.servers = {"proxy.invalid"};
    config.port = 4000;
    facility_->SetProxyConfig(config);
    manager().EnsureStarted();
    EXPECT_EQ(manager().StrategyForTest(), nullptr);
    EXPECT_EQ(facility_->GetProxyType(), 0);
  });
}

TEST_F(ProxyManagerTest, EqualConfigurationsIgnoreSelectorLists) {
  onMain([&] {
    ProxyConfig config;
    config.type = 13;
    config.selectors[2].hosts[0] = {"ap.invalid"};
    config.selectors[2].ports[0] = {443};
    facility_->SetProxyConfig(config);
    IProxyStrategy* first = manager().StrategyForTest();
    ASSERT_NE(first, nullptr);
    config.selectors[2].hosts[0] = {"other.invalid"};
    facility_->SetProxyConfig(config);
    EXPECT_EQ(manager().StrategyForTest(), first);
    config.autoFallback = 1;
    facility_->SetProxyConfig(config);
    EXPECT_NE(manager().StrategyForTest(), nullptr);
    EXPECT_EQ(components_->lastFallback, 1u);
  });
}

TEST_F(ProxyManagerTest, DomainFormNeedsListsOrServers) {
  onMain([&] {
    ProxyConfig config;
    config.type = 10;  // sub-record 2 empty, no servers
    facility_->SetProxyConfig(config);
    EXPECT_EQ(manager().StrategyForTest(), nullptr);
    config.servers = {"10.0.0.9"};
    config.port = 8443;
    facility_->SetProxyConfig(config);
    ASSERT_NE(manager().StrategyForTest(), nullptr);
    EXPECT_EQ(components_->selector->hosts[0], config.servers);
    EXPECT_EQ(components_->selector->hosts[1], config.servers);
    EXPECT_EQ(components_->selector->ports[2], std::vector<uint16_t>{8443});
  });
}

TEST_F(ProxyManagerTest, TypeSixteenWhileIdleDoesNotNotify) {
  onMain([&] {
    ProxyConfig config;
    config.type = 16;
    config.servers = {"10.0.0.9"};
    config.port = 443;
    codes_.clear();
    changes_.clear();
    facility_->SetProxyConfig(config);
    EXPECT_TRUE(codes_.empty());
    EXPECT_TRUE(changes_.empty());
    config.type = 13;
    facility_->SetProxyConfig(config);
    EXPECT_EQ(codes_, std::vector<int>{TransportFacility::kChangeProxyState});
  });
}

TEST_F(ProxyManagerTest, TcpProxyReadyThenIdleDropsToZero) {
  onMain([&] {
    ProxyConfig config;
    config.type = 16;
    config.autoFallback = 1;
    config.servers = {"10.0.0.9"};
    config.port = 443;
    facility_->SetProxyConfig(config);
    manager().EnsureStarted();
    ASSERT_EQ(components_->selector->requests, 1);
    components_->selector->Answer("127.0.0.1", 9000);
    ASSERT_NE(components_->tcp, nullptr);
    EXPECT_TRUE(components_->tcp->tls);
    components_->tcp->lastSend = static_cast<uint64_t>(zorva::commons::steadyClockMs());
    components_->tcp->observer->OnClientReady();
    EXPECT_EQ(facility_->GetProxyType(), 10005);
    EXPECT_EQ(facility_->GetProxyServerText(), "wan");
    changes_.clear();
  });
  advance(10000);  // last send + idle timeout is now, not before it
  EXPECT_EQ(onMainGet<int>([&] { return facility_->GetProxyType(); }), 10005);
  advance(1000);
  onMain([&] {
    EXPECT_EQ(facility_->GetProxyType(), 0);
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], Change(10005u, 0u, "", ""));
    EXPECT_FALSE(manager().IsStartedForTest());
  });
}

TEST_F(ProxyManagerTest, ClientLostAsksSelectorAgainAndEmitsRestart) {
  onMain([&] {
    ProxyConfig config;
    config.type = 13;
    config.servers = {"10.0.0.9"};
    config.port = 443;
    facility_->SetProxyConfig(config);
    manager().EnsureStarted();
    components_->selector->Answer("127.0.0.1", 9000);
    codes_.clear();
    components_->tcp->observer->OnClientLost();
    EXPECT_EQ(components_->selector->requests, 2);
    EXPECT_EQ(codes_, std::vector<int>{TransportFacility::kChangeProxyStrategyRestarted});
  });
}

TEST_F(ProxyManagerTest, HttpProxyTypesRouteTcpDirect) {
  onMain([&] {
    ProxyConfig config;
    config.type = 17;
    config.servers = {"10.0.0.9"};
    config.port = 443;
    config.httpProxy.host = "127.0.0.1";
    config.httpProxy.port = 3128;
    config.proxyRequired = 1;
    facility_->SetProxyConfig(config);
    TransportConfig before;
    before.type = kTransportTcpFamily;
    manager().FillTransportConfig(before);
    EXPECT_EQ(before.proxyRequired, 1);
    EXPECT_EQ(before.direct, 0);  // not started yet
    manager().EnsureStarted();
    TransportConfig after;
    after.type = kTransportTcpFamily;
    manager().FillTransportConfig(after);
    EXPECT_EQ(after.direct, 1);
    EXPECT_EQ(after.proxyType, 17u);
    EXPECT_EQ(after.httpProxy.port, 3128);
  });
}

}  // namespace
}  // namespace transport::testing
