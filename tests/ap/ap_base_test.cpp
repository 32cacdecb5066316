#include "ap/ap_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/ap_rules.h"
#include "ap/predefined_domains.h"
#include "ap_test_support.h"
#include "commons/json_value.h"
#include "recording_domain_resolver.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedConfig;
using testing::ServiceLogCapture;
using Ports = std::vector<uint16_t>;
using Texts = std::vector<std::string>;

constexpr int64_t kApBaseWallMs = 1700000000000;

// ---- ports ---------------------------------------------------------------------------

std::vector<uint16_t> portsOfText(const char* text) {
  return jsonToPortList(commons::JsonValue(text));
}

TEST(JsonToPortListTest, TakesLeadingNumbersCutTo16Bits) {
  EXPECT_EQ(Ports({9000}), portsOfText(R"([9000, "x", 9001])"));
  EXPECT_EQ(Ports({443, 8443}), portsOfText("[443, 8443]"));
  EXPECT_EQ(Ports({4464, 1}), portsOfText("[70000, 65537]"));
  EXPECT_EQ(Ports({80}), portsOfText("[80.9]"));
  EXPECT_EQ(Ports({65535}), portsOfText("[-1]"));
  // Beyond the 64-bit range: held at its ends, whose low 16 bits are these.
  EXPECT_EQ(Ports({0, 0}), portsOfText("[1e30, -1e30]"));
  EXPECT_THAT(portsOfText("[]"), IsEmpty());
  EXPECT_THAT(portsOfText(R"(["443"])"), IsEmpty());
  EXPECT_THAT(portsOfText("443"), IsEmpty());
  EXPECT_THAT(portsOfText(R"({"a":443})"), IsEmpty());
  EXPECT_THAT(jsonToPortList(commons::JsonValue()), IsEmpty());
}

class ApPortConfigTest : public ::testing::Test {
 protected:
  ScopedConfig config_;
};

TEST_F(ApPortConfigTest, DefaultsWithoutConfiguration) {
  const ApPortConfig c;
  EXPECT_EQ(Ports({8000, 1080, 25000}), c.portsOf(kApServerDefault, false));
  EXPECT_EQ(Ports({8443}), c.portsOf(kApServerNyt, false));
  EXPECT_EQ(Ports({6443}), c.portsOf(kApServerNyt, true));
  EXPECT_EQ(Ports({443}), c.portsOf(kApServerTls, true));
  EXPECT_EQ(Ports({1001, 9001, 40801}), c.portsOf(kApServerObfuscatedUdp, false));
  EXPECT_EQ(Ports({7712, 8073}), c.portsOf(kApServerObfuscatedNyt, false));
  EXPECT_THAT(c.portsOf(5, false), IsEmpty());
  EXPECT_THAT(c.portsOf(-1, false), IsEmpty());
  EXPECT_THAT(c.domains, IsEmpty());
  EXPECT_THAT(c.tlsIps, IsEmpty());
}

TEST_F(ApPortConfigTest, KeysReplaceNonEmptyLists) {
  struct Case {
    const char* key;
    const char* json;
    int kind;
    Ports expected;
  };
  const Case cases[] = {
      {"rtc.ap_default_ports", R"([9000, "x", 9001])", kApServerDefault, {9000}},
      {"rtc.ap_nyt_ports", "[8444, 8445]", kApServerNyt, {8444, 8445}},
      {"rtc.ap_udpobf_ports", "[1]", kApServerObfuscatedUdp, {1}},
      {"rtc.ap_nytobf_ports", "[2, 3]", kApServerObfuscatedNyt, {2, 3}},
      // Malformed values leave the defaults.
      {"rtc.ap_default_ports", "[]", kApServerDefault, {8000, 1080, 25000}},
      {"rtc.ap_nyt_ports", R"(["8444"])", kApServerNyt, {8443}},
      {"rtc.ap_udpobf_ports", "17", kApServerObfuscatedUdp, {1001, 9001, 40801}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ScopedConfig scoped;
    scoped.set(c.key, c.json);
    EXPECT_EQ(c.expected, ApPortConfig().portsOf(c.kind, false));
  }
}

TEST_F(ApPortConfigTest, TlsPortsFromTheSwitchUnlessListed) {
  config_.set("rtc.ap_tls_use_8443", "true");
  EXPECT_EQ(Ports({8443}), ApPortConfig().tlsPorts);
  config_.set("rtc.ap_tls_ports", "[4433]");
  EXPECT_EQ(Ports({4433}), ApPortConfig().tlsPorts);
  config_.set("rtc.ap_tls_use_8443", "false");
  config_.set("rtc.ap_tls_ports", "[]");
  EXPECT_EQ(Ports({443}), ApPortConfig().tlsPorts);
}

// ---- ApBase ---------------------------------------------------------------------------

// Records every write ApBase makes to the server lists.
class RecordingFeed : public IApServerListFeed {
 public:
  struct Call {
    char op;  // 'C' clear, 'B' base, 'R' resolved
    Texts texts;
    Ports ports;
    int kind;
    bool operator==(const Call&) const = default;
  };

  void ClearServerLists() override {
    calls.push_back({'C', {}, {}, -1});
    resolved = false;
  }
  void AddBase(const Texts& texts, const Ports& ports, int kind) override {
    calls.push_back({'B', texts, ports, kind});
  }
  void AddResolved(const Texts& texts, const Ports& ports, int kind) override {
    calls.push_back({'R', texts, ports, kind});
    resolved = true;
  }
  bool HasResolved() const override { return resolved; }
  bool IsLongConnection() const override { return longConnection; }

  std::vector<Call> calls;
  bool resolved = false;
  bool longConnection = false;
};

std::ostream& operator<<(std::ostream& os, const RecordingFeed::Call& c) {
  os << c.op << " kind " << c.kind << " [";
  for (const auto& t : c.texts) os << t << " ";
  os << "] ports [";
  for (auto p : c.ports) os << p << " ";
  return os << "]";
}

// Records every resolution; the test answers them by hand.
class FakeResolver : public testing::RecordingDomainResolver {
 public:
  // Answers the latest query for `domain` that is not cancelled.
  bool answer(const std::string& domain, int error, const Texts& addresses) {
    for (auto q = queries.rbegin(); q != queries.rend(); ++q) {
      if (q->domain == domain && !*q->cancelled) {
        q->callback(error, addresses);
        return true;
      }
    }
    return false;
  }
  int countFor(const std::string& domain) const {
    int n = 0;
    for (const auto& q : queries) n += q.domain == domain ? 1 : 0;
    return n;
  }
  int liveCount() const {
    int n = 0;
    for (const auto& q : queries) n += *q.cancelled ? 0 : 1;
    return n;
  }

  // Domains answered inside resolveDomain.
  std::map<std::string, Texts> immediate;

 protected:
  std::unique_ptr<DnsRequestHandle> afterQuery() override {
    if (auto it = immediate.find(queries.back().domain); it != immediate.end()) {
      queries.back().callback(0, it->second);
    }
    return lastHandle();
  }
};

const Ports kDefault = {8000, 1080, 25000};
const Ports kNyt = {8443};
const Ports kTls = {443};
const Ports kUdpObf = {1001, 9001, 40801};
const Ports kNytObf = {7712, 8073};

// The writes of addresses for the plain kinds, in ApBase's order.
std::vector<RecordingFeed::Call> plainKinds(char op, const Texts& texts, Ports nyt = kNyt) {
  return {{op, texts, nyt, kApServerNyt},
          {op, texts, kNytObf, kApServerObfuscatedNyt},
          {op, texts, kDefault, kApServerDefault},
          {op, texts, kUdpObf, kApServerObfuscatedUdp}};
}

struct BaseOptions {
  bool withResolver = true;
  bool domainLimit = false;
  bool withConfig = false;
};

class ApBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, kApBaseWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    logs_ = std::make_unique<ServiceLogCapture>();
    predefinedIps_[kIpListTls] = {"127.0.0.10"};
    predefinedIps_[kIpListNormal] = {"127.0.0.1", "127.0.0.2"};
    predefinedDomains_[kDomainNormal] = "ap.test";
    predefinedDomains_[kDomainTls] = "tls.test";
    predefinedDomains_[kDomainTls6] = "tls6.test";
  }
  void TearDown() override {
    base_.reset();
    xpal_vclock_run_until_idle();
    logs_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  ApBaseEnvironment environment(const BaseOptions& options) {
    ApBaseEnvironment env;
    env.predefinedIpList = [this](int type, int area) {
      areasAsked_.push_back(area);
      auto it = predefinedIps_.find(type);
      return it == predefinedIps_.end() ? Texts() : it->second;
    };
    env.predefinedDomain = [this](int type, int area) {
      areasAsked_.push_back(area);
      auto it = predefinedDomains_.find(type);
      return it == predefinedDomains_.end() ? std::string() : it->second;
    };
    const bool with = options.withResolver;
    env.resolver = [this, with]() -> IDomainResolver* { return with ? &resolver_ : nullptr; };
    env.cachedDnsIpList = [this](const std::string& domain, Texts& out) {
      cacheAsked_.push_back(domain);
      auto it = dnsCache_.find(domain);
      if (it == dnsCache_.end()) return false;
      out = it->second;
      return true;
    };
    env.networkChanged = &networkChanged_;
    env.domainLimit = options.domainLimit;
    env.random = [this] { return draw_; };
    return env;
  }

  ApBase& make(const BaseOptions& options = {}) {
    base_ = std::make_unique<ApBase>(feed_, options.withConfig ? &config_ : nullptr,
                                     environment(options));
    return *base_;
  }

  std::unique_ptr<ServiceLogCapture> logs_;
  ScopedConfig scoped_;
  RecordingFeed feed_;
  FakeResolver resolver_;
  base::Signal<> networkChanged_;
  std::map<int, Texts> predefinedIps_;
  std::map<int, std::string> predefinedDomains_;
  std::map<std::string, Texts> dnsCache_;
  std::vector<std::string> cacheAsked_;
  std::vector<int> areasAsked_;
  uint32_t draw_ = 0;
  ApPortConfig config_;
  std::unique_ptr<ApBase> base_;
};

TEST_F(ApBaseTest, StartsWithThePredefinedListsThenResolvesTheDomains) {
  make();
  std::vector<RecordingFeed::Call> expected = {{'C', {}, {}, -1},
                                               {'B', {"127.0.0.10"}, kTls, kApServerTls}};
  for (const auto& c : plainKinds('B', {"127.0.0.1", "127.0.0.2"})) expected.push_back(c);
  EXPECT_EQ(expected, feed_.calls);
  for (int area : areasAsked_) EXPECT_EQ(kAreaGlobal, area);
  EXPECT_EQ(1, logs_->count("[ap-base] initialize ap list"));
  EXPECT_EQ(5, logs_->count("[ap-base] append predefined ip: "));

  // The TLS domains of both families, then the IPv4 domain; the service has
  // no IPv6 domain.
  ASSERT_EQ(3u, resolver_.queries.size());
  EXPECT_EQ("tls.test", resolver_.queries[0].domain);
  EXPECT_EQ("tls6.test", resolver_.queries[1].domain);
  EXPECT_EQ("ap.test", resolver_.queries[2].domain);
  for (const auto& q : resolver_.queries) {
    EXPECT_EQ(xpal_mpq_main(), q.qid);
    EXPECT_FALSE(q.useCache);
  }
  EXPECT_EQ(1, logs_->count("[ap-base] queryDns tls6.test"));
  const auto& pending = base_->pendingDomainsForTest();
  ASSERT_EQ(3u, pending.size());
  EXPECT_EQ(0, pending[0].ipv6);
  EXPECT_EQ(1, pending[0].tls);
  EXPECT_EQ(1, pending[1].ipv6);
  EXPECT_EQ(1, pending[1].tls);
  EXPECT_EQ(0, pending[2].tls);
}

TEST_F(ApBaseTest, OwnAddressesAndDomainsWinOverThePredefinedOnes) {
  config_.ips = {"127.0.1.1"};
  config_.tlsIps = {"127.0.1.2"};
  config_.tlsPorts = {4433};
  config_.domains = {"a.test", "b.test", "c.test"};
  config_.ipv6Domains = {"v6.test"};
  draw_ = 4;  // 4 % 3: the second domain
  feed_.longConnection = true;
  make({.withConfig = true});
  std::vector<RecordingFeed::Call> expected = {{'C', {}, {}, -1},
                                               {'B', {"127.0.1.2"}, {4433}, kApServerTls}};
  for (const auto& c : plainKinds('B', {"127.0.1.1"}, {6443})) expected.push_back(c);
  EXPECT_EQ(expected, feed_.calls);
  ASSERT_EQ(4u, resolver_.queries.size());
  EXPECT_EQ("tls.test", resolver_.queries[0].domain);
  EXPECT_EQ("b.test", resolver_.queries[2].domain);
  EXPECT_EQ("v6.test", resolver_.queries[3].domain);
}

TEST_F(ApBaseTest, AnswersAddResolvedServersByFamilyAndTls) {
  make();
  feed_.calls.clear();
  // An IPv4 domain answering IPv6 addresses adds them first, for all kinds.
  ASSERT_TRUE(resolver_.answer("ap.test", 0, {"127.0.3.1", "::3", "junk"}));
  std::vector<RecordingFeed::Call> expected = plainKinds('R', {"::3"});
  for (const auto& c : plainKinds('R', {"127.0.3.1"})) expected.push_back(c);
  EXPECT_EQ(expected, feed_.calls);
  EXPECT_EQ(1, logs_->count("[ap-base] OnParsedDns ap.test with err 0, "));

  feed_.calls.clear();
  resolver_.answer("tls.test", 0, {"127.0.4.4"});
  EXPECT_EQ(std::vector<RecordingFeed::Call>({{'R', {"127.0.4.4"}, kTls, kApServerTls}}),
            feed_.calls);
  // IPv6 domains are ignored for the rest of the pass.
  feed_.calls.clear();
  resolver_.answer("tls6.test", 0, {"::4"});
  EXPECT_THAT(feed_.calls, IsEmpty());
  EXPECT_THAT(base_->pendingDomainsForTest(), IsEmpty());
  EXPECT_FALSE(base_->retryTimerRunningForTest());
}

TEST_F(ApBaseTest, OneTlsDomainServesBothFamilies) {
  config_.tlsDomains = {"both.test"};
  make({.withConfig = true});
  ASSERT_EQ(3u, resolver_.queries.size());
  EXPECT_EQ("both.test", resolver_.queries[0].domain);
  EXPECT_EQ("both.test", resolver_.queries[1].domain);
  // Answers go to the entries in order: the IPv4 one first.
  feed_.calls.clear();
  resolver_.queries[1].callback(0, {"::5"});
  EXPECT_EQ(std::vector<RecordingFeed::Call>({{'R', {"::5"}, kTls, kApServerTls}}), feed_.calls);
  ASSERT_EQ(2u, base_->pendingDomainsForTest().size());
  EXPECT_EQ(1, base_->pendingDomainsForTest()[0].ipv6);
  feed_.calls.clear();
  resolver_.queries[0].callback(0, {"::5"});
  EXPECT_THAT(feed_.calls, IsEmpty());
}

TEST_F(ApBaseTest, IpDomainsAddIpv6WhenNoIpv4DomainGaveAny) {
  config_.ipv6Domains = {"v6.test"};
  config_.tlsDomains = {"tls.test"};
  predefinedDomains_.erase(kDomainNormal);
  make({.withConfig = true});
  feed_.calls.clear();
  ASSERT_TRUE(resolver_.answer("v6.test", 0, {"::6", "127.0.6.6"}));
  EXPECT_EQ(plainKinds('R', {"::6"}), feed_.calls);
}

TEST_F(ApBaseTest, ErrorsAndEmptyAnswersChangeNothing) {
  make();
  feed_.calls.clear();
  ASSERT_TRUE(resolver_.answer("ap.test", -3, {"127.0.3.1"}));
  EXPECT_EQ(1, logs_->count("[ap-base] OnParsedDns ap.test with err -3"));
  EXPECT_THAT(feed_.calls, IsEmpty());
  EXPECT_EQ(3u, base_->pendingDomainsForTest().size());
  ASSERT_TRUE(resolver_.answer("ap.test", 0, {}));
  EXPECT_THAT(feed_.calls, IsEmpty());
  EXPECT_EQ(2u, base_->pendingDomainsForTest().size());
  // A domain no entry waits for.
  resolver_.queries[2].callback(0, {"127.0.3.2"});
  EXPECT_THAT(feed_.calls, IsEmpty());
}

TEST_F(ApBaseTest, ListIsRebuiltOnlyWhenForcedOnceDnsAnswered) {
  make();
  base_->initializeApList(false);
  EXPECT_EQ(2, logs_->count("[ap-base] initialize ap list"));
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  feed_.calls.clear();
  base_->initializeApList(false);
  EXPECT_THAT(feed_.calls, IsEmpty());
  base_->initialize(nullptr);
  EXPECT_THAT(feed_.calls, IsEmpty());
  base_->initializeApList(true);
  ASSERT_FALSE(feed_.calls.empty());
  EXPECT_EQ('C', feed_.calls.front().op);
  EXPECT_EQ(6u, feed_.calls.size());
  EXPECT_FALSE(feed_.HasResolved());
}

TEST_F(ApBaseTest, InitializeWithConfigTakesACopyAndForces) {
  make();
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  ApPortConfig other;
  other.ips = {"127.0.5.5"};
  other.tlsIps = {"127.0.5.6"};
  base_->initialize(&other);
  other.ips = {"127.0.5.7"};  // a later change of the caller's copy is not seen
  EXPECT_EQ(Texts({"127.0.5.5"}), base_->config().ips);
  EXPECT_EQ(Texts({"127.0.5.6"}), feed_.calls[feed_.calls.size() - 5].texts);
}

TEST_F(ApBaseTest, UnansweredDomainMakesThreeRetryPasses) {
  make();
  EXPECT_EQ(1, resolver_.countFor("ap.test"));
  xpal_vclock_advance(14999);
  EXPECT_EQ(1, resolver_.countFor("ap.test"));
  xpal_vclock_advance(1);
  EXPECT_EQ(2, resolver_.countFor("ap.test"));
  EXPECT_EQ(1, logs_->count("[ap-base] dns parse retry time: 1"));
  // Each pass drops the queries of the one before.
  EXPECT_EQ(3, resolver_.liveCount());
  xpal_vclock_advance(30000);
  EXPECT_EQ(4, resolver_.countFor("ap.test"));
  EXPECT_EQ(1, logs_->count("[ap-base] dns parse retry time: 3"));
  EXPECT_TRUE(base_->retryTimerRunningForTest());
  xpal_vclock_advance(15000);
  EXPECT_FALSE(base_->retryTimerRunningForTest());
  xpal_vclock_advance(120000);
  EXPECT_EQ(4, resolver_.countFor("ap.test"));
  EXPECT_EQ(3u, base_->retryCountForTest());
}

TEST_F(ApBaseTest, AnswersInTheFirstPassStopTheRetries) {
  make();
  resolver_.answer("tls.test", 0, {"127.0.4.4"});
  resolver_.answer("tls6.test", 0, {"::4"});
  EXPECT_TRUE(base_->retryTimerRunningForTest());
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  EXPECT_FALSE(base_->retryTimerRunningForTest());
  xpal_vclock_advance(60000);
  EXPECT_EQ(3u, resolver_.queries.size());
}

TEST_F(ApBaseTest, ResolverAnsweringAtOnceIsHandled) {
  resolver_.immediate["ap.test"] = {"127.0.3.1"};
  resolver_.immediate["tls.test"] = {"127.0.4.4"};
  resolver_.immediate["tls6.test"] = {"::4"};
  make();
  EXPECT_THAT(base_->pendingDomainsForTest(), IsEmpty());
  EXPECT_FALSE(base_->retryTimerRunningForTest());
  EXPECT_TRUE(feed_.HasResolved());
}

TEST_F(ApBaseTest, WithoutDnsThePredefinedAddressesStay) {
  make({.withResolver = false});
  EXPECT_EQ(3u, base_->pendingDomainsForTest().size());
  EXPECT_EQ(1, logs_->count("[ap-base] queryDns ap.test"));
  const size_t calls = feed_.calls.size();
  xpal_vclock_advance(100000);
  EXPECT_EQ(4, logs_->count("[ap-base] queryDns ap.test"));
  EXPECT_EQ(calls, feed_.calls.size());
  EXPECT_FALSE(base_->retryTimerRunningForTest());
}

TEST_F(ApBaseTest, CachedAnswersComeFirstIpv6EntriesBeforeIpv4) {
  dnsCache_["tls6.test"] = {"::9", "127.0.0.9"};
  dnsCache_["tls.test"] = {"127.0.0.8"};
  dnsCache_["ap.test"] = {"127.0.7.1"};
  make();
  // The IPv6 entry first (its cache starts with an IPv6 address), then the
  // IPv4 entries in order.
  const std::vector<RecordingFeed::Call> cached(feed_.calls.end() - 6, feed_.calls.end());
  std::vector<RecordingFeed::Call> expected = {{'R', {"::9", "127.0.0.9"}, kTls, kApServerTls},
                                               {'R', {"127.0.0.8"}, kTls, kApServerTls}};
  for (const auto& c : plainKinds('R', {"127.0.7.1"})) expected.push_back(c);
  EXPECT_EQ(expected, cached);

  // An IPv6 entry whose cache starts with an IPv4 address is skipped.
  feed_.calls.clear();
  dnsCache_["tls6.test"] = {"127.0.0.9", "::9"};
  base_->initializeApList(true);
  int tls = 0;
  for (const auto& c : feed_.calls) tls += c.op == 'R' && c.kind == kApServerTls ? 1 : 0;
  EXPECT_EQ(1, tls);
}

TEST_F(ApBaseTest, DomainLimitSkipsTheCacheAndRequeriesPeriodically) {
  scoped_.set("rtc.domain_timeout_period", "2");
  dnsCache_["ap.test"] = {"127.0.7.1"};
  make({.domainLimit = true});
  EXPECT_EQ(2, base_->domainTimeoutSeconds());
  EXPECT_THAT(cacheAsked_, IsEmpty());
  EXPECT_TRUE(base_->domainTimerRunningForTest());
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  resolver_.answer("tls.test", 0, {"127.0.4.4"});
  resolver_.answer("tls6.test", 0, {"::4"});
  xpal_vclock_advance(1999);
  EXPECT_EQ(1, resolver_.countFor("ap.test"));
  xpal_vclock_advance(1);
  EXPECT_EQ(2, resolver_.countFor("ap.test"));
  EXPECT_EQ(1, logs_->count("[ap-base] domain is timeout, will query DNS again"));
  xpal_vclock_advance(2000);
  EXPECT_EQ(3, resolver_.countFor("ap.test"));
}

TEST_F(ApBaseTest, DomainTimeoutBelowOneSecondKeepsTheDefault) {
  scoped_.set("rtc.domain_timeout_period", "0");
  make({.domainLimit = true});
  EXPECT_EQ(60, base_->domainTimeoutSeconds());
  xpal_vclock_advance(59999);
  EXPECT_EQ(0, logs_->count("domain is timeout"));
  xpal_vclock_advance(1);
  EXPECT_EQ(1, logs_->count("domain is timeout"));
}

TEST_F(ApBaseTest, NetworkChangeRebuildsTheList) {
  make();
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  feed_.calls.clear();
  networkChanged_.emit();
  EXPECT_EQ(1, logs_->count("[ap-base] network is changed, reinitizlize ap list"));
  ASSERT_FALSE(feed_.calls.empty());
  EXPECT_EQ('C', feed_.calls.front().op);
  EXPECT_EQ(2, resolver_.countFor("tls6.test"));
  EXPECT_EQ(6u, resolver_.queries.size());
}

TEST_F(ApBaseTest, DestructionCancelsQueriesTimersAndTheSignal) {
  make({.domainLimit = true});
  EXPECT_EQ(3, resolver_.liveCount());
  base_.reset();
  EXPECT_EQ(0, resolver_.liveCount());
  EXPECT_EQ(0u, networkChanged_.connectionCount());
  const size_t queries = resolver_.queries.size();
  xpal_vclock_advance(120000);
  EXPECT_EQ(queries, resolver_.queries.size());
}

TEST_F(ApBaseTest, ConfiguredApListAndPort) {
  std::vector<std::string> list = {"stale"};
  int32_t port = 9;
  ApBase::readConfiguredApList(&list, &port);
  EXPECT_THAT(list, IsEmpty());
  EXPECT_EQ(0, port);
  scoped_.set("rtc.ap_list", R"(["127.0.0.1", "127.0.0.1", "", "::1"])");
  scoped_.set("rtc.ap_port", "4000");
  ApBase::readConfiguredApList(&list, &port);
  EXPECT_THAT(list, ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(4000, port);
  list.clear();
  ApBase::readConfiguredApList(&list, nullptr);
  EXPECT_THAT(list, IsEmpty());
}

TEST_F(ApBaseTest, FeedsARealManager) {
  std::unique_ptr<AccessPointManager> manager = CreateAccessPointManager(nullptr);
  base_ = std::make_unique<ApBase>(*manager, nullptr, environment({}));
  const ApServerListsPtr& lists = manager->serverLists();
  ASSERT_EQ(1u, lists->count(kApFamilyIpv4));
  const ApServerKindLists& v4 = lists->at(kApFamilyIpv4);
  ASSERT_EQ(1u, v4.count(kApServerTls));
  const auto tls = v4.at(kApServerTls)->selectionForTest();
  ASSERT_EQ(1u, tls.size());
  EXPECT_EQ(443, ip::addressPort(tls[0].address));
  ASSERT_EQ(1u, v4.count(kApServerDefault));
  EXPECT_EQ(6u, v4.at(kApServerDefault)->size());  // two addresses, three ports

  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  EXPECT_EQ(9u, v4.at(kApServerDefault)->size());
  base_->initializeApList(false);
  EXPECT_EQ(9u, v4.at(kApServerDefault)->size());
  base_->initializeApList(true);
  EXPECT_EQ(6u, manager->serverLists()->at(kApFamilyIpv4).at(kApServerDefault)->size());
  base_.reset();
}

TEST_F(ApBaseTest, ResolvedServersTakeTheConfiguredPorts) {
  scoped_.set("rtc.ap_default_ports", "[9000]");
  std::unique_ptr<AccessPointManager> manager = CreateAccessPointManager(nullptr);
  base_ = std::make_unique<ApBase>(*manager, nullptr, environment({}));
  resolver_.answer("ap.test", 0, {"127.0.3.1"});
  const auto entries =
      manager->serverLists()->at(kApFamilyIpv4).at(kApServerDefault)->selectionForTest();
  std::vector<std::string> resolved;
  for (const auto& entry : entries) {
    const std::string text = ip::addressToString(entry.address);
    if (text.rfind("127.0.3.1", 0) == 0) resolved.push_back(text);
  }
  EXPECT_THAT(resolved, ElementsAre("127.0.3.1:9000"));
  base_.reset();
}

}  // namespace
}  // namespace zorva::ap
