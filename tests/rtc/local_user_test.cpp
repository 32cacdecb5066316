// The local user over a real call context: its public calls and their three
// patterns, role and audience latency, observers with deleters, and the call
// signals it follows.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "call_harness.h"
#include "commons/config/config_store.h"
#include "fakes/service_log_capture.h"
#include "rtc/local_user/local_user_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::local_user_test {

using testing::CallHarness;

// Turns each callback it overrides into one text, so a test can compare a whole sequence of events
// at once. The last argument of a publish change is dropped, so expectations do not depend on it.
struct RecordingObserver : ILocalUserObserver {
  std::vector<std::string> events;
  void onAudioPublishStateChanged(const char* channel, int oldState, int newState, int) override {
    events.push_back(std::string("publish ") + channel + " " + std::to_string(oldState) + ">" +
                     std::to_string(newState));
  }
  void onUserStateValue(const char* userId, int value) override {
    events.push_back(std::string("value ") + userId + "=" + std::to_string(value));
  }
  void onAudioMetadataReceived(const char* userId, const char* data, size_t length) override {
    events.push_back(std::string("metadata ") + userId + "=" + std::string(data, length));
  }
  void onUserStateFlag(const char* userId, bool flag) override {
    events.push_back(std::string("flag ") + userId + "=" + (flag ? "1" : "0"));
  }
  void onAudioSubscribeStateChanged(const char* channel, const char* userId, int oldState, int newState,
                                    int elapsed) override {
    events.push_back(std::string("subscribe ") + channel + " " + userId + " " + std::to_string(oldState) + ">" +
                     std::to_string(newState) + " " + std::to_string(elapsed));
  }
};

class LocalUser : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_main_get();
    LocalUserCreationConfig config;
    config.role = 2;
    // The user reaches the call through this function and gets a bare pointer: harness_ stays the
    // owner and, being a member, outlives the user that TearDown releases.
    config.callContext = [this]() -> IEngineCallContext* { return harness_.context.get(); };
    config.parameterStore = harness_.store().handle();
    config_ = config;
    user_ = std::make_shared<LocalUserImpl>(config);
  }
  void TearDown() override {
    // The user is released on the main queue, and before that queue is given back. A test may
    // already have dropped user_ itself, since reset on an empty pointer does nothing.
    onMain([&] { user_.reset(); });
    xpal_main_put();
  }
  template <typename Fn>
  void onMain(Fn fn) {
    // The task holds fn by reference, so it has to run before onMain returns. The idle run after
    // it lets whatever fn posted finish too, so a test can check results on the next line.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  CallSignals& signals() { return harness_.context->callSignals(); }
  // Waits for the posted calls before it: bodies run in posting order.
  void drain() { (void)user_->getAudienceLatencyLevel(); }

  CallHarness harness_;
  LocalUserCreationConfig config_;
  std::shared_ptr<LocalUserImpl> user_;
};

// Valid roles and levels are 1 and 2, and the lists take values on either side of them. The
// getters at the end show that nothing moved from role 2 and level 2.
TEST_F(LocalUser, PublicCallsRefuseBadArgumentsWithoutPosting) {
  for (int role : {-1, 0, 3, INT_MAX}) EXPECT_EQ(-2, user_->setUserRole(role)) << role;
  for (int level : {-5, 0, 3, 99}) EXPECT_EQ(-2, user_->setAudienceLatencyLevel(level)) << level;
  EXPECT_EQ(-2, user_->setAudienceLatencyLevel(1, 7));
  EXPECT_EQ(-2, user_->registerLocalUserObserver(nullptr));
  EXPECT_EQ(-2, user_->unregisterLocalUserObserver(nullptr));
  EXPECT_EQ(2, user_->getUserRole());
  EXPECT_EQ(2, user_->getAudienceLatencyLevel());
  EXPECT_FALSE(user_->hasPublishStatTimer());
}

TEST_F(LocalUser, PostedCallsCompleteTheCallersResultOrRefuseAnUnboundOne) {
  base::XpalAres ares;
  EXPECT_EQ(0, user_->setUserRole(1, ares.id()));
  int64_t result = -100;
  ASSERT_EQ(0, xpal_ares_wait(ares.id(), -1, &result));
  EXPECT_EQ(0, result);
  EXPECT_EQ(1, user_->getUserRole());
  // A result reference that does not exist cannot be bound: nothing posted.
  EXPECT_EQ(-1, user_->setUserRole(2, 0x7ffffff0));
  EXPECT_EQ(-1, user_->setAudienceLatencyLevel(1, 2, 0x7ffffff0));
  RecordingObserver never;
  EXPECT_EQ(-1, user_->registerLocalUserObserver(&never, nullptr, 0x7ffffff0));
  // Still 1 although role 2 was asked for above: the getter waits behind posted calls, so a change
  // posted in spite of the -1 would show here.
  EXPECT_EQ(1, user_->getUserRole());
  EXPECT_EQ(0, user_->observerCount());
}

TEST_F(LocalUser, InitializeTwiceGivesMinus19AndChangesNothing) {
  // SetUp never calls initialize, so construction has already done it.
  EXPECT_TRUE(user_->isInitialized());
  EXPECT_EQ(0, user_->checkInitialized());
  const auto manager = user_->publishStateManager();
  EXPECT_EQ(-19, user_->initialize());
  EXPECT_EQ(manager, user_->publishStateManager());
}

TEST_F(LocalUser, RoleChangesLogOnceAndMoveThePublishStatTimerAndDelays) {
  testing::ServiceLogCapture log;
  EXPECT_EQ(0, user_->setUserRole(1));
  EXPECT_EQ(0, user_->setUserRole(1));
  // setUserRole returns once the change is posted, so the log and the timer can be checked only
  // after a waited call has passed through the queue.
  drain();
  EXPECT_EQ(1, log.count("Change user:0 role to 1."));
  EXPECT_TRUE(user_->hasPublishStatTimer());
  EXPECT_EQ(1, user_->audioStreamManager().userRole());
  // The pair is the playout delay target and its maximum. The target is 0 for a broadcaster, 500
  // for a plain audience at level 2 and 1200 at level 1; the maximum stays 10000.
  EXPECT_EQ(std::make_pair(0, 10000), user_->selectedPlayoutDelay());
  // The role reached the call parameters through the client role key both times.
  EXPECT_EQ(0, user_->setUserRole(2));
  drain();
  EXPECT_FALSE(user_->hasPublishStatTimer());
  EXPECT_EQ(std::make_pair(500, 10000), user_->selectedPlayoutDelay());
  EXPECT_EQ(0, user_->setAudienceLatencyLevel(1));
  drain();
  EXPECT_EQ(std::make_pair(1200, 10000), user_->selectedPlayoutDelay());
  EXPECT_EQ(std::make_pair(1200, 10000),
            std::make_pair(user_->audioStreamManager().playoutDelayTarget(),
                           user_->audioStreamManager().maxPlayoutDelay()));
}

TEST_F(LocalUser, BroadcasterKeepsLatencyLevel2AndCannotBeInteractive) {
  ASSERT_EQ(0, user_->setUserRole(1));
  // With -1 the stored role counts; that is broadcaster, so the level stays 2 although the call
  // returns 0.
  ASSERT_EQ(0, user_->setAudienceLatencyLevel(1, -1));
  EXPECT_EQ(2, user_->getAudienceLatencyLevel());
  testing::ServiceLogCapture log;
  user_->setInteractiveAudience(true);
  EXPECT_FALSE(user_->interactiveAudience());
  EXPECT_EQ(1, log.count("interactive audience to true, but the role is broadcaster."));
  // An audience member may; a latency level clears it again.
  ASSERT_EQ(0, user_->setUserRole(2));
  drain();
  user_->setInteractiveAudience(true);
  EXPECT_TRUE(user_->interactiveAudience());
  EXPECT_EQ(std::make_pair(0, 10000), user_->selectedPlayoutDelay());
  // Level 2 is what the getter gave above, so it is the call itself, not a new level, that clears
  // the flag.
  ASSERT_EQ(0, user_->setAudienceLatencyLevel(2, 2));
  drain();
  EXPECT_FALSE(user_->interactiveAudience());
}

TEST_F(LocalUser, InteractiveAudienceIsTheCallsFlagAndLatencyChangesReachTheRoleListeners) {
  std::vector<std::pair<int, int>> heard;
  base::SignalReceiver receiver;
  signals().roleListeners.connect(&receiver, [&](int role, int level) { heard.emplace_back(role, level); });
  user_->setInteractiveAudience(true);
  EXPECT_TRUE(harness_.context->audienceBroadcastPermission());
  ASSERT_EQ(0, user_->setAudienceLatencyLevel(1, -1));
  drain();
  EXPECT_FALSE(harness_.context->audienceBroadcastPermission());
  // A broadcaster's level is 2, and it is never an interactive audience.
  ASSERT_EQ(0, user_->setUserRole(1));
  ASSERT_EQ(0, user_->setAudienceLatencyLevel(1, -1));
  drain();
  user_->setInteractiveAudience(true);
  EXPECT_FALSE(harness_.context->audienceBroadcastPermission());
  // The role given with the level counts over the stored one.
  ASSERT_EQ(0, user_->setAudienceLatencyLevel(1, 2));
  drain();
  // The first {2, 1} is the audience's level call. The change to broadcaster and the level call
  // after it give just {1, 2}, the requested 1 having become 2. The last {2, 1} takes its role
  // from the argument, although the stored role is 1.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1}, {1, 2}, {2, 1}}), heard);
}

TEST_F(LocalUser, AudioMetadataAndPlayoutDelayParameterChangesFromTheCall) {
  RecordingObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  onMain([&] {
    signals().userAudioMetadata(7, std::string("a\0b", 3));
    signals().userAudioMetadata(12345, "");  // unknown uid: told with what the call knows
  });
  const std::string seven = harness_.context->getUserAccountByUid(7);
  ASSERT_EQ(2u, o.events.size());
  EXPECT_EQ("metadata " + seven + "=" + std::string("a\0b", 3), o.events[0]);
  EXPECT_EQ("metadata " + harness_.context->getUserAccountByUid(12345) + "=", o.events[1]);

  // Only a change of kind 1 reads the playout-delay keys again.
  onMain([&] { signals().parameterChanged(CallParameterChange{1}); });
  // A change of kind 1 with no new value keeps 500. This is the baseline for the steps below,
  // where kind 15 leaves 500 alone and the next kind 1 picks up 650.
  EXPECT_EQ(500, user_->audioStreamManager().playoutDelayTarget());
  ASSERT_EQ(0, commons::setGlobalParameters("{\"rtc.min_playout_delay\":650}", 50));
  onMain([&] { signals().parameterChanged(CallParameterChange{15}); });
  EXPECT_EQ(500, user_->audioStreamManager().playoutDelayTarget());
  onMain([&] { signals().parameterChanged(CallParameterChange{1}); });
  EXPECT_EQ(650, user_->audioStreamManager().playoutDelayTarget());
  const int64_t global = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
  ASSERT_GT(global, 0);
  // The key was written to the global configuration, not to this fixture's store, so it is removed
  // by hand; left there, 650 could reach tests that expect 500.
  xpal_value_rm(global, "rtc.min_playout_delay");
  xpal_kobj_close(global);
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&o));
}

// The deleter runs once, after the set's lock is released: it may use the set.
LocalUserImpl* gUserSeenByDeleter = nullptr;
// A deleter written as a plain function cannot capture anything, so the user it looks at and what
// it finds travel through globals. The test sets the user and this counter before it registers the
// deleter.
int gDeleterCalls = 0;
int gCountSeenByDeleter = -1;
void countingDeleter(ILocalUserObserver*) {
  ++gDeleterCalls;
  gCountSeenByDeleter = gUserSeenByDeleter->observerCount();
}

TEST_F(LocalUser, UnregisterCallsTheDeleterOnceOutsideTheLock) {
  gUserSeenByDeleter = user_.get();
  gDeleterCalls = 0;
  RecordingObserver a;
  RecordingObserver b;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&a, countingDeleter));
  ASSERT_EQ(0, user_->registerLocalUserObserver(&b));
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&a));
  EXPECT_EQ(1, gDeleterCalls);
  // 1 because a had already left the set when its deleter ran and b was still in it.
  EXPECT_EQ(1, gCountSeenByDeleter);
  // Removing an observer that is no longer there still gives 0, but has no deleter left to call.
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&a));
  EXPECT_EQ(1, gDeleterCalls);
  // b is a local and the user lives on until TearDown, so b has to be taken out before it goes out
  // of scope.
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&b));
}

TEST_F(LocalUser, UserStateValuesAreToldOnceUntilTheUserGoesOffline) {
  RecordingObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  onMain([&] {
    signals().userStateValue(7, 5);
    // Dropped as a repeat. The 6 after it is new and told; peerOffline then forgets the user, so
    // the second 6 is told again.
    signals().userStateValue(7, 5);
    signals().userStateValue(7, 6);
    signals().userStateFlag(7, true);
    signals().peerOffline(7, "quit", 0);
    signals().userStateValue(7, 6);
    signals().peerOffline(99, "never seen", 0);  // unknown: nothing breaks
  });
  const std::string seven = harness_.context->getUserAccountByUid(7);
  EXPECT_EQ((std::vector<std::string>{"value " + seven + "=5", "value " + seven + "=6", "flag " + seven + "=1",
                                      "value " + seven + "=6"}),
            o.events);
  EXPECT_EQ((std::vector<uint32_t>{7, 99}), user_->audioStreamManager().offlineUsersForTest());
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&o));
}

TEST_F(LocalUser, FirstAudioTimersAreArmedFromStates0And1Only) {
  RecordingObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  auto cmd = CallHarness::command("42");
  onMain([&] {
    // Joining gives the subscribe events their channel name, room. A failed ASSERT inside the
    // lambda returns from the lambda alone, not from the test.
    ASSERT_EQ(0, harness_.context->joinChannel(cmd));
    // The arguments are uid, old state, new state and elapsed time. 12 starts from 3 and 13 ends
    // in 3, so neither arms a timer, but observers still hear all four changes.
    signals().remoteAudioSubscribeStateChanged(10, 0, 2, 5);
    signals().remoteAudioSubscribeStateChanged(11, 1, 2, 6);
    signals().remoteAudioSubscribeStateChanged(12, 3, 2, 7);
    signals().remoteAudioSubscribeStateChanged(13, 1, 3, 8);
  });
  EXPECT_EQ((std::vector<uint32_t>{10, 11}), user_->audioStreamManager().firstAudioTimersForTest());
  ASSERT_EQ(4u, o.events.size());
  EXPECT_EQ("subscribe room " + harness_.context->getUserAccountByUid(10) + " 0>2 5", o.events[0]);
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&o));
}

TEST_F(LocalUser, CapabilitiesAnswerTheCallAndNarrowTheRsFecStatus) {
  std::vector<std::pair<int, std::string>> reports;
  base::SignalReceiver receiver;
  signals().capabilitiesReport.connect(&receiver,
                                       [&](int kind, const std::string& text) { reports.emplace_back(kind, text); });
  testing::ServiceLogCapture log;
  onMain([&] { user_->applyVideoDecoderConfiguration(); });
  // The connect turns RS-FEC on ("che.audio.enable_rsfec_in_video" is on by
  // default), and kind 7 index 0 is there to keep it on.
  EXPECT_EQ(1, user_->audioStreamManager().audioRsfecStatus());
  EXPECT_EQ(1, log.count("[cap] onCapabilitiesChanged: 7:{0:SUPPORT}"));

  CapabilityMap asked;
  // The signal's argument is also its answer: the user fills asked, and reports the same set as
  // kind 0.
  onMain([&] { signals().capabilitiesRequested(asked); });
  EXPECT_EQ(user_->capabilities().local(), asked);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(std::make_pair(0, std::string("0:{1:BROADCASTING}  5:{0:WEBINTEROP}  7:{0:SUPPORT}  8:{0:TWOBYTES}  ")),
            reports[0]);

  // The call reports a set without kind 7: the status goes to 0.
  CapabilitySetRecord record;
  // Kinds 0 and 5 are also in the local set, so they survive into the report of kind 1; 7 and 8
  // are missing and drop out, and with 7 goes the RS-FEC status.
  record.entries = {{0, {{1, "BROADCASTING"}}}, {5, {{0, "WEBINTEROP"}}}};
  onMain([&] { signals().remoteCapabilitySetChanged(record); });
  EXPECT_EQ(0, user_->audioStreamManager().audioRsfecStatus());
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(std::make_pair(1, std::string("0:{1:BROADCASTING}  5:{0:WEBINTEROP}  ")), reports[1]);
  // The same set again changes nothing and reports nothing.
  onMain([&] { signals().remoteCapabilitySetChanged(record); });
  EXPECT_EQ(2u, reports.size());

  // An override without kind 7 index 0 narrows the next connect's set too.
  LocalUserCreationConfig config = config_;
  auto other = std::make_shared<LocalUserImpl>(config);
  onMain([&] {
    // Only kind 0 index 1 is named, so of the four local entries just BROADCASTING stays, and
    // without kind 7 the status is 0.
    other->setCapabilityOverrideBody({{0, {{1, ""}}}});
    other->applyVideoDecoderConfiguration();
  });
  EXPECT_EQ((CapabilityMap{{0, {{1, "BROADCASTING"}}}}), other->capabilities().effective());
  EXPECT_EQ(0, other->audioStreamManager().audioRsfecStatus());
  onMain([&] { other.reset(); });
}

TEST_F(LocalUser, JoinAndLeaveDriveThePublishStateAndItsObservers) {
  RecordingObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  std::vector<std::string> versions;
  base::SignalReceiver receiver;
  signals().videoCodecVersion.connect(
      &receiver, [&](const std::string& a, const std::string& b) { versions.push_back(a + "/" + b); });
  auto cmd = CallHarness::command("42");
  onMain([&] {
    ASSERT_EQ(0, harness_.context->joinChannel(cmd));
    signals().channelJoined();
  });
  EXPECT_EQ((std::vector<std::string>{"publish room 0>1"}), o.events);
  EXPECT_EQ((std::vector<std::string>{"1.7.5.2/1.2.2"}), versions);
  onMain([&] { signals().callQuit(); });
  EXPECT_EQ(PUB_STATE_IDLE, user_->publishStateManager()->audioState());
  EXPECT_EQ(1, user_->audioStreamManager().remoteReleasesForTest());
  EXPECT_EQ(0, user_->unregisterLocalUserObserver(&o));
}

TEST_F(LocalUser, LocalAudioMuteResetsTheSendStateWhenUnmuted) {
  // Only the step from muted to unmuted counts: false, true, false contains it once, at the last
  // signal.
  onMain([&] {
    signals().localAudioMuted(false);  // not muted before: nothing
    signals().localAudioMuted(true);
    signals().localAudioMuted(false);
  });
  EXPECT_EQ(1, user_->audioStreamManager().sendStateResetsForTest());
}

// Tasks still queued when the user goes run free-only.
TEST_F(LocalUser, DestroyedWithTasksInFlight) {
  RecordingObserver o;
  // The lambda itself occupies the main queue, so both posted calls are still waiting when user_
  // is reset; they return 0 because posting succeeded.
  onMain([&] {
    EXPECT_EQ(0, user_->setUserRole(1));
    EXPECT_EQ(0, user_->registerLocalUserObserver(&o));
    user_.reset();
  });
  xpal_vclock_advance(10000);
  EXPECT_TRUE(o.events.empty());
}

// Without a main queue the waited calls give their defaults.
TEST(LocalUserWithoutMainQueue, WaitedCallsGiveTheirDefaults) {
  // This case is a TEST rather than a TEST_F because the fixture would bring the main queue up. If
  // something else in the process has done so, the defaults cannot be shown and the case is
  // skipped.
  if (xpal_mpq_main() > 0) GTEST_SKIP() << "a main queue is up in this process";
  LocalUserCreationConfig config;
  config.role = 2;
  LocalUserImpl user(config);
  EXPECT_EQ(2, user.getUserRole());
  EXPECT_EQ(2, user.getAudienceLatencyLevel());
  // A posted call has no queue to go to and reports -1, while the getters above fall back on role
  // 2 and level 2.
  EXPECT_EQ(-1, user.setUserRole(1));
}

}  // namespace zorva::rtc::local_user_test
