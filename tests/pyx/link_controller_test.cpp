// The login strategy: login checks, backoff, single- and dual-link retries,
// kick-outs and the inactivity check, on the virtual clock.
#include <gtest/gtest.h>

#include "link_test_support.h"

namespace zorva::pyx {
namespace {

using testing::deliver;
using testing::LinkFixture;

std::vector<PyxEdgeServerRecord> servers(std::initializer_list<const char*> ips) {
  std::vector<PyxEdgeServerRecord> out;
  for (const char* ip : ips) out.push_back({ip, 9000, "ticket-1"});
  return out;
}

class PyxLinkControllerTest : public LinkFixture {};

TEST_F(PyxLinkControllerTest, BackoffTableEndsAtThirtySeconds) {
  const uint32_t expected[] = {2000, 4000, 8000, 16000, 32000, 32000, 30000, 30000};
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(expected[i], PyxLinkController::backoffDelay(i)) << +i;
}

TEST_F(PyxLinkControllerTest, EnvCountAndKindsFollowTheConfiguration) {
  struct Case {
    const char* params;
    int protocol;
    uint8_t count;
    bool env0, env1;
    uint8_t kind0;
  };
  const Case cases[] = {
      {R"({"pyx.link_envs":3})", 1, 2, true, true, kPyxLinkTls},
      {R"({"pyx.link_envs":1})", 0, 1, true, false, kPyxLinkUniversal},
      {R"({"pyx.link_envs":2})", 1, 1, false, true, 0},
  };
  for (const Case& c : cases) {
    makeHost(c.protocol, c.params);
    makeController();
    onMain([&] {
      EXPECT_EQ(c.count, controller_->envCount()) << c.params;
      EXPECT_EQ(c.env0, controller_->env(0) != nullptr) << c.params;
      EXPECT_EQ(c.env1, controller_->env(1) != nullptr) << c.params;
      if (c.env0) {
        EXPECT_EQ(c.kind0, controller_->env(0)->protocolType()) << c.params;
      }
      EXPECT_EQ(nullptr, controller_->env(7));
      controller_.reset();
    });
  }
}

TEST_F(PyxLinkControllerTest, LoginTimeoutDisconnectsAtTheDeadlineThenBacksOff) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->startLoginCheck();
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    EXPECT_TRUE(controller_->env(0)->hasTransport());
  });
  advance(4999);
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(std::vector<std::string>{"disconnected:8:3"}, calls());
  onMain([&] {
    ASSERT_EQ(1u, host_->r.timeouts.size());
    EXPECT_EQ(PyxLinkEnv::kLoginTimeoutError, host_->r.timeouts[0].code);
    EXPECT_TRUE(controller_->backoffLoginArmedForTest());
  });
  advance(1999);
  EXPECT_EQ(1u, calls().size());
  advance(1);
  EXPECT_EQ("reconnecting", calls().back());
  onMain([&] {
    EXPECT_EQ(1, controller_->loginBackoffIndexForTest());
    EXPECT_TRUE(controller_->loginCheckArmedForTest());
  });
}

TEST_F(PyxLinkControllerTest, WithoutEdgeAnswerTheCheckStillBacksOff) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] { controller_->startLoginCheck(); });
  advance(5000);
  advance(2000);
  EXPECT_EQ((std::vector<std::string>{"disconnected:8:3", "reconnecting"}), calls());
  // No server to use: the access points are asked again.
  onMain([&] { EXPECT_EQ(1, host_->r.refetches); });
}

TEST_F(PyxLinkControllerTest, SuccessfulLoginElectsTheSyncEnvAndStopsTimers) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->startLoginCheck();
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    EXPECT_EQ(0, controller_->syncEnv());
    EXPECT_EQ(1, host_->r.syncStarts);
    EXPECT_FALSE(controller_->loginCheckArmedForTest());
    EXPECT_TRUE(controller_->isAnyEnvLoggedIn());
  });
  EXPECT_EQ(std::vector<std::string>{"registrar-ok"}, calls());
}

TEST_F(PyxLinkControllerTest, AServerWithAnEmptyTicketIsStillLoggedInto) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->startLoginCheck();
    controller_->onApResponse({{"192.0.2.1", 9000, ""}}, "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    EXPECT_TRUE(controller_->isAnyEnvLoggedIn());
  });
}

TEST_F(PyxLinkControllerTest, RejectedLoginIsFinal) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->startLoginCheck();
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    PyxLoginResponsePacket no;
    no.code = 2;
    deliver(*controller_->env(0), no, controller_->env(0)->serverAddress());
  });
  EXPECT_EQ(std::vector<std::string>{"registrar-failed:-10009"}, calls());
  advance(60000);
  EXPECT_EQ(1u, calls().size());
}

TEST_F(PyxLinkControllerTest, SingleEnvKeepAliveTimeoutGoesToDualBackoff) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    EXPECT_TRUE(controller_->env(0)->keepAliveTimerArmedForTest());
  });
  advance(9999);
  EXPECT_EQ(std::vector<std::string>{"registrar-ok"}, calls());
  advance(1);
  EXPECT_EQ((std::vector<std::string>{"registrar-ok", "keepalive:0", "disconnected:7:29"}),
            calls());
  onMain([&] { EXPECT_TRUE(controller_->dualBackoffArmedForTest()); });
  advance(1999);
  EXPECT_EQ(3u, calls().size());
  advance(1);
  EXPECT_EQ("reconnecting", calls().back());
  onMain([&] { EXPECT_TRUE(controller_->dualCheckArmedForTest()); });
}

TEST_F(PyxLinkControllerTest, SixthFailedDualCheckSuspends) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    controller_->onLinkFailure(0, controller_->env(0)->serverAddress(), kLinkFailureDown);
  });
  EXPECT_EQ("disconnected:7:30", calls().back());
  std::vector<std::string> checks;
  uint32_t delay = 2000;
  for (int i = 1; i <= 7; ++i) {
    advance(delay);  // backoff login
    advance(5000);   // dual check
    checks.push_back(calls().back());
    delay = PyxLinkController::backoffDelay(static_cast<uint8_t>(i));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ("disconnected:8:29", checks[i]) << i;
  EXPECT_EQ("suspended", checks[5]);
  EXPECT_EQ("suspended", checks[6]);
}

TEST_F(PyxLinkControllerTest, LossOfOneOfTwoEnvsRetriesOnlyThatEnvWithGrowingDelays) {
  makeHost(1, R"({"pyx.link_envs":3})");
  makeController();
  onMain([&] {
    controller_->onApResponse(servers({"192.0.2.1", "192.0.2.2"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    ASSERT_TRUE(loginOk(*controller_->env(1)));
    EXPECT_EQ(0, controller_->syncEnv());
    controller_->onLinkFailure(0, controller_->env(0)->serverAddress(), kLinkFailureDown);
    // The sync link moves to the env still up.
    EXPECT_EQ(1, controller_->syncEnv());
    EXPECT_TRUE(controller_->singleBackoffArmedForTest());
  });
  const std::vector<std::string> before = calls();
  EXPECT_EQ("registrar-ok", before.back());
  // Env 1 answers its pings; no server answers env 0.
  auto pong = [&] { onMain([&] { testing::deliver(*controller_->env(1), PyxPongPacket(), {}); }); };
  uint32_t expected[] = {2000, 4000, 8000};
  for (uint32_t d : expected) {
    pong();
    advance(d - 1);
    onMain([&] { EXPECT_TRUE(controller_->singleBackoffArmedForTest()) << d; });
    pong();
    advance(1);
    onMain([&] { EXPECT_FALSE(controller_->singleBackoffArmedForTest()) << d; });
    pong();
    advance(5000);
  }
  // The service state never left: env 1 stayed logged in.
  EXPECT_EQ(before, calls());
}

TEST_F(PyxLinkControllerTest, KickOutEndsTheStrategyUnlessItIsALinkFailure) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
    PyxKickedOutPacket k;
    k.code = 10001;
    deliver(*controller_->env(0), k, controller_->env(0)->serverAddress());
  });
  EXPECT_EQ("disconnected:7:29", calls().back());
  onMain([&] {
    PyxKickedOutPacket k;
    k.code = 11;
    controller_->onKickedOut(0, k.code, controller_->env(0)->serverAddress());
    EXPECT_TRUE(host_->r.aborted);
    EXPECT_FALSE(controller_->dualBackoffArmedForTest());
    controller_->onApResponse(servers({"192.0.2.9"}), "area");
    EXPECT_FALSE(controller_->env(0)->hasTransport());
  });
  EXPECT_EQ("abort:11", calls().back());
}

TEST_F(PyxLinkControllerTest, WallClockJumpForwardReconnectsBackwardIsOnlyLogged) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->onApResponse(servers({"192.0.2.1"}), "area");
    ASSERT_TRUE(loginOk(*controller_->env(0)));
  });
  xpal_vclock_jump_wall(-60000);
  advance(1000);
  EXPECT_EQ(std::vector<std::string>{"registrar-ok"}, calls());
  xpal_vclock_jump_wall(20000);
  advance(1000);
  onMain([&] {
    EXPECT_FALSE(controller_->env(0)->loggedIn());
    EXPECT_TRUE(controller_->dualCheckArmedForTest());
  });
  EXPECT_EQ("reconnecting", calls().back());
}

TEST_F(PyxLinkControllerTest, RefetchIsHeldBackWhileTheBackoffDelayHasNotPassed) {
  makeHost(1, R"({"pyx.link_envs":1})");
  makeController();
  onMain([&] {
    controller_->onApResponse({}, "area");
    EXPECT_EQ(1, host_->r.refetches);
    controller_->onApResponse({}, "area");
    EXPECT_EQ(1, host_->r.refetches);
  });
  advance(2001);
  onMain([&] {
    controller_->onApResponse({}, "area");
    EXPECT_EQ(2, host_->r.refetches);
  });
}

}  // namespace
}  // namespace zorva::pyx
