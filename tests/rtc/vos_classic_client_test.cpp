#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_param_store.h"
#include "fakes/fake_media_edge.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_media_messages.h"

namespace zorva::rtc {
namespace {

// The call around one classic client: plain fields a case may change, the
// events and token-expired signals recorded in order.
class ClassicCallDouble : public VosClassicCallPort, public VosStreamStatusSource {
 public:
  explicit ClassicCallDouble(transport::TransportFacility* facility) : facility_(facility) {}

  // VosLoginCallView
  const char* logTag() const override { return "[call-c]"; }
  int32_t linkStatus() const override { return link; }
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return 4321; }
  int32_t clientRole() const override { return 1; }
  int32_t channelProfile() const override { return 1; }
  int32_t audioScenario() const override { return 0; }
  int32_t networkType() const override { return 2; }
  bool userAccountMode() const override { return false; }
  bool suaSwitch() const override { return false; }
  uint32_t instantAudioPeriod() const override { return 300; }
  std::string callId() const override { return "call-1"; }
  std::string channelName() const override { return "room"; }
  std::string info() const override { return ""; }
  std::string token() const override { return "tok-secret"; }
  std::string edgeLookupText() const override { return ""; }
  std::string localUserAccount() const override { return ""; }
  std::string accountRegistrationText() const override { return ""; }
  std::optional<std::string> capabilityText() const override { return std::nullopt; }
  int64_t parameterStore() const override { return store.handle(); }
  uint32_t subscribeFlags() const override { return 1; }
  void requestSelfAudioSubscription(uint32_t) override {}
  std::string systemInfo() const override { return "Linux"; }
  std::string localAddress() const override { return "127.0.0.1"; }
  std::string appConfigText() const override { return ""; }
  std::string processSessionId() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
  int proxyType() const override { return 0; }

  // VosClassicCallPort
  void setLinkStatus(int32_t status) override { link = status; }
  bool inCall() const override { return inCallState; }
  bool hasVosList() const override { return false; }
  uint32_t elapsedSinceJoinMs() const override { return 0; }
  bool firstJoin() const override { return true; }
  int networkKind(const ip::sockaddr_t&) override { return 2; }
  void emitVosEvent(const VosEventData& event) override {
    events.push_back(event.code);
    errors.push_back(event.errorCode);
    withServer.push_back(event.server != nullptr);
    messages.push_back(event.message);
  }
  void emitTokenExpired(bool expired) override { tokenExpired.push_back(expired); }
  transport::TransportPtr createUdpTransport(transport::INetworkTransportObserver* o) override {
    return facility_->CreateUdpTransport(o, false, nullptr, 0);
  }
  void updateWanIp(const std::string& address) override { wanIps.push_back(address); }
  bool isRefreshNeeded() override { return false; }
  void heavyReconnectForMultiIp() override {}

  // VosStreamStatusSource
  uint32_t streamStatusVersion() const override { return 5; }
  std::optional<std::string> streamTypeSummary() const override { return std::nullopt; }

  zorva::testing::CallParamStore store;
  int32_t link = 1;
  bool inCallState = true;
  std::vector<int32_t> events;
  std::vector<uint32_t> errors;
  std::vector<bool> withServer;
  std::vector<std::string> messages;
  std::vector<bool> tokenExpired;
  std::vector<std::string> wanIps;

 private:
  transport::TransportFacility* facility_;
};

class VosClientLoopback : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] { call_ = std::make_unique<ClassicCallDouble>(facility_.get()); });
  }
  void releaseUsers() override {
    client_.reset();
    call_.reset();
  }

  AddressTuple edgePath() const {
    AddressTuple path;
    path.remote.v4.sin_family = AF_INET;
    path.remote.v4.sin_port = htons(edge_.port());
    inet_pton(AF_INET, "127.0.0.1", &path.remote.v4.sin_addr);
    path.kind = 2;
    return path;
  }

  // A client made on the main queue that joined the fake edge with `attempts`.
  int startJoin(int attempts = 2, const std::string& ticket = "ticket-1") {
    int rc = 0;
    onMain([&] {
      client_ = std::make_unique<VosClient>(*call_, *call_, 0, nullptr);
      rc = client_->join({edgePath()}, 0, ticket, attempts);
    });
    return rc;
  }
  // Waits until both sides are in step: the edge got every frame the client
  // sent, and the client every frame the edge sent. A frame received can be
  // answered (a pong by a ping2), so this repeats until a round adds nothing.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      uint64_t sent = 0;
      onMain([&] { sent = client_ ? client_->sentForTest() : 0; });
      ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.received() >= sent; }));
      const size_t expected = edge_.sent();
      ASSERT_TRUE(waitOnMain([&] { return !client_ || client_->receivedForTest() >= expected; }));
      uint64_t after = 0;
      onMain([&] { after = client_ ? client_->sentForTest() : 0; });
      if (after == sent && edge_.sent() == expected) return;
    }
    FAIL() << "the client and the edge never went quiet";
  }
  void waitForEvents(size_t n) {
    ASSERT_TRUE(waitOnMain([&] { return call_->events.size() >= n; }));
  }
  // Advances the virtual clock by `ms` in 100 ms steps, settling after each.
  void step(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 100) {
      xpal_vclock_advance(100);
      settle();
    }
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<ClassicCallDouble> call_;
  std::unique_ptr<VosClient> client_;
};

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
