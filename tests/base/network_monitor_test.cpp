#include "base/network_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::base {
namespace {

class NetworkMonitorTest : public ::testing::Test {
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

// Records each unregistration; can run a check while it is told.
class FakeRegistry : public IObserverRegistry {
 public:
  void unregisterObserver(uint64_t token) override {
    tokens.push_back(token);
    if (onUnregister) onUnregister();
  }
  std::vector<uint64_t> tokens;
  std::function<void()> onUnregister;
};

TEST_F(NetworkMonitorTest, StartsWithEmptyDescription) {
  const NetworkInfo fresh;
  EXPECT_EQ(-1, fresh.networkType);
  EXPECT_EQ(0, fresh.subtype);
  EXPECT_EQ(-1, fresh.level);
  EXPECT_EQ(0, fresh.rssi);
  EXPECT_EQ(0, fresh.asu);

  auto monitor = NetworkMonitor::create();
  const NetworkInfo& info = monitor->networkInfo();
  for (const std::string* text : {&info.ipv4Address, &info.ipv4Gateway, &info.ipv6Address,
                                  &info.ipv6Gateway, &info.ssid, &info.bssid}) {
    EXPECT_TRUE(text->empty());
  }
  EXPECT_TRUE(info.ipv6Addresses.empty());
  EXPECT_TRUE(info.otherAddresses.empty());
  EXPECT_EQ(-1, info.networkType);
  EXPECT_EQ(-1, info.level);
  EXPECT_EQ(-1, monitor->networkType());
  EXPECT_TRUE(monitor->interfaceNames().empty());
  EXPECT_FALSE(monitor->hasObserverRegistration());
  EXPECT_EQ(0u, monitor->networkTypeChanged.connectionCount());
  EXPECT_EQ(0u, monitor->networkChanged.connectionCount());
  // Built on this thread, as every signal records.
  EXPECT_EQ(xpal_thread_self_id(), monitor->networkChanged.threadId());
  // It hands out shared references to itself.
  EXPECT_EQ(monitor, monitor->shared_from_this());
  std::weak_ptr<NetworkMonitor> weak = monitor->weak_from_this();
  monitor.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(NetworkMonitorTest, SerialTaskRunsOnMainQueue) {
  auto monitor = NetworkMonitor::create();
  std::atomic<int> ranOn{0};
  ASSERT_EQ(0,
            monitor->serialTask().postTask("updateNetworkInfo", [&] { ranOn = xpal_mpq_this(); }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(xpal_mpq_main(), ranOn.load());
}

TEST_F(NetworkMonitorTest, TeardownDropsQueuedWorkThenUnregistersThenDisconnects) {
  auto registry = std::make_shared<FakeRegistry>();
  SignalReceiver receiver;
  auto monitor = NetworkMonitor::create();
  monitor->networkTypeChanged.connect(&receiver, [](bool, int, int) {});
  monitor->localAddressesChanged.connect(&receiver, [](std::vector<std::string>, bool) {});
  monitor->interfacesChanged.connect(&receiver, [](int, std::set<std::string>, int) {});
  monitor->networkChanged.connect(&receiver, [] {});
  monitor->textNotified.connect(&receiver, [](std::string) {});
  ASSERT_EQ(5u, receiver.signalCount());
  monitor->setObserverRegistration(registry, 77);
  EXPECT_TRUE(monitor->hasObserverRegistration());

  // Keep the main queue busy so that work posted to the serial task waits.
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  ASSERT_EQ(0, runOnQueue(xpal_mpq_main(), 0, "block", [&](uint64_t, void*) {
              started = true;
              while (!release.load()) std::this_thread::yield();
            }));
  while (!started.load()) std::this_thread::yield();
  auto carried = std::make_shared<int>(0);
  std::weak_ptr<int> carriedWeak = carried;
  std::atomic<bool> ran{false};
  ASSERT_EQ(0, monitor->serialTask().postTask("late", [&ran, carried] { ran = true; }));
  carried.reset();

  size_t signalsAtUnregister = 0;
  registry->onUnregister = [&] { signalsAtUnregister = receiver.signalCount(); };
  monitor.reset();
  EXPECT_EQ(std::vector<uint64_t>{77}, registry->tokens);
  // The signals were still there when the registration ended, and are gone
  // now, each having let its receiver go.
  EXPECT_EQ(5u, signalsAtUnregister);
  EXPECT_EQ(0u, receiver.signalCount());

  release = true;
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(carriedWeak.expired());
}

TEST_F(NetworkMonitorTest, RegistrationReplacedOrOutlivedByItsRegistry) {
  auto first = std::make_shared<FakeRegistry>();
  auto second = std::make_shared<FakeRegistry>();
  auto monitor = NetworkMonitor::create();
  monitor->setObserverRegistration(first, 1);
  monitor->setObserverRegistration(second, 2);
  EXPECT_EQ(std::vector<uint64_t>{1}, first->tokens);
  EXPECT_TRUE(second->tokens.empty());
  // A registry that ended first is not called.
  second.reset();
  EXPECT_FALSE(monitor->hasObserverRegistration());
  monitor.reset();
  EXPECT_EQ(std::vector<uint64_t>{1}, first->tokens);
}

TEST(NetworkInfoMaskTest, MasksAddressesAndRadioNames) {
  NetworkInfo info;
  info.ipv4Address = "192.168.1.20";
  info.ipv4Gateway = "10.0.0.1";
  info.ipv6Address = "2001:db8:1:2::15";
  info.ipv6Gateway = "fe80::1";
  info.ipv6Addresses = {"2001:db8::7", "::1"};
  info.otherAddresses = {"172.16.0.9"};
  info.ssid = "HomeNet";
  info.bssid = "aa:bb:cc:dd:ee:ff";
  info.networkType = 2;
  info.rssi = -60;
  const NetworkInfo masked = maskNetworkInfoForLog(info);
  EXPECT_EQ("192.******.20", masked.ipv4Address);
  EXPECT_EQ("10.******.1", masked.ipv4Gateway);
  EXPECT_EQ("2001:******:15", masked.ipv6Address);
  EXPECT_EQ("fe80:******:1", masked.ipv6Gateway);
  EXPECT_EQ((std::vector<std::string>{"2001:******:7", ":******:1"}), masked.ipv6Addresses);
  EXPECT_EQ((std::vector<std::string>{"172.******.9"}), masked.otherAddresses);
  EXPECT_EQ("H****t", masked.ssid);
  EXPECT_EQ("a****f", masked.bssid);
  EXPECT_EQ(2, masked.networkType);
  EXPECT_EQ(-60, masked.rssi);

  // Empty and short texts: addresses stay, radio names become a mask.
  const NetworkInfo empty = maskNetworkInfoForLog(NetworkInfo{});
  EXPECT_EQ("", empty.ipv4Address);
  EXPECT_EQ("", empty.ipv6Address);
  EXPECT_EQ("****", empty.ssid);
}

}  // namespace
}  // namespace zorva::base
