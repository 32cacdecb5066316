#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "call_harness.h"
#include "call_manager_doubles.h"
#include "call_operations_doubles.h"
#include "commons/config/param_config.h"
#include "commons/io/udp_server.h"
#include "commons/json_value.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_network_settings.h"

namespace zorva::rtc {
namespace {

using testing::CallHarness;
using testing::CallHarnessOptions;
using testing::CallOperationDoubles;

using ProxyFixture = testing::CallOpsFixture;

TEST(CallProxySettings, PortRangeIsCheckedAndSetOnce) {
  struct Case {
    int min;
    int max;
    bool applied;
  };
  for (const Case& c : {Case{1000, 1000, false}, Case{0, 5000, false}, Case{2000, 70000, false},
                        Case{6000, 5000, false}, Case{-5, 10, false}, Case{5000, 6000, true},
                        Case{1, 65535, true}}) {
    SCOPED_TRACE(std::to_string(c.min) + "-" + std::to_string(c.max));
    ProxyFixture f;
    f.ctx().setUdpPortRange(c.min, c.max);
    EXPECT_EQ(c.applied ? 1u : 0u, f.net().policies.size());
    EXPECT_EQ(c.applied, f.ctx().hasLocalPortRecord());
  }
  ProxyFixture f;
  f.ctx().setUdpPortRange(5000, 6000);
  f.ctx().setUdpPortRange(7000, 8000);
  f.ctx().setUdpPortList({9000});
  ASSERT_EQ(1u, f.net().policies.size());
  uint16_t port = 0;
  ASSERT_TRUE(f.net().policies[0]->acquirePort(port));
  EXPECT_GE(port, 5000);
  EXPECT_LE(port, 6000);
}

TEST(CallProxySettings, PortListTakesEachPortOnceAndRefusesZero) {
  {
    ProxyFixture f;
    f.ctx().setUdpPortList({7001, 7000, 7001});
    ASSERT_EQ(1u, f.net().policies.size());
    uint16_t a = 0, b = 0, c = 0;
    EXPECT_TRUE(f.net().policies[0]->acquirePort(a));
    EXPECT_TRUE(f.net().policies[0]->acquirePort(b));
    EXPECT_FALSE(f.net().policies[0]->acquirePort(c));
    EXPECT_EQ((std::set<uint16_t>{7000, 7001}), (std::set<uint16_t>{a, b}));
  }
  for (const std::vector<uint16_t>& bad : {std::vector<uint16_t>{}, std::vector<uint16_t>{7000, 0}}) {
    ProxyFixture f;
    f.ctx().setUdpPortList(bad);
    EXPECT_TRUE(f.net().policies.empty());
    EXPECT_FALSE(f.ctx().hasLocalPortRecord());
  }
  ProxyFixture f;
  f.join();
  f.ctx().setUdpPortList({7000});
  f.ctx().setUdpPortRange(5000, 6000);
  EXPECT_TRUE(f.net().policies.empty());
}

TEST(CallProxySettings, BuildProxyConfigHostsByType) {
  testing::CallParamStore store;
  const ProxyPredefinedHosts none;
  struct Case {
    const char* label;
    int type;
    const char* host;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"type0TakesText", 0, "proxy.example.test:1", {"proxy.example.test:1"}},
      {"type2ValidOnly", 2, R"(["127.0.0.9","not-an-address","::1"])", {"127.0.0.9", "::1"}},
      {"type2NotArray", 2, "127.0.0.9", {}},
      {"type2NonText", 2, R"([1,["127.0.0.9"]])", {}},
      {"type5TakesNone", 5, "127.0.0.9", {}},
      {"type20TakesNone", 20, "127.0.0.9", {}},
      {"emptyHost", 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const transport::ProxyConfig config = buildProxyConfig(c.type, c.host, 8080, store.handle(), none);
    EXPECT_EQ(static_cast<uint32_t>(c.type), config.type);
    EXPECT_EQ(c.servers, config.servers);
    EXPECT_EQ(8080, config.port);
  }
}

TEST(CallProxySettings, ProxyEntriesSwitchesAndCredentials) {
  ProxyFixture f;
  f.write("rtc.proxy.ap_ports", "[8443,70000,\"80\",0,443]");
  f.write("rtc.proxy.ap_tls_ports", "[9443]");
  f.write("rtc.proxy.tls_443_ports", "[443]");
  f.write("rtc.force_proxy_if_enabled", "true");
  f.write("rtc.access_which_proxy_env", "2");
  f.write("rtc.normal_proxy", R"(["127.0.0.7",3128])");
  f.write("rtc.normal_proxy_auth", R"(["user","s3cret-pass"])");
  f.write("rtc.enable_proxy", "true");
  testing::ServiceLogCapture logs;
  f.ctx().setProxyServer(17, "127.0.0.7", 3128);
  f.ctx().setProxyServer(16, "127.0.0.7", 3128);
  ASSERT_EQ(2u, f.net().proxies.size());
  const transport::ProxyConfig& http = f.net().proxies[0];
  EXPECT_EQ((std::vector<uint16_t>{8443, 443}), http.selectors[0].ports[0]);
  EXPECT_EQ((std::vector<uint16_t>{9443}), http.selectors[1].ports[2]);
  EXPECT_EQ((std::vector<uint16_t>{443}), http.selectors[2].ports[2]);
  EXPECT_EQ((std::vector<std::string>{"ap4.example.test"}), http.selectors[2].hosts[0]);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2"}), http.selectors[0].hosts[2]);
  EXPECT_EQ(1, http.proxyRequired);
  EXPECT_EQ(2u, http.autoFallback);
  EXPECT_EQ("127.0.0.7", http.httpProxy.host);
  EXPECT_EQ(3128, http.httpProxy.port);
  EXPECT_EQ("user", http.httpProxy.userName);
  EXPECT_EQ("s3cret-pass", http.httpProxy.password);
  EXPECT_EQ(0, f.net().proxies[1].proxyRequired);  // type 16 is never forced
  EXPECT_TRUE(f.net().proxies[1].httpProxy.password.empty());
  EXPECT_EQ(0, logs.count("s3cret-pass"));
}

TEST(CallProxySettings, ProxyTriplesOfTheWrongShapeAreRefused) {
  const char* bad[] = {
      R"([1,"h"])",       R"([1,"h",80,4])", R"(["1","h",80])", R"([1,2,80])",
      R"([1,"h","80"])",  R"([1,"h",0])",    R"([1,"h",70000])", R"([-1,"h",80])",
      R"([1,"h",80.5])",  R"({"type":1})",   R"("1,h,80")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseProxyTriple(commons::JsonValue(text)).has_value());
  }
  const auto good = parseProxyTriple(commons::JsonValue(R"([2,"[\"127.0.0.1\"]",65535])"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(2, good->type);
  EXPECT_EQ(65535, good->port);
  // Ports are refused, never cut to 16 bits.
  EXPECT_EQ((std::vector<uint16_t>{1, 65535}),
            callPortsOf(commons::JsonValue("[1,70000,65535,65536,-1,4464.5]")));
}

TEST(CallProxySettings, ProxyAndFallbackFollowTheSwitch) {
  ProxyFixture f;
  f.write("rtc.proxy_server", R"([1,"127.0.0.8",1080])");
  f.write("rtc.fallback_option", R"([3,"{\"x\":1}"])");
  f.ctx().setProxyServer(1, "127.0.0.8", 1080);  // proxy off: nothing
  EXPECT_TRUE(f.net().proxies.empty());
  f.ctx().setFallbackOption(3, "{}");
  ASSERT_EQ(1u, f.net().fallbacks.size());
  EXPECT_EQ(3, f.net().fallbacks[0].mode);
  EXPECT_EQ("{}", f.net().fallbacks[0].options);
  f.write("rtc.enable_proxy", "true");
  f.ctx().enableProxy(true);
  ASSERT_EQ(1u, f.net().proxies.size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.8"}), f.net().proxies[0].servers);
  f.ctx().setFallbackOption(4, "{}");  // proxy on: no fallback
  EXPECT_EQ(1u, f.net().fallbacks.size());
  f.ctx().setProxyServer(1, "127.0.0.8", 70000);
  f.ctx().setProxyServer(1, "127.0.0.8", 0);
  EXPECT_EQ(1u, f.net().proxies.size());
  f.write("rtc.enable_proxy", "false");
  f.ctx().enableProxy(false);
  ASSERT_EQ(2u, f.net().proxies.size());
  EXPECT_EQ(transport::kProxyTypeNone, f.net().proxies[1].type);
  ASSERT_EQ(2u, f.net().fallbacks.size());
  EXPECT_EQ(3, f.net().fallbacks[1].mode);
  EXPECT_EQ("{\"x\":1}", f.net().fallbacks[1].options);
}

TEST(CallProxySettings, LocalAccessPointSilencesTheProxy) {
  ProxyFixture f;
  f.write("rtc.proxy_server", R"([1,"127.0.0.8",1080])");
  f.write("rtc.enable_proxy", "true");
  f.write("rtc.local_domain", "\"local.example.test\"");
  f.ctx().setLocalApList({"127.0.0.3", "127.0.0.4", "127.0.0.3"});
  ASSERT_EQ(1u, f.net().localAps.size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.3", "127.0.0.4"}), f.ctx().apServerConfig().entryList);
  EXPECT_EQ("local.example.test", f.ctx().apServerConfig().verifyDomain);
  EXPECT_EQ(1, f.ctx().apServerConfig().lastFlag);
  EXPECT_TRUE(f.net().proxies.empty());
  f.ctx().enableProxy(true);
  f.ctx().setProxyServer(1, "127.0.0.8", 1080);
  f.ctx().setFallbackOption(2, "{}");
  EXPECT_TRUE(f.net().proxies.empty());
  EXPECT_TRUE(f.net().fallbacks.empty());
  // The same list again: only the ignore line.
  testing::ServiceLogCapture logs;
  f.ctx().setLocalApList({"127.0.0.4", "127.0.0.3"});
  EXPECT_EQ(1, logs.count("[CALLCTX][CONN-7][local-ap] same local info, ignore"));
  EXPECT_TRUE(f.net().proxies.empty());
  // Leaving the local access point restores the proxy.
  f.ctx().setLocalApList({});
  ASSERT_EQ(1u, f.net().proxies.size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.8"}), f.net().proxies[0].servers);
}

TEST(CallProxySettings, LocalConfigurationsDifferByAnyAddressSet) {
  auto config = [](std::vector<std::string> list, std::unordered_set<std::string> domains = {},
                   uint8_t localOnly = 0, std::string verify = "") {
    ap::ApServerConfig c;
    c.entryList = std::move(list);
    c.domains = std::move(domains);
    c.localOnly = localOnly;
    c.verifyDomain = std::move(verify);
    c.lastFlag = c.entryList.empty() ? 0 : 1;
    return c;
  };
  struct Case {
    const char* name;
    ap::ApServerConfig a;
    ap::ApServerConfig b;
    bool same;
  };
  const Case cases[] = {
      {"addresses alone against none", config({"127.0.0.1"}), config({}), false},
      {"other addresses", config({"127.0.0.1"}), config({"127.0.0.2"}), false},
      {"one address more", config({"127.0.0.1"}), config({"127.0.0.1", "127.0.0.2"}), false},
      {"same addresses in another order", config({"127.0.0.1", "127.0.0.2"}),
       config({"127.0.0.2", "127.0.0.1"}), true},
      {"other domains", config({"127.0.0.1"}, {"ap.example.test"}), config({"127.0.0.1"}), false},
      {"force-local", config({"127.0.0.1"}, {}, 1), config({"127.0.0.1"}), false},
      {"verify domain", config({"127.0.0.1"}, {}, 0, "ap.example.test"), config({"127.0.0.1"}),
       false},
      {"both empty", config({}), config({}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.same, sameLocalApConfig(c.a, c.b));
    EXPECT_EQ(c.same, sameLocalApConfig(c.b, c.a));
  }
}

// The service's private access points given as addresses reach the call:
// nothing but the address list tells them from no configuration at all.
TEST(CallProxySettings, LocalAccessPointOfAddressesAloneIsTaken) {
  ProxyFixture f;
  ap::ApServerConfig config;
  config.entryList = {"127.0.0.1"};
  config.lastFlag = 1;
  f.ctx().setLocalAccessPoint(config);
  EXPECT_EQ(config.entryList, f.ctx().apServerConfig().entryList);
  EXPECT_TRUE(isLocalApActive(f.ctx().apServerConfig()));
  testing::ServiceLogCapture logs;
  f.ctx().setLocalAccessPoint(config);
  EXPECT_EQ(1, logs.count("[CALLCTX][CONN-7][local-ap] same local info, ignore"));
  config.entryList = {"127.0.0.2"};
  f.ctx().setLocalAccessPoint(config);
  EXPECT_EQ(1, logs.count("[CALLCTX][CONN-7][local-ap] same local info, ignore"));
  EXPECT_EQ(config.entryList, f.ctx().apServerConfig().entryList);
  // Back to none: the normal path again.
  f.ctx().setLocalAccessPoint(ap::ApServerConfig());
  EXPECT_FALSE(isLocalApActive(f.ctx().apServerConfig()));
  EXPECT_TRUE(f.ctx().apServerConfig().entryList.empty());
}

TEST(CallProxySettings, LeavingTheLocalAccessPointRestoresFallbackOrNothing) {
  for (bool withFallback : {false, true}) {
    SCOPED_TRACE(withFallback);
    ProxyFixture f;
    f.write("rtc.fallback_option", withFallback ? R"([2,"{}"])" : R"([0,""])");
    f.write("rtc.force_local", "true");
    f.ctx().setLocalApList({});  // force-local alone is active
    EXPECT_TRUE(isLocalApActive(f.ctx().apServerConfig()));
    f.write("rtc.force_local", "false");
    f.ctx().setLocalApList({});
    EXPECT_EQ(withFallback ? 1u : 0u, f.net().fallbacks.size());
    EXPECT_EQ(withFallback ? 0u : 1u, f.net().proxies.size());
  }
}

TEST(CallProxySettings, ALargeLocalListIsTakenWhole) {
  ProxyFixture f;
  std::vector<std::string> list;
  for (int i = 0; i < 10000; ++i) list.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  list.push_back(list.front());
  f.ctx().setLocalApList(list);
  EXPECT_EQ(10000u, f.ctx().apServerConfig().entryList.size());
  EXPECT_EQ(10000u, f.ctx().apServerConfig().domains.size());
}

TEST(CallProxySettings, ReadApConfigForTheMediaRelay) {
  ProxyFixture f;
  f.write("rtc.ap_list", R"(["127.0.0.1",5,"127.0.0.2"])");
  f.write("rtc.ap_port", "70000");
  ApListConfig config = f.ctx().readApConfig();
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), config.addresses);
  EXPECT_EQ(0, config.port);
  f.write("rtc.ap_port", "8000");
  EXPECT_EQ(8000, f.ctx().readApConfig().port);
}

class CallProxyManagerTest : public testing::CallManagerFixture {};

TEST_F(CallProxyManagerTest, LocalListWhileConnectedReconnects) {
  start();
  connect();
  std::vector<bool> updates;
  base::SignalReceiver r;
  context->callSignals().localApUpdate.connect(&r, [&](bool force) { updates.push_back(force); });
  h.events.stateEvents.clear();
  context->setLocalApList({"127.0.0.5"});
  EXPECT_EQ((std::vector<std::string>{"state:4/11"}), h.events.stateEvents);
  EXPECT_EQ((std::vector<bool>{false}), updates);
  // In local mode already: no reconnection, only the update.
  controllerLog.localMode = true;
  context->setLocalApList({"127.0.0.6"});
  EXPECT_EQ(1u, h.events.stateEvents.size());
  EXPECT_EQ(2u, updates.size());
}

}  // namespace
}  // namespace zorva::rtc
