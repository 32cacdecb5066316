// The application's presence interface on a context of its own: the checks
// on the caller's thread (first failing check wins), the rate limits, the
// state rules applied on the main queue, the one answer per request, and
// own states set while logged out reaching the document after login.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pyx/core/pyx_context_modules.h"
#include "pyx/presence/presence_impl.h"
#include "pyx/presence_test_support.h"
#include "zorva/pyx_presence.h"

namespace zorva::pyx {
namespace {

using presence_test::PresenceManagerTest;
using presence_test::PresenceSessionDouble;

class PyxPresenceApiTest : public PresenceManagerTest {
 protected:
  void SetUp() override {
    PresenceManagerTest::SetUp();
    make();
    presence = context->getPresence();
    ASSERT_NE(nullptr, presence);
    setLoggedIn(true);
  }
  void setLoggedIn(bool on) {
    onMain([&] { context->modules().setLoggedIn(on); });
  }
  // The one answer to `id`, of `op`.
  testing::PyxRecordedEvent answer(const char* op, uint64_t id) {
    xpal_vclock_run_until_idle();
    std::vector<testing::PyxRecordedEvent> matching;
    for (const auto& e : recorder.eventsOf(op)) {
      if (e.requestId == id) matching.push_back(e);
    }
    EXPECT_EQ(1u, matching.size()) << op << " " << id;
    return matching.empty() ? testing::PyxRecordedEvent{} : matching[0];
  }
  int32_t setStates(const std::vector<StateItem>& items, const char* channel = "room",
                    int32_t type = 1) {
    uint64_t id = 0;
    presence->setState(channel, type, items.data(), items.size(), id);
    return answer("onPresenceSetStateResult", id).code;
  }
  int32_t removeStates(std::vector<const char*> keys, const char* channel = "room") {
    uint64_t id = 0;
    presence->removeState(channel, 1, keys.empty() ? nullptr : keys.data(), keys.size(), id);
    return answer("onPresenceRemoveStateResult", id).code;
  }
  std::map<std::string, std::string> cached(const std::string& key = "room") {
    std::map<std::string, std::string> out;
    onMain([&] {
      const auto& cache = static_cast<PyxPresenceImpl*>(presence)->stateCacheForTest();
      auto it = cache.find(key);
      if (it != cache.end()) out = it->second;
    });
    return out;
  }

  IPyxPresence* presence = nullptr;
};

// One row per operation and check; each row breaks its check and every
// later one, so the code shows which check came first. Every refused call
// has its id and exactly one answer.
TEST_F(PyxPresenceApiTest, ChecksInOrderAnswerOnceWithTheRequestId) {
  const StateItem item{"mood", "ok"};
  const char* key = "mood";
  const PresenceOptions badOptions{false, true, nullptr};
  struct Case {
    const char* name;
    bool loggedIn;
    std::function<uint64_t()> call;
    const char* op;
    int32_t code;
  };
  IPyxPresence* p = presence;
  auto id = [](const std::function<void(uint64_t&)>& f) {
    uint64_t v = 0;
    f(v);
    return v;
  };
  const Case cases[] = {
      {"whoNow not logged in", false,
       [&] { return id([&](uint64_t& r) { p->whoNow("_bad", 9, &badOptions, r); }); },
       "onWhoNowResult", -10002},
      {"whoNow name", true,
       [&] { return id([&](uint64_t& r) { p->whoNow("_bad", 9, &badOptions, r); }); },
       "onWhoNowResult", -10008},
      {"whoNow null name", true,
       [&] { return id([&](uint64_t& r) { p->whoNow(nullptr, 1, nullptr, r); }); },
       "onWhoNowResult", -10008},
      {"whoNow type", true,
       [&] { return id([&](uint64_t& r) { p->whoNow("room", 9, &badOptions, r); }); },
       "onWhoNowResult", -10019},
      {"whoNow state without ids", true,
       [&] { return id([&](uint64_t& r) { p->whoNow("room", 1, &badOptions, r); }); },
       "onWhoNowResult", -13003},
      // Null options count the members; the manager, not connected to the
      // sync service, answers.
      {"whoNow null options pass the checks", true,
       [&] { return id([&](uint64_t& r) { p->whoNow("room", 2, nullptr, r); }); },
       "onWhoNowResult", -13001},
      {"getOnlineUsers not logged in", false,
       [&] { return id([&](uint64_t& r) { p->getOnlineUsers("room", 1, nullptr, r); }); },
       "onGetOnlineUsersResult", -10002},
      {"getOnlineUsers state without ids", true,
       [&] { return id([&](uint64_t& r) { p->getOnlineUsers("room", 2, &badOptions, r); }); },
       "onGetOnlineUsersResult", -13003},
      {"whereNow not logged in", false,
       [&] { return id([&](uint64_t& r) { p->whereNow("_bad", r); }); }, "onWhereNowResult",
       -10002},
      {"whereNow user", true, [&] { return id([&](uint64_t& r) { p->whereNow("_bad", r); }); },
       "onWhereNowResult", -10006},
      {"getUserChannels user", true,
       [&] { return id([&](uint64_t& r) { p->getUserChannels(nullptr, r); }); },
       "onGetUserChannelsResult", -10006},
      {"setState name", false,
       [&] { return id([&](uint64_t& r) { p->setState("_bad", 9, nullptr, 0, r); }); },
       "onPresenceSetStateResult", -10008},
      {"setState type", false,
       [&] { return id([&](uint64_t& r) { p->setState("room", 0, nullptr, 0, r); }); },
       "onPresenceSetStateResult", -10019},
      {"setState null items", false,
       [&] { return id([&](uint64_t& r) { p->setState("room", 1, nullptr, 1, r); }); },
       "onPresenceSetStateResult", -13003},
      {"setState no items", false,
       [&] { return id([&](uint64_t& r) { p->setState("room", 1, &item, 0, r); }); },
       "onPresenceSetStateResult", -13003},
      {"removeState name", false,
       [&] { return id([&](uint64_t& r) { p->removeState("", 9, nullptr, 1, r); }); },
       "onPresenceRemoveStateResult", -10008},
      {"removeState type", false,
       [&] { return id([&](uint64_t& r) { p->removeState("room", 3, nullptr, 1, r); }); },
       "onPresenceRemoveStateResult", -10019},
      {"removeState null keys with a count", false,
       [&] { return id([&](uint64_t& r) { p->removeState("room", 1, nullptr, 1, r); }); },
       "onPresenceRemoveStateResult", -13003},
      {"removeState keys without a count", false,
       [&] { return id([&](uint64_t& r) { p->removeState("room", 1, &key, 0, r); }); },
       "onPresenceRemoveStateResult", -13003},
      {"getState name", false,
       [&] { return id([&](uint64_t& r) { p->getState("_bad", 9, "_bad", r); }); },
       "onPresenceGetStateResult", -10008},
      {"getState type before the user id", false,
       [&] { return id([&](uint64_t& r) { p->getState("room", 9, "_bad", r); }); },
       "onPresenceGetStateResult", -10019},
      {"getState user", false,
       [&] { return id([&](uint64_t& r) { p->getState("room", 1, nullptr, r); }); },
       "onPresenceGetStateResult", -10006},
  };
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLoggedIn(c.loggedIn);
    const uint64_t requestId = c.call();
    EXPECT_NE(0u, requestId);
    for (uint64_t earlier : ids) EXPECT_NE(earlier, requestId);
    ids.push_back(requestId);
    EXPECT_EQ(c.code, answer(c.op, requestId).code);
  }
}

TEST_F(PyxPresenceApiTest, PrivateServiceWithoutPresenceRefusesEverything) {
  onMain([&] {
    PyxPrivateConfig config;
    config.serviceType = kPyxPrivateServiceStreamChannel;
    const char* host = "192.0.2.1";
    config.accessPointHosts = &host;
    config.accessPointHostsCount = 1;
    context->setPrivateConfig(config);
  });
  uint64_t id = 0;
  presence->whoNow("_bad", 1, nullptr, id);
  EXPECT_EQ(-10022, answer("onWhoNowResult", id).code);
  presence->getState("room", 1, "u2", id);
  EXPECT_EQ(-10022, answer("onPresenceGetStateResult", id).code);
}

TEST_F(PyxPresenceApiTest, RateLimitRefusesBeyondTheWindow) {
  onMain([&] { PyxQpsLimiter::instance()->applyConfig(R"({"pyx.qps.get_state":2})"); });
  std::vector<int32_t> codes;
  for (int i = 0; i < 3; ++i) {
    uint64_t id = 0;
    presence->getState("room", 1, "u2", id);
    codes.push_back(answer("onPresenceGetStateResult", id).code);
  }
  // Not connected to the sync service: the manager refuses the first two.
  EXPECT_EQ((std::vector<int32_t>{-13001, -13001, -10021}), codes);
}

TEST_F(PyxPresenceApiTest, StateRules) {
  const std::string key33(33, 'k');
  const std::string value16385(16385, 'v');
  const std::string value16384(16384, 'v');
  struct Case {
    const char* name;
    std::vector<StateItem> items;
    int32_t code;
  };
  const Case cases[] = {
      {"underscore key", {{"_a", "1"}}, -13006},
      {"empty key", {{"", "1"}}, -13006},
      {"null key", {{nullptr, "1"}}, -13006},
      {"null value", {{"a", nullptr}}, -13007},
      {"33-byte key", {{key33.c_str(), "1"}}, -13008},
      {"value past the limit", {{"a", value16385.c_str()}}, -13009},
      {"a key twice", {{"a", "1"}, {"a", "2"}}, -13010},
      {"the first failing item wins", {{"a", "1"}, {"_b", nullptr}}, -13007},
      {"value at the limit", {{"a", value16384.c_str()}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, setStates(c.items));
  }
  // Only the accepted call is cached.
  EXPECT_EQ((std::map<std::string, std::string>{{"a", value16384}}), cached());

  struct RemoveCase {
    const char* name;
    std::vector<const char*> keys;
    int32_t code;
  };
  const RemoveCase removes[] = {
      {"null key inside the list", {"a", nullptr}, -13003},
      {"underscore key", {"_a"}, -13006},
      {"33-byte key", {key33.c_str()}, -13008},
      {"a key twice", {"a", "a"}, -13010},
  };
  for (const RemoveCase& c : removes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, removeStates(c.keys));
  }
  EXPECT_EQ(1u, cached().size());
}

TEST_F(PyxPresenceApiTest, StateCountLimitKeepsTheEarlierCache) {
  std::vector<std::string> keys;
  for (int i = 0; i < 34; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<StateItem> items;
  for (const std::string& k : keys) items.push_back({k.c_str(), "v"});
  // 33 at once.
  EXPECT_EQ(-13005, setStates({items.begin(), items.begin() + 33}));
  EXPECT_TRUE(cached().empty());
  // A 33rd key first, then 32 others: the merge is over the limit.
  EXPECT_EQ(0, setStates({items[33]}));
  EXPECT_EQ(-13005, setStates({items.begin(), items.begin() + 32}));
  EXPECT_EQ((std::map<std::string, std::string>{{"k33", "v"}}), cached());
  // 31 more fit; new values replace old ones.
  EXPECT_EQ(0, setStates({items.begin(), items.begin() + 31}));
  EXPECT_EQ(32u, cached().size());
  EXPECT_EQ(0, setStates({{"k33", "w"}}));
  EXPECT_EQ("w", cached()["k33"]);
  // Removing keys, then all of them.
  EXPECT_EQ(0, removeStates({"k0", "absent"}));
  EXPECT_EQ(31u, cached().size());
  EXPECT_EQ(0, removeStates({}));
  EXPECT_TRUE(cached().empty());
}

TEST_F(PyxPresenceApiTest, MoreThanAHundredCachedChannelsRefuseNewStates) {
  onMain([&] { PyxQpsLimiter::instance()->applyConfig(R"({"pyx.qps.modify_state":500})"); });
  for (int i = 0; i <= 100; ++i) {
    const std::string channel = "c" + std::to_string(i);
    ASSERT_EQ(0, setStates({{"a", "1"}}, channel.c_str())) << i;
  }
  EXPECT_EQ(-13004, setStates({{"a", "1"}}, "c101"));
  // Logout forgets them.
  onMain([&] {
    uint8_t flags = 0;
    static_cast<PyxPresenceImpl*>(presence)->onSessionStop(flags);
  });
  EXPECT_EQ(0, setStates({{"a", "1"}}, "c101"));
}

// States set while logged out stay in the manager's cache and reach the
// own document when the channel is attended after login.
TEST_F(PyxPresenceApiTest, StatesSetWhileLoggedOutAreWrittenAtAttend) {
  setLoggedIn(false);
  EXPECT_EQ(0, setStates({{"mood", "away"}, {"lang", "en"}}));
  PresenceSessionDouble& session = newSession();
  PyxPresenceManager& own = context->modules().presenceManager();
  onMain([&] { own.onRegistrarSuccess(session); });
  settleAll();
  bool ready = false;
  onMain([&] { own.attendChannel("room", 1, [&](bool r) { ready = r; }, false, true); });
  settleAll();
  EXPECT_TRUE(ready);
  const std::string doc =
      service.docJson(kPresenceDatabase, "/Vendors/0/ChannelPresence/room/Users", "u1");
  EXPECT_NE(std::string::npos, doc.find(R"("mood":"away")")) << doc;
  EXPECT_NE(std::string::npos, doc.find(R"("lang":"en")")) << doc;
  onMain([&] {
    uint8_t flags = 0;
    own.onSessionStop(flags);
  });
}

}  // namespace
}  // namespace zorva::pyx
