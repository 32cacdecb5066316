#include "ap/network_info_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ap_test_support.h"
#include "base/network_monitor.h"
#include "base/signal.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using base::NetworkInfo;
using base::NetworkMonitor;

NetworkInfo v4(const std::string& address, const std::string& gateway = "") {
  NetworkInfo info;
  info.ipv4Address = address;
  info.ipv4Gateway = gateway;
  return info;
}

TEST(NetworkInfoRulesTest, UsableIpv4) {
  struct Case {
    const char* address;
    const char* gateway;
    bool usable;
  };
  for (const Case& c : {Case{"10.0.0.5", "", false}, Case{"10.0.0.5", "10.0.0.1", true},
                        Case{"10.1.2.3", "", true}, Case{"172.16.20.1", "", true},
                        Case{"172.16.3.1", "", false}, Case{"172.16.3.1", "172.16.3.254", true},
                        Case{"192.168.1.2", "", false}, Case{"192.168.1.2", "fe80::1", false},
                        Case{"192.168.1.2", "192.168.1.1", true}, Case{"8.8.8.8", "", true},
                        Case{"127.0.0.1", "127.0.0.2", false}, Case{"169.254.1.1", "", false},
                        Case{"", "", false}, Case{"::1", "", false}, Case{"0.0.0.0", "", false}}) {
    EXPECT_EQ(c.usable, v4(c.address, c.gateway).hasUsableIpv4()) << c.address << " " << c.gateway;
  }
}

TEST(NetworkInfoRulesTest, Ipv6Preference) {
  NetworkInfo info = v4("169.254.1.1");
  info.ipv6Address = "2001:db8::5";
  EXPECT_FALSE(info.prefersIpv6());  // an IPv4 text is there: needs the IPv6 gateway
  info.ipv6Gateway = "fe80::1";
  EXPECT_TRUE(info.prefersIpv6());
  EXPECT_EQ("2001:db8::5", info.preferredLocalAddress());

  NetworkInfo noV4;
  noV4.ipv6Address = "2001:db8::5";
  EXPECT_TRUE(noV4.prefersIpv6());

  NetworkInfo uniqueLocal;
  uniqueLocal.ipv6Address = "fd00::5";
  uniqueLocal.ipv6Gateway = "fe80::1";
  EXPECT_FALSE(uniqueLocal.prefersIpv6());

  NetworkInfo usable = v4("8.8.4.4");
  usable.ipv6Address = "2001:db8::5";
  usable.ipv6Gateway = "fe80::1";
  EXPECT_FALSE(usable.prefersIpv6());
  EXPECT_EQ("8.8.4.4", usable.preferredLocalAddress());
  EXPECT_EQ("", NetworkInfo{}.preferredLocalAddress());
}

TEST(NetworkInfoRulesTest, Names) {
  EXPECT_STREQ("DISCONNECTED", base::networkTypeName(0));
  EXPECT_STREQ("LAN", base::networkTypeName(1));
  EXPECT_STREQ("WIFI", base::networkTypeName(2));
  EXPECT_STREQ("5G", base::networkTypeName(6));
  EXPECT_STREQ("NETWORK_UNKOWN", base::networkTypeName(-1));
  EXPECT_STREQ("NETWORK_UNKOWN", base::networkTypeName(7));
  for (const char* name : {"tun0", "ppp1", "ipsec0", "tap3", "utun2"}) {
    EXPECT_TRUE(base::isVpnInterfaceName(name)) << name;
  }
  for (const char* name : {"eth0", "wlan0", "lo", "en0"}) {
    EXPECT_FALSE(base::isVpnInterfaceName(name)) << name;
  }
}

// Records every signal of a monitor, in order.
class SignalLog : public base::SignalReceiver {
 public:
  explicit SignalLog(NetworkMonitor& m) {
    m.networkChanged.connect(this, [this] { events.push_back("changed"); });
    m.networkTypeChanged.connect(this, [this](bool pref, int from, int to) {
      events.push_back("type " + std::to_string(pref) + " " + std::to_string(from) + " " +
                       std::to_string(to));
    });
    m.localAddressesChanged.connect(this, [this](std::vector<std::string> list, bool v6) {
      std::string text = "addresses " + std::to_string(v6);
      for (const std::string& a : list) text += " " + a;
      events.push_back(text);
    });
    m.interfacesChanged.connect(this, [this](int kind, std::set<std::string> names, int vpn) {
      std::string text = "interfaces " + std::to_string(kind);
      for (const std::string& n : names) text += " " + n;
      events.push_back(text + " vpn " + std::to_string(vpn));
    });
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

class NetworkInfoMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
};

TEST_F(NetworkInfoMonitorTest, ChangesOfTypeOrPreferenceAreSignalled) {
  testing::ServiceLogCapture log;
  auto monitor = createNetworkMonitor([](NetworkInfo&) { return false; });
  SignalLog signals(*monitor);
  NetworkInfo wifi = v4("192.168.1.20", "192.168.1.1");
  wifi.networkType = base::kNetworkWifi;
  wifi.otherAddresses = {"192.168.1.20"};
  wifi.ssid = "HomeNet";
  monitor->setNetworkInfo(wifi);
  EXPECT_EQ((std::vector<std::string>{"changed", "type 0 -1 2", "addresses 0 192.168.1.20"}),
            signals.take());
  EXPECT_EQ(2, monitor->networkType());
  EXPECT_EQ(1, log.count("[network]: 'NETWORK_UNKOWN' -> 'WIFI' ipv4/v6 '192.******.20'/''"));
  EXPECT_EQ(1, log.count("ssid 'H****t'"));

  // The same record again: nothing.
  monitor->setNetworkInfo(wifi);
  EXPECT_TRUE(signals.take().empty());

  // Same type, new preference: the IPv4 address loses its gateway.
  NetworkInfo v6 = wifi;
  v6.ipv4Gateway.clear();
  v6.ipv6Address = "2001:db8::7";
  v6.ipv6Gateway = "fe80::1";
  monitor->setNetworkInfo(v6);
  EXPECT_EQ((std::vector<std::string>{"changed", "type 1 2 2", "addresses 1 192.168.1.20"}),
            signals.take());
  EXPECT_TRUE(monitor->prefersIpv6());

  // Other fields alone change nothing visible but are taken.
  NetworkInfo quiet = v6;
  quiet.rssi = -40;
  quiet.reservedText = "kept";
  monitor->setNetworkInfo(quiet);
  EXPECT_TRUE(signals.take().empty());
  EXPECT_EQ(-40, monitor->networkInfo().rssi);
  EXPECT_EQ("kept", monitor->networkInfo().reservedText);
}

TEST_F(NetworkInfoMonitorTest, VpnStatusFollowsTheInterfaces) {
  testing::ServiceLogCapture log;
  auto monitor = createNetworkMonitor([](NetworkInfo&) { return false; });
  SignalLog signals(*monitor);
  auto apply = [&](std::vector<std::string> names) {
    NetworkInfo info = monitor->networkInfo();
    info.interfaceNames = std::move(names);
    monitor->setNetworkInfo(info);
    std::vector<std::string> out;
    for (const std::string& e : signals.take()) {
      if (e.rfind("interfaces", 0) == 0) out.push_back(e);
    }
    return out;
  };

  EXPECT_EQ(std::vector<std::string>{"interfaces 3 eth0 tun0 vpn 3"}, apply({"eth0", "tun0"}));
  EXPECT_EQ(base::kVpnPresentAtStart, monitor->vpnStatus());
  EXPECT_EQ(1, log.count("[network]:vpn status change: 0 -> 3 "));
  EXPECT_EQ(std::vector<std::string>{"interfaces 2 tun0 vpn 2"}, apply({"eth0"}));
  EXPECT_EQ(base::kVpnAbsent, monitor->vpnStatus());
  // A plain interface alone: recorded, nothing visible.
  EXPECT_TRUE(apply({"eth0", "wlan0"}).empty());
  EXPECT_EQ((std::set<std::string>{"eth0", "wlan0"}), monitor->interfaceNames());
  // Names coming and going together with a new status: the whole set.
  EXPECT_EQ(std::vector<std::string>{"interfaces 3 eth0 tun5 vpn 1"}, apply({"eth0", "tun5"}));
  EXPECT_EQ(base::kVpnAppeared, monitor->vpnStatus());
  // One VPN interface replaced by another: the status stays, nothing shows.
  EXPECT_TRUE(apply({"eth0", "ppp0"}).empty());
  EXPECT_EQ(std::vector<std::string>{"interfaces 2 ppp0 vpn 2"}, apply({"eth0"}));
  EXPECT_EQ(std::vector<std::string>{"interfaces 1 tun1 vpn 1"}, apply({"eth0", "tun1"}));

  // A first evaluation without any interface: no VPN, silently.
  auto bare = createNetworkMonitor([](NetworkInfo&) { return false; });
  SignalLog bareSignals(*bare);
  bare->setNetworkInfo(NetworkInfo{});
  EXPECT_TRUE(bareSignals.take().empty());
  EXPECT_EQ(base::kVpnAbsent, bare->vpnStatus());
}

TEST_F(NetworkInfoMonitorTest, FirstEvaluationWithoutVpn) {
  testing::ServiceLogCapture log;
  auto monitor = createNetworkMonitor([](NetworkInfo&) { return false; });
  SignalLog signals(*monitor);
  NetworkInfo info;
  info.interfaceNames = {"eth0"};
  monitor->setNetworkInfo(info);
  EXPECT_EQ(std::vector<std::string>{"interfaces 3 eth0 vpn 2"}, signals.take());
  EXPECT_EQ(1, log.count("[network]:vpn status change: 0 -> 2 "));
}

TEST_F(NetworkInfoMonitorTest, UpdatesCollectNowOrOnTheSerialTask) {
  int collections = 0;
  bool succeed = true;
  auto monitor = createNetworkMonitor([&](NetworkInfo& info) {
    ++collections;
    info = v4("127.0.0.1");
    info.networkType = base::kNetworkLan;
    return succeed;
  });
  SignalLog signals(*monitor);
  EXPECT_TRUE(monitor->updateNetworkInfo(false));
  EXPECT_EQ(1, monitor->networkType());
  EXPECT_EQ(3u, signals.take().size());

  // A failed collection is not applied.
  succeed = false;
  EXPECT_FALSE(monitor->updateNetworkInfo(false));

  // Background: posted, applied when the main queue runs it.
  succeed = true;
  NetworkInfo reset;
  monitor->setNetworkInfo(reset);
  signals.take();
  EXPECT_TRUE(monitor->updateNetworkInfo(true));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(3, collections);
  EXPECT_EQ(1, monitor->networkType());
  EXPECT_EQ(3u, signals.take().size());

  // A monitor gone before its task ran is not revived.
  ASSERT_TRUE(monitor->updateNetworkInfo(true));
  monitor.reset();
  xpal_vclock_run_until_idle();
}

TEST(NetworkCollectionTest, FallsBackToTheFirstLocalIpv4Address) {
  struct Case {
    const char* collected;
    std::vector<std::string> local;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"", {"127.0.0.7", "::1"}, true, "127.0.0.7"},
      {"", {"::1", "127.0.0.7"}, true, ""},
      {"", {}, false, ""},
      {"127.0.0.3", {"127.0.0.7"}, true, "127.0.0.3"},
      {"", {"127.0.0.7"}, false, "127.0.0.7"},
  };
  for (const Case& c : cases) {
    NetworkInfo info;
    const bool ok = collectNetworkInfoWith(
        info,
        [&](NetworkInfo& out) {
          out.ipv4Address = c.collected;
          return c.ok;
        },
        [&] { return c.local; });
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.expected, info.ipv4Address);
  }
  EXPECT_EQ(nullptr, getPlatformNetworkObserver());
  EXPECT_EQ(0, startPlatformNetworkObserver());
}

}  // namespace
}  // namespace zorva::ap
