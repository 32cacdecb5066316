#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

using testing_classic::ClassicCallDouble;

class VosClientLoopback : public testing_classic::VosClassicFixture {};

TEST_F(VosClientLoopback, JoinsTheEdgeAndReportsThePublicAddress) {
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{0}, call_->events);
    EXPECT_EQ(std::vector<std::string>{zorva::testing::FakeMediaEdge::kWanAddress},
              call_->messages);
    EXPECT_EQ(std::vector<std::string>{zorva::testing::FakeMediaEdge::kWanAddress},
              call_->wanIps);
    EXPECT_TRUE(client_->isJoined());
    EXPECT_FALSE(client_->loginSentForTest());
    EXPECT_EQ(std::vector<bool>{false}, call_->tokenExpired);
  });
  EXPECT_EQ(1u, edge_.count(rtc::protocol::VosLoginReq::kUri));
  EXPECT_EQ(77u, edge_.lastLogin().cid);
  EXPECT_EQ(4321u, edge_.lastLogin().uid);
  EXPECT_EQ("ticket-1", edge_.lastLogin().ticket);
  // Join success sends a ping right away.
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(rtc::protocol::VosPing1::kUri) >= 1; }));
}

TEST_F(VosClientLoopback, JoinBudgetAndStoppedClient) {
  onMain([&] {
    VosClient idle(*call_, *call_, 3, nullptr);
    EXPECT_EQ(-5, idle.join());  // before join(list)
  });
  edge_.setSilent(true);
  ASSERT_EQ(0, startJoin(2));
  onMain([&] {
    EXPECT_EQ(0, client_->join());
    EXPECT_EQ(-11, client_->join());
  });
}

TEST_F(VosClientLoopback, NoTicketInCallAndExpiredTokenRefuse) {
  EXPECT_EQ(-2, startJoin(2, ""));
  onMain([&] { call_->link = 3; });
  EXPECT_EQ(-20, startJoin(2));
}

TEST_F(VosClientLoopback, StrategyTwoSendsThreeLoginsTwoHundredMsApart) {
  edge_.setSilent(true);
  onMain([&] { call_->link = 2; });
  ASSERT_EQ(0, startJoin());
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(71) == 1; }));
  xpal_vclock_advance(199);
  settle();
  EXPECT_EQ(1u, edge_.count(71));
  xpal_vclock_advance(1);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(71) == 2; }));
  xpal_vclock_advance(200);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(71) == 3; }));
  xpal_vclock_advance(1000);
  settle();
  EXPECT_EQ(3u, edge_.count(71));
}

TEST_F(VosClientLoopback, StrategyOneSendsOneLogin) {
  edge_.setSilent(true);
  ASSERT_EQ(0, startJoin());
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(71) == 1; }));
  xpal_vclock_advance(1000);
  settle();
  EXPECT_EQ(1u, edge_.count(71));
}

struct RefusalCase {
  uint32_t code;
  int32_t event;
  bool server;
};

class VosClientRefusal : public VosClientLoopback,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VosClientRefusal, RefusedLoginPostsItsEvent) {
  const RefusalCase c = GetParam();
  edge_.setLoginCode(c.code);
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{c.event}, call_->events);
    EXPECT_EQ(std::vector<uint32_t>{c.code}, call_->errors);
    EXPECT_EQ(std::vector<bool>{c.server}, call_->withServer);
    EXPECT_FALSE(client_->isJoined());
  });
}

INSTANTIATE_TEST_SUITE_P(
    VosClient, VosClientRefusal,
    ::testing::Values(RefusalCase{3, 119, false}, RefusalCase{4, 119, false},
                      RefusalCase{7, 121, true}, RefusalCase{8, 122, true},
                      RefusalCase{10, 122, true}, RefusalCase{14, 123, true},
                      RefusalCase{16, 123, true}, RefusalCase{21, 65537, true},
                      RefusalCase{24, 65538, true}, RefusalCase{5, 107, true},
                      RefusalCase{99, 107, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      return "code" + std::to_string(info.param.code);
    });

TEST_F(VosClientLoopback, ExpiredTokenReportsOnce) {
  edge_.setLoginCode(2);
  ASSERT_EQ(0, startJoin(3));
  waitForEvents(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{109}, call_->events);
    EXPECT_EQ(3, call_->link);
    EXPECT_EQ(std::vector<bool>{true}, call_->tokenExpired);
    // A second code 2 while the link status is already 3 posts nothing;
    // the expired token also refuses the next join.
    EXPECT_EQ(-20, client_->join());
  });
}

TEST_F(VosClientLoopback, QuitTwiceKeepsJoinedUntilQuitWithReason) {
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  onMain([&] {
    client_->quit();
    EXPECT_TRUE(client_->isJoined());
    EXPECT_GE(client_->quitLink(), 0);
    client_->quitWithReason(5);
    EXPECT_FALSE(client_->isJoined());
    EXPECT_EQ(-3, client_->quitLink());
  });
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    return edge_.count(rtc::protocol::VosQuitReq::kUri) == 4 &&
           edge_.count(rtc::protocol::VosQuitReasonReq::kUri) == 2;
  }));
}

TEST_F(VosClientLoopback, MediaBeforeLoginAnswerJoinsWithEmptyMessage) {
  edge_.setSilent(true);
  ASSERT_EQ(0, startJoin());
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(71) == 1; }));
  rtc::protocol::VosServerNotification n;  // any non-login uri from the edge
  n.code = 8;
  edge_.send(n);
  waitForEvents(2);
  onMain([&] {
    ASSERT_EQ(2u, call_->events.size());
    EXPECT_EQ(0, call_->events[0]);
    EXPECT_EQ("", call_->messages[0]);
    EXPECT_EQ(122, call_->events[1]);  // then the notification is handled
  });
}

TEST_F(VosClientLoopback, LoginCodeZeroWhileJoinedOnlyWarns) {
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  rtc::protocol::VosLoginRes again;
  edge_.send(again);
  settle();
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{0}, call_->events);
    EXPECT_TRUE(client_->isJoined());
  });
}

TEST_F(VosClientLoopback, SilentEdgeIsLostAfterMoreThanFourSeconds) {
  onMain([&] { xpal_value_set_string(call_->store.handle(), "che.audio.new_strategy_rsfec", 0, "1"); });
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  edge_.setSilent(true);
  // Last receipt at t0; the link timer ticks every 600 ms: 4200 is the
  // first tick past 4000.
  step(4000);
  onMain([&] { EXPECT_EQ(std::vector<int32_t>{0}, call_->events); });
  step(200);
  onMain([&] {
    EXPECT_EQ((std::vector<int32_t>{0, 106}), call_->events);
    EXPECT_FALSE(client_->isJoined());
  });
}

TEST_F(VosClientLoopback, PingsEverySixHundredMsWithTheNewStrategy) {
  onMain([&] { xpal_value_set_string(call_->store.handle(), "che.audio.new_strategy_rsfec", 0, "1"); });
  ASSERT_EQ(0, startJoin());
  waitForEvents(1);
  settle();
  EXPECT_EQ(1u, edge_.count(rtc::protocol::VosPing1::kUri));  // sent on join success
  step(500);
  EXPECT_EQ(1u, edge_.count(rtc::protocol::VosPing1::kUri));
  step(100);
  EXPECT_EQ(2u, edge_.count(rtc::protocol::VosPing1::kUri));
  step(1200);
  EXPECT_EQ(4u, edge_.count(rtc::protocol::VosPing1::kUri));
  // Every pong is echoed by a ping2, and the RTT sample needs at least 1 ms.
  EXPECT_EQ(4u, edge_.count(rtc::protocol::VosPing2::kUri));
  onMain([&] { EXPECT_TRUE(client_->isJoined()); });
}

TEST_F(VosClientLoopback, ResetReasonThreeAddsAnAttemptAndKeepsTheDestination) {
  ASSERT_EQ(0, startJoin(2));
  waitForEvents(1);
  edge_.resetConnection(3);
  waitForEvents(2);
  onMain([&] {
    EXPECT_EQ(133, call_->events[1]);
    EXPECT_EQ(2, client_->joinAttemptsLeftForTest());
    EXPECT_EQ(htons(edge_.port()), client_->getDestAddress()->v4.sin_port);
    EXPECT_FALSE(client_->stoppedForTest());
  });
}

TEST_F(VosClientLoopback, ResetReasonOneStopsAndClearsTheDestination) {
  ASSERT_EQ(0, startJoin(2));
  waitForEvents(1);
  edge_.resetConnection(1);
  waitForEvents(2);
  onMain([&] {
    EXPECT_EQ(131, call_->events[1]);
    EXPECT_TRUE(client_->stoppedForTest());
    EXPECT_EQ(0, client_->getDestAddress()->v4.sin_port);
    EXPECT_EQ(-5, client_->join());
  });
}

}  // namespace
}  // namespace zorva::rtc
