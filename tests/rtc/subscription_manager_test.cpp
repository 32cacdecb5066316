/*
 * Checks SubscriptionManager, which keeps call-wide defaults, per-user choices and audio lists,
 * and turns them into one flag word per user. Most tests change the state directly and read the
 * flags or the stored users, needing neither an observer nor a clock. An observer gets the state
 * at once when it is set; later changes are gathered and reported together after 10 ms. The tests
 * of that delay use a fixture with a virtual clock, so time moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_call_context.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_param_keys.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// Records every state an observer is told.
class RecordingObserver : public SubscriptionObserver {
 public:
  // The state is copied first and the hook runs last, because a test uses the hook to drop its
  // reference to this very observer.
  void onSubscriptionChanged(const SubscriptionState& state) override {
    states.push_back(state);
    if (onChange) onChange();
  }
  void setExtraPeerFlags(uint32_t uid, uint32_t flags) override { extra.emplace_back(uid, flags); }

  std::vector<SubscriptionState> states;
  std::vector<std::pair<uint32_t, uint32_t>> extra;
  std::function<void()> onChange;
};

// A timer factory that counts requests and fires only when told.
struct ManualTimers {
  // An empty handle: destroying it does not remove the callback from pending, so the list shows
  // every request ever made.
  struct Timer : SubscriptionTimer {};
  std::vector<std::function<void()>> pending;
  TimerFactory factory() {
    // The returned factory points back at this object, so a ManualTimers has to outlive the
    // manager that uses it.
    return [this](std::function<void()> cb, uint32_t) {
      pending.push_back(std::move(cb));
      return std::make_unique<Timer>();
    };
  }
  void fireLast() {
    auto cb = pending.back();
    cb();
  }
};

// The expected words are made up of audio in bit 0, low video in bit 1, high video in bit 2, data
// streams from bit 8 and framerate bits at the top. Level 1 adds 0x2000000 and level 2 adds
// 0x1000000. Audio and video count only while their device is on.
TEST(SubscriptionManager, FlagWordsFromTheState) {
  struct Case {
    const char* name;
    std::function<void(SubscriptionManager&)> setup;
    const char* user;  // null: the default word
    uint32_t flags;
  };
  const Case cases[] = {
      {"initial default", [](SubscriptionManager&) {}, nullptr, 0},
      {"all on, low stream",
       [](SubscriptionManager& m) {
         // With no stream type chosen the default is the low stream: 1 + 2 = 3.
         m.setAudioDeviceEnabled(true);
         m.setVideoDeviceEnabled(true);
         m.setSubscribeAllAudio(true);
         m.setSubscribeAllVideo(true);
       },
       nullptr, 3},
      {"all on, high stream",
       [](SubscriptionManager& m) {
         m.setAudioDeviceEnabled(true);
         m.setVideoDeviceEnabled(true);
         m.setSubscribeAllAudio(true);
         m.setSubscribeAllVideo(true);
         // Type 0 picks the high stream, so bit 2 replaces bit 1 and the word is 1 + 4 = 5.
         m.setDefaultVideoStreamType(0);
       },
       nullptr, 5},
      {"user level 1",
       [](SubscriptionManager& m) {
         m.setAudioDeviceEnabled(true);
         m.setVideoDeviceEnabled(true);
         m.setSubscribeAllAudio(true);
         m.setSubscribeAllVideo(true);
         m.setRemoteVideoStreamType("u", 1, 0, 1);
       },
       "u", 3 | 0x2000000},
      {"user level 2 without video",
       [](SubscriptionManager& m) { m.setRemoteVideoStreamType("u", 0, 0, 2); }, "u", 0x1000000},
      {"data index 3",
       [](SubscriptionManager& m) {
         // Data index 3 lands in bit 8 + 3 = 11, next to the audio bit.
         m.setAudioDeviceEnabled(true);
         m.subscribeAudio("u", true, 0);
         m.subscribeData("u", 3, true);
       },
       "u", 1 | (1u << 11)},
      {"blocked while subscribed",
       [](SubscriptionManager& m) {
         m.setAudioDeviceEnabled(true);
         m.setSubscribeAllAudio(true);
         // The blocklist wins over the call-wide subscription, and emptying it in the next case
         // brings the audio bit back.
         m.setAudioBlocklist({"u"});
       },
       "u", 0},
      {"unblocked again",
       [](SubscriptionManager& m) {
         m.setAudioDeviceEnabled(true);
         m.setSubscribeAllAudio(true);
         m.setAudioBlocklist({"u"});
         m.setAudioBlocklist({});
       },
       "u", 1},
      {"allowed while unsubscribed",
       [](SubscriptionManager& m) {
         m.setAudioDeviceEnabled(true);
         // The allowlist gives audio without any subscription, and naming a user twice has no
         // further effect.
         m.setAudioAllowlist({"u", "u"});
       },
       "u", 1},
      {"devices off keep framerate bits",
       [](SubscriptionManager& m) {
         m.setSubscribeAllAudio(true);
         m.setSubscribeAllVideo(true);
         // Both devices are off, so the subscriptions add nothing, but the framerate bits do not
         // depend on a device.
         m.setRemoteVideoStreamType("u", 0, 0, 1);
       },
       "u", 0x2000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionManager m(50);
    c.setup(m);
    EXPECT_EQ(c.flags, c.user ? m.getUserStreamFlags(c.user) : m.getDefaultStreamFlags());
  }
}

TEST(SubscriptionManager, ComposeSetsEachBitFromItsInput) {
  // Stream type 1 gives the low bit, while 7 gives the high bit just as 0 does. The data set 0xFF
  // moves up eight bits to 0xFF00. Framerate levels 3 and 9 both add nothing, so a level outside
  // the known ones is harmless to the word.
  EXPECT_EQ(2u, composeStreamSubscribeFlags(false, true, true, true, 1, 3, {}));
  EXPECT_EQ(1u, composeStreamSubscribeFlags(true, false, true, true, 1, 3, {}));
  EXPECT_EQ(4u, composeStreamSubscribeFlags(false, true, false, true, 7, 3, {}));
  EXPECT_EQ(0xFF00u, composeStreamSubscribeFlags(false, false, false, false, 1, 3, 0xFF));
  EXPECT_EQ(0u, composeStreamSubscribeFlags(false, false, false, false, 1, 9, {}));
}

// The flags are read before and after each change, so a stored word that survived a change would
// show up as the old value.
TEST(SubscriptionManager, CacheIsDroppedByEveryChange) {
  SubscriptionManager m(50);
  m.setAudioDeviceEnabled(true);
  EXPECT_EQ(0u, m.getUserStreamFlags("u"));
  m.subscribeAudio("u", true, 0);
  EXPECT_EQ(1u, m.getUserStreamFlags("u"));
  m.setAudioDeviceEnabled(false);
  EXPECT_EQ(0u, m.getUserStreamFlags("u"));
  m.setAudioDeviceEnabled(true);
  m.setAudioBlocklist({"u"});
  EXPECT_EQ(0u, m.getUserStreamFlags("u"));
  m.reset();
  EXPECT_EQ(0u, m.getUserStreamFlags("u"));
  // Audio for everyone reaches "u" again, which proves that reset removed the blocklist entry as
  // well as the user's own choice.
  m.setSubscribeAllAudio(true);
  EXPECT_EQ(1u, m.getUserStreamFlags("u"));
}

TEST(SubscriptionManager, LimitRefusesNewDeviatingUsersOnly) {
  zorva::testing::ServiceLogCapture logs;
  // Room for one user whose choices differ from the defaults.
  SubscriptionManager m(1);
  EXPECT_TRUE(m.subscribeAudio("a", true, 0));
  EXPECT_FALSE(m.subscribeAudio("b", true, 0));
  // The last argument of subscribeAudio picks the tag in the log line: 0 gives [api] here and 1
  // gives [rms] below.
  EXPECT_EQ(1, logs.count("[sub] [api] b fail subscribe audio"));
  // A refused request must leave no entry behind.
  EXPECT_EQ(0u, m.state().users.count("b"));
  // The deviating user itself may still change; a default request passes.
  EXPECT_TRUE(m.subscribeAudio("a", true, 1));
  EXPECT_EQ(1, logs.count("[sub] [rms] a success subscribe audio"));
  // Audio off is the default, so this succeeds without using a slot and without storing an entry.
  EXPECT_TRUE(m.subscribeAudio("b", false, 0));
  EXPECT_TRUE(m.state().users.count("b") == 0);
  // Lists are not limited.
  m.setAudioAllowlist({"c", "d"});
  // The entry of "a" plus the two listed users, although the limit is 1.
  EXPECT_EQ(3u, m.state().users.size());
  // Back to the default frees the slot.
  EXPECT_TRUE(m.subscribeAudio("a", false, 0));
  m.setAudioAllowlist({});
  EXPECT_TRUE(m.subscribeAudio("b", true, 2));
}

TEST(SubscriptionManager, StreamTypeWhileVideoOffIsKeptButNotCounted) {
  SubscriptionManager m(1);
  m.setRemoteVideoStreamType("a", 0, 0, 3);
  ASSERT_EQ(1u, m.state().users.count("a"));
  // The entry of "a" is stored but takes no slot while video is off, so "b" can have the single
  // one and "c" is turned away.
  EXPECT_TRUE(m.subscribeAudio("b", true, 0));
  EXPECT_FALSE(m.subscribeAudio("c", true, 0));
  // A stream-type request for a new user is refused but still reported.
  int calls = 0;
  m.setCallbacks(nullptr, nullptr, [&](const std::string&, int32_t, int32_t) { ++calls; });
  m.setSubscribeAllVideo(true);  // now "a" deviates in stream type with video on
  m.setRemoteVideoStreamType("d", 0, 0, 3);
  EXPECT_EQ(0u, m.state().users.count("d"));
  EXPECT_EQ(1, calls);
}

// Zero is a real limit and does not mean unlimited. A request that matches the default still
// passes, as it stores nothing.
TEST(SubscriptionManager, LimitZeroRefusesEveryNewDeviatingUser) {
  SubscriptionManager m(0);
  EXPECT_FALSE(m.subscribeAudio("a", true, 0));
  EXPECT_FALSE(m.subscribeData("a", 0, true));
  EXPECT_TRUE(m.subscribeAudio("a", false, 0));
  EXPECT_TRUE(m.state().users.empty());
}

TEST(SubscriptionManager, DataIndexOutsideEightIsRefused) {
  RecordingObserver* raw = nullptr;
  auto observer = std::make_shared<RecordingObserver>();
  raw = observer.get();
  // Declared before the manager, which holds a factory pointing at it and must be destroyed first.
  ManualTimers timers;
  SubscriptionManager m(50);
  m.setTimerFactoryForTest(timers.factory());
  m.setObserver(observer);
  // Valid indexes are 0 to 7. A refused one must not create the user, start a timer or reach the
  // observer; 7 then sets the topmost data bit, 8 + 7 = 15, which is 0x8000.
  for (int32_t index : {-1, 8, 1 << 30}) {
    EXPECT_FALSE(m.subscribeData("u", index, true)) << index;
  }
  EXPECT_TRUE(m.state().users.empty());
  EXPECT_TRUE(timers.pending.empty());
  EXPECT_EQ(1u, raw->states.size());  // only the state handed over at setObserver
  EXPECT_TRUE(m.subscribeData("u", 7, true));
  EXPECT_EQ(0x8000u, m.getUserStreamFlags("u"));
}

TEST(SubscriptionManager, SubscribeAllErasesEntriesThatNoLongerDeviate) {
  SubscriptionManager m(50);
  m.subscribeAudio("a", true, 0);
  m.subscribeAudio("b", true, 0);
  m.subscribeData("b", 1, true);
  m.setAudioAllowlist({"c"});
  // After this "a" matches the default and is erased. "b" stays because of its data stream, and
  // "c" because it is on the allowlist.
  m.setSubscribeAllAudio(true);
  EXPECT_EQ(0u, m.state().users.count("a"));
  ASSERT_EQ(1u, m.state().users.count("b"));
  EXPECT_TRUE(m.state().users.at("b").audioSubscribed);
  EXPECT_EQ(1u, m.state().users.count("c"));
  // Everyone's own choice is overwritten by the call-wide value.
  m.subscribeAudio("d", false, 0);
  m.setSubscribeAllAudio(false);
  EXPECT_EQ(0u, m.state().users.count("d"));
}

TEST(SubscriptionManager, ResetKeepsDefaultsSwitchesAndLimit) {
  SubscriptionManager m(7);
  m.setAudioDeviceEnabled(true);
  m.setSubscribeAllAudio(true);
  m.setDefaultVideoStreamType(0);
  m.subscribeAudio("a", false, 0);
  m.setAudioBlocklist({"b"});
  // Drops users and lists but none of the call-wide settings. The default word is then 1: audio is
  // on for everyone, while the high stream type adds nothing because video was never subscribed.
  m.reset();
  EXPECT_TRUE(m.state().users.empty());
  EXPECT_TRUE(m.state().audioBlockList.empty());
  EXPECT_EQ(7u, m.getMaxSubscribedPeers());
  EXPECT_TRUE(m.state().subscribeAllAudio);
  EXPECT_TRUE(m.state().audioDeviceEnabled);
  EXPECT_EQ(0, m.state().defaultStreamType);
  EXPECT_EQ(1u, m.getDefaultStreamFlags());
  EXPECT_EQ(1u, m.getUserStreamFlags("b"));
}

// The manager does not check ids: an empty one and one of 300 characters are stored, blocked and
// unblocked like others, and a repeated list entry does no harm.
TEST(SubscriptionManager, BadUserIdsAreOrdinaryKeys) {
  SubscriptionManager m(50);
  m.setAudioDeviceEnabled(true);
  const std::string long_id(300, 'x');
  EXPECT_TRUE(m.subscribeAudio("", true, 0));
  EXPECT_TRUE(m.subscribeAudio(long_id, true, 0));
  m.setAudioBlocklist({"", "", long_id});
  EXPECT_EQ(0u, m.getUserStreamFlags(""));
  EXPECT_EQ(0u, m.getUserStreamFlags(long_id));
  m.setAudioBlocklist({});
  EXPECT_EQ(1u, m.getUserStreamFlags(long_id));
}

TEST(SubscriptionManager, DeviceSwitchWithCurrentValueDoesNothing) {
  zorva::testing::ServiceLogCapture logs;
  SubscriptionManager m(50);
  int calls = 0;
  m.setCallbacks(nullptr, [&](int32_t, bool) { ++calls; }, nullptr);
  // Both devices start off, so these calls change nothing and must neither log nor call back. Only
  // the switch to true counts.
  m.setAudioDeviceEnabled(false);
  m.setVideoDeviceEnabled(false);
  EXPECT_EQ(0, calls);
  EXPECT_EQ(0, logs.count("device"));
  m.setAudioDeviceEnabled(true);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(1, logs.count("[sub] enable audio device"));
}

// Puts the main queue on a virtual clock, so the manager's delayed notification fires exactly when
// a test advances time. The clock is enabled before the queue is taken and disabled after it is
// given back.
class SubscriptionManagerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_main_put();
    xpal_vclock_disable();
  }
};

TEST_F(SubscriptionManagerClock, TenChangesWithinTenMsReachTheObserverOnce) {
  auto observer = std::make_shared<RecordingObserver>();
  auto m = std::make_unique<SubscriptionManager>(50);
  m->setObserver(observer);
  ASSERT_EQ(1u, observer->states.size());
  // The clock stands still during the loop, so all ten changes share one moment and one pending
  // notification. Nothing arrives at 9 ms; at 10 ms the observer gets a single state with all ten
  // users.
  for (int i = 0; i < 10; ++i) m->subscribeAudio("u" + std::to_string(i), true, 0);
  xpal_vclock_advance(9);
  EXPECT_EQ(1u, observer->states.size());
  xpal_vclock_advance(1);
  ASSERT_EQ(2u, observer->states.size());
  EXPECT_EQ(10u, observer->states.back().users.size());
  xpal_vclock_advance(50);
  EXPECT_EQ(2u, observer->states.size());
  // The next burst gets its own notification.
  m->setSubscribeAllAudio(true);
  xpal_vclock_advance(10);
  EXPECT_EQ(3u, observer->states.size());
  EXPECT_TRUE(observer->states.back().users.empty());
}

TEST_F(SubscriptionManagerClock, NothingIsScheduledWithoutAnObserver) {
  SubscriptionManager m(50);
  m.subscribeAudio("u", true, 0);
  // The change itself is stored even though nobody is told; an observer set later receives it at
  // once, and no delayed repeat follows.
  EXPECT_EQ(0, xpal_mpq_pending_count(xpal_mpq_main()));
  xpal_vclock_advance(20);
  auto observer = std::make_shared<RecordingObserver>();
  m.setObserver(observer);
  ASSERT_EQ(1u, observer->states.size());
  EXPECT_EQ(1u, observer->states[0].users.count("u"));
  xpal_vclock_advance(20);
  EXPECT_EQ(1u, observer->states.size());
}

TEST_F(SubscriptionManagerClock, ObserverReleasedInsideItsCallbackOrGoneIsSafe) {
  auto observer = std::make_shared<RecordingObserver>();
  SubscriptionManager m(50);
  m.setObserver(observer);
  std::weak_ptr<RecordingObserver> weak = observer;
  // Installed after setObserver, so the first handover does not trigger it. When it runs it drops
  // the test's only reference, so the manager must hold one of its own during the call, and must
  // let it go afterwards for the weak pointer to expire.
  observer->onChange = [&observer] { observer.reset(); };
  m.subscribeAudio("u", true, 0);
  xpal_vclock_advance(10);
  EXPECT_TRUE(weak.expired());
  // Gone: a later change schedules nothing and the extra-peer call is skipped.
  m.subscribeAudio("v", true, 0);
  m.notifyExtraPeer(1, 5);
  xpal_vclock_advance(20);
}

TEST_F(SubscriptionManagerClock, DestroyingTheManagerStopsAPendingNotification) {
  auto observer = std::make_shared<RecordingObserver>();
  auto m = std::make_unique<SubscriptionManager>(50);
  m->setObserver(observer);
  m->subscribeAudio("u", true, 0);
  // Destroys the manager through its unique_ptr; this is not SubscriptionManager::reset. The
  // notification was due at 10 ms, so advancing by 20 would expose one that was still pending.
  m.reset();
  xpal_vclock_advance(20);
  EXPECT_EQ(1u, observer->states.size());
}

}  // namespace
}  // namespace zorva::rtc
