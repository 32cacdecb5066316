#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap/domain_checker.h"
#include "base/packet.h"
#include "rtc/signaling/vos_audio_packet.h"
#include "rtc/signaling/vos_param_pairs.h"
#include "rtc/vos_controller_fixture.h"

namespace zorva::rtc::vos_controller_test {
namespace {

using vos_script::vosServer;

const protocol::vos_address kServerA = vosServer("203.0.113.5", 4001, "ta", 11);
const protocol::vos_address kServerB = vosServer("203.0.113.6", 4002, "tb", 12);

std::string joinText(const AddressTuple& t) {
  return ip::socketAddressToString(t.local) + ">" + ip::addressToString(t.remote) + "/" +
         std::to_string(t.kind);
}

// A controller that joined the first of `servers` (its client not yet told
// it is joined).
class VosControllerJoin : public VosControllerFixture {
 protected:
  void answerWith(const protocol::vos_address_list& servers) {
    onMain([&] {
      if (!controller) make();
      lookupDouble->answer(answerOf(servers));
    });
  }
  void markJoined(size_t i = 0) {
    onMain([&] {
      client(i).joined = true;
      client(i).emit(0);
    });
  }
};

TEST_F(VosControllerJoin, AnswerJoinsOneServerAndSuccessIsRecorded) {
  answerWith({kServerA, kServerB});
  ASSERT_EQ(controller->activeCount(), 1u);
  EXPECT_EQ(made, std::vector<std::string>{"classic0"});
  ScriptedVosClient& c = client(0);
  ASSERT_EQ(c.joins.size(), 1u);
  ASSERT_EQ(c.joins[0].size(), 1u);
  EXPECT_EQ(joinText(c.joins[0][0]), ">203.0.113.5:4001/2");  // unspecified local address
  EXPECT_EQ(c.tickets[0], "ta");
  EXPECT_EQ(c.obfuscations[0], 11);
  EXPECT_EQ(port.cid, 55u);
  EXPECT_EQ(port.registered, std::vector<uint32_t>{7});
  EXPECT_EQ(port.dropped, (std::vector<std::pair<uint32_t, uint32_t>>{{55, 7}}));
  EXPECT_TRUE(controller->hasJoinCheckTimerForTest());

  markJoined();
  EXPECT_EQ(port.clientEvents, std::vector<std::string>{"0:0"});
  EXPECT_EQ(port.joinSuccesses, std::vector<int>{0});
  EXPECT_EQ(port.vosPort, 4001);
  EXPECT_EQ(port.text("rtc.joined.vos"), "\"203.0.113.5\"");
  EXPECT_EQ(port.text("rtc.active_vos_list"), "[\"203.0.113.5:4001\"]");
  EXPECT_EQ(port.text("rtc.udp_send_fd"), "-1");  // no transport
  xpal_vclock_advance(500);
  EXPECT_FALSE(controller->hasJoinCheckTimerForTest());  // every client joined
}

TEST_F(VosControllerJoin, NativeHandleOfTheJoinedTransportIsWritten) {
  prepare = [](ScriptedVosClient& c) { c.nativeHandle = 41; };
  answerWith({kServerA});
  markJoined();
  EXPECT_EQ(port.text("rtc.udp_send_fd"), "41");
}

TEST_F(VosControllerJoin, UidRulesHoldTheJoinBack) {
  struct Row {
    const char* name;
    bool pending;
    uint32_t contextUid;
    uint32_t eventUid;
    bool joins;
  };
  const Row rows[] = {
      {"plain", false, 0, 7, true},
      {"sameAsContext", false, 7, 7, true},
      {"conflict", false, 3, 7, false},
      {"zeroUid", false, 0, 0, false},
      {"pending", true, 0, 7, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    onMain([&] {
      controller.reset();
      port.pending = r.pending;
      port.uid = r.contextUid;
      port.registered.clear();
      make();
      lookupDouble->answer(answerOf({kServerA}, r.eventUid));
    });
    EXPECT_EQ(controller->activeCount(), r.joins ? 1u : 0u);
    EXPECT_EQ(port.registered.size(), r.joins && r.contextUid == 0 ? 1u : 0u);
  }
  // The pending uid arrives: the held join goes ahead with it.
  onMain([&] { bank.localUidResolved(9); });
  ASSERT_EQ(controller->activeCount(), 1u);
  EXPECT_EQ(port.registered, std::vector<uint32_t>{9});
}

TEST_F(VosControllerJoin, LookupErrorsFailTheConnectionByCode) {
  struct Row {
    int32_t code;
    bool certKey;
    std::vector<int> failures;
  };
  const Row rows[] = {
      {101, false, {8}},  {110, false, {8}},   {102, false, {7}},  {105, false, {10}},
      {109, false, {9}},  {65541, false, {24}}, {66000, false, {}}, {66010, true, {22}},
      {66011, true, {}},  {77, false, {}},
  };
  onMain([&] { make(); });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    port.failures.clear();
    port.set("rtc.disable_retry_when_cert_fail", r.certKey ? "true" : "false");
    signal::VocsEventData e;
    e.code = r.code;
    onMain([&] { lookupDouble->answer(e); });
    EXPECT_EQ(port.failures, r.failures);
  }
  // An empty list and anything after the activity timeout are ignored.
  onMain([&] { lookupDouble->answer(answerOf({})); });
  port.timedOut = true;
  onMain([&] { lookupDouble->answer(answerOf({kServerA})); });
  EXPECT_EQ(controller->activeCount(), 0u);
}

struct EventRow {
  const char* name;
  int32_t code;
  std::vector<int> nextResults;  // results of the client's next joins
  size_t joins;                  // joins with paths, the first included
  int rejoins;
  std::vector<int> failures;
  std::vector<std::string> requests;
  std::vector<int> quitReasons;
  int shutdowns;
  std::string second;  // the server of the last join
};

class VosControllerEvents : public VosControllerJoin,
                            public ::testing::WithParamInterface<EventRow> {};

TEST_P(VosControllerEvents, ReactionFollowsTheCode) {
  const EventRow& r = GetParam();
  answerWith({kServerA, kServerB});
  ScriptedVosClient* c = &client(0);
  for (int result : r.nextResults) c->joinResults.push_back(result);
  onMain([&] { c->emit(r.code, 5); });
  ASSERT_EQ(port.clientEvents.front(), "0:" + std::to_string(r.code));
  EXPECT_EQ(c->joins.size(), r.joins);
  EXPECT_EQ(c->rejoins, r.rejoins);
  EXPECT_EQ(port.failures, r.failures);
  EXPECT_EQ(requests(), r.requests);
  EXPECT_EQ(c->quitReasons, r.quitReasons);
  EXPECT_EQ(c->shutdowns, r.shutdowns);
  EXPECT_EQ(ip::addressToString(c->joins.back()[0].remote), r.second);
}

const EventRow kEventRows[] = {
    {"linkLost", 106, {}, 1, 1, {}, {}, {}, 0, "203.0.113.5:4001"},
    {"reset3", 133, {}, 1, 1, {}, {}, {}, 0, "203.0.113.5:4001"},
    {"linkError", 134, {}, 1, 1, {}, {}, {}, 0, "203.0.113.5:4001"},
    {"joinFailed", 107, {}, 2, 0, {}, {}, {}, 0, "203.0.113.6:4002"},
    {"refused", 119, {}, 2, 0, {}, {}, {}, 0, "203.0.113.6:4002"},
    {"tryNext", 122, {}, 2, 0, {}, {}, {}, 0, "203.0.113.6:4002"},
    // The cleared selector has nothing left: next-server handling, then a lookup.
    {"reset1", 131, {}, 1, 0, {}, {"refresh:4"}, {10}, 0, "203.0.113.5:4001"},
    {"reset2", 132, {}, 1, 0, {}, {"refresh:4"}, {10}, 0, "203.0.113.5:4001"},
    {"tokenExpired", 109, {}, 1, 0, {9}, {}, {}, 0, "203.0.113.5:4001"},
    {"lookupAgain", 121, {}, 1, 0, {}, {"refresh:10"}, {}, 0, "203.0.113.5:4001"},
    {"banned", 123, {}, 1, 0, {3}, {}, {}, 1, "203.0.113.5:4001"},
    {"sameUid", 65537, {}, 1, 0, {19}, {}, {}, 1, "203.0.113.5:4001"},
    {"broadcasters", 65538, {}, 1, 0, {20}, {}, {}, 1, "203.0.113.5:4001"},
    {"vendor", 65540, {}, 1, 0, {23}, {}, {}, 1, "203.0.113.5:4001"},
    {"unknown", 999, {}, 1, 0, {}, {}, {}, 0, "203.0.113.5:4001"},
    // Results of the rejoin of the same server.
    {"noTicket", 106, {-2}, 2, 1, {}, {}, {10}, 0, "203.0.113.6:4002"},
    {"budgetSpent", 106, {-11}, 2, 1, {}, {}, {10}, 0, "203.0.113.6:4002"},
    {"loginFailed", 106, {-13}, 1, 1, {}, {"refresh:13"}, {}, 0, "203.0.113.5:4001"},
    // A join that fails at once is left to the join check.
    {"nextJoinResult", 107, {-11}, 2, 0, {}, {}, {}, 0, "203.0.113.6:4002"},
};

INSTANTIATE_TEST_SUITE_P(Codes, VosControllerEvents, ::testing::ValuesIn(kEventRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VosControllerJoin, TryNextWithNothingLeftLosesTheLinkAndAsksOnce) {
  answerWith({kServerA});
  onMain([&] { client(0).emit(122); });
  EXPECT_EQ(port.link, 1);
  EXPECT_EQ(requests(), std::vector<std::string>{"refresh:4"});
  EXPECT_EQ(client(0).joins.size(), 1u);
}

TEST_F(VosControllerJoin, NetworkDownReleasesTheEmitterAfterItsOwnEvent) {
  for (int result : {-99, -105}) {
    SCOPED_TRACE(result);
    destroyed.clear();
    lookup.requests.clear();
    onMain([&] { controller.reset(); });
    answerWith({kServerA, kServerB});
    bool aliveAfterEmit = false;
    onMain([&] {
      ScriptedVosClient& c = client(0);
      c.joinResults.push_back(result);
      c.emit(106);
      // Released inside its own event: gone from the list, not yet destroyed.
      aliveAfterEmit = destroyed.empty() && c.getChannelIndex() == 0;
      EXPECT_EQ(controller->activeCount(), 0u);
    });
    EXPECT_TRUE(aliveAfterEmit);
    EXPECT_EQ(destroyed, std::vector<int>{0});
    EXPECT_EQ(requests(), std::vector<std::string>{"refresh:13"});
    // "Network down" puts the server back at the front: selectable again
    // once its selection time lies in the past.
    xpal_vclock_advance(1);
    ip::sockaddr_t a{};
    std::string ticket;
    bool blocked = false;
    uint16_t obf = 0;
    ASSERT_TRUE(controller->primarySelector().select(a, ticket, 100000, blocked, obf));
    EXPECT_EQ(ip::addressToString(a), "203.0.113.5:4001");
  }
}

TEST_F(VosControllerJoin, EventsOfUnlistedClientsAndAfterTimeoutAreIgnored) {
  answerWith({kServerA, kServerB});
  onMain([&] {
    ScriptedVosClient& c = client(0);
    controller->shutDownClient(&c);
    c.emit(122);  // still alive this turn, no longer listed
  });
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(port.link, 2);
  onMain([&] { controller->reinitializeVoses(); });
  ASSERT_EQ(controller->activeCount(), 1u);
  port.timedOut = true;
  onMain([&] { client(0).emit(123); });
  EXPECT_TRUE(port.failures.empty());
  EXPECT_EQ(client(0).shutdowns, 0);
}

TEST_F(VosControllerJoin, JoinCheckCallsTimeoutAtTheThreshold) {
  struct Row {
    bool zeroRtt;
    uint64_t threshold;
  };
  for (const Row& r : {Row{true, 1000}, Row{false, 2000}}) {
    SCOPED_TRACE(r.zeroRtt);
    onMain([&] { controller.reset(); });
    port.zeroRtt = r.zeroRtt;
    port.set("rtc.join_vos_rtt_timeout", "1000");
    answerWith({kServerA});
    xpal_vclock_advance(r.threshold - 1);
    EXPECT_EQ(client(0).joinTimeouts, 0);
    xpal_vclock_advance(1);
    EXPECT_EQ(client(0).joinTimeouts, 1);
    // Measured again from the timeout.
    xpal_vclock_advance(r.threshold - 1);
    EXPECT_EQ(client(0).joinTimeouts, 1);
    xpal_vclock_advance(1);
    EXPECT_EQ(client(0).joinTimeouts, 2);
    markJoined();
    xpal_vclock_advance(500);
    EXPECT_FALSE(controller->hasJoinCheckTimerForTest());
    EXPECT_EQ(client(0).joinTimeouts, 2);
  }
}

TEST_F(VosControllerJoin, MultipathPathsFollowTheRoute) {
  std::vector<std::pair<int, std::string>> states;
  bank.multipathStateChanged.connect(
      nullptr, [&](int code, const std::string& text) { states.emplace_back(code, text); });
  port.route.local = ip::parseAddress("10.0.0.2", 0);
  signal::VocsEventData e = answerOf({kServerA});
  e.localAddresses = {"192.168.1.7", "10.0.0.2"};
  onMain([&] {
    make();
    lookupDouble->answer(e);
  });
  ASSERT_EQ(client(0).joins.size(), 1u);
  std::vector<std::string> got;
  for (const AddressTuple& t : client(0).joins[0]) got.push_back(joinText(t));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2>203.0.113.5:4001/2",
                                           "192.168.1.7>203.0.113.5:4001/2"}));
  EXPECT_TRUE(states.empty());

  port.route.vpn = true;
  onMain([&] {
    controller.reset();
    make();
    lookupDouble->answer(e);
  });
  ASSERT_EQ(client(0).joins[0].size(), 1u);
  EXPECT_EQ(joinText(client(0).joins[0][0]), ">203.0.113.5:4001/2");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, 3);
  EXPECT_EQ(states[0].second, "[mulp] joinVos VPN detected, skip multipath attempt");
}

TEST_F(VosControllerJoin, BadAddressListsJoinOnlyWhatParses) {
  protocol::vos_address_list list = {vosServer("not-an-ip", 1), vosServer("203.0.113.7", 0),
                                     kServerB, kServerB};
  for (int i = 0; i < 1000; ++i) list.push_back(vosServer("198.51.100.1", 5000));
  port.set("rtc.priority_vos_list", "[\"203.0.113.9\", \"2001:db8::1:80\", \"x:1\"]");
  answerWith(list);
  ASSERT_EQ(client(0).joins.size(), 1u);
  EXPECT_EQ(ip::addressToString(client(0).joins[0][0].remote), "203.0.113.6:4002");
  EXPECT_EQ(controller->primarySelector().priorityCount(), 0u);
  EXPECT_EQ(lookup.parsedTexts.size(), 3u);
}

TEST_F(VosControllerJoin, PriorityServersGoFirst) {
  port.set("rtc.priority_vos_list", "[\"[2001:db8::1]:4100\"]");
  port.set("rtc.vos_obf_port", "9");
  answerWith({kServerA});
  EXPECT_EQ(ip::addressToString(client(0).joins[0][0].remote), "[2001:db8::1]:4100");
  EXPECT_EQ(client(0).obfuscations[0], 9);
}

TEST_F(VosControllerJoin, DomainCheckHoldsTheServerBackUntilDnsOrTimeout) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    lookup.requests.clear();
    ap::DomainChecker checker([]() -> ap::IDomainResolver* { return nullptr; });
    onMain([&] {
      controller.reset();
      make({.domainChecker = &checker});
      lookupDouble->answer(answerOf({kServerA}));
    });
    ASSERT_EQ(controller->activeCount(), 1u);
    EXPECT_TRUE(client(0).joins.empty());
    EXPECT_TRUE(controller->hasDomainCheckTimerForTest());
    xpal_vclock_advance(1999);
    EXPECT_TRUE(requests().empty());
    if (answered) {
      onMain([&] { checker.onParsedDns("203-0-113-5.check.test", 0, {"203.0.113.5"}); });
      ASSERT_EQ(client(0).joins.size(), 1u);
      EXPECT_FALSE(controller->hasDomainCheckTimerForTest());
      xpal_vclock_advance(1);
      EXPECT_TRUE(requests().empty());
    } else {
      xpal_vclock_advance(1);
      EXPECT_EQ(requests(), std::vector<std::string>{"heavy:4"});
      EXPECT_EQ(controller->activeCount(), 0u);
    }
    onMain([&] { controller.reset(); });  // leaves the checker before it goes
  }
}

TEST_F(VosControllerJoin, MultiAddressRejoinAndLookupForwarders) {
  answerWith({kServerA, kServerB});
  onMain([&] { controller->heavyReconnectForMultiIp(); });
  EXPECT_EQ(requests(), std::vector<std::string>{"multi"});
  EXPECT_FALSE(controller->hasJoinCheckTimerForTest());
  EXPECT_EQ(controller->pendingCid(), 0u);
  EXPECT_EQ(controller->primarySelector().availableCount() +
                controller->primarySelector().inUseCount(),
            0u);
  EXPECT_EQ(controller->activeCount(), 1u);  // the client stays until the new list
  lookup.refreshNeeded = true;
  onMain([&] {
    controller->updateWanIp("198.51.100.7", 2);
    EXPECT_TRUE(controller->isRefreshNeeded());
  });
  EXPECT_EQ(lookup.wanIps, (std::vector<std::pair<std::string, int>>{{"198.51.100.7", 2}}));
}

// ---- tickets ------------------------------------------------------------------------------

TEST_F(VosControllerJoin, RefreshWhileJoinedGoesByTheValidationMode) {
  port.set("rtc.enable_secure_token_validation", "false");
  answerWith({kServerA});
  markJoined();
  onMain([&] { controller->onRefreshTicket("tk"); });
  EXPECT_EQ(port.token, "tk");
  EXPECT_EQ(journal, std::vector<std::string>{"ch0 renewToken tk"});
  EXPECT_TRUE(lookup.refreshes.empty());

  port.set("rtc.enable_secure_token_validation", "true");
  journal.clear();
  onMain([&] { controller->onRefreshTicket("tk2"); });
  EXPECT_TRUE(journal.empty());
  ASSERT_EQ(lookup.refreshes.size(), 1u);
  EXPECT_EQ(lookup.refreshes[0].ticket, "tk2");
  ASSERT_EQ(lookup.refreshes[0].servers.size(), 1u);
  EXPECT_EQ(lookup.refreshes[0].servers[0].ip, ip::parseIpv4Text("203.0.113.5"));
  EXPECT_EQ(lookup.refreshes[0].servers[0].port, htons(4001));
}

TEST_F(VosControllerJoin, RefreshLeavesIpv6ServersOut) {
  port.set("rtc.enable_secure_token_validation", "true");
  answerWith({vosServer("2001:db8::5", 4001)});
  markJoined();
  onMain([&] { controller->onRefreshTicket("tk"); });
  ASSERT_EQ(lookup.refreshes.size(), 1u);
  EXPECT_TRUE(lookup.refreshes[0].servers.empty());
}

TEST_F(VosControllerJoin, RefreshWhileNotJoinedAsksForANewList) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    std::vector<std::string> renewals;
    bank.renewTokenRequested.connect(nullptr,
                                     [&](const std::string& t) { renewals.push_back("1 " + t); });
    bank.renewTokenRequested2.connect(nullptr,
                                      [&](const std::string& t) { renewals.push_back("2 " + t); });
    lookup.requests.clear();
    port.set("rtc.enable_secure_token_validation", secure ? "true" : "false");
    port.link = 3;
    onMain([&] {
      controller.reset();
      make();
      controller->onRefreshTicket("tk");
    });
    EXPECT_EQ(port.link, 2);
    EXPECT_EQ(renewals, std::vector<std::string>{secure ? "2 tk" : "1 tk"});
    EXPECT_EQ(requests(), std::vector<std::string>{"refresh:11"});
    bank.renewTokenRequested.disconnectAll();
    bank.renewTokenRequested2.disconnectAll();
  }
  // From any other link status nothing is emitted.
  onMain([&] { controller->onRefreshTicket("tk"); });
  EXPECT_EQ(port.link, 2);
}

TEST_F(VosControllerJoin, RefreshAnswerRetickets) {
  answerWith({kServerA, kServerB});
  markJoined();
  // (code, ticket, service type): a failed answer changes nothing.
  onMain([&] { bank.renewTokenResponse(5, "new", 0); });
  EXPECT_TRUE(journal.empty());
  onMain([&] { bank.renewTokenResponse(0, "new", 1); });
  EXPECT_EQ(journal, std::vector<std::string>{"ch0 refreshTicket new"});
  // The selectors hand the new ticket with the next server.
  onMain([&] {
    client(0).joined = false;
    client(0).emit(107);
  });
  EXPECT_EQ(client(0).tickets.back(), "new");

  onMain([&] { controller->dropActiveClients(); });
  onMain([&] { bank.renewTokenResponse(0, "newer", 1); });
  EXPECT_EQ(requests(), std::vector<std::string>{"refresh:11"});
}

// ---- join-channel fallback -------------------------------------------------------------------

TEST_F(VosControllerJoin, FallbackTaskFiresOnceAndIsKeptOnlyBy106) {
  port.set("rtc.enable_join_channel_fallback", "true");
  port.set("rtc.join_channel_fallback_timeout", "3000");
  port.set("rtc.fallback_option", "[3, \"{\\\"a\\\":1}\"]");
  answerWith({kServerA, kServerB});
  EXPECT_TRUE(controller->hasFallbackTaskForTest());
  onMain([&] { client(0).emit(106); });
  EXPECT_TRUE(controller->hasFallbackTaskForTest());
  xpal_vclock_advance(2999);
  EXPECT_FALSE(controller->isJoinChannelFallback());
  xpal_vclock_advance(1);
  EXPECT_TRUE(controller->isJoinChannelFallback());
  EXPECT_FALSE(controller->hasFallbackTaskForTest());
  EXPECT_EQ(readParamIntStringPair("rtc.fallback_option", port.parameterStore()),
            (std::pair<int, std::string>{1, "{\"never_backwards\": true,\"patient_time\": 0}"}));
  ASSERT_EQ(port.fallbackConfigs.size(), 1u);
  EXPECT_EQ(port.fallbackConfigs[0].first, 1);

  onMain([&] { controller->setJoinChannelFallback(true); });  // no change: nothing written
  EXPECT_EQ(port.fallbackConfigs.size(), 1u);
  onMain([&] { controller->setJoinChannelFallback(false); });
  EXPECT_EQ(readParamIntStringPair("rtc.fallback_option", port.parameterStore()),
            (std::pair<int, std::string>{3, "{\"a\":1}"}));
  ASSERT_EQ(port.fallbackConfigs.size(), 2u);
  EXPECT_EQ(port.fallbackConfigs[1], (std::pair<int, std::string>{3, "{\"a\":1}"}));
}

TEST_F(VosControllerJoin, FallbackTaskIsCancelledByOtherCodesAndNeedsADelay) {
  port.set("rtc.enable_join_channel_fallback", "true");
  port.set("rtc.join_channel_fallback_timeout", "3000");
  answerWith({kServerA, kServerB});
  ASSERT_TRUE(controller->hasFallbackTaskForTest());
  onMain([&] { client(0).emit(999); });
  EXPECT_FALSE(controller->hasFallbackTaskForTest());

  port.set("rtc.join_channel_fallback_timeout", "0");
  onMain([&] { client(0).emit(107); });  // joins the next server
  EXPECT_EQ(client(0).joins.size(), 2u);
  EXPECT_FALSE(controller->hasFallbackTaskForTest());
}

TEST_F(VosControllerJoin, FallbackLeavesTheTransportAloneBehindAProxy) {
  port.set("rtc.enable_proxy", "true");
  // A pair that is not a two-element array is saved as (0, "").
  port.set("rtc.fallback_option", "[1, \"x\", 3]");
  onMain([&] {
    make();
    controller->setJoinChannelFallback(true);
  });
  EXPECT_TRUE(controller->isJoinChannelFallback());
  EXPECT_EQ(readParamPairInt("rtc.fallback_option", port.parameterStore()), 1);
  onMain([&] { controller->setJoinChannelFallback(false); });
  EXPECT_EQ(port.text("rtc.fallback_option"), "[0,\"\"]");
  EXPECT_TRUE(port.fallbackConfigs.empty());
}

// ---- changes around the call --------------------------------------------------------------------

TEST_F(VosControllerJoin, QuietNetworkChangeKeepsFreshClients) {
  struct Row {
    const char* name;
    bool ipLayer;
    uint32_t from, to;
    uint64_t silentMs;
    int channelMode;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {"fresh", false, 4, 5, 50, 0, {}},
      {"freshChannelMode", false, 4, 5, 50, 1, {"1:20"}},  // the surplus client goes
      {"stale", false, 4, 5, 150, 0, {"-1:20"}},
      {"ipLayer", true, 4, 4, 0, 0, {"-1:20"}},
      {"leftWifi", false, 2, 5, 0, 0, {"-1:20"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    port.set("rtc.channel_mode", std::to_string(r.channelMode));
    onMain([&] {
      controller.reset();
      make();
      controller->createVosClient();
      controller->createVosClient();
      const uint64_t now = xpal_tick_now();
      client(0).lastReceiveTick = now - r.silentMs;
      client(1).lastReceiveTick = now;
      port.clientEvents.clear();
      bank.networkInformationChanged(r.ipLayer ? 1 : 0, r.from, r.to);
    });
    EXPECT_EQ(port.clientEvents, r.events);
  }
}

TEST_F(VosControllerJoin, TransportAndLocalApChangesDropTheClients) {
  // Only a changed local binding sends the quit before the clients go.
  for (int code : {3, 18}) {
    SCOPED_TRACE(code);
    answerWith({kServerA});
    ASSERT_EQ(controller->activeCount(), 1u);
    ScriptedVosClient* c = &client(0);
    int quits = -1;
    c->onDestroyed = [&](int) { quits = c->quits; };
    onMain([&] { transportChanged.emit(code); });
    EXPECT_EQ(controller->activeCount(), 0u);
    EXPECT_EQ(quits, code == 18 ? 1 : 0);
    EXPECT_EQ(controller->primarySelector().availableCount(), 0u);
  }

  signal::VocsEventData local = answerOf({kServerA});
  local.localAp = 1;
  onMain([&] { lookupDouble->answer(local); });
  ASSERT_TRUE(controller->isLocalApMode());
  ASSERT_EQ(controller->activeCount(), 1u);
  onMain([&] { bank.localApUpdate(false); });
  EXPECT_EQ(controller->activeCount(), 1u);
  onMain([&] { bank.localApUpdate(true); });
  EXPECT_EQ(controller->activeCount(), 0u);
}

// ---- fan-out and relays ------------------------------------------------------------------------

TEST_F(VosControllerJoin, AudioFanOutMarksThePacketAfterEveryClient) {
  onMain([&] {
    make();
    controller->createVosClient();
    controller->createVosClient();
    SAudioPacket packet;
    controller->sendAudioPacket(packet);
    EXPECT_EQ(client(0).lastAudioState, 0);
    EXPECT_EQ(client(1).lastAudioState, 0);
    EXPECT_EQ(packet.state, 2);
    const uint16_t seqs[] = {1, 2};
    controller->sendAudioRexferReq(1, 2, 2, seqs);
    ::commons::packet relay(1, 2);
    bank.relayPacket(relay, RelayPacketInfo{});
  });
  EXPECT_EQ(journal, (std::vector<std::string>{"ch0 audio", "ch1 audio", "ch0 rexfer",
                                               "ch1 rexfer", "ch0 relay", "ch1 relay"}));
}

TEST_F(VosControllerJoin, TeardownInsideAClientEventIsSafe) {
  answerWith({kServerA});
  onMain([&] {
    bank.vosEvent.connect(nullptr, [&](const VosEventData&) { controller.reset(); });
    client(0).emit(106);
  });
  EXPECT_EQ(destroyed, std::vector<int>{0});
}

}  // namespace
}  // namespace zorva::rtc::vos_controller_test
