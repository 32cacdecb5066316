#include <arpa/inet.h>

#include <vector>

#include "base/packer.h"
#include "commons/config/param_config.h"
#include "commons/time_sync.h"
#include "fakes/packet_server.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_session_messages.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

namespace pr = rtc::protocol;

class VosClientControl : public testing_classic::VosClassicFixture {
 protected:
  int elapsed_ = 0;
  // Joins the fake edge and waits until the join's own traffic settled.
  void joinEdge() {
    ASSERT_EQ(0, startJoin());
    waitForEvents(1);
    settle();
  }
  // Advances the virtual clock by whole seconds, settling at each.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      xpal_vclock_advance(1000);
      settle();
    }
  }
  static std::string unscrambled(const std::string& text) {
    std::vector<uint8_t> plain;
    if (VosCipher::decrypt(text, plain) != 0) return {};
    return std::string(plain.begin(), plain.end());
  }
};

struct RoleFormCase {
  const char* secureKey;
  const char* hiddenKey;
  uint16_t uri;
};

class VosClientControlRoleForm : public VosClientControl,
                                 public ::testing::WithParamInterface<RoleFormCase> {};

// The three wire forms of a role request; each answered with code 0 hands
// the granted role to the call and ends the role timer.
TEST_P(VosClientControlRoleForm, SendsTheFormItsSettingsAskForAndTakesTheGrantedRole) {
  const RoleFormCase c = GetParam();
  onMain([&] {
    setParam("rtc.enable_secure_token_validation", c.secureKey);
    setParam("rtc.enable_userinfo_hidden", c.hiddenKey);
  });
  joinEdge();
  onMain([&] {
    setParam("rtc.client_role", "2");
    EXPECT_LE(0, client_->changeClientRole());
  });
  settle();
  EXPECT_EQ(1u, edge_.count(c.uri));
  switch (c.uri) {
    case pr::VosSecureClientRoleReq::kUri: {
      pr::VosSecureClientRoleReq req;
      ASSERT_TRUE(edge_.last(c.uri, req));
      EXPECT_EQ("ticket-1", req.secureToken);
      EXPECT_EQ(2, req.role);
      EXPECT_EQ(1, req.seq);
      break;
    }
    case pr::VosEncryptedClientRoleReq::kUri: {
      pr::VosEncryptedClientRoleReq req;
      ASSERT_TRUE(edge_.last(c.uri, req));
      EXPECT_NE("tok-secret", req.token);
      EXPECT_EQ("tok-secret", unscrambled(req.token));
      break;
    }
    default: {
      pr::VosClientRoleReq req;
      ASSERT_TRUE(edge_.last(c.uri, req));
      EXPECT_EQ("tok-secret", req.token);
      EXPECT_EQ(4321u, req.uid);
      break;
    }
  }
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{2}, call_->grantedRoles);
    EXPECT_FALSE(client_->roleTimerForTest());
    EXPECT_EQ(0, client_->lastRequestedRoleForTest());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Forms, VosClientControlRoleForm,
    ::testing::Values(RoleFormCase{"false", "false", pr::VosClientRoleReq::kUri},
                      RoleFormCase{"true", "true", pr::VosSecureClientRoleReq::kUri},
                      RoleFormCase{"false", "true", pr::VosEncryptedClientRoleReq::kUri}));

TEST_F(VosClientControl, TheSameRoleTwiceSendsOnce) {
  edge_.setQuiet(pr::VosClientRoleReq::kUri, true);
  joinEdge();
  onMain([&] {
    setParam("rtc.client_role", "2");
    EXPECT_LE(0, client_->changeClientRole());
    EXPECT_EQ(0, client_->changeClientRole());
  });
  settle();
  EXPECT_EQ(1u, edge_.count(pr::VosClientRoleReq::kUri));
}

TEST_F(VosClientControl, StaleRoleAnswersAreIgnoredAndCodeNineKeepsAsking) {
  edge_.setQuiet(pr::VosClientRoleReq::kUri, true);
  joinEdge();
  onMain([&] {
    setParam("rtc.client_role", "2");
    client_->changeClientRole();  // seq 1
  });
  settle();
  pr::VosClientRoleRes res;
  res.role = 2;
  res.seq = 0;  // below the request's
  edge_.send(res);
  settle();
  onMain([&] {
    EXPECT_TRUE(client_->roleTimerForTest());
    EXPECT_TRUE(call_->grantedRoles.empty());
  });
  res.seq = 1;
  res.code = 9;
  edge_.send(res);
  settle();
  onMain([&] { EXPECT_TRUE(client_->roleTimerForTest()); });
  // The timer asks again with the next sequence number, without the
  // same-role check.
  xpal_vclock_advance(999);
  settle();
  EXPECT_EQ(1u, edge_.count(pr::VosClientRoleReq::kUri));
  xpal_vclock_advance(1);
  settle();
  ASSERT_EQ(2u, edge_.count(pr::VosClientRoleReq::kUri));
  pr::VosClientRoleReq again;
  ASSERT_TRUE(edge_.last(pr::VosClientRoleReq::kUri, again));
  EXPECT_EQ(2, again.seq);
  res.seq = 2;
  res.code = 0;
  edge_.send(res);
  settle();
  onMain([&] {
    EXPECT_FALSE(client_->roleTimerForTest());
    EXPECT_EQ(std::vector<int32_t>{2}, call_->grantedRoles);
  });
}

struct RoleRefusalCase {
  uint32_t code;
  int reason;
};

class VosClientControlRoleRefusal : public VosClientControl,
                                    public ::testing::WithParamInterface<RoleRefusalCase> {};

TEST_P(VosClientControlRoleRefusal, ReportsWritesTheRoleBackAndResendsInstantMode) {
  const RoleRefusalCase c = GetParam();
  edge_.setRoleCode(c.code);
  onMain([&] { setParam("rtc.enable_audio_cache", "true"); });
  joinEdge();
  onMain([&] {
    setParam("rtc.client_role", "2");
    client_->changeClientRole();
  });
  settle();
  onMain([&] {
    ASSERT_EQ(1u, call_->roleFailures.size());
    EXPECT_EQ(c.reason, call_->roleFailures[0].first);
    EXPECT_EQ(1, call_->roleFailures[0].second);
    EXPECT_EQ(std::vector<int>{119}, call_->engineErrors);
    EXPECT_EQ(1, commons::readParamInt("rtc.client_role", call_->store.handle()));
    EXPECT_TRUE(call_->grantedRoles.empty());
    EXPECT_FALSE(client_->roleTimerForTest());
  });
  // One instant-mode request with the request, one with the refusal.
  EXPECT_EQ(2u, edge_.count(pr::VosInstantModeReq::kUri));
}

INSTANTIATE_TEST_SUITE_P(Codes, VosClientControlRoleRefusal,
                         ::testing::Values(RoleRefusalCase{24, 1}, RoleRefusalCase{5, 2},
                                           RoleRefusalCase{1, 2}));

TEST_F(VosClientControl, AGrantedRoleOutsideBroadcasterAndAudienceIsRefused) {
  edge_.setGrantedRole(7);
  joinEdge();
  onMain([&] {
    setParam("rtc.client_role", "2");
    client_->changeClientRole();
  });
  settle();
  onMain([&] {
    EXPECT_TRUE(call_->grantedRoles.empty());
    EXPECT_EQ(1, call_->role);
    EXPECT_FALSE(client_->roleTimerForTest());
  });
}

TEST_F(VosClientControl, InstantModeResendsEverySecondUntilAnswered) {
  edge_.setQuiet(pr::VosInstantModeReq::kUri, true);
  joinEdge();
  onMain([&] { EXPECT_EQ(0, client_->sendInstantModeReq(2, true)); });  // audio cache off
  settle();
  EXPECT_EQ(0u, edge_.count(pr::VosInstantModeReq::kUri));
  onMain([&] {
    setParam("rtc.enable_audio_cache", "true");
    EXPECT_LE(0, client_->sendInstantModeReq(2, true));
  });
  settle();
  pr::VosInstantModeReq first;
  ASSERT_TRUE(edge_.last(pr::VosInstantModeReq::kUri, first));
  EXPECT_EQ(1u, first.seq);
  EXPECT_EQ(1, first.mode);
  EXPECT_EQ(300u, first.period);
  xpal_vclock_advance(999);
  settle();
  EXPECT_EQ(1u, edge_.count(pr::VosInstantModeReq::kUri));
  xpal_vclock_advance(1);
  settle();
  EXPECT_EQ(2u, edge_.count(pr::VosInstantModeReq::kUri));
  pr::VosInstantModeReq resent;
  ASSERT_TRUE(edge_.last(pr::VosInstantModeReq::kUri, resent));
  EXPECT_EQ(2u, resent.seq);
  // A success for a request older than the newest new one does not stop it;
  // a resend's seq is not new.
  pr::VosInstantModeRes res;
  res.seq = 0;
  edge_.send(res);
  settle();
  onMain([&] { EXPECT_TRUE(client_->instantTimerForTest()); });
  res.seq = 1;
  edge_.send(res);
  settle();
  onMain([&] { EXPECT_FALSE(client_->instantTimerForTest()); });
  seconds(2);
  EXPECT_EQ(2u, edge_.count(pr::VosInstantModeReq::kUri));
}

TEST_F(VosClientControl, RenewWithoutAnswersResendsTwelveThenElevenTimes) {
  edge_.setQuiet(pr::VosRenewTokenReq::kUri, true);
  joinEdge();
  onMain([&] { client_->renewToken("tok-new"); });
  settle();
  EXPECT_EQ(1u, edge_.count(pr::VosRenewTokenReq::kUri));
  seconds(14);
  EXPECT_EQ(13u, edge_.count(pr::VosRenewTokenReq::kUri));
  onMain([&] { EXPECT_FALSE(client_->renewTimerForTest()); });
  onMain([&] { client_->renewToken("tok-new2"); });
  seconds(14);
  EXPECT_EQ(13u + 12u, edge_.count(pr::VosRenewTokenReq::kUri));
}

TEST_F(VosClientControl, RenewAnswersMustCarryTheRenewedToken) {
  std::vector<int> results;
  onMain([&] { call_->signals.renewTokenResult.connect(nullptr, [&](int code) { results.push_back(code); }); });
  edge_.setWrongToken("tok-other");
  joinEdge();
  onMain([&] { client_->renewToken("tok-new"); });
  settle();
  onMain([&] {
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(client_->renewTimerForTest());
  });
  // The line about the mismatch shows the token masked only.
  EXPECT_EQ(0, serviceLogs_.count("tok-other"));
  EXPECT_EQ(1, serviceLogs_.count("response token is not the renew one t****r"));
  edge_.setWrongToken("");
  edge_.setRenewCode(3);
  seconds(1);
  onMain([&] {
    EXPECT_EQ(std::vector<int>{3}, results);
    EXPECT_FALSE(client_->renewTimerForTest());
    EXPECT_EQ("tok-secret", call_->callToken);  // the plain form leaves the token alone
  });
}

TEST_F(VosClientControl, ScrambledRenewSuccessReplacesTheCallToken) {
  onMain([&] { setParam("rtc.enable_userinfo_hidden", "true"); });
  joinEdge();
  onMain([&] { client_->renewToken("tok-new"); });
  settle();
  EXPECT_EQ(1u, edge_.count(pr::VosRenewTokenReq2::kUri));
  pr::VosRenewTokenReq2 req;
  ASSERT_TRUE(edge_.last(pr::VosRenewTokenReq2::kUri, req));
  EXPECT_EQ("tok-new", unscrambled(req.token));
  onMain([&] {
    EXPECT_EQ("tok-new", call_->callToken);
    EXPECT_FALSE(client_->renewTimerForTest());
  });
}

TEST_F(VosClientControl, RefreshWithoutAnswersResendsElevenTimesEveryTime) {
  edge_.setQuiet(pr::VosRefreshTicketReq::kUri, true);
  onMain([&] { setParam("rtc.enable_secure_token_validation", "true"); });
  joinEdge();
  for (int round = 1; round <= 2; ++round) {
    onMain([&] { client_->refreshTicket("ticket-2"); });
    seconds(13);
    EXPECT_EQ(12u * round, edge_.count(pr::VosRefreshTicketReq::kUri));
    onMain([&] { EXPECT_FALSE(client_->refreshTimerForTest()); });
  }
  pr::VosRefreshTicketReq req;
  ASSERT_TRUE(edge_.last(pr::VosRefreshTicketReq::kUri, req));
  EXPECT_EQ("ticket-2", req.ticket);
  EXPECT_EQ("tok-secret", unscrambled(std::string(req.cipheredToken.begin(), req.cipheredToken.end())));
}

TEST_F(VosClientControl, RefreshStopsOnlyOnASuccessForTheHeldTicket) {
  onMain([&] { setParam("rtc.enable_secure_token_validation", "true"); });
  edge_.setWrongToken("ticket-old");
  joinEdge();
  onMain([&] { client_->refreshTicket("ticket-2"); });
  settle();
  onMain([&] { EXPECT_TRUE(client_->refreshTimerForTest()); });
  edge_.setWrongToken("");
  edge_.setRefreshCode(4);
  seconds(1);
  onMain([&] { EXPECT_TRUE(client_->refreshTimerForTest()); });
  edge_.setRefreshCode(0);
  seconds(1);
  onMain([&] { EXPECT_FALSE(client_->refreshTimerForTest()); });
}

TEST_F(VosClientControl, RefreshBeforeJoinStoresTheTicketOnly) {
  edge_.setSilent(true);
  ASSERT_EQ(0, startJoin());
  onMain([&] { EXPECT_EQ(-3, client_->refreshTicketRequest("ticket-9")); });
  seconds(2);
  EXPECT_EQ(0u, edge_.count(pr::VosRefreshTicketReq::kUri));
  onMain([&] { EXPECT_FALSE(client_->refreshTimerForTest()); });
}

TEST_F(VosClientControl, ARepeatedTokenWillExpireIsDiscarded) {
  std::vector<std::string> signalled;
  onMain([&] {
    call_->signals.privilegeWillExpire.connect(
        nullptr, [&](const PrivilegeRecord& r) { signalled.push_back(r.token); });
  });
  joinEdge();
  pr::VosTokenWillExpire n;
  n.token = "tok-expiring";
  pr::VosTokenEntry entry;
  entry.word1 = 1;
  entry.word2 = 30;
  n.entries.push_back(entry);
  edge_.send(n);
  edge_.send(n);
  settle();
  pr::VosTokenWillExpire empty;
  edge_.send(empty);
  settle();
  onMain([&] {
    EXPECT_EQ(std::vector<std::string>{"tok-expiring"}, signalled);
    ASSERT_EQ(1u, call_->willExpire.size());
    EXPECT_FALSE(call_->willExpire[0].second);
  });
  EXPECT_EQ(0, serviceLogs_.count("tok-expiring"));
  EXPECT_EQ(1, serviceLogs_.count("notification is already received, discard, t****g"));
  // Another entry list is a new notification.
  n.entries[0].word2 = 10;
  edge_.send(n);
  settle();
  onMain([&] { EXPECT_EQ(2u, signalled.size()); });
}

TEST_F(VosClientControl, TheScrambledTokenWillExpireGoesToTheApplicationOnly) {
  std::vector<std::string> signalled;
  onMain([&] {
    call_->signals.privilegeWillExpire.connect(
        nullptr, [&](const PrivilegeRecord& r) { signalled.push_back(r.token); });
  });
  joinEdge();
  pr::VosTokenWillExpire2 n;
  ASSERT_EQ(0, VosCipher::encrypt("tok-expiring", 12, n.token));
  edge_.send(n);
  edge_.send(n);
  settle();
  onMain([&] {
    EXPECT_TRUE(signalled.empty());
    ASSERT_EQ(1u, call_->willExpire.size());
    EXPECT_EQ("tok-expiring", call_->willExpire[0].first);
    EXPECT_TRUE(call_->willExpire[0].second);
  });
}

TEST_F(VosClientControl, ServerCommandsDropKeysThatSwitchSecurityOffOrSetKeys) {
  joinEdge();
  edge_.command(
      R"({"che.audio.x":1,"RTC.Ignore_Certificate":true,"rtc.encryption.master_key":"k","rtc.y":"v"})");
  edge_.command("not json");
  settle();
  onMain([&] {
    ASSERT_EQ(1u, call_->appliedParameters.size());
    EXPECT_EQ(R"({"che.audio.x":1,"rtc.y":"v"})", call_->appliedParameters[0]);
  });
}

TEST_F(VosClientControl, SaveDataSendsNoUsersStreamInfoAndTimesOutAfterSevenSeconds) {
  onMain([&] {
    setParam("rtc.enable_vos_save_data", "true");
    setParam("rtc.vos_save_data_ping_interval", "5000");
  });
  joinEdge();
  step(6000);
  // At join, then whenever half the interval passed without receipt (the
  // pong is the only traffic): 3000 and 6000 ms.
  EXPECT_EQ(3u, edge_.count(pr::VosPing1::kUri));
  edge_.setSilent(true);
  // The last receipt was the pong at 6000 ms: lost past 13000, at the
  // 13200 ms tick.
  step(6600);
  onMain([&] { EXPECT_EQ(std::vector<int32_t>{0}, call_->events); });
  step(600);
  onMain([&] { EXPECT_EQ((std::vector<int32_t>{0, 106}), call_->events); });
  EXPECT_EQ(0u, edge_.count(pr::VosUsersStreamInfoReq::kUri));
}

TEST_F(VosClientControl, DefaultPingsEveryTwoSecondsUnderSteadyTraffic) {
  joinEdge();
  EXPECT_EQ(1u, edge_.count(pr::VosPing1::kUri));
  EXPECT_EQ(1u, edge_.count(pr::VosUsersStreamInfoReq::kUri));
  // The edge sends something every 500 ms, so the link never looks idle:
  // only the 2000 ms interval asks for a ping (link ticks every 600 ms).
  auto run = [&](int ms) {
    for (int t = 0; t < ms; t += 100) {
      xpal_vclock_advance(100);
      elapsed_ += 100;
      if (elapsed_ % 500 == 0) edge_.send(pr::VosMessage115{});
      settle();
    }
  };
  run(2300);
  EXPECT_EQ(1u, edge_.count(pr::VosPing1::kUri));
  run(100);  // the 2400 ms tick
  EXPECT_EQ(2u, edge_.count(pr::VosPing1::kUri));
  EXPECT_EQ(2u, edge_.count(pr::VosUsersStreamInfoReq::kUri));
  run(2300);
  EXPECT_EQ(2u, edge_.count(pr::VosPing1::kUri));
  run(100);  // 4800
  EXPECT_EQ(3u, edge_.count(pr::VosPing1::kUri));
}

TEST_F(VosClientControl, JoinSendsTheStreamTableAndUserAccountInfo) {
  onMain([&] {
    call_->accountMode = true;
    call_->account = "alice";
  });
  joinEdge();
  EXPECT_EQ(1u, edge_.count(pr::VosSync::kUri));
  ASSERT_EQ(1u, edge_.count(pr::VosDataStreamPacket::kUri));
  auto accountOf = [&](uint32_t& key) {
    pr::VosDataStreamPacket packet;
    EXPECT_TRUE(edge_.last(pr::VosDataStreamPacket::kUri, packet));
    EXPECT_EQ(0x2000, packet.streamWord);
    ::commons::unpacker up(reinterpret_cast<const uint8_t*>(packet.payload.data()),
                           packet.payload.size());
    EXPECT_EQ(packet.payload.size(), up.popLength());
    auto map = up.popMapU32();
    EXPECT_EQ(1u, map.size());
    key = map.empty() ? 0 : map.begin()->first;
    return map.empty() ? std::string() : map.begin()->second;
  };
  uint32_t key = 0;
  EXPECT_EQ("alice", accountOf(key));
  EXPECT_EQ(1u, key);
  step(500);
  EXPECT_EQ(2u, edge_.count(pr::VosDataStreamPacket::kUri));
  EXPECT_EQ("alice", accountOf(key));
  EXPECT_EQ(2u, key);
}

TEST_F(VosClientControl, TimeSyncRequestsGoWithPingsOnlyWhileTheSynchroniserAsks) {
  onMain([&] {
    commons::TimeSync::instance().resetForTest();
    setParam("rtc.ntp_best_rtt", "50");
  });
  joinEdge();
  // Two with the ping of the join; the fake's answers come back at once on
  // the virtual clock, well inside the best round trip: the time is synced.
  EXPECT_EQ(2u, edge_.count(pr::VosTimeSyncReq::kUri));
  pr::VosTimeSyncReq req;
  ASSERT_TRUE(edge_.last(pr::VosTimeSyncReq::kUri, req));
  EXPECT_EQ(77u, req.cid);
  onMain([&] { EXPECT_EQ(commons::TimeSync::kStateSynced, commons::TimeSync::instance().stateForTest()); });
  step(2100);
  EXPECT_EQ(2u, edge_.count(pr::VosPing1::kUri));
  EXPECT_EQ(2u, edge_.count(pr::VosTimeSyncReq::kUri));
}

TEST_F(VosClientControl, ControlRequestsNeedAJoinedLink) {
  edge_.setSilent(true);
  onMain([&] {
    VosClient idle(*call_, *call_, 1, nullptr);
    setParam("rtc.client_role", "2");
    EXPECT_EQ(-3, idle.changeClientRole());
    EXPECT_EQ(-3, idle.sendTimeSyncReq());
    EXPECT_EQ(-3, idle.sendSync(1, "{}"));
    EXPECT_EQ(-3, idle.sendAccountInfo(true));
    idle.renewToken("tok-new");
    EXPECT_TRUE(idle.renewTimerForTest());  // the timer keeps trying
  });
}

TEST_F(VosClientControl, AnObfuscatedLoginGoesToTheObfuscationPortAndItsEventsSayThree) {
  zorva::testing::PacketServer obfuscationPort(zorva::testing::PacketServer::udpOnly());
  int rc = -1;
  onMain([&] {
    setParam("rtc.enable_vos_obf", "true");
    client_ = std::make_unique<VosClient>(*call_, *call_, 0, nullptr);
    rc = client_->join({edgePath()}, obfuscationPort.udpPort(), "ticket-1", 2);
  });
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return obfuscationPort.packetCount() + obfuscationPort.malformedCount() >= 1; }));
  EXPECT_EQ(0u, edge_.received());
  onMain([&] {
    const ip::sockaddr_t* dest = client_->getDestAddress();
    ASSERT_NE(nullptr, dest);
    EXPECT_EQ(htons(obfuscationPort.udpPort()), dest->v4.sin_port);
    EXPECT_EQ(htonl(0x7f000001), dest->v4.sin_addr.s_addr);
    EXPECT_EQ(htons(edge_.port()), client_->getServerAddress()->v4.sin_port);
    client_->onJoinTimeout();
    EXPECT_EQ(std::vector<int>{3}, call_->obfuscations);
  });
}

TEST_F(VosClientControl, WithoutTheSwitchThePortIsNotUsed) {
  int rc = -1;
  onMain([&] {
    client_ = std::make_unique<VosClient>(*call_, *call_, 0, nullptr);
    rc = client_->join({edgePath()}, 9, "ticket-1", 2);
  });
  ASSERT_EQ(0, rc);
  waitForEvents(1);
  onMain([&] { EXPECT_EQ(std::vector<int>{0}, call_->obfuscations); });
}

// The whole frame of a message, as the edge would send it.
std::vector<uint8_t> frameOf(const ::commons::packet& message) {
  ::commons::packer pk;
  message.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

struct BadInputCase {
  const char* name;
  std::vector<uint8_t> frame;
};

// Datagrams the receive path drops: nothing changes, not even the time of
// the last receipt.
TEST_F(VosClientControl, DroppedDatagramsChangeNothing) {
  pr::VosLoginRes otherServiceLogin;
  std::vector<uint8_t> otherService = frameOf(otherServiceLogin);
  otherService[2] = 2;  // service 2
  pr::VosLoginRes lying;
  lying.detail = {{1, "x"}};
  std::vector<uint8_t> lyingFrame = frameOf(lying);
  // The detail map's count (right after the fixed fields) claims 0x7fff
  // entries.
  const size_t countAt = 2 + 4 + 4 * 3 + 8;
  lyingFrame[countAt] = 0xff;
  lyingFrame[countAt + 1] = 0x7f;
  pr::VosPong1 pong;
  std::vector<uint8_t> shortPong = frameOf(pong);
  shortPong.resize(shortPong.size() - 3);
  shortPong[0] = static_cast<uint8_t>(shortPong.size());
  pr::VosConnectionReset unknownReason;
  unknownReason.reason = 9;
  const std::vector<BadInputCase> cases = {
      {"not a frame", {1, 2, 3}},
      {"empty", {}},
      {"other service", otherService},
      {"lying detail count", lyingFrame},
      {"short pong", shortPong},
      {"unknown uri", zorva::testing::makeFrame(1, 4242)},
      {"reset with an unknown reason", frameOf(unknownReason)},
  };
  joinEdge();
  edge_.setSilent(true);
  for (const BadInputCase& c : cases) {
    onMain([&] {
      const uint64_t lastReceipt = client_->getLastReceiveTick();
      const size_t events = call_->events.size();
      const uint64_t sent = client_->sentForTest();
      client_->receiveForTest(c.frame.data(), c.frame.size(), *client_->getDestAddress());
      EXPECT_EQ(lastReceipt, client_->getLastReceiveTick()) << c.name;
      EXPECT_EQ(events, call_->events.size()) << c.name;
      EXPECT_EQ(sent, client_->sentForTest()) << c.name;
      EXPECT_TRUE(client_->isJoined()) << c.name;
    });
  }
}

TEST_F(VosClientControl, BeforeAnyJoinNothingIsTakenAndAnotherServiceNeverJoins) {
  pr::VosServerNotification notification;
  notification.code = 3;
  const std::vector<uint8_t> early = frameOf(notification);
  pr::VosPing2 media;
  std::vector<uint8_t> otherService = frameOf(media);
  otherService[2] = 7;
  edge_.setSilent(true);
  onMain([&] {
    VosClient idle(*call_, *call_, 2, nullptr);
    ip::sockaddr_t from = edgePath().remote;
    idle.receiveForTest(early.data(), early.size(), from);
    EXPECT_TRUE(call_->events.empty());
  });
  ASSERT_EQ(0, startJoin());  // the login is out, its answer not yet in
  onMain([&] {
    client_->receiveForTest(otherService.data(), otherService.size(), edgePath().remote);
    EXPECT_FALSE(client_->isJoined());
    EXPECT_TRUE(call_->events.empty());
  });
}

TEST_F(VosClientControl, APongFloodKeepsTheLinkAndAnswersEachPong) {
  joinEdge();
  edge_.setSilent(true);
  onMain([&] {
    pr::VosPong1 pong;
    pong.time1 = xpal_tick_now();
    const std::vector<uint8_t> frame = frameOf(pong);
    const uint64_t sent = client_->sentForTest();
    for (int i = 0; i < 2000; ++i) {
      client_->receiveForTest(frame.data(), frame.size(), *client_->getDestAddress());
    }
    EXPECT_EQ(sent + 2000, client_->sentForTest());  // one ping2 each
    EXPECT_TRUE(client_->isJoined());
    EXPECT_EQ(0, client_->getRtt());  // no sample of 0 ms
  });
}

TEST_F(VosClientControl, AResetWhoseNewAddressIsNoAddressIsStillHandled) {
  joinEdge();
  pr::VosConnectionReset reset;
  reset.reason = 3;
  reset.details = {{0, "127.0.0.1:1"}, {1, "not an address\n"}};
  edge_.send(reset);
  waitForEvents(2);
  onMain([&] {
    EXPECT_EQ(133, call_->events[1]);
    EXPECT_EQ(htons(edge_.port()), client_->getDestAddress()->v4.sin_port);
  });
  EXPECT_EQ(1, serviceLogs_.count("old address: 127.0.0.1:1, new address: not an address"));
}

TEST_F(VosClientControl, TheCapabilitySetIsResentUntilTheEdgeAcknowledgesIt) {
  uint8_t declared = 2;  // the one capability the call declares
  onMain([&] {
    call_->capabilities = std::make_unique<CapabilitySetManager>(
        [&declared](CapabilityMap& map) { map[1][declared] = "1"; }, [](const CapabilityMap&) {});
  });
  edge_.setQuiet(pr::VosCapabilitySet::kUri, true);
  joinEdge();
  ASSERT_EQ(1u, edge_.count(pr::VosCapabilitySet::kUri));
  pr::VosCapabilitySet set;
  ASSERT_TRUE(edge_.last(pr::VosCapabilitySet::kUri, set));
  EXPECT_FALSE(set.capabilities.empty());
  EXPECT_EQ(77u, set.cid);
  step(200);
  EXPECT_EQ(2u, edge_.count(pr::VosCapabilitySet::kUri));
  pr::VosCapabilityAck ack;
  ack.seq = set.seq;
  edge_.send(ack);
  settle();
  step(600);
  EXPECT_EQ(2u, edge_.count(pr::VosCapabilitySet::kUri));
  // The server's own set is acknowledged with its number.
  pr::VosCapabilitySet theirs;
  theirs.seq = 4;
  edge_.send(theirs);
  settle();
  pr::VosCapabilityAck answer;
  ASSERT_TRUE(edge_.last(pr::VosCapabilityAck::kUri, answer));
  EXPECT_EQ(4u, answer.seq);
  // A changed local set goes out when the call says so.
  onMain([&] {
    declared = 3;
    call_->signals.capabilitiesUpdated.emit();
  });
  settle();
  EXPECT_EQ(3u, edge_.count(pr::VosCapabilitySet::kUri));
}

TEST_F(VosClientControl, AnEdgeThatAcknowledgesTheCapabilitySetHearsItOnce) {
  onMain([&] {
    call_->capabilities = std::make_unique<CapabilitySetManager>(
        [](CapabilityMap& map) { map[1][2] = "1"; }, [](const CapabilityMap&) {});
  });
  joinEdge();
  ASSERT_EQ(1u, edge_.count(pr::VosCapabilitySet::kUri));
  settle();
  step(1000);
  EXPECT_EQ(1u, edge_.count(pr::VosCapabilitySet::kUri));
}

TEST_F(VosClientControl, CallQuitSendsTheQuitAndStopsTheLink) {
  joinEdge();
  onMain([&] { call_->signals.callQuit.emit(); });
  settle();
  // The two quits leave back to back; on a loaded machine the second may
  // still be on its way when the first satisfied the settle.
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_.count(pr::VosQuitReq::kUri) >= 2; }));
  EXPECT_EQ(2u, edge_.count(pr::VosQuitReq::kUri));
  onMain([&] { EXPECT_FALSE(client_->isJoined()); });
  const size_t pings = edge_.count(pr::VosPing1::kUri);
  step(3000);
  EXPECT_EQ(pings, edge_.count(pr::VosPing1::kUri));
}

TEST_F(VosClientControl, ObfuscatorSettingsTakeTheConfigOverTheDefaults) {
  onMain([&] {
    ::transport::ObfuscatorSettings base = vosObfuscatorSettings(4433, call_->store.handle());
    EXPECT_EQ(::transport::kObfuscatorUdh, base.type);
    EXPECT_EQ(4433u, base.key);
    EXPECT_EQ(std::vector<uint8_t>{0x16}, base.front);
    EXPECT_EQ(0, base.frontRandomCount);
    EXPECT_EQ(1, base.randomIndex);
    EXPECT_EQ(100, base.maxPadding);
    EXPECT_EQ(5, base.paddingCheckSize);
    EXPECT_EQ(1300u, base.maxPaddedLength);
    setParam("rtc.vos_obfuse_config",
             R"({"pad_count":16,"max_padding":300,"padding_check_size":3,"front":"ab"})");
    ::transport::ObfuscatorSettings tuned = vosObfuscatorSettings(4433, call_->store.handle());
    EXPECT_EQ(16u, tuned.padCount);
    EXPECT_EQ(100, tuned.maxPadding);  // 300 does not fit its byte
    EXPECT_EQ(3, tuned.paddingCheckSize);
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b'}), tuned.front);
    EXPECT_EQ(4433u, tuned.key);
  });
}

}  // namespace
}  // namespace zorva::rtc
