// The local user's audio and video publish state machines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "call_param_store.h"
#include "commons/config/param_config.h"
#include "rtc/local_user/publish_state_manager.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::publish_state_manager_test {

using Transition = std::tuple<int32_t, int32_t, int32_t>;  // old, new, elapsed ms

class PublishStateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(50000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  std::unique_ptr<PublishStateManager> make(bool withVideoCallback = false) {
    PublishStateManager::StateCallback video;
    if (withVideoCallback) {
      video = [this](int32_t from, int32_t to, int32_t elapsed) { video_.emplace_back(from, to, elapsed); };
    }
    return std::make_unique<PublishStateManager>(
        nullptr, store_.handle(),
        [this](int32_t from, int32_t to, int32_t elapsed) { audio_.emplace_back(from, to, elapsed); },
        std::move(video));
  }
  void muteMe(bool on) { commons::writeParamAs("che.audio.mute_me", store_.handle(), on); }

  testing::CallParamStore store_;
  std::vector<Transition> audio_;
  std::vector<Transition> video_;
};

// A step of a scenario: an operation on the manager, then virtual ms.
struct Step {
  void (*op)(PublishStateManager&);
  uint64_t advanceMs = 0;
};

struct ScenarioCase {
  const char* name;
  bool muteMe;
  std::vector<Step> steps;
  std::vector<Transition> audio;
  int32_t finalAudioState;
};

void start(PublishStateManager& m) { m.onPublishAudioStart(); }
void success(PublishStateManager& m) { m.onPublishAudioSuccess(); }
void fail(PublishStateManager& m) { m.onPublishAudioFailed(-1); }
void unpublish(PublishStateManager& m) { m.onUnpublishAudio(); }
void done(PublishStateManager& m) { m.doAudioAction(kPublishDone); }
void mute(PublishStateManager& m) { m.onAudioMuted(true); }
void unmute(PublishStateManager& m) { m.onAudioMuted(false); }
void joinAudience(PublishStateManager& m) { m.onJoinChannel(2); }
void joinBroadcaster(PublishStateManager& m) { m.onJoinChannel(1); }
void leave(PublishStateManager& m) { m.onLeaveChannel(); }
void startAction(PublishStateManager& m) { m.doAudioAction(kPublishStart); }
void firstEnabled(PublishStateManager& m) { m.onAudioTrackFirstEnabled(); }
void allDisabled(PublishStateManager& m) { m.onAudioTrackAllDisabled(); }

TEST_F(PublishStateManagerTest, AudioScenarios) {
  const std::vector<ScenarioCase> cases = {
      {"a new manager reports nothing; done changes nothing", false, {{done}}, {}, PUB_STATE_IDLE},
      {"start, success, unpublish with elapsed times",
       false,
       {{nullptr, 7}, {start, 20}, {success, 300}, {unpublish}},
       {{0, 2, 7}, {2, 3, 20}, {3, 1, 300}},
       PUB_STATE_NO_PUBLISHED},
      {"two starts issue one publish start", false, {{start}, {start}}, {{0, 2, 0}}, PUB_STATE_PUBLISHING},
      {"mute_me counts the track but issues nothing", true, {{start}}, {}, PUB_STATE_IDLE},
      {"the first of two unpublishes issues nothing",
       false,
       {{start}, {start}, {success}, {unpublish}, {unpublish}},
       {{0, 2, 0}, {2, 3, 0}, {3, 1, 0}},
       PUB_STATE_NO_PUBLISHED},
      {"failure of the only track while publishing", false, {{start}, {fail}}, {{0, 2, 0}, {2, 1, 0}},
       PUB_STATE_NO_PUBLISHED},
      {"unmute without a track changes nothing", false, {{unmute}}, {}, PUB_STATE_IDLE},
      {"mute from idle", false, {{mute}}, {{0, 1, 0}}, PUB_STATE_NO_PUBLISHED},
      {"unmute with a counted track publishes again",
       false,
       {{start}, {success}, {mute}, {unmute}},
       {{0, 2, 0}, {2, 3, 0}, {3, 1, 0}, {1, 2, 0}},
       PUB_STATE_PUBLISHING},
      {"audience join", false, {{joinAudience}}, {{0, 1, 0}}, PUB_STATE_NO_PUBLISHED},
      {"broadcaster join with a counted track", true, {{start}, {joinBroadcaster}}, {{0, 2, 0}},
       PUB_STATE_PUBLISHING},
      {"broadcaster join without a track", false, {{joinBroadcaster}}, {{0, 1, 0}}, PUB_STATE_NO_PUBLISHED},
      {"leave from published goes back to idle silently",
       false,
       {{start}, {success}, {leave}, {nullptr, 5}, {startAction}},
       {{0, 2, 0}, {2, 3, 0}, {3, 1, 0}, {0, 2, 5}},
       PUB_STATE_PUBLISHING},
      {"first enabled publishes, all disabled unpublishes", false, {{firstEnabled}, {allDisabled}},
       {{0, 2, 0}, {2, 1, 0}}, PUB_STATE_NO_PUBLISHED},
      {"first enabled with mute_me unpublishes", true, {{firstEnabled}}, {{0, 1, 0}}, PUB_STATE_NO_PUBLISHED},
      // A failure without a counted start cannot push the count below 0:
      // with two tracks published afterwards, unpublishing one of them
      // still leaves the audio published.
      {"an uncounted failure leaves the count at 0",
       false,
       {{fail}, {start}, {success}, {start}, {unpublish}},
       {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}},
       PUB_STATE_PUBLISHED},
      {"an uncounted unpublish leaves the count at 0",
       false,
       {{unpublish}, {unpublish}, {start}, {start}, {success}, {unpublish}},
       {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}},
       PUB_STATE_PUBLISHED},
  };
  for (const ScenarioCase& c : cases) {
    SCOPED_TRACE(c.name);
    audio_.clear();
    muteMe(c.muteMe);
    auto manager = make();
    for (const Step& step : c.steps) {
      if (step.op != nullptr) step.op(*manager);
      if (step.advanceMs != 0) xpal_vclock_advance(step.advanceMs);
    }
    EXPECT_EQ(c.audio, audio_);
    EXPECT_EQ(c.finalAudioState, manager->audioState());
    EXPECT_GE(manager->publishedAudioTracks(), 0);
  }
}

TEST_F(PublishStateManagerTest, VideoIsReportedOnlyWithAVideoCallback) {
  auto silent = make(false);
  silent->onJoinChannel(2);
  EXPECT_EQ(PUB_STATE_NO_PUBLISHED, silent->videoState());  // moved, not reported
  EXPECT_TRUE(video_.empty());

  auto reported = make(true);
  xpal_vclock_advance(40);
  reported->onJoinChannel(2);
  reported->onVideoMuted(false);  // no video track: nothing
  reported->onLeaveChannel();
  EXPECT_EQ((std::vector<Transition>{{0, 1, 40}}), video_);
  EXPECT_EQ(PUB_STATE_IDLE, reported->videoState());
}

TEST_F(PublishStateManagerTest, CallbackRunsWithTheOldStateStillStored) {
  std::unique_ptr<PublishStateManager> manager;
  std::vector<int32_t> seen;
  manager = std::make_unique<PublishStateManager>(
      nullptr, 0, [&](int32_t, int32_t, int32_t) { seen.push_back(manager->audioState()); }, nullptr);
  manager->onPublishAudioStart();
  manager->onPublishAudioSuccess();
  EXPECT_EQ((std::vector<int32_t>{PUB_STATE_IDLE, PUB_STATE_PUBLISHING}), seen);
}

TEST(PublishStateNames, LogNamesAndOutOfRangeValues) {
  EXPECT_STREQ("kPublishStart", publishActionName(0));
  EXPECT_STREQ("kUnpublish", publishActionName(2));
  EXPECT_STREQ("", publishActionName(3));
  EXPECT_STREQ("PUB_STATE_NO_PUBLISHED", publishStateName(1));
  EXPECT_STREQ("PUB_STATE_PUBLISHED", publishStateName(3));
  EXPECT_STREQ("", publishStateName(4));
  EXPECT_STREQ("", publishStateName(-1));
}

}  // namespace zorva::rtc::publish_state_manager_test
