#include "pyx/link/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.h"

namespace zorva::pyx {
namespace {

PyxEdgeServerRecord rec(const std::string& ip, uint16_t port = 9130,
                        const std::string& ticket = "t") {
  return PyxEdgeServerRecord{ip, port, ticket};
}

class PyxServerListTest : public ::testing::Test {
 protected:
  // The host text of the server handed to `env`; "" when none was given out
  // (`ok` receives the answer).
  std::string select(uint8_t env, bool* ok = nullptr, std::string* ticket = nullptr) {
    ip::sockaddr_t address{};
    std::string t;
    const PyxServerList::Selection answer = list_.selectServer(env, address, t);
    if (ok) *ok = answer != PyxServerList::Selection::kNone;
    if (ticket) *ticket = t;
    return ip::socketAddressToString(address);
  }
  static ip::sockaddr_t addr(const std::string& text, uint16_t port = 9130) {
    return ip::parseAddress(text, port);
  }

  PyxServerList list_;
};

TEST_F(PyxServerListTest, OffersTheLastServerOfAnAnswerFirst) {
  list_.updateServerList({rec("10.0.0.1"), rec("10.0.0.2"), rec("10.0.0.3")}, "GLOBAL");
  EXPECT_EQ("10.0.0.3", select(0));
  list_.disableServer(0, addr("10.0.0.3"));
  EXPECT_EQ("10.0.0.2", select(0));
  list_.disableServer(0, addr("10.0.0.2"));
  EXPECT_EQ("10.0.0.1", select(0));
}

TEST_F(PyxServerListTest, TwoEnvsNeverShareAHostEvenOnOtherPorts) {
  list_.updateServerList({rec("10.0.0.1", 9131), rec("10.0.0.1", 9130), rec("10.0.0.2")}, "GLOBAL");
  // The same host on two ports is one server.
  ASSERT_EQ(2u, list_.envForTest(0)->all.size());
  EXPECT_EQ("10.0.0.2", select(0));
  EXPECT_EQ("10.0.0.1", select(1));
  EXPECT_TRUE(list_.isLogging(0, addr("10.0.0.2", 1)));
  EXPECT_FALSE(list_.isLogging(1, addr("10.0.0.2")));
  EXPECT_TRUE(list_.isLogging(1, addr("10.0.0.1")));
}

TEST_F(PyxServerListTest, EnvInUseAnswersTrueWithoutGivingOutAServer) {
  list_.updateServerList({rec("10.0.0.1"), rec("10.0.0.2")}, "GLOBAL");
  EXPECT_EQ("10.0.0.2", select(0));
  bool ok = false;
  EXPECT_EQ("", select(0, &ok));
  EXPECT_TRUE(ok);
}

TEST_F(PyxServerListTest, SkipsAServerInUseByTheOtherEnvAndFailsWhenNoneIsLeft) {
  list_.updateServerList({rec("10.0.0.1")}, "GLOBAL");
  EXPECT_EQ("10.0.0.1", select(0));
  bool ok = true;
  EXPECT_EQ("", select(1, &ok));
  EXPECT_FALSE(ok);
  // Env 0 kept its server; once it lets go, env 1 may take the host.
  EXPECT_TRUE(list_.isLogging(0, addr("10.0.0.1")));
  list_.disableServer(0, addr("10.0.0.1"));
  EXPECT_EQ("10.0.0.1", select(1, &ok));
  EXPECT_TRUE(ok);
}

TEST_F(PyxServerListTest, SameAreaUpdateKeepsKnownRevivesDisabledAndAddsNew) {
  list_.updateServerList({rec("10.0.0.1"), rec("10.0.0.2")}, "GLOBAL");
  EXPECT_EQ("10.0.0.2", select(0));
  list_.disableServer(0, addr("10.0.0.2"));
  EXPECT_EQ("10.0.0.1", select(0));
  list_.updateServerList({rec("10.0.0.2"), rec("10.0.0.1"), rec("10.0.0.9")}, "GLOBAL");
  const PyxEnvServers& env0 = *list_.envForTest(0);
  EXPECT_EQ(3u, env0.all.size());
  EXPECT_TRUE(env0.disabled.empty());
  ASSERT_EQ(1u, env0.inUse.size());
  EXPECT_EQ("10.0.0.1", ip::socketAddressToString(env0.all[env0.inUse[0]].address));
  // The new server reached both envs.
  EXPECT_EQ(3u, list_.envForTest(1)->all.size());
  // Env 1 keeps its earlier order with the new server at the end; the host
  // in use by env 0 is skipped.
  EXPECT_EQ("10.0.0.2", select(1));
  list_.disableServer(1, addr("10.0.0.2"));
  EXPECT_EQ("10.0.0.9", select(1));
}

TEST_F(PyxServerListTest, NewAreaForgetsEveryEarlierServer) {
  list_.updateServerList({rec("10.0.0.1"), rec("10.0.0.2")}, "GLOBAL");
  EXPECT_EQ("10.0.0.2", select(0));
  list_.updateServerList({rec("10.1.0.1")}, "EU");
  EXPECT_EQ("EU", list_.area());
  EXPECT_FALSE(list_.isLogging(0, addr("10.0.0.2")));
  EXPECT_EQ(1u, list_.envForTest(0)->all.size());
  EXPECT_EQ("10.1.0.1", select(0));
  bool ok = true;
  EXPECT_EQ("", select(1, &ok));
  EXPECT_FALSE(ok);
}

TEST_F(PyxServerListTest, EmptyAreaIsIgnored) {
  list_.updateServerList({rec("10.0.0.1")}, "GLOBAL");
  list_.updateServerList({rec("10.0.0.5")}, "");
  EXPECT_EQ("GLOBAL", list_.area());
  EXPECT_EQ(1u, list_.envForTest(0)->all.size());
}

TEST_F(PyxServerListTest, AllDisabledRefillsOnOneFailedSelection) {
  list_.updateServerList({rec("10.0.0.1"), rec("10.0.0.2")}, "GLOBAL");
  for (int i = 0; i < 2; ++i) {
    ip::sockaddr_t a{};
    std::string t;
    ASSERT_EQ(PyxServerList::Selection::kSelected, list_.selectServer(0, a, t));
    list_.disableServer(0, a);
  }
  bool ok = true;
  EXPECT_EQ("", select(0, &ok));
  EXPECT_FALSE(ok);
  // Refilled in the order of adding.
  EXPECT_EQ("10.0.0.2", select(0, &ok));
  EXPECT_TRUE(ok);
}

TEST_F(PyxServerListTest, DisablingAServerNotInUseChangesNothing) {
  list_.updateServerList({rec("10.0.0.1")}, "GLOBAL");
  list_.disableServer(0, addr("10.0.0.1"));
  list_.disableServer(7, addr("10.0.0.1"));
  EXPECT_TRUE(list_.envForTest(0)->disabled.empty());
  EXPECT_EQ("10.0.0.1", select(0));
}

TEST_F(PyxServerListTest, ResetAllFailsEverySelectionUntilTheNextUpdate) {
  list_.updateServerList({rec("10.0.0.1")}, "GLOBAL");
  EXPECT_EQ("10.0.0.1", select(0));
  list_.resetAll();
  for (int i = 0; i < 2; ++i) {
    bool ok = true;
    EXPECT_EQ("", select(0, &ok));
    EXPECT_FALSE(ok);
  }
  list_.updateServerList({rec("10.0.0.4")}, "GLOBAL");
  EXPECT_EQ("10.0.0.4", select(1));
}

TEST_F(PyxServerListTest, NewTicketReachesEveryEntryAndIPv6Works) {
  list_.updateServerList({rec("2001:db8::1", 9130, "old"), rec("10.0.0.1", 9130, "old")}, "GLOBAL");
  list_.setTicket("new");
  std::string ticket;
  EXPECT_EQ("10.0.0.1", select(0, nullptr, &ticket));
  EXPECT_EQ("new", ticket);
  EXPECT_EQ("2001:db8::1", select(1, nullptr, &ticket));
  EXPECT_EQ("new", ticket);
}

TEST_F(PyxServerListTest, UnknownEnvGetsNothing) {
  list_.updateServerList({rec("10.0.0.1")}, "GLOBAL");
  bool ok = true;
  EXPECT_EQ("", select(2, &ok));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace zorva::pyx
