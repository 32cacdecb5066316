// Own presence states and channel attendance over the real sync client and
// the fake sync service, on the virtual clock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pyx/presence_test_support.h"

namespace zorva::pyx {
namespace {

using presence_test::PresenceFixtureOptions;
using presence_test::PresenceManagerTest;
using presence_test::PresenceSessionDouble;

constexpr char kAttendRoom[] = "room";
constexpr char kAttendCollection[] = "/Vendors/0/ChannelPresence/room/Users";

class PresenceAttendTest : public PresenceManagerTest {
 protected:
  // A manager whose presence database is connected.
  PresenceSessionDouble& connected(const PresenceFixtureOptions& o = {}) {
    make(o);
    PresenceSessionDouble& session = newSession();
    registrarSuccess(session);
    settle(session);
    EXPECT_EQ(1u, manager->syncState());
    return session;
  }
  // The own document in the client's replica: "" when there is none.
  std::string ownDoc() {
    std::string text;
    onMain([&] {
      util::AString value;
      if (manager->syncClientForTest()->getDocValueInternal(kPresenceDatabase, kAttendCollection,
                                                            "u1", &value) == 0) {
        text = value->c_str();
      }
    });
    return text;
  }
  std::map<std::string, PresenceStates> read(const std::vector<std::string>& users) {
    std::map<std::string, PresenceStates> result;
    onMain([&] { manager->readUserStates(users, kAttendCollection, kAttendRoom, result); });
    return result;
  }
  // The snapshot events delivered so far.
  std::vector<testing::PyxRecordedEvent> snapshots() {
    xpal_vclock_run_until_idle();
    std::vector<testing::PyxRecordedEvent> out;
    for (const auto& e : recorder.eventsOf("onPresenceEvent")) {
      if (!e.numbers.empty() && e.numbers[0] == 1) out.push_back(e);
    }
    return out;
  }
  int attend(PresenceSessionDouble& session, std::vector<bool>& answers, bool quiet = false,
             bool withPresence = true) {
    int rc = 0;
    onMain([&] {
      rc = manager->attendChannel(
          kAttendRoom, 1, [&answers](bool ready) { answers.push_back(ready); }, quiet,
          withPresence);
    });
    settle(session);
    return rc;
  }
  // Sets two states of the own document, logs out and in again and attends
  // the channel once more: the new session's state is what a relogin finds.
  PresenceSessionDouble& reloginWithStates(std::vector<bool>& answers) {
    PresenceSessionDouble& first = connected();
    attend(first, answers);
    onMain([&] { manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}, {"b", "2"}}, 1); });
    settle(first);
    uint8_t flags = 0;
    onMain([&] { manager->onSessionStop(flags); });
    EXPECT_TRUE(manager->stateCacheForTest().empty());

    PresenceSessionDouble& second = newSession();
    registrarSuccess(second);
    settle(second);
    EXPECT_EQ(1u, manager->syncState());
    attend(second, answers);
    return second;
  }
};

TEST(PresenceNames, CollectionKeysAndStateTexts) {
  EXPECT_EQ("room", PyxPresenceManager::channelKeyFromCollection(kAttendCollection));
  EXPECT_EQ("*s*x", PyxPresenceManager::channelKeyFromCollection("/Vendors/7/ChannelPresence/*s*x/Users"));
  for (const char* bad : {"", "/Vendors", "/Vendors/7/ChannelPresence"}) {
    EXPECT_EQ("", PyxPresenceManager::channelKeyFromCollection(bad)) << bad;
  }
  // Quotes, backslashes and control characters stay inside their texts.
  const std::string text = statesToJson({{"k\"1", "v\\\n"}, {"b", "\x01"}});
  EXPECT_EQ(R"({"b":"\u0001","k\"1":"v\\\n"})", text);
}

TEST_F(PresenceAttendTest, StatesOfAnUnattendedChannelAreCachedAndWrittenAtAttend) {
  PresenceSessionDouble& session = connected();
  onMain([&] { EXPECT_EQ(0, manager->setStates(kAttendRoom, 1, "u1", {{"mood", "ok"}}, 41)); });
  EXPECT_EQ("", ownDoc());
  EXPECT_EQ((PresenceStates{{"mood", "ok"}}), manager->stateCacheForTest().at(kAttendRoom));

  std::vector<bool> answers;
  EXPECT_EQ(0, attend(session, answers));
  EXPECT_EQ(std::vector<bool>{true}, answers);
  EXPECT_EQ(1u, manager->attendedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ((std::map<std::string, PresenceStates>{{"u1", {{"mood", "ok"}}}}), read({"u1"}));

  // Attended: a state with awkward characters reaches the document intact.
  onMain([&] { manager->setStates(kAttendRoom, 1, "u1", {{"q\"", "a\\b\n"}}, 42); });
  EXPECT_EQ((PresenceStates{{"mood", "ok"}, {"q\"", "a\\b\n"}}), read({"u1"})["u1"]);
}

TEST_F(PresenceAttendTest, RemovingStatesFollowsTheKeyList) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    PresenceStates doc;    // left in the document
    bool cacheKept;        // the channel still has a cache entry
    PresenceStates cache;  // left in the cache
  };
  for (const Case& c : {Case{"all", {}, {{"x", "3"}}, false, {}},
                        Case{"one", {"a"}, {{"b", "2"}, {"x", "3"}}, true, {{"b", "2"}}},
                        Case{"uncached", {"x"}, {{"a", "1"}, {"b", "2"}}, true, {{"a", "1"}, {"b", "2"}}}}) {
    SCOPED_TRACE(c.name);
    PresenceSessionDouble& session = connected();
    std::vector<bool> answers;
    attend(session, answers);
    onMain([&] {
      manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}, {"b", "2"}}, 1);
      // A key written behind the cache's back.
      manager->syncClientForTest()->putDocValueInternal(kPresenceDatabase, kAttendCollection, "u1",
                                                        R"({"x":"3"})");
      EXPECT_EQ(0, manager->removeStates(kAttendRoom, 1, "u1", c.keys, 2));
    });
    EXPECT_EQ(c.doc, read({"u1"})["u1"]);
    const auto& cache = manager->stateCacheForTest();
    ASSERT_EQ(c.cacheKept, cache.count(kAttendRoom) == 1);
    if (c.cacheKept) {
      EXPECT_EQ(c.cache, cache.at(kAttendRoom));
    }
    onMain([&] {
      manager.reset();
      context.reset();
    });
  }
}

TEST_F(PresenceAttendTest, ReadingStatesSkipsExpiredOddAndForeignMembers) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers);
  onMain([&] {
    base::SyncClient* client = manager->syncClientForTest();
    client->putDocInternal(kPresenceDatabase, kAttendCollection, "u2");
    client->putDocValueInternal(kPresenceDatabase, kAttendCollection, "u2",
                                R"({"s":"1","_hidden":"x","o":{"deep":[1]}})");
    client->putDocInternal(kPresenceDatabase, kAttendCollection, "u3");
    client->putDocValueInternal(kPresenceDatabase, kAttendCollection, "u3",
                                R"({"s":"1","_expired":true})");
  });
  std::map<std::string, PresenceStates> result;
  result["u3"] = {{"stale", "1"}};
  onMain([&] {
    manager->readUserStates({"u2", "u3", "nobody"}, kAttendCollection, kAttendRoom, result);
  });
  // Object and underscore members are skipped; an expired member is
  // dropped even when the caller had entered it.
  EXPECT_EQ((std::map<std::string, PresenceStates>{{"u2", {{"s", "1"}}}}), result);
}

TEST_F(PresenceAttendTest, RefusedAttendAnswersFalseAfterTheCall) {
  PresenceFixtureOptions options;
  options.params = R"({"pyx.decouple_sync":false})";
  make(options);
  std::vector<bool> answers;
  int rc = 0;
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "attend", [&](uint64_t, void*) {
    rc = manager->attendChannel(kAttendRoom, 1, [&](bool ready) { answers.push_back(ready); },
                                false, true);
    EXPECT_TRUE(answers.empty());
  }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(-13001, rc);
  EXPECT_EQ(std::vector<bool>{false}, answers);
  onMain([&] {
    EXPECT_EQ(-13001, manager->subscribeChannel(kAttendRoom, 1));
    EXPECT_EQ(-13001, manager->absentChannel(kAttendRoom, 1, false));
    EXPECT_EQ(-13001, manager->unsubscribeChannel(kAttendRoom, 1));
  });
}

TEST_F(PresenceAttendTest, DecoupledAttendIsReadyAtOnceAndRetriedAfterTenSeconds) {
  make();
  std::vector<bool> answers;
  onMain([&] {
    EXPECT_EQ(0, manager->attendChannel(kAttendRoom, 1, [&](bool ready) { answers.push_back(ready); },
                                        false, true));
    // During the call.
    EXPECT_EQ(std::vector<bool>{true}, answers);
  });
  ASSERT_EQ(1u, manager->pendingAttendsForTest().count(kAttendRoom));
  const int64_t attendedAt = xpal_time_ms();
  PresenceSessionDouble& session = newSession();
  registrarSuccess(session);
  settle(session);
  ASSERT_TRUE(manager->hasBackoffTimerForTest());
  // At the deadline the attend still waits; one timer tick later it runs.
  xpal_vclock_advance(static_cast<uint64_t>(attendedAt + 10000 - xpal_time_ms()));
  settle(session);
  EXPECT_EQ(1u, manager->pendingAttendsForTest().count(kAttendRoom));
  EXPECT_EQ(0u, manager->attendedChannelsForTest().count(kAttendRoom));
  xpal_vclock_advance(1000);
  settle(session);
  EXPECT_EQ(0u, manager->pendingAttendsForTest().count(kAttendRoom));
  EXPECT_EQ(1u, manager->attendedChannelsForTest().count(kAttendRoom));
  // The retried attend was made with presence: it subscribed too.
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ(std::vector<bool>{true}, answers);
}

// The link drops while a channel is attended; the channel unsubscribes (its
// own link failed in a way that keeps presence) and attends again before the
// sync database is back, so the attend waits. Its retry asks for a
// collection the sync client still has: refused at once, which ends the
// pending attend and brings the subscription it was made with.
TEST_F(PresenceAttendTest, ARetryAnsweredAtOnceEndsThePendingAttendAndSubscribes) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers);
  onMain([&] { manager->subscribeChannel(kAttendRoom, 1); });
  ASSERT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  const size_t before = snapshots().size();

  session.link.connected = false;
  onMain([&] { session.link.observer->onDisconnected(); });
  ASSERT_EQ(0u, manager->syncState());
  onMain([&] {
    EXPECT_EQ(0, manager->unsubscribeChannel(kAttendRoom, 1));
    EXPECT_EQ(0, manager->attendChannel(kAttendRoom, 1, [&](bool ready) { answers.push_back(ready); },
                                        false, true));
    EXPECT_EQ(0, manager->subscribeChannel(kAttendRoom, 1));
  });
  ASSERT_EQ(1u, manager->pendingAttendsForTest().count(kAttendRoom));
  EXPECT_EQ(0u, manager->subscribedChannelsForTest().count(kAttendRoom));
  const int64_t pendingAt = xpal_time_ms();

  session.link.connected = true;
  onMain([&] { session.link.observer->onConnectResult(true); });
  settle(session);
  ASSERT_EQ(1u, manager->syncState());
  xpal_vclock_advance(static_cast<uint64_t>(pendingAt + 10000 - xpal_time_ms()));
  settle(session);
  EXPECT_EQ(1u, manager->pendingAttendsForTest().count(kAttendRoom));
  xpal_vclock_advance(1000);
  settle(session);
  EXPECT_EQ(0u, manager->pendingAttendsForTest().count(kAttendRoom));
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ(before + 1, snapshots().size());
  EXPECT_EQ(std::vector<bool>(answers.size(), true), answers);
}

TEST_F(PresenceAttendTest, TimedOutCreatesAreRetriedAfter10Then20Then30Seconds) {
  make();
  std::vector<int64_t> timeouts;  // wall clock of each timed-out create
  onMain([&] {
    manager->setAttendObserver([&](const PresenceAttendRecord& r) {
      EXPECT_EQ(5000, r.elapsedMs);
      timeouts.push_back(xpal_time_ms());
    });
    manager->attendChannel(kAttendRoom, 1, [](bool) {}, false, true);
  });
  const int64_t attendedAt = xpal_time_ms();
  PresenceSessionDouble& session = newSession();
  registrarSuccess(session);
  settle(session);
  ASSERT_EQ(1u, manager->syncState());
  service.setSilent(true);
  for (int i = 0; i < 140 && timeouts.size() < 4; ++i) {
    xpal_vclock_advance(1000);
    settle(session);
  }
  ASSERT_EQ(4u, timeouts.size());
  // A try starts one create time-out (5 s) before its time-out ends.
  const int64_t firstTry = timeouts[0] - 5000;
  EXPECT_GT(firstTry - attendedAt, 10000);
  EXPECT_LE(firstTry - attendedAt, 11000);
  const int64_t waits[] = {20000, 30000, 30000};
  for (size_t k = 0; k + 1 < timeouts.size(); ++k) {
    const int64_t gap = timeouts[k + 1] - 5000 - timeouts[k];
    EXPECT_GT(gap, waits[k]) << k;
    EXPECT_LE(gap, waits[k] + 1000) << k;
  }
  EXPECT_EQ(2u, manager->pendingAttendsForTest().at(kAttendRoom).backoffIndex);
}

TEST_F(PresenceAttendTest, QuietAttendKeepsStatesCachedAndTheDocumentAway) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers);
  onMain([&] { manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}}, 1); });
  EXPECT_NE("", ownDoc());
  // Quiet with the same presence: the collection exists, the document goes.
  attend(session, answers, true);
  EXPECT_EQ("", ownDoc());
  EXPECT_EQ(0u, manager->attendedChannelsForTest().count(kAttendRoom));
  onMain([&] { manager->setStates(kAttendRoom, 1, "u1", {{"b", "2"}}, 2); });
  EXPECT_EQ("", ownDoc());
  EXPECT_EQ((PresenceStates{{"a", "1"}, {"b", "2"}}), manager->stateCacheForTest().at(kAttendRoom));
}

TEST_F(PresenceAttendTest, OwnDocumentFoundAtAttendIsRepaired) {
  struct Case {
    const char* name;
    const char* found;  // the own document's value before the attend
    PresenceStates cache;
    PresenceStates after;
  };
  for (const Case& c : {Case{"expired", R"({"_expired":true})", {{"a", "1"}}, {{"a", "1"}}},
                        Case{"empty", "{}", {{"a", "1"}}, {{"a", "1"}}},
                        Case{"differing", R"({"a":"0","z":"9"})", {{"a", "1"}}, {{"a", "1"}}}}) {
    SCOPED_TRACE(c.name);
    PresenceSessionDouble& session = connected();
    std::vector<bool> answers;
    attend(session, answers);
    onMain([&] {
      base::SyncClient* client = manager->syncClientForTest();
      client->deleteDocInternal(kPresenceDatabase, kAttendCollection, "u1", true);
      client->putDocInternal(kPresenceDatabase, kAttendCollection, "u1");
      client->putDocValueInternal(kPresenceDatabase, kAttendCollection, "u1", c.found);
      manager->absentChannel(kAttendRoom, 1, false);
    });
    settle(session);
    EXPECT_EQ(0u, manager->attendedChannelsForTest().count(kAttendRoom));
    onMain([&] {
      if (!c.cache.empty()) manager->setStates(kAttendRoom, 1, "u1", c.cache, 1);
    });
    attend(session, answers);
    EXPECT_EQ(1u, manager->attendedChannelsForTest().count(kAttendRoom));
    EXPECT_EQ(c.after, read({"u1"})["u1"]);
    onMain([&] {
      manager.reset();
      context.reset();
    });
  }
}

// A logout drops the cache; the next login's attend finds the own document
// on the service and leaves its states there: attending again never wipes
// what the member had set.
TEST_F(PresenceAttendTest, AttendAfterReloginKeepsTheStatesOfTheOwnDocument) {
  std::vector<bool> answers;
  PresenceSessionDouble& second = reloginWithStates(answers);
  settle(second);
  EXPECT_EQ(1u, manager->attendedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ((PresenceStates{{"a", "1"}, {"b", "2"}}), read({"u1"})["u1"]);
  EXPECT_EQ(R"({"a":"1","b":"2"})", service.docJson(kPresenceDatabase, kAttendCollection, "u1"));
}

// After a logout the next login's attend and subscription find the own
// document with its states: the cache takes them, so the client's own
// states read back as they are on the service and a later change keeps the
// others.
TEST_F(PresenceAttendTest, RemoteStatesAreAdoptedIntoTheCacheAfterARelogin) {
  std::vector<bool> answers;
  PresenceSessionDouble& second = reloginWithStates(answers);
  ASSERT_FALSE(HasFailure());
  onMain([&] { manager->subscribeChannel(kAttendRoom, 1); });
  settle(second);
  ASSERT_EQ(1u, manager->stateCacheForTest().count(kAttendRoom));
  EXPECT_EQ((PresenceStates{{"a", "1"}, {"b", "2"}}), manager->stateCacheForTest().at(kAttendRoom));
  onMain([&] { manager->presenceGetStates(kAttendRoom, 1, "u1", 7); });
  xpal_vclock_run_until_idle();
  const auto got = recorder.eventsOf("onPresenceGetStateResult");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ((std::vector<std::string>{"u1:a=1", "u1:b=2"}), got.back().list5);
  onMain([&] { manager->setStates(kAttendRoom, 1, "u1", {{"b", "3"}}, 2); });
  settle(second);
  EXPECT_EQ((PresenceStates{{"a", "1"}, {"b", "3"}}), read({"u1"})["u1"]);
}

TEST_F(PresenceAttendTest, AbsentKeepsOrDropsTheCachedStates) {
  for (const bool clearData : {false, true}) {
    SCOPED_TRACE(clearData);
    PresenceSessionDouble& session = connected();
    std::vector<bool> answers;
    attend(session, answers);
    onMain([&] {
      manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}}, 1);
      EXPECT_EQ(0, manager->absentChannel(kAttendRoom, 1, clearData));
    });
    settle(session);
    EXPECT_EQ(0u, manager->attendedChannelsForTest().count(kAttendRoom));
    EXPECT_EQ(clearData ? 0u : 1u, manager->stateCacheForTest().count(kAttendRoom));
    onMain([&] {
      manager.reset();
      context.reset();
    });
  }
}

TEST_F(PresenceAttendTest, ReAttendRecreatesOnlyForAnotherPresence) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers, false, false);
  onMain([&] { EXPECT_EQ(0, manager->subscribeChannel(kAttendRoom, 1)); });
  // Without presence the subscription is not kept.
  EXPECT_EQ(0u, manager->subscribedChannelsForTest().count(kAttendRoom));

  attend(session, answers, false, true);
  onMain([&] { manager->subscribeChannel(kAttendRoom, 1); });
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ(1u, manager->attendedChannelsForTest().count(kAttendRoom));

  // The same presence again: ready during the call, the subscription stays.
  onMain([&] {
    const size_t before = answers.size();
    manager->attendChannel(kAttendRoom, 1, [&](bool ready) { answers.push_back(ready); }, false,
                           true);
    EXPECT_EQ(before + 1, answers.size());
  });
  settle(session);
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ(std::vector<bool>(answers.size(), true), answers);

  onMain([&] { EXPECT_EQ(0, manager->unsubscribeChannel(kAttendRoom, 1)); });
  EXPECT_EQ(0u, manager->subscribedChannelsForTest().count(kAttendRoom));
}

TEST_F(PresenceAttendTest, CollectionExceptionRecreatesAndResubscribes) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers);
  onMain([&] {
    manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}}, 1);
    manager->subscribeChannel(kAttendRoom, 1);
    manager->onCollectionException(kPresenceDatabase, kAttendCollection);
  });
  settle(session);
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ((PresenceStates{{"a", "1"}}), read({"u1"})["u1"]);
  // A name the manager cannot place changes nothing it keeps.
  onMain([&] { manager->onCollectionException(kPresenceDatabase, "/Vendors/0"); });
  settle(session);
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
}

TEST_F(PresenceAttendTest, SubscribeWhilePendingFollowsThePendingAttendsPresence) {
  // One channel per case: the service keeps what the first case created.
  for (const bool withPresence : {true, false}) {
    const char* room = withPresence ? "lobby" : "hall";
    SCOPED_TRACE(room);
    make();
    onMain([&] {
      manager->attendChannel(room, 1, [](bool) {}, false, withPresence);
      // Decoupled and pending: accepted, but nothing is subscribed yet.
      EXPECT_EQ(0, manager->subscribeChannel(room, 1));
    });
    EXPECT_TRUE(manager->subscribedChannelsForTest().empty());
    EXPECT_TRUE(snapshots().empty());
    PresenceSessionDouble& session = newSession();
    registrarSuccess(session);
    settle(session);
    EXPECT_TRUE(snapshots().empty());
    // The retry creates the collection; only an attend made with presence
    // brings the subscription (and its snapshot) along.
    for (int i = 0; i < 12 && manager->pendingAttendsForTest().count(room) != 0; ++i) {
      xpal_vclock_advance(1000);
      settle(session);
    }
    ASSERT_EQ(0u, manager->pendingAttendsForTest().count(room));
    EXPECT_EQ(1u, manager->attendedChannelsForTest().count(room));
    EXPECT_EQ(withPresence ? 1u : 0u, manager->subscribedChannelsForTest().count(room));
    EXPECT_EQ(withPresence ? 1u : 0u, snapshots().size());
    // Another member arrives: only the subscribed channel hears of it.
    Peer& peer = addPeer(withPresence ? "u2" : "u3");
    onMain([&] { peer.manager->attendChannel(room, 1, [](bool) {}, false, true); });
    settleAll();
    xpal_vclock_run_until_idle();
    EXPECT_EQ(withPresence ? 1u : 0u, recorder.eventsOf("onPresenceEvent").size() - snapshots().size());
    onMain([&] {
      manager.reset();
      sessions.clear();
      context.reset();
    });
    recorder.clear();
  }
}

TEST_F(PresenceAttendTest, CollectionExceptionOfAQuietChannelOnlyResubscribes) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  attend(session, answers, true);
  onMain([&] {
    manager->setStates(kAttendRoom, 1, "u1", {{"a", "1"}}, 1);
    manager->subscribeChannel(kAttendRoom, 1);
  });
  ASSERT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ("", ownDoc());
  const size_t before = snapshots().size();
  onMain([&] {
    // An own document the quiet client did not write (another of its
    // devices, say) is no document of its to repair.
    base::SyncClient* client = manager->syncClientForTest();
    client->putDocInternal(kPresenceDatabase, kAttendCollection, "u1");
    client->putDocValueInternal(kPresenceDatabase, kAttendCollection, "u1", R"({"x":"3"})");
    manager->onCollectionException(kPresenceDatabase, kAttendCollection);
  });
  settle(session);
  // The document is left as found, the states stay cached only, and the
  // channel is subscribed again with a new snapshot.
  EXPECT_EQ((PresenceStates{{"x", "3"}}), read({"u1"})["u1"]);
  EXPECT_EQ(0u, manager->attendedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ((PresenceStates{{"a", "1"}}), manager->stateCacheForTest().at(kAttendRoom));
  EXPECT_EQ(1u, manager->subscribedChannelsForTest().count(kAttendRoom));
  EXPECT_EQ(before + 1, snapshots().size());
}

TEST_F(PresenceAttendTest, TimersAndCompletionsAfterStopDoNothing) {
  PresenceSessionDouble& session = connected();
  std::vector<bool> answers;
  service.setSilent(true);
  attend(session, answers);
  EXPECT_TRUE(answers.empty());
  uint8_t flags = 0;
  onMain([&] { manager->onSessionStop(flags); });
  EXPECT_FALSE(manager->hasBackoffTimerForTest());
  xpal_vclock_advance(60000);
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(manager->attendedChannelsForTest().empty());
  EXPECT_TRUE(manager->stateCacheForTest().empty());
}

}  // namespace
}  // namespace zorva::pyx
