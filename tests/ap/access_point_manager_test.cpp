#include "ap/access_point_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/access_point_client.h"
#include "ap/access_point_server_address.h"
#include "ap/ap_defaults.h"
#include "ap/ap_transport_creator.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::FakeIpstack;
using testing::FakeKind;
using testing::FakeTransportCreator;
using testing::LibraryLogCapture;
using testing::RecordingVisitor;

std::vector<std::string> selection(const AccessPointManager& m, int family, int kind) {
  std::vector<std::string> out;
  const auto f = m.serverLists()->find(family);
  if (f == m.serverLists()->end()) return out;
  const auto k = f->second.find(kind);
  if (k == f->second.end()) return out;
  for (const ApServerAddressEntry& e : k->second->selectionForTest()) {
    out.push_back(ip::addressToString(e.address));
  }
  return out;
}

class AccessPointManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    manager_ = std::make_unique<AccessPointManager>(&creator_, ApManagerConfig{});
  }
  void TearDown() override {
    manager_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  LibraryLogCapture logs_;
  FakeTransportCreator creator_;
  FakeIpstack ipstack_;
  RecordingVisitor visitor_;
  std::unique_ptr<AccessPointManager> manager_;
};

TEST(ApDefaultPortsTest, ByKind) {
  EXPECT_EQ((std::vector<uint16_t>{1080, 8000, 25000}), defaultApPorts(0, false));
  EXPECT_EQ((std::vector<uint16_t>{8443}), defaultApPorts(1, false));
  EXPECT_EQ((std::vector<uint16_t>{6443}), defaultApPorts(1, true));
  EXPECT_EQ((std::vector<uint16_t>{8443}), defaultApPorts(2, true));
  EXPECT_EQ((std::vector<uint16_t>{1001, 9001, 40801}), defaultApPorts(3, false));
  EXPECT_EQ((std::vector<uint16_t>{7712, 8073}), defaultApPorts(4, false));
  EXPECT_EQ(defaultApPorts(0, false), defaultApPorts(17, false));
  EXPECT_EQ(defaultApPorts(0, false), defaultApPorts(-1, false));
}

TEST(ApEntriesTest, EveryTextGetsEveryPortShiftedOnEachPass) {
  const std::vector<std::string> texts = {"127.0.0.1", "::1", "127.0.0.2", "not-an-ip",
                                          "127.0.0.3"};
  const auto v4 = apEntriesForFamily(texts, {1080, 8000, 25000}, kApFamilyIpv4);
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"127.0.0.1", 1080},  {"127.0.0.2", 8000},  {"127.0.0.3", 25000},
      {"127.0.0.1", 8000},  {"127.0.0.2", 25000}, {"127.0.0.3", 1080},
      {"127.0.0.1", 25000}, {"127.0.0.2", 1080},  {"127.0.0.3", 8000}};
  EXPECT_EQ(expected, v4);
  const auto v6 = apEntriesForFamily(texts, {1080, 8000}, kApFamilyIpv6);
  EXPECT_EQ((std::vector<std::pair<std::string, uint16_t>>{{"::1", 1080}, {"::1", 8000}}), v6);
  EXPECT_TRUE(apEntriesForFamily(texts, {}, kApFamilyIpv4).empty());
  EXPECT_TRUE(apEntriesForFamily(texts, {1}, 3).empty());
}

TEST_F(AccessPointManagerTest, AddBaseBuildsEachFamilyOnce) {
  manager_->AddBase({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {1080, 8000, 25000}, 0);
  const std::vector<std::string> expected = {
      "127.0.0.1:1080", "127.0.0.2:8000",  "127.0.0.3:25000", "127.0.0.1:8000", "127.0.0.2:25000",
      "127.0.0.3:1080", "127.0.0.1:25000", "127.0.0.2:1080",  "127.0.0.3:8000"};
  EXPECT_EQ(expected, selection(*manager_, kApFamilyIpv4, 0));
  EXPECT_TRUE(selection(*manager_, kApFamilyIpv6, 0).empty());

  // A second list for the same family and kind is dropped, but its texts
  // become known access-point domains.
  manager_->AddBase({"127.0.0.4", "::1"}, 0);
  EXPECT_EQ(expected, selection(*manager_, kApFamilyIpv4, 0));
  EXPECT_EQ((std::vector<std::string>{"[::1]:1080", "[::1]:8000", "[::1]:25000"}),
            selection(*manager_, kApFamilyIpv6, 0));
  EXPECT_TRUE(manager_->IsKnownApDomain("127.0.0.4"));
  EXPECT_TRUE(manager_->IsKnownApDomain("127.0.0.1"));
  EXPECT_FALSE(manager_->IsKnownApDomain("127.0.0.9"));
  EXPECT_FALSE(manager_->IsKnownApDomain(""));

  // Nothing for no texts or no ports; another kind gets its own list.
  manager_->AddBase({}, {1}, 2);
  manager_->AddBase({"127.0.0.5"}, {}, 2);
  EXPECT_TRUE(selection(*manager_, kApFamilyIpv4, 2).empty());
  EXPECT_FALSE(manager_->IsKnownApDomain("127.0.0.5"));
  manager_->AddBase({"127.0.0.5"}, 2);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.5:8443"}, selection(*manager_, kApFamilyIpv4, 2));

  manager_->ClearServerLists();
  EXPECT_TRUE(manager_->serverLists()->empty());
  manager_->AddBase({"127.0.0.6"}, {9}, 0);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.6:9"}, selection(*manager_, kApFamilyIpv4, 0));
}

TEST_F(AccessPointManagerTest, ResolvedAddressesTellTheClientsOnlyWhenTheyChange) {
  manager_->AddBase({"127.0.0.1"}, {8443}, kApServerNyt);
  manager_->AddBase({"127.0.0.1"}, {443}, kApServerTls);
  ipstack_.stack = kIpStackV4;
  ApClientPtr a = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
  ApClientPtr b = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
  a->SendRequest(12, 5, "x", "", "", -1);
  b->SendRequest(12, 5, "y", "", "", -1);
  const char kTold[] = "client: OnSetDnsResult";

  manager_->AddResolved({"127.0.0.21", "127.0.0.22"}, kApServerNyt);
  EXPECT_EQ(2, logs_.count(kTold));
  // Resolved entries come first, then the base entry.
  auto sel = selection(*manager_, kApFamilyIpv4, kApServerNyt);
  ASSERT_EQ(3u, sel.size());
  EXPECT_EQ("127.0.0.1:8443", sel[2]);

  manager_->AddResolved({"127.0.0.22", "127.0.0.21"}, kApServerNyt);
  EXPECT_EQ(2, logs_.count(kTold));
  manager_->AddResolved({"127.0.0.22", "127.0.0.21", "127.0.0.23"}, kApServerNyt);
  EXPECT_EQ(4, logs_.count(kTold));
  // A new family's list is a change too.
  manager_->AddResolved({"::1"}, kApServerNyt);
  EXPECT_EQ(6, logs_.count(kTold));
  EXPECT_EQ(std::vector<std::string>{"[::1]:8443"}, selection(*manager_, kApFamilyIpv6, 1));
  // Nothing for no texts.
  manager_->AddResolved({}, kApServerNyt);
  EXPECT_EQ(6, logs_.count(kTold));
}

TEST_F(AccessPointManagerTest, OperationIdsAreConsecutiveFromARandomStart) {
  const uint64_t first = manager_->NextOpId();
  EXPECT_LT(first, 4294967296ull);
  EXPECT_EQ(first + 1, manager_->NextOpId());
  EXPECT_EQ(first + 2, manager_->NextOpId());
}

TEST_F(AccessPointManagerTest, ClientsAreRegisteredAndGetTheSniDomain) {
  ApClientPtr a = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
  ApClientPtr b = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
  EXPECT_FALSE(a->IsLongConnection());
  EXPECT_FALSE(b->IsLongConnection());
  EXPECT_EQ(2u, manager_->clientCount());
  EXPECT_EQ("", static_cast<AccessPointClient*>(a.get())->sniDomainForTest());

  manager_->SetSniDomain("ap.zorva.test");
  ApClientPtr c = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
  auto* cc = static_cast<AccessPointClient*>(c.get());
  EXPECT_EQ("ap.zorva.test", cc->sniDomainForTest());
  EXPECT_EQ("ap.zorva.test", cc->verifyDomainForTest());
  EXPECT_EQ("", static_cast<AccessPointClient*>(b.get())->sniDomainForTest());

  a.reset();
  EXPECT_EQ(2u, manager_->clientCount());
  // The manager going first detaches the rest.
  manager_.reset();
  b.reset();
  c.reset();
}

TEST_F(AccessPointManagerTest, ObfuscationIsWithheldWhileAProxyIsActive) {
  EXPECT_EQ(nullptr, manager_->GetObfuscator());
  ApObfuscatorConfig settings;
  settings.settings.key = 5;
  manager_->SetObfuscator(settings);
  ASSERT_NE(nullptr, manager_->GetObfuscator());
  EXPECT_EQ(5u, manager_->GetObfuscator()->settings.key);
  creator_.proxyActive = true;
  EXPECT_EQ(nullptr, manager_->GetObfuscator());
  creator_.proxyActive = false;
  manager_->SetObfuscator(std::nullopt);
  EXPECT_EQ(nullptr, manager_->GetObfuscator());
}

TEST_F(AccessPointManagerTest, UseBaseSwitchesBaseEntriesOfEveryList) {
  manager_->AddBase({"127.0.0.1"}, {8443}, kApServerNyt);
  manager_->AddBase({"127.0.0.1"}, {443}, kApServerTls);
  manager_->AddResolved({"127.0.0.2"}, kApServerTls);
  manager_->SetUseBase(false);
  EXPECT_TRUE(selection(*manager_, kApFamilyIpv4, kApServerNyt).empty());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2:8443"},
            selection(*manager_, kApFamilyIpv4, kApServerTls));
  manager_->SetUseBase(true);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:8443"},
            selection(*manager_, kApFamilyIpv4, kApServerNyt));
  // Lists made later take the current flag.
  manager_->SetUseBase(false);
  manager_->AddBase({"127.0.0.3"}, 0);
  EXPECT_TRUE(selection(*manager_, kApFamilyIpv4, 0).empty());
}

TEST_F(AccessPointManagerTest, LongConnectionChangesTheUniversalTransportPort) {
  manager_->SetLongConnection(true);
  manager_->AddBase({"127.0.0.1"}, kApServerNyt);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:6443"},
            selection(*manager_, kApFamilyIpv4, kApServerNyt));
}

TEST(CreateAccessPointManagerTest, DefaultsOrTheGivenAddresses) {
  FakeTransportCreator creator;
  setDefaultApAddresses({"127.0.0.51", "127.0.0.52"});
  auto byDefault = CreateAccessPointManager(&creator);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.51:8443", "127.0.0.52:8443"}),
            selection(*byDefault, kApFamilyIpv4, kApServerNyt));
  EXPECT_EQ(3, byDefault->GetLinkType());
  EXPECT_EQ("", byDefault->GetSniDomain());

  ApManagerConfig config;
  config.baseAddresses = {"127.0.0.61"};
  config.baseKind = kApServerDefault;
  config.sniDomain = "ap.zorva.test";
  auto given = CreateAccessPointManager(&creator, &config);
  EXPECT_TRUE(selection(*given, kApFamilyIpv4, kApServerNyt).empty());
  EXPECT_EQ(3u, selection(*given, kApFamilyIpv4, kApServerDefault).size());
  EXPECT_EQ("ap.zorva.test", given->GetSniDomain());

  // No addresses: the defaults, with the given SNI domain.
  ApManagerConfig empty;
  empty.sniDomain = "x.zorva.test";
  auto fallback = CreateAccessPointManager(&creator, &empty);
  EXPECT_EQ(2u, selection(*fallback, kApFamilyIpv4, kApServerNyt).size());
  EXPECT_EQ("x.zorva.test", fallback->GetSniDomain());
  setDefaultApAddresses({});
  EXPECT_EQ(16u, defaultApAddresses().size());
}

// ---- the transport creator ----------------------------------------------------------------

class RecordingFacility : public IApTransportFacility {
 public:
  struct Call {
    std::string op;
    bool direct = false;
    transport::TlsOptions tls;
  };
  transport::TransportPtr CreateUdpTransport(transport::INetworkTransportObserver*,
                                             bool direct) override {
    calls.push_back(Call{"udp", direct, {}});
    return nullptr;
  }
  transport::TransportPtr CreateTcpTransport(transport::INetworkTransportObserver*, bool direct,
                                             transport::TlsOptions&& tls) override {
    calls.push_back(Call{"tcp", direct, std::move(tls)});
    return nullptr;
  }
  transport::TransportPtr CreateNytTransport(transport::INetworkTransportObserver*, bool direct,
                                             transport::TlsOptions&& tls) override {
    calls.push_back(Call{"nyt", direct, std::move(tls)});
    return nullptr;
  }
  bool IsProxyActive() override { return proxy; }

  bool proxy = false;
  std::vector<Call> calls;
};

TEST(ApTransportCreatorTest, HandsTheOptionsToTheFacility) {
  RecordingFacility facility;
  int timers = 0;
  ApTimerFactory factory = [&](ApTimerCallback, uint32_t period) -> std::unique_ptr<ApTimer> {
    EXPECT_EQ(200u, period);
    ++timers;
    return nullptr;
  };
  ApTransportCreatorImpl creator(factory, &facility, "ap.zorva.test");
  ApTransportOptions options;
  options.bypassProxy = true;
  options.tlsOption = 1;
  options.sniDomain = "sni.zorva.test";
  options.verifyDomain = "verify.zorva.test";
  creator.CreateUdp(nullptr, options);
  creator.CreateTcp(nullptr, options);
  creator.CreateTcpTls(nullptr, options);
  options.verifyDomain.clear();
  options.bypassProxy = false;
  creator.CreateNyt(nullptr, options);
  creator.CreateTimer([] {}, 200);
  EXPECT_EQ(1, timers);

  ASSERT_EQ(4u, facility.calls.size());
  EXPECT_EQ("udp", facility.calls[0].op);
  EXPECT_TRUE(facility.calls[0].direct);
  EXPECT_EQ("tcp", facility.calls[1].op);
  EXPECT_EQ(0, facility.calls[1].tls.mode);
  EXPECT_EQ("tcp", facility.calls[2].op);
  EXPECT_EQ(1, facility.calls[2].tls.mode);
  // No option byte switches the certificate checks off.
  EXPECT_EQ(0, facility.calls[2].tls.acceptAnyCertificate);
  EXPECT_EQ("sni.zorva.test", facility.calls[2].tls.serverName);
  EXPECT_EQ("verify.zorva.test", facility.calls[2].tls.verifyDomain);
  EXPECT_EQ("nyt", facility.calls[3].op);
  EXPECT_FALSE(facility.calls[3].direct);
  EXPECT_EQ(1, facility.calls[3].tls.mode);
  // Without a verify domain the access points' own name is checked.
  EXPECT_EQ("ap.zorva.test", facility.calls[3].tls.verifyDomain);

  EXPECT_FALSE(creator.IsProxyActive());
  facility.proxy = true;
  EXPECT_TRUE(creator.IsProxyActive());

  ApTransportCreatorImpl none(factory, nullptr, "");
  EXPECT_EQ(nullptr, none.CreateUdp(nullptr, options));
  EXPECT_EQ(nullptr, none.CreateTcpTls(nullptr, options));
  EXPECT_FALSE(none.IsProxyActive());
}

TEST(ApTransportCreatorTest, NoTlsOptionByteAcceptsAnyCertificate) {
  // The local access point's link asks with option 3; none of the bytes may
  // leave a peer's certificate unchecked.
  RecordingFacility facility;
  ApTransportCreatorImpl creator([](ApTimerCallback, uint32_t) { return nullptr; }, &facility,
                                 "ap.zorva.test");
  for (const uint8_t option : {0, 1, 2, 3, 255}) {
    ApTransportOptions options;
    options.tlsOption = option;
    options.verifyDomain = "local-ap.zorva.test";
    creator.CreateTcpTls(nullptr, options);
    creator.CreateNyt(nullptr, options);
  }
  ASSERT_EQ(10u, facility.calls.size());
  for (const RecordingFacility::Call& call : facility.calls) {
    EXPECT_EQ(0, call.tls.acceptAnyCertificate) << call.op;
    EXPECT_EQ("local-ap.zorva.test", call.tls.verifyDomain) << call.op;
  }
}

}  // namespace
}  // namespace zorva::ap
