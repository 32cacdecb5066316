// Presence events: snapshots, member events from collection changes and
// interval mode, with members on other service clients, on the virtual
// clock. Direct record tables cover the kinds the service rarely sends.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pyx/presence_test_support.h"

namespace zorva::pyx {
namespace {

using presence_test::PresenceFixtureOptions;
using presence_test::PresenceManagerTest;
using presence_test::PresenceSessionDouble;

constexpr char kEventsRoom[] = "room";
constexpr char kEventsCollection[] = "/Vendors/0/ChannelPresence/room/Users";

class PresenceEventsTest : public PresenceManagerTest {
 protected:
  void SetUp() override {
    PresenceManagerTest::SetUp();
    service.setClock([this] { return serviceNow; });
  }
  void u1Subscribed(const PresenceFixtureOptions& o = {}, bool withPresence = true,
                    const char* channel = kEventsRoom) {
    make(o);
    PresenceSessionDouble& session = newSession();
    registrarSuccess(session);
    settleAll();
    onMain([&] {
      manager->setStates(channel, 1, "u1", {{"me", "1"}}, 1);
      manager->attendChannel(channel, 1, nullptr, false, withPresence);
    });
    settleAll();
    onMain([&] { manager->subscribeChannel(channel, 1); });
    settleAll();
  }
  Peer& join(const std::string& user, const PresenceStates& states = {}) {
    Peer& p = addPeer(user);
    onMain([&] {
      if (!states.empty()) p.manager->setStates(kEventsRoom, 1, user, states, 1);
      p.manager->attendChannel(kEventsRoom, 1, nullptr, false, true);
    });
    settleAll();
    return p;
  }
  // Presence events of u1 as "type publisher" lines, from `from` on.
  std::vector<std::string> events(size_t from = 0) {
    xpal_vclock_run_until_idle();
    std::vector<std::string> out;
    const auto all = recorder.eventsOf("onPresenceEvent");
    for (size_t i = from; i < all.size(); ++i) {
      out.push_back(std::to_string(all[i].numbers[0]) + " " + all[i].name);
    }
    return out;
  }
  testing::PyxRecordedEvent last() {
    xpal_vclock_run_until_idle();
    return recorder.eventsOf("onPresenceEvent").back();
  }
  // Every client but the named ones goes unheard past the keep-alive.
  void lapseAllBut(const std::vector<PyxPresenceManager*>& heard) {
    serviceNow += 31000;
    onMain([&] {
      for (PyxPresenceManager* m : heard) m->shakeHand();
    });
    settleAll();
    service.expireLapsed();
    settleAll();
  }
  void record(const char* doc, std::vector<base::CollectionChange> changes) {
    onMain([&] {
      manager->onCollectionEvent("{}", "{}", kEventsCollection, doc, changes.data(),
                                 static_cast<int>(changes.size()));
    });
  }

  int64_t serviceNow = 1000;
};

TEST_F(PresenceEventsTest, SnapshotsOnlyForChannelsAttendedWithPresence) {
  make();
  PresenceSessionDouble& session = newSession();
  registrarSuccess(session);
  settleAll();
  join("u2", {{"mood", "ok"}});
  onMain([&] {
    manager->attendChannel(kEventsRoom, 1, nullptr, false, false);
    manager->attendChannel("hall", 1, nullptr, false, true);
  });
  settleAll();
  onMain([&] {
    manager->subscribeChannel(kEventsRoom, 1);
    manager->subscribeChannel("hall", 1);
  });
  settleAll();
  xpal_vclock_run_until_idle();
  const auto all = recorder.eventsOf("onPresenceEvent");
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ("hall", all[0].channel);
  EXPECT_EQ(1, all[0].numbers[0]);
  EXPECT_EQ(std::set<std::string>{"hall"}, manager->subscribedChannelsForTest());

  // A snapshot lists every member not expired, with its states.
  join("u3", {{"x", "y"}});
  onMain([&] {
    PresenceUserStates states;
    const std::string key = kEventsRoom;
    manager->parseSnapshot(
        R"({"c":[{"u2":{"mood":"ok","_t":"1","n":5}},{"u9":{"a":"b","_expired":true}},{"u1":{"_expired":true}}]})",
        &key, states);
    EXPECT_EQ((PresenceUserStates{{"u2", {{"mood", "ok"}}}}), states);
    // The own user is never counted as expired.
    EXPECT_EQ((std::set<std::string>{"u9"}), manager->expiredUsersForTest().at(kEventsRoom));
  });
}

TEST_F(PresenceEventsTest, MembersJoinChangeStatesTimeOutAndLeave) {
  u1Subscribed();
  const size_t base = events().size();
  Peer& u2 = join("u2");
  Peer& u3 = join("u3");
  onMain([&] { u2.manager->setStates(kEventsRoom, 1, "u2", {{"mood", "busy"}}, 2); });
  settleAll();
  EXPECT_EQ((std::vector<std::string>{"3 u2", "3 u3", "6 u2"}), events(base));
  EXPECT_EQ((std::vector<std::string>{"mood=busy"}), last().list1);

  // u3 goes unheard: timed out once, then its delete is no leave.
  lapseAllBut({manager.get(), u2.manager.get()});
  EXPECT_EQ((std::vector<std::string>{"3 u2", "3 u3", "6 u2", "5 u3"}), events(base));
  EXPECT_EQ((std::set<std::string>{"u3"}), manager->expiredUsersForTest().at(kEventsRoom));
  onMain([&] { u3.manager->absentChannel(kEventsRoom, 1, true); });
  settleAll();
  EXPECT_EQ(4u, events(base).size());
  EXPECT_EQ(0u, manager->expiredUsersForTest().at(kEventsRoom).count("u3"));

  // u2 absents with its data: a leave.
  onMain([&] { u2.manager->absentChannel(kEventsRoom, 1, true); });
  settleAll();
  EXPECT_EQ("4 u2", events(base).back());
}

// A member whose channel link failed absents keeping its data: its
// document stays, its keep-alive ends. Though its messaging link stays up,
// the others see it time out once its lifetime has passed since that end,
// and who-now no longer counts it.
TEST_F(PresenceEventsTest, AnEndedKeepAliveLapsesOnceTheLifetimePasses) {
  u1Subscribed();
  const size_t base = events().size();
  Peer& u2 = join("u2", {{"mood", "away"}});
  ASSERT_EQ((std::vector<std::string>{"3 u2", "6 u2"}), events(base));
  serviceNow += 5000;
  onMain([&] { EXPECT_EQ(0, u2.manager->absentChannel(kEventsRoom, 1, false)); });
  settleAll();
  ASSERT_EQ((PresenceStates{{"mood", "away"}}), u2.manager->stateCacheForTest().at(kEventsRoom));
  const int64_t ended = serviceNow;
  auto heardAt = [&](int64_t at) {
    serviceNow = at;
    onMain([&] {
      manager->shakeHand();
      u2.manager->shakeHand();
    });
    settleAll();
    const size_t marked = service.expireLapsed();
    settleAll();
    return marked;
  };
  EXPECT_EQ(0u, heardAt(ended + 30000));
  EXPECT_EQ(2u, events(base).size());
  EXPECT_EQ(1u, heardAt(ended + 30001));
  EXPECT_EQ((std::vector<std::string>{"3 u2", "6 u2", "5 u2"}), events(base));
  std::map<std::string, PresenceStates> present;
  onMain([&] { manager->readUserStates({"u1", "u2"}, kEventsCollection, kEventsRoom, present); });
  EXPECT_EQ(1u, present.count("u1"));
  EXPECT_EQ(0u, present.count("u2"));
}

// Two members attend in the same turn, so neither client's folder has
// reached the service when the other writes its own: each keep-alive end is
// still heard, and both members lapse once the lifetime has passed since.
TEST_F(PresenceEventsTest, KeepAliveEndsOfMembersWhoAttendedTogetherAreEachHeard) {
  make();
  registrarSuccess(newSession());
  settleAll();
  Peer& u2 = addPeer("u2");
  onMain([&] {
    manager->attendChannel(kEventsRoom, 1, nullptr, false, true);
    u2.manager->attendChannel(kEventsRoom, 1, nullptr, false, true);
  });
  settleAll();
  onMain([&] {
    EXPECT_EQ(0, manager->absentChannel(kEventsRoom, 1, false));
    EXPECT_EQ(0, u2.manager->absentChannel(kEventsRoom, 1, false));
  });
  settleAll();
  EXPECT_EQ(2u, service.endedKeepAlives());
  const int64_t ended = serviceNow;
  serviceNow = ended + 30000;
  EXPECT_EQ(0u, service.expireLapsed());
  serviceNow = ended + 30001;
  EXPECT_EQ(2u, service.expireLapsed());
}

TEST_F(PresenceEventsTest, OwnExpiredDocumentIsPutAgainAtTheNextSyncEnd) {
  u1Subscribed();
  Peer& u2 = join("u2");
  onMain([&] { u2.manager->subscribeChannel(kEventsRoom, 1); });
  settleAll();
  lapseAllBut({u2.manager.get()});
  // The mark came and went: the own document is a new one, with the cache.
  EXPECT_FALSE(manager->reputPendingForTest());
  const std::string doc = service.docJson(kPresenceDatabase, kEventsCollection, "u1");
  EXPECT_EQ(std::string::npos, doc.find("_expired")) << doc;
  EXPECT_NE(std::string::npos, doc.find(R"("me":"1")")) << doc;
  // u2 saw u1 time out and come back.
  xpal_vclock_run_until_idle();
  std::vector<std::string> seen;
  for (const auto& e : u2.recorder.eventsOf("onPresenceEvent")) {
    if (e.name == "u1") seen.push_back(std::to_string(e.numbers[0]));
  }
  // Timed out, back with a new document, then its cached states.
  EXPECT_EQ((std::vector<std::string>{"5", "3", "6"}), seen);
}

// The service raises an exception in the collection: the manager re-creates
// it, repairs its document and subscribes again, with a new snapshot.
TEST_F(PresenceEventsTest, ServiceExceptionResubscribesWithANewSnapshot) {
  u1Subscribed();
  join("u2", {{"mood", "ok"}});
  EXPECT_EQ((std::vector<std::string>{"*"}), service.readersOf(kPresenceDatabase, kEventsCollection));
  const size_t base = events().size();
  service.raiseCollectionException(0, kPresenceDatabase, kEventsCollection);
  settleAll();
  const auto after = events(base);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ("1 ", after.back());
  EXPECT_EQ((std::vector<std::string>{"u1:me=1", "u2:mood=ok"}), last().list5);
}

TEST_F(PresenceEventsTest, DocumentAndPathRecordsByKind) {
  u1Subscribed();
  const size_t base = events().size();
  using C = base::CollectionChange;
  // Kinds 4, 5 and unknown ones only log; kind 2 of a known expired member
  // is no leave; a put forgets the expiry.
  record("u7", {C{4, "", ""}});
  record("u7", {C{5, "", ""}});
  record("u7", {C{77, "", ""}});
  record("u7", {C{1, "", ""}});
  record("u7", {C{4, "_expired", ""}, C{1, "_expired", "true"}});
  record("u7", {C{4, "_expired", ""}, C{1, "_expired", "true"}});
  record("u7", {C{2, "", ""}});
  record("u8", {C{1, "", ""}});
  record("u8", {C{2, "", ""}});
  record("u8", {C{9, "_expired", ""}, C{2, "_expired", ""}});
  EXPECT_EQ((std::vector<std::string>{"3 u7", "5 u7", "3 u8", "4 u8", "3 u8"}), events(base));
  // Own records: an expiry put defers a re-put to the next sync end; its
  // delete and state changes are ignored.
  record("u1", {C{4, "_expired", ""}, C{1, "_expired", "true"}});
  EXPECT_TRUE(manager->reputPendingForTest());
  record("u1", {C{2, "_expired", ""}, C{2, "_expired", ""}});
  record("u1", {C{4, "me", ""}, C{1, "me", "\"2\""}});
  record("u1", {C{8, "", ""}});
  EXPECT_FALSE(manager->reputPendingForTest());
  EXPECT_EQ(5u, events(base).size());
  // Bad input: empty record arrays, null texts and collections naming no
  // channel change nothing.
  onMain([&] {
    manager->onCollectionEvent(nullptr, nullptr, kEventsCollection, "u9", nullptr, 0);
    C none{1, nullptr, nullptr};
    manager->onCollectionEvent(nullptr, nullptr, "/short/name", "u9", &none, 1);
    manager->onCollectionEvent(nullptr, nullptr, kEventsCollection, nullptr, &none, 1);
    C two[] = {C{1, nullptr, nullptr}, C{2, nullptr, nullptr}};
    manager->onCollectionEvent(nullptr, nullptr, kEventsCollection, "u9", two, 2);
  });
  // u9's path records without an expiry are a state change with no states.
  const auto after = events(base);
  ASSERT_EQ(6u, after.size());
  EXPECT_EQ("6 u9", after.back());
}

TEST_F(PresenceEventsTest, IntervalModeCollectsEventsPerPeriodAndFlushesOnDrop) {
  PresenceFixtureOptions o;
  o.params = R"({"pyx.presence_interval_min_occupancy":2})";
  u1Subscribed(o);
  onMain([&] {
    manager->setInterval(5);
    manager->applyIntervalOccupancy(3);
  });
  ASSERT_EQ(3, manager->intervalOccupancy());
  Peer& u2 = join("u2");
  const size_t base = events().size();
  // The third member reaches the occupancy: its join is the last single
  // event.
  Peer& u3 = join("u3");
  EXPECT_TRUE(manager->intervalModeForTest(kEventsRoom));
  EXPECT_EQ((std::vector<std::string>{"3 u3"}), events(base));

  Peer& u4 = join("u4");
  onMain([&] { u4.manager->absentChannel(kEventsRoom, 1, true); });
  settleAll();
  Peer& u5 = join("u5");
  onMain([&] { u2.manager->setStates(kEventsRoom, 1, "u2", {{"s", "1"}}, 3); });
  settleAll();
  EXPECT_EQ(1u, events(base).size());

  // One interval event per period; a member who joined and left is in
  // neither set.
  xpal_vclock_advance(5000);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(2u, events(base).size());
  testing::PyxRecordedEvent e = last();
  EXPECT_EQ(2, e.numbers[0]);
  EXPECT_EQ((std::vector<std::string>{"u5"}), e.list2);
  EXPECT_TRUE(e.list3.empty());
  EXPECT_TRUE(e.list4.empty());
  EXPECT_EQ((std::vector<std::string>{"u2:s=1"}), e.list5);
  xpal_vclock_advance(5000);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(2u, events(base).size());

  // Falling below the occupancy flushes at once and single events resume.
  onMain([&] {
    u5.manager->absentChannel(kEventsRoom, 1, true);
    u3.manager->absentChannel(kEventsRoom, 1, true);
  });
  settleAll();
  EXPECT_FALSE(manager->intervalModeForTest(kEventsRoom));
  ASSERT_EQ(3u, events(base).size());
  e = last();
  EXPECT_EQ(2, e.numbers[0]);
  EXPECT_EQ((std::vector<std::string>{"u3", "u5"}), e.list3);
  onMain([&] { u2.manager->absentChannel(kEventsRoom, 1, true); });
  settleAll();
  EXPECT_EQ("4 u2", events(base).back());
}

}  // namespace
}  // namespace zorva::pyx
