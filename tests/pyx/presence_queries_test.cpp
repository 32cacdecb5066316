// Presence queries over the real sync client and the fake sync service:
// local answers for subscribed channels, remote ones with paging, and the
// operation records, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commons/base64.h"
#include "pyx/presence_test_support.h"

namespace zorva::pyx {
namespace {

using presence_test::PresenceFixtureOptions;
using presence_test::PresenceManagerTest;
using presence_test::PresenceSessionDouble;

constexpr char kQueriesRoom[] = "room";
constexpr char kQueriesCollection[] = "/Vendors/0/ChannelPresence/room/Users";

// The fixture's own manager is u1; other members are peers with managers of their own on the same
// fake service. Results are seen in two places: the recorder holds the callbacks, and ops holds
// the operation records, which remote queries make and local answers do not. Comparing the two
// tells which path a query took.
class PresenceQueriesTest : public PresenceManagerTest {
 protected:
  void SetUp() override {
    PresenceManagerTest::SetUp();
    // The service reads serviceNow at each call, so a test ages keep-alives by changing that
    // number, without advancing the virtual clock that drives the library's timers.
    service.setClock([this] { return serviceNow; });
  }
  // u1 connected, attending "room" with presence and subscribed.
  PresenceSessionDouble& u1InRoom(bool subscribe = true) {
    make();
    PresenceSessionDouble& session = newSession();
    registrarSuccess(session);
    settleAll();
    onMain([&] {
      manager->setOperationObserver([this](const PresenceOpRecord& r) { ops.push_back(r); });
      manager->attendChannel(kQueriesRoom, 1, nullptr, false, true);
    });
    settleAll();
    // Subscribing is what turns later queries on the room into local answers. Tests of the remote
    // path pass false, so that their queries reach the service.
    if (subscribe) {
      onMain([&] { manager->subscribeChannel(kQueriesRoom, 1); });
      settleAll();
    }
    return session;
  }
  Peer& member(const std::string& user, const PresenceStates& states,
               const std::string& channel = kQueriesRoom, int32_t type = 1) {
    Peer& p = addPeer(user);
    onMain([&] {
      // States set before attending wait in the manager's cache and are written once the member's
      // document is there, so a single settle brings both to the service.
      p.manager->setStates(channel, type, user, states, 1);
      p.manager->attendChannel(channel, type, nullptr, false, true);
    });
    settleAll();
    return p;
  }
  // Stops and drops u1's manager and context, and what they recorded.
  void restart() {
    // The order matters: the stop takes the client off the session's link, then the manager goes
    // before its context, and the sessions that own the links go last. The records in ops are
    // kept; both callers restart before an observer has been set.
    onMain([&] {
      uint8_t flags = 0;
      if (manager) manager->onSessionStop(flags);
      manager.reset();
      context.reset();
      sessions.clear();
    });
    recorder.clear();
  }
  std::vector<testing::PyxRecordedEvent> of(const char* op) {
    // Results can still be queued on the virtual clock when a query returns, so the queue is
    // drained first. The list returned holds all matching events since the recorder was last
    // cleared, not just the new ones.
    xpal_vclock_run_until_idle();
    return recorder.eventsOf(op);
  }

  int64_t serviceNow = 1000;
  std::vector<PresenceOpRecord> ops;
};

TEST_F(PresenceQueriesTest, LocalAnswersCountDocumentsLessExpiredAndListStates) {
  u1InRoom();
  member("u2", {{"mood", "ok"}});
  member("u3", {{"mood", "away"}});
  // u3 lapses; u1 and u2 stay heard.
  serviceNow += 31000;
  // The handshakes must follow the clock's move. At 32000 u1 and u2 are heard afresh, while u3 was
  // last heard at 1000, 31000 ms ago and past its lifetime of 30000. Sent earlier, they would let
  // all three lapse.
  onMain([&] {
    manager->shakeHand();
    peers[0]->manager->shakeHand();
  });
  settleAll();
  ASSERT_EQ(1u, service.expireLapsed());
  // This carries the expiry mark to u1. Local answers rely on the expired users u1 knows of, so
  // without it u3 would still be counted.
  settleAll();
  ASSERT_EQ((std::set<std::string>{"u3"}), manager->expiredUsersForTest().at(kQueriesRoom));

  // The first two options ask for user ids and for states; with neither, just a count comes back.
  // The last argument picks the callback: false gives onWhoNowResult, true gives
  // onGetOnlineUsersResult, which is why request 12 is missing from the first list.
  onMain([&] {
    EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{}, 10, false));
    EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{true, false, {}}, 11, false));
    EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{false, true, {}}, 12, true));
  });
  const auto results = of("onWhoNowResult");
  ASSERT_EQ(2u, results.size());
  // Three documents less one known expired; no list, no page.
  EXPECT_EQ(10u, results[0].requestId);
  EXPECT_EQ(2, results[0].numbers[0]);
  EXPECT_EQ(1, results[0].numbers[1]);
  // User ids only: every member with empty states, the expired one left out.
  EXPECT_EQ((std::vector<std::string>{"u1:", "u2:"}), results[1].list5);
  EXPECT_EQ(1, results[1].numbers[2]);
  const auto online = of("onGetOnlineUsersResult");
  ASSERT_EQ(1u, online.size());
  EXPECT_EQ((std::vector<std::string>{"u1:", "u2:mood=ok"}), online[0].list5);
  // Local answers send no query and make no operation record.
  EXPECT_TRUE(service.queries().empty());
  EXPECT_TRUE(ops.empty());
}

TEST_F(PresenceQueriesTest, RemoteMembersArePagedByTheOccupancy) {
  u1InRoom(false);
  // 120 members written by one writer who is itself not present.
  Peer& writer = addPeer("w");
  onMain([&] { writer.manager->attendChannel("big", 1, nullptr, true, true); });
  settleAll();
  onMain([&] {
    // The documents are written straight through the sync client, which puts 120 members in the
    // channel without 120 managers.
    base::SyncClient* c = writer.manager->syncClientForTest();
    const std::string coll = "/Vendors/0/ChannelPresence/big/Users";
    for (int i = 0; i < 120; ++i) {
      char name[8];
      // The zero padding makes the text order match the numeric order, so the 50th member is m049
      // and the page borders below can be foretold.
      std::snprintf(name, sizeof name, "m%03d", i);
      c->putDocInternal(kPresenceDatabase, coll.c_str(), name);
      c->putDocValueInternal(kPresenceDatabase, coll.c_str(), name, R"({"s":"1"})");
    }
  });
  settleAll();

  std::optional<std::string> page;
  std::vector<std::string> tokens;
  std::vector<size_t> sizes;
  // Each round passes on the token of the round before; the first has none. The ids start at 1 so
  // that the id also equals the number of results recorded so far.
  for (uint64_t id = 1; id <= 3; ++id) {
    onMain([&] {
      EXPECT_EQ(0, manager->whoNow("big", 1, PresenceQueryOptions{true, true, page}, id, false));
    });
    settleAll();
    const auto results = of("onWhoNowResult");
    ASSERT_EQ(id, results.size());
    sizes.push_back(results.back().list5.size());
    tokens.push_back(results.back().text);
    page = results.back().text;
  }
  EXPECT_EQ((std::vector<size_t>{50, 50, 20}), sizes);
  const auto encode = [](const std::string& s) {
    return commons::base64EncodeToString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ((std::vector<std::string>{encode("m049"), encode("m099"), ""}), tokens);
  const auto& queries = service.queries();
  ASSERT_EQ(3u, queries.size());
  EXPECT_EQ("", queries[0].start);
  // The token decodes to the last id of the page, and the next query starts at that id followed by
  // \x01. That sorts after m049 itself but before m050, so no member is repeated or skipped. The
  // third page holds 20 of a possible 50, and its empty token ends the paging.
  EXPECT_EQ(std::string("m049\x01"), queries[1].start);
  EXPECT_EQ(std::string("m099\x01"), queries[2].start);
  for (const auto& q : queries) {
    EXPECT_EQ(50, q.limit);
    EXPECT_FALSE(q.keys_only);
    EXPECT_FALSE(q.count_only);
  }
  // Every query reached the operation observers once.
  ASSERT_EQ(3u, ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(i + 1, ops[i].requestId);
    EXPECT_EQ("whoNow", ops[i].opName);
    EXPECT_EQ("big", ops[i].channel);
    EXPECT_EQ(0, ops[i].errorCode);
  }
  EXPECT_TRUE(manager->pendingOperationsForTest().empty());
}

TEST_F(PresenceQueriesTest, RemoteOptionsPickTheQueryAndBadTokensStartOver) {
  u1InRoom(false);
  member("u2", {{"mood", "ok"}});
  struct Case {
    const char* name;
    PresenceQueryOptions options;
    std::string start;
    bool keysOnly, countOnly;
    int64_t limit;
  };
  // User ids alone need just the document keys, and a count needs no limit, hence -1. A token that
  // is not base64 or is empty is no error: the query starts from the beginning. "dTE=" is base64
  // for u1, so that query starts behind u1 and lists u2 alone.
  const std::vector<Case> cases = {
      {"ids", {true, false, {}}, "", true, false, 50},
      {"count", {false, false, {}}, "", false, true, -1},
      {"states", {true, true, {}}, "", false, false, 50},
      {"notBase64", {true, true, std::string("!!??")}, "", false, false, 50},
      {"emptyToken", {true, true, std::string("")}, "", false, false, 50},
      {"token", {true, true, std::string("dTE=")}, std::string("u1\x01"), false, false, 50},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    onMain([&] { EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, cases[i].options, 100 + i, false)); });
    settleAll();
    ASSERT_EQ(i + 1, service.queries().size());
    const auto& q = service.queries().back();
    EXPECT_EQ(cases[i].start, q.start);
    EXPECT_EQ(cases[i].keysOnly, q.keys_only);
    EXPECT_EQ(cases[i].countOnly, q.count_only);
    EXPECT_EQ(cases[i].limit, q.limit);
  }
  const auto results = of("onWhoNowResult");
  ASSERT_EQ(cases.size(), results.size());
  // Remote user-id-only lists carry empty states too.
  EXPECT_EQ((std::vector<std::string>{"u1:", "u2:"}), results[0].list5);
  // The count-only answer arrives without a list, with the service's count
  // of the channel's members.
  EXPECT_EQ(1, results[1].numbers[1]);
  EXPECT_EQ(2, results[1].numbers[0]);
  EXPECT_EQ(0, results[1].code);
  EXPECT_EQ((std::vector<std::string>{"u1:", "u2:mood=ok"}), results[2].list5);
  EXPECT_EQ((std::vector<std::string>{"u2:mood=ok"}), results[5].list5);
}

// The next-page token names the greatest id the service returned, expired
// members included, so a page of expired members does not end the paging.
TEST_F(PresenceQueriesTest, PageTokensCountExpiredMembers) {
  u1InRoom(false);
  using zorva::testing::FakeDoc;
  using zorva::testing::ScriptedReply;
  // Scripted replies are used up in order, one per query. The first lists a and drops the expired
  // b, yet its token "Yg==" is base64 for b. The second holds just the expired c: its list is
  // empty but its token "Yw==" still leads on. A caller must therefore page until the token is
  // empty, not until a list is.
  service.scriptReply(306, ScriptedReply{0, "", {FakeDoc{"a", R"({"s":"1"})"},
                                                 FakeDoc{"b", R"({"_expired":true})"}},
                                         2, true});
  service.scriptReply(306, ScriptedReply{0, "", {FakeDoc{"c", R"({"_expired":true})"}}, 1, true});
  // Not the shape of a member list: an empty answer, no page.
  service.scriptReply(306, ScriptedReply{0, "", {FakeDoc{"d", "[1,2]"}}, 1, true});
  onMain([&] {
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{true, true, {}}, id, false));
    }
  });
  settleAll();
  const auto results = of("onWhoNowResult");
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ((std::vector<std::string>{"a:s=1"}), results[0].list5);
  EXPECT_EQ("Yg==", results[0].text);
  EXPECT_TRUE(results[1].list5.empty());
  EXPECT_EQ("Yw==", results[1].text);
  EXPECT_EQ(0, results[1].code);
  EXPECT_TRUE(results[2].list5.empty());
}

TEST_F(PresenceQueriesTest, GetStatesAnswersOwnFromCacheAndOthersLocallyOrRemotely) {
  make();
  // Without any sync service the own states come from the cache.
  onMain([&] {
    manager->setStates(kQueriesRoom, 1, "u1", {{"a", "1"}}, 1);
    EXPECT_EQ(0, manager->presenceGetStates(kQueriesRoom, 1, "u1", 2));
    EXPECT_EQ(0, manager->presenceGetStates("other", 1, "u1", 3));
    // Another user's states need the service. The call fails at once and brings no callback, so
    // three calls leave two results.
    EXPECT_EQ(-13001, manager->presenceGetStates(kQueriesRoom, 1, "u2", 4));
  });
  auto results = of("onPresenceGetStateResult");
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ((std::vector<std::string>{"u1:a=1"}), results[0].list5);
  EXPECT_TRUE(results[1].list5.empty() || results[1].list5 == std::vector<std::string>{"u1:"});
  restart();

  u1InRoom(false);
  member("u2", {{"mood", "ok"}});
  onMain([&] {
    EXPECT_EQ(0, manager->presenceGetStates(kQueriesRoom, 1, "u2", 10));
    // The call itself succeeds, because a missing member is known only when the service answers;
    // the error -13011 then comes with the result. On the subscribed channel below the same miss
    // is the return value and has no callback.
    EXPECT_EQ(0, manager->presenceGetStates(kQueriesRoom, 1, "ghost", 11));
  });
  settleAll();
  onMain([&] { manager->subscribeChannel(kQueriesRoom, 1); });
  settleAll();
  onMain([&] {
    EXPECT_EQ(0, manager->presenceGetStates(kQueriesRoom, 1, "u2", 12));
    // A subscribed channel without the member: no answer at all.
    EXPECT_EQ(-13011, manager->presenceGetStates(kQueriesRoom, 1, "ghost", 13));
  });
  results = of("onPresenceGetStateResult");
  ASSERT_EQ(3u, results.size());
  std::map<uint64_t, testing::PyxRecordedEvent> byId;
  for (const auto& r : results) byId[r.requestId] = r;
  EXPECT_EQ(0, byId[10].code);
  EXPECT_EQ(-13011, byId[11].code);
  EXPECT_EQ(0, byId[12].code);
  for (uint64_t id : {10, 12}) {
    EXPECT_NE(byId[id].list5.end(),
              std::find(byId[id].list5.begin(), byId[id].list5.end(), "u2:mood=ok"))
        << id;
  }
  // Requests 10 and 11 went to the service and left records; request 12 was answered locally and
  // left none.
  ASSERT_EQ(2u, ops.size());
  EXPECT_EQ("presenceGetStates", ops[0].opName);
  EXPECT_EQ("u2", ops[0].userId);
  EXPECT_EQ(-13011, ops[1].errorCode);
}

TEST_F(PresenceQueriesTest, WhereNowListsChannelKeysWithoutGlobal) {
  u1InRoom(false);
  onMain([&] { manager->attendChannel("st", 2, nullptr, false, true); });
  settleAll();
  Peer& asker = member("u2", {});
  onMain([&] {
    // Observers belong to a single manager, so the one u1InRoom() set on u1 would not see this
    // peer's queries.
    asker.manager->setOperationObserver([this](const PresenceOpRecord& r) { ops.push_back(r); });
    EXPECT_EQ(0, asker.manager->whereNow("u1", 7, false));
    EXPECT_EQ(0, asker.manager->whereNow("nobody", 8, true));
  });
  settleAll();
  xpal_vclock_run_until_idle();
  const auto where = asker.recorder.eventsOf("onWhereNowResult");
  ASSERT_EQ(1u, where.size());
  EXPECT_EQ(0, where[0].code);
  // In the order of the index document's members.
  EXPECT_EQ((std::vector<std::string>{"st/2", "room/1"}), where[0].list1);
  const auto channels = asker.recorder.eventsOf("onGetUserChannelsResult");
  ASSERT_EQ(1u, channels.size());
  EXPECT_TRUE(channels[0].list1.empty());
  ASSERT_EQ(2u, service.queries().size());
  // The channels of a user come from one index document, named by the user's path. Ending the
  // range at the path plus \x01 keeps out longer names with the same beginning, such as u10 when
  // u1 is asked for.
  EXPECT_EQ("_keepalive_", service.queries()[0].collection);
  EXPECT_EQ("/Vendors/0/Presence/u1", service.queries()[0].start);
  EXPECT_EQ(std::string("/Vendors/0/Presence/u1\x01"), service.queries()[0].end);
  EXPECT_EQ(1, service.queries()[0].limit);
  ASSERT_EQ(2u, ops.size());
  EXPECT_EQ("whereNow", ops[0].opName);
  EXPECT_EQ(7u, ops[0].requestId);
  EXPECT_EQ(8u, ops[1].requestId);
}

TEST_F(PresenceQueriesTest, QueriesNeedTheSyncServiceAndFailuresAnswerOnce) {
  make();
  onMain([&] {
    // A query refused by its return value makes no callback, as the two empty lists below confirm.
    EXPECT_EQ(-13001, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{}, 1, false));
    EXPECT_EQ(-13001, manager->whereNow("u2", 2, false));
    // An answer nobody waits for changes nothing.
    manager->finishOperation(99, 0);
  });
  EXPECT_TRUE(of("onWhoNowResult").empty());
  EXPECT_TRUE(of("onWhereNowResult").empty());
  restart();

  u1InRoom(false);
  // The service fails the next two queries.
  service.scriptReply(306, zorva::testing::ScriptedReply{5});
  service.scriptReply(306, zorva::testing::ScriptedReply{5});
  onMain([&] {
    // Both calls return 0, since the failure arrives later with the reply. The service's own code
    // 5 is not passed on: callback and operation record both carry -13013.
    EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{true, true, {}}, 3, false));
    EXPECT_EQ(0, manager->whereNow("u2", 4, false));
  });
  settleAll();
  const auto who = of("onWhoNowResult");
  ASSERT_EQ(1u, who.size());
  EXPECT_EQ(-13013, who[0].code);
  const auto where = of("onWhereNowResult");
  ASSERT_EQ(1u, where.size());
  EXPECT_EQ(-13013, where[0].code);
  ASSERT_EQ(2u, ops.size());
  EXPECT_EQ(-13013, ops[0].errorCode);
  EXPECT_EQ(-13013, ops[1].errorCode);

  // A query still out when the session stops is answered by nobody.
  service.scriptReply(306, zorva::testing::ScriptedReply{0, "", {}, 0, false, true});
  onMain([&] { EXPECT_EQ(0, manager->whoNow(kQueriesRoom, 1, PresenceQueryOptions{}, 5, false)); });
  settleAll();
  uint8_t flags = 0;
  onMain([&] { manager->onSessionStop(flags); });
  settleAll();
  // The stop drops the waiting request without a third record. Its entry has to leave the pending
  // operations too, or it would outlive the session it was sent in.
  EXPECT_EQ(2u, ops.size());
  EXPECT_TRUE(manager->pendingOperationsForTest().empty());
}

}  // namespace
}  // namespace zorva::pyx
