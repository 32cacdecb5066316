#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/domain_checker.h"
#include "commons/json_value.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_selector.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::selector_test {
namespace {

protocol::vos_address selAddr(const std::string& ip, uint16_t port, const std::string& ticket = "t",
                              uint16_t obf = 0) {
  protocol::vos_address a;
  a.ip = ip;
  a.port = port;
  a.ticket = ticket;
  a.obfuscationPort = obf;
  return a;
}

class VosSelector : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(1000000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
  // The selected "ip:port", or "" when nothing was selected.
  std::string pick(uint64_t expire = 60000) {
    ip::sockaddr_t address{};
    std::string ticket;
    bool blocked = false;
    uint16_t obf = 0;
    if (!selector.select(address, ticket, expire, blocked, obf)) return "";
    return ip::addressToString(address);
  }
  rtc::VosSelector selector;
};

TEST_F(VosSelector, ServersAreSelectedInListOrderThenNone) {
  testing::ServiceLogCapture logs;
  selector.updateVosList({selAddr("127.0.0.1", 4001), selAddr("127.0.0.2", 4002),
                          selAddr("127.0.0.3", 4003)},
                         1, false, "");
  EXPECT_EQ("127.0.0.1:4001", pick());
  EXPECT_EQ("127.0.0.2:4002", pick());
  EXPECT_EQ("127.0.0.3:4003", pick());
  EXPECT_EQ("", pick());
  EXPECT_EQ(3u, selector.inUseCount());
  EXPECT_EQ(1, logs.count("[vos] No available vos can be selected. 0 in list"));
}

TEST_F(VosSelector, FailureKindsPlaceTheServer) {
  const ip::sockaddr_t a = ip::parseAddress("127.0.0.1", 4001);
  selector.updateVosList({selAddr("127.0.0.1", 4001), selAddr("127.0.0.2", 4002)}, 1, false, "");
  ASSERT_EQ("127.0.0.1:4001", pick());
  selector.reportFailure(a, 3);  // broken: front of available
  xpal_vclock_advance(1);
  EXPECT_EQ("127.0.0.1:4001", pick());
  selector.reportFailure(a, 1);  // failed to join: disabled
  EXPECT_EQ(1u, selector.disabledCount());
  testing::ServiceLogCapture logs;
  selector.updateVosList({selAddr("127.0.0.1", 4001, "new", 7)}, 2, false, "");
  EXPECT_EQ(1, logs.count("[vos] recycle server: 127.0.0.1:4001, obf: 7"));
  EXPECT_EQ("127.0.0.2:4002", pick());
  EXPECT_EQ("127.0.0.1:4001", pick());  // recycled at the end
  selector.reportFailure(ip::parseAddress("127.0.0.9", 1), 1);
  EXPECT_EQ(1, logs.count("reportFailure: cannot find in inuse list"));
}

TEST_F(VosSelector, MarkedOnlySelection) {
  selector.updateVosList({selAddr("127.0.0.1", 4001)}, 1, false, "");
  selector.updateVosList({selAddr("127.0.0.2", 4002)}, 2, true, "");
  EXPECT_EQ("127.0.0.2:4002", pick());
  EXPECT_EQ("", pick());
}

TEST_F(VosSelector, PriorityServerRestsTenSecondsAfterAFailure) {
  selector.addPriorityServers({selAddr("127.0.0.5", 5001), selAddr("127.0.0.6", 5002)});
  selector.updateVosList({selAddr("127.0.0.1", 4001)}, 2, false, "");
  EXPECT_EQ("127.0.0.5:5001", pick());
  selector.reportFailure(ip::parseAddress("127.0.0.5", 5001), 1);
  selector.reportFailure(ip::parseAddress("127.0.0.6", 5002), 1);
  xpal_vclock_advance(5000);
  EXPECT_EQ("127.0.0.1:4001", pick());
  xpal_vclock_advance(4999);
  EXPECT_EQ("", pick());
  xpal_vclock_advance(1);
  EXPECT_EQ("127.0.0.5:5001", pick());
  commons::JsonValue inUse;
  ASSERT_TRUE(selector.getInuseAddresses(inUse));
  EXPECT_EQ(R"(["127.0.0.5:5001"])", inUse.toString());
}

TEST_F(VosSelector, ExpiredEntriesAreNotSelected) {
  testing::ServiceLogCapture logs;
  selector.updateVosList({selAddr("127.0.0.1", 4001), selAddr("127.0.0.2", 4002)}, 1, false, "");
  xpal_vclock_advance(100);
  EXPECT_EQ("", pick(100));
  EXPECT_EQ(2, logs.count("not selected, ts=0"));
  EXPECT_EQ("127.0.0.1:4001", pick(101));
}

TEST_F(VosSelector, InUseAddressesBracketIpv6AndJoinTimeoutsTouch) {
  commons::JsonValue out;
  EXPECT_FALSE(selector.getInuseAddresses(out));
  selector.updateVosList({selAddr("::1", 4001), selAddr("127.0.0.1", 4002)}, 1, false, "");
  ASSERT_EQ("[::1]:4001", pick());
  ASSERT_EQ("127.0.0.1:4002", pick());
  ASSERT_TRUE(selector.getInuseAddresses(out));
  EXPECT_EQ(R"(["[::1]:4001","127.0.0.1:4002"])", out.toString());
  const ip::sockaddr_t v6 = ip::parseAddress("::1", 4001);
  const uint64_t now = xpal_tick_now();
  EXPECT_TRUE(selector.isServerInUse(v6));
  EXPECT_FALSE(selector.isJoinTimedOut(v6, now + 2999, 3000, true));
  EXPECT_TRUE(selector.isJoinTimedOut(v6, now + 3000, 3000, true));
  EXPECT_FALSE(selector.isJoinTimedOut(v6, now + 3001, 3000, true));  // touched
  EXPECT_TRUE(selector.isJoinTimedOut(ip::parseAddress("127.0.0.9", 1), now, 3000, false));
}

TEST_F(VosSelector, BadAddressesAreLeftOut) {
  std::vector<protocol::vos_address> list = {selAddr("not-an-ip", 4001), selAddr("127.0.0.1", 0),
                                             selAddr("127.0.0.1", 4001), selAddr("127.0.0.1", 4001),
                                             selAddr("::1]", 4002)};
  for (int i = 0; i < 1000; ++i) list.push_back(selAddr("10.0.0.1", static_cast<uint16_t>(5000 + i)));
  selector.updateVosList(list, 2, false, "");
  EXPECT_EQ(1001u, selector.availableCount());
  EXPECT_EQ("127.0.0.1:4001", pick());
}

TEST_F(VosSelector, DomainCheckHoldsAServerBack) {
  ap::DomainChecker checker([] { return nullptr; });
  rtc::VosSelector checked(&checker, true);
  checked.updateVosList({selAddr("127.0.0.1", 4001)}, 1, false, "");
  testing::ServiceLogCapture logs;
  ip::sockaddr_t address{};
  std::string ticket;
  bool blocked = false;
  uint16_t obf = 0;
  EXPECT_FALSE(checked.select(address, ticket, 60000, blocked, obf));
  EXPECT_TRUE(blocked);
  EXPECT_EQ("127.0.0.1:4001", ip::addressToString(address));
  EXPECT_EQ(1, logs.count("select vos blocked by domain check, will continue when DNS is ready"));
  checker.markReady("127.0.0.1");
  blocked = false;
  EXPECT_TRUE(checked.select(address, ticket, 60000, blocked, obf));
  EXPECT_EQ("t", ticket);
}

}  // namespace
}  // namespace zorva::rtc::selector_test
