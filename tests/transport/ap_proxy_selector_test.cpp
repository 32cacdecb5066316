#include "transport/proxy/ap_proxy_selector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/platform_shim.h"
#include "transport_test_support.h"

namespace transport::proxy {
namespace {

using testing::TransportFixture;

// What the selector did to its request link; outlives the link.
struct LinkLog {
  std::vector<ShimApConfig> configs;
  std::vector<bool> tcpOnly;
  std::vector<ProxyServerRequest> requests;
  int stops = 0;
  bool destroyed = false;
  std::function<bool(const ProxyServerAnswer&)> handler;
};

class FakeLink : public IProxyRequestLink {
 public:
  explicit FakeLink(LinkLog& log) : log_(log) {}
  ~FakeLink() override { log_.destroyed = true; }
  void SetAnswerHandler(std::function<bool(const ProxyServerAnswer&)> handler) override {
    log_.handler = std::move(handler);
  }
  void Configure(const ShimApConfig& settings, bool tcpOnly) override {
    log_.configs.push_back(settings);
    log_.tcpOnly.push_back(tcpOnly);
  }
  void Send(const ProxyServerRequest& request) override { log_.requests.push_back(request); }
  void Stop() override { ++log_.stops; }

 private:
  LinkLog& log_;
};

struct Handed {
  std::string address;
  uint16_t port;
  std::string wan;
  std::string login;
  uint32_t vid;
};

class Sink : public IProxyServerSink {
 public:
  void OnProxyServer(const ip::sockaddr_t& address, const std::string& wanText,
                     const std::string& loginText, uint32_t vid) override {
    handed.push_back(
        {ip::socketAddressToString(address), ip::addressPort(address), wanText, loginText, vid});
  }
  std::vector<Handed> handed;
};

std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

class ApProxySelectorTest : public TransportFixture {
 protected:
  void make(uint32_t configType, uint32_t autoFallback = 0) {
    selector_ = std::make_unique<ApProxySelector>(shim_, configType,
                                                  std::make_unique<FakeLink>(log_), autoFallback);
    selector_->SetSink(&sink_);
  }
  void request(const std::string& textA = "chan", const std::string& textB = "token") {
    selector_->Request(textA, textB, 0, "sid-1", false);
  }
  // An answer for the selector's service carrying `entries`.
  ProxyServerAnswer answer(std::vector<std::pair<std::string, uint16_t>> entries) const {
    ProxyServerAnswer a;
    a.serviceId = selector_->serviceType();
    a.uri = 2;
    a.decoded = true;
    a.wanText = "198.51.100.7";
    a.loginText = "ticket";
    a.entries = std::move(entries);
    a.detail[8] = "77";
    return a;
  }
  bool deliver(const ProxyServerAnswer& a) { return log_.handler(a); }
  void cleanup() override { selector_.reset(); }

  LinkLog log_;
  Sink sink_;
  std::unique_ptr<ApProxySelector> selector_;
};

TEST(ApProxyServiceType, FollowsConfigurationType) {
  struct Case {
    uint32_t type;
    uint32_t autoFallback;
    uint32_t service;
  };
  const Case cases[] = {{1, 0, 14},  {2, 0, 14},  {3, 0, 0},   {10, 0, 15}, {11, 0, 15},
                        {12, 0, 0},  {13, 0, 16}, {13, 1, 24}, {14, 0, 16}, {15, 0, 0},
                        {16, 2, 24}, {17, 0, 16}, {19, 1, 24}, {18, 0, 0},  {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(proxyServiceType(c.type, c.autoFallback), c.service)
        << "type " << c.type << " fallback " << c.autoFallback;
  }
}

TEST_F(ApProxySelectorTest, FixedAddressesGoRoundRobinWithoutAccessPoints) {
  make(1);
  selector_->SetFixedProxyAddresses(
      {ip::parseAddress("10.0.0.1", 4000), ip::parseAddress("10.0.0.2", 4001)});
  for (int i = 0; i < 4; ++i) request();
  ASSERT_EQ(sink_.handed.size(), 4u);
  const char* expected[] = {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sink_.handed[i].address, expected[i]);
    EXPECT_EQ(sink_.handed[i].login, "");
    EXPECT_EQ(sink_.handed[i].vid, 0u);
  }
  EXPECT_TRUE(log_.configs.empty());
  EXPECT_TRUE(log_.requests.empty());
}

TEST_F(ApProxySelectorTest, RequestCarriesTheTextsAndDetails) {
  make(1);
  std::vector<std::string> hosts[4] = {{"h1"}, {"h2"}, {"h3"}, {"h4"}};
  std::vector<uint16_t> ports[3] = {{1}, {2}, {3}};
  selector_->SetHostLists(hosts);
  selector_->SetPortLists(ports);
  // Empty lists keep what was set.
  std::vector<std::string> none[4];
  selector_->SetHostLists(none);
  selector_->SetFixedApServers({"192.0.2.1"}, 9000);

  selector_->Request("", "", 5, "sid-9", true);
  ASSERT_EQ(log_.requests.size(), 1u);
  const ProxyServerRequest& r = log_.requests[0];
  EXPECT_EQ(r.serviceType, 14u);
  EXPECT_EQ(r.text1, "identity-b");
  EXPECT_EQ(r.text2, "NULL");
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(r.identity, "identity-b");
  EXPECT_EQ(r.sessionId, "sid-9");
  const std::map<uint32_t, std::string> detail = {{11, "GLOBAL"}, {14, "1"}, {506, ""}};
  EXPECT_EQ(r.detail, detail);
  EXPECT_TRUE(selector_->requesting());
  EXPECT_EQ(shim_->logger().levelOf("[ApProxySelector] Send AP Request, service_id = 14"), 1);

  ASSERT_EQ(log_.configs.size(), 1u);
  const ShimApConfig& c = log_.configs[0];
  EXPECT_EQ(c.ips, std::vector<std::string>{"h1"});
  EXPECT_EQ(c.tlsIps, std::vector<std::string>{"h2"});
  EXPECT_TRUE(c.domains.empty());
  EXPECT_EQ(c.tlsDomains, std::vector<std::string>{"h3"});
  EXPECT_EQ(c.ipv6Domains, std::vector<std::string>{"h4"});
  EXPECT_EQ(c.defaultPorts, std::vector<uint16_t>{1});
  EXPECT_EQ(c.nytPorts, std::vector<uint16_t>{2});
  EXPECT_EQ(c.tlsPorts, std::vector<uint16_t>{3});
  EXPECT_EQ(c.dnsAddresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(c.dnsPort, 9000);
  EXPECT_FALSE(log_.tcpOnly[0]);

  // Given texts are sent as they are, and the extra detail only on the flag.
  selector_->Stop();
  request("chan", "token");
  ASSERT_EQ(log_.requests.size(), 2u);
  EXPECT_EQ(log_.requests[1].text1, "token");
  EXPECT_EQ(log_.requests[1].text2, "chan");
  EXPECT_EQ(log_.requests[1].detail.count(506), 0u);
}

TEST_F(ApProxySelectorTest, AutomaticFallbackConfiguresOnlyTheTlsPortsAndTcpOnly) {
  make(16, 1);
  std::vector<std::string> hosts[4] = {{"h1"}, {"h2"}, {"h3"}, {"h4"}};
  std::vector<uint16_t> ports[3] = {{1}, {2}, {3}};
  selector_->SetHostLists(hosts);
  selector_->SetPortLists(ports);
  request();
  ASSERT_EQ(log_.configs.size(), 1u);
  EXPECT_TRUE(log_.configs[0].ips.empty());
  EXPECT_TRUE(log_.configs[0].defaultPorts.empty());
  EXPECT_EQ(log_.configs[0].tlsPorts, std::vector<uint16_t>{3});
  EXPECT_TRUE(log_.tcpOnly[0]);
  ASSERT_EQ(log_.requests.size(), 1u);
  EXPECT_EQ(log_.requests[0].serviceType, 24u);
}

TEST_F(ApProxySelectorTest, ServiceTypeZeroConfiguresButNeverAsks) {
  make(3);
  request();
  EXPECT_EQ(log_.configs.size(), 1u);
  EXPECT_TRUE(log_.requests.empty());
  EXPECT_FALSE(selector_->requesting());
}

TEST_F(ApProxySelectorTest, AnswerCandidatesAreHandedOutOneByOne) {
  make(10);
  request();
  ASSERT_EQ(log_.requests.size(), 1u);
  EXPECT_TRUE(
      deliver(answer({{v4(10, 1, 0, 1), 5001}, {v4(10, 1, 0, 2), 5002}, {v4(10, 1, 0, 3), 5003}})));
  ASSERT_EQ(sink_.handed.size(), 1u);
  EXPECT_EQ(sink_.handed[0].address, "10.1.0.1");
  EXPECT_EQ(sink_.handed[0].port, 5001);
  EXPECT_EQ(sink_.handed[0].wan, "198.51.100.7");
  EXPECT_EQ(sink_.handed[0].login, "ticket");
  EXPECT_EQ(sink_.handed[0].vid, 77u);
  EXPECT_FALSE(selector_->requesting());
  EXPECT_EQ(shim_->logger().levelOf("[ApProxySelector] parse address 10.1.0.2:5002"), 1);

  request();
  request();
  ASSERT_EQ(sink_.handed.size(), 3u);
  EXPECT_EQ(sink_.handed[1].address, "10.1.0.2");
  EXPECT_EQ(sink_.handed[2].address, "10.1.0.3");
  EXPECT_EQ(sink_.handed[2].wan, "198.51.100.7");
  EXPECT_EQ(log_.requests.size(), 1u);

  request();
  EXPECT_EQ(log_.requests.size(), 2u);
  EXPECT_EQ(sink_.handed.size(), 3u);
  // The login text is a secret: it reaches no log line.
  EXPECT_EQ(shim_->logger().all().find("ticket"), std::string::npos);
}

TEST_F(ApProxySelectorTest, MalformedEntriesAreSkipped) {
  make(1);
  request();
  ProxyServerAnswer a = answer({{std::string(6, '\x01'), 80}});
  EXPECT_FALSE(deliver(a));
  EXPECT_TRUE(sink_.handed.empty());
  EXPECT_EQ(selector_->candidateCount(), 0u);
  EXPECT_TRUE(selector_->requesting());

  std::string v6(16, '\0');
  v6[0] = '\x20';
  v6[1] = '\x01';
  v6[2] = '\x0d';
  v6[3] = '\xb8';
  v6[15] = '\x05';
  a = answer({{std::string(6, '\x01'), 80}, {v6, 443}});
  EXPECT_TRUE(deliver(a));
  ASSERT_EQ(sink_.handed.size(), 1u);
  EXPECT_EQ(sink_.handed[0].address, "2001:db8::5");
  EXPECT_EQ(sink_.handed[0].port, 443);
}

TEST_F(ApProxySelectorTest, IgnoredAndFailedAnswersHandNothingOut) {
  make(1);
  request();
  struct Case {
    const char* name;
    std::function<void(ProxyServerAnswer&)> change;
    bool done;
  };
  const Case cases[] = {
      {"other service", [](ProxyServerAnswer& a) { a.serviceId = 15; }, true},
      {"other uri", [](ProxyServerAnswer& a) { a.uri = 3; }, true},
      {"undecodable body", [](ProxyServerAnswer& a) { a.decoded = false; }, true},
      {"error code flagged",
       [](ProxyServerAnswer& a) {
         a.apCode = 1000;
         a.detail[14] = "";
       },
       false},
      // Without the flag the code is not an error, but only code 0 is used.
      {"unflagged code", [](ProxyServerAnswer& a) { a.apCode = 1000; }, true},
      {"small code flagged",
       [](ProxyServerAnswer& a) {
         a.apCode = 999;
         a.detail[14] = "";
       },
       true},
  };
  for (const Case& c : cases) {
    ProxyServerAnswer a = answer({{v4(10, 0, 0, 9), 9}});
    c.change(a);
    EXPECT_EQ(deliver(a), c.done) << c.name;
    EXPECT_TRUE(sink_.handed.empty()) << c.name;
    EXPECT_EQ(selector_->candidateCount(), 0u) << c.name;
  }
  EXPECT_EQ(shim_->logger().levelOf(
                "[ApProxySelector] responsed with unknown error code: 1000, will retry"),
            3);
}

TEST_F(ApProxySelectorTest, AnswerAfterStopAddsNothing) {
  make(1);
  request();
  selector_->Stop();
  EXPECT_EQ(log_.stops, 1);
  EXPECT_FALSE(selector_->requesting());
  EXPECT_TRUE(deliver(answer({{v4(10, 0, 0, 1), 1}, {v4(10, 0, 0, 2), 2}})));
  EXPECT_TRUE(sink_.handed.empty());
  EXPECT_EQ(selector_->candidateCount(), 0u);

  // Stop also forgets candidates that were left.
  request();
  deliver(answer({{v4(10, 0, 0, 1), 1}, {v4(10, 0, 0, 2), 2}}));
  EXPECT_EQ(selector_->candidateCount(), 1u);
  selector_->Stop();
  EXPECT_EQ(selector_->candidateCount(), 0u);
  request();
  EXPECT_EQ(log_.requests.size(), 3u);
}

TEST_F(ApProxySelectorTest, OncePreferredUnmarkedAnswersAreDropped) {
  make(1);
  request();
  deliver(answer({{v4(10, 0, 0, 1), 1}}));
  ASSERT_EQ(sink_.handed.size(), 1u);

  request();
  ProxyServerAnswer unmarked = answer({{v4(10, 0, 0, 2), 2}});
  unmarked.preferred = false;
  EXPECT_TRUE(deliver(unmarked));
  EXPECT_EQ(sink_.handed.size(), 1u);
  EXPECT_TRUE(selector_->requesting());

  deliver(answer({{v4(10, 0, 0, 3), 3}}));
  ASSERT_EQ(sink_.handed.size(), 2u);
  EXPECT_EQ(sink_.handed[1].address, "10.0.0.3");
}

TEST_F(ApProxySelectorTest, UnmarkedAnswersCountUntilAPreferredOneArrives) {
  make(1);
  request();
  ProxyServerAnswer unmarked = answer({{v4(10, 0, 0, 2), 2}});
  unmarked.preferred = false;
  deliver(unmarked);
  ASSERT_EQ(sink_.handed.size(), 1u);
  EXPECT_EQ(sink_.handed[0].address, "10.0.0.2");
}

TEST_F(ApProxySelectorTest, Nat64PrefixMapsIpv4Entries) {
  make(1);
  request();
  ProxyServerAnswer a = answer({{v4(192, 0, 2, 33), 7000}});
  a.nat64Prefix = std::string("\x00\x64\xff\x9b", 4) + std::string(8, '\0');
  deliver(a);
  ASSERT_EQ(sink_.handed.size(), 1u);
  EXPECT_EQ(sink_.handed[0].address, "64:ff9b::c000:221");
  EXPECT_EQ(sink_.handed[0].port, 7000);
}

TEST_F(ApProxySelectorTest, DestroyingTheSelectorDetachesFromTheLink) {
  make(1);
  EXPECT_TRUE(static_cast<bool>(log_.handler));
  selector_.reset();
  EXPECT_TRUE(log_.destroyed);
  EXPECT_FALSE(static_cast<bool>(log_.handler));
}

TEST_F(ApProxySelectorTest, WithoutLinkOnlyFixedAddressesAreHandedOut) {
  ApProxySelector selector(shim_, 1, nullptr, 0);
  selector.SetSink(&sink_);
  selector.Request("a", "b", 0, "d", false);
  EXPECT_TRUE(sink_.handed.empty());
  EXPECT_FALSE(selector.requesting());
  selector.SetFixedProxyAddresses({ip::parseAddress("10.0.0.1", 1)});
  selector.Request("a", "b", 0, "d", false);
  EXPECT_EQ(sink_.handed.size(), 1u);
}

}  // namespace
}  // namespace transport::proxy
