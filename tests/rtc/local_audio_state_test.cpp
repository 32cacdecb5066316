#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_call_context.h"
#include "rtc/call/audio_uplink_state.h"
#include "rtc/call/call_media_wiring.h"
#include "rtc/call/local_media_state.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::rtc {
namespace {

using ::zorva::testing::FakeCallContext;

TEST(AudioUplinkState, CodesAndReports) {
  std::vector<std::pair<int, int>> reports;
  AudioUplinkState s(false, false, [&](uint8_t a, uint8_t b) { reports.emplace_back(a, b); });
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(s.setEnabled(true));
  EXPECT_EQ(0, s.code());
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(s.isActive());
  EXPECT_TRUE(s.setState(1));
  EXPECT_FALSE(s.setState(1));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(std::make_pair(0, 1), reports[0]);
  EXPECT_TRUE(s.isActive());
  EXPECT_FALSE(s.setEnabled(true));
  EXPECT_TRUE(s.setEnabled(false));
  EXPECT_EQ(std::make_pair(1, 0), reports.back());
}

TEST(AudioUplinkState, SecondFlagAddsSixAndIsReportedAtOnceWhenLive) {
  struct Case {
    bool enabled;
    bool second;
    int code;
  };
  for (const Case c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 6},
                       Case{true, true, 7}}) {
    AudioUplinkState s(c.enabled, c.second, nullptr);
    EXPECT_EQ(0, s.code());
    s.setState(1);
    EXPECT_EQ(c.code, s.code());
  }
  // The constructor's state is 2, so its first code is always 0: no report.
  int reports = 0;
  AudioUplinkState s(true, true, [&](uint8_t, uint8_t) { ++reports; });
  EXPECT_EQ(0, reports);
}

TEST(AudioUplinkState, ElapsedSinceJoinIsNeverNegative) {
  EXPECT_EQ(0, elapsedSinceJoin(1000, 1000));
  EXPECT_EQ(5, elapsedSinceJoin(1000, 1005));
  EXPECT_EQ(0, elapsedSinceJoin(1005, 1000));
  EXPECT_EQ(20, elapsedSinceJoin(0xFFFFFFF0u, 4));  // across the u32 wrap
}

class LocalMediaStateTest : public ::testing::Test {
 protected:
  LocalMediaStateTest() {
    auto& s = call_.mediaSignals();
    s.localAudioProblem.connect(nullptr, [this](const std::string& t) { problems_.push_back(t); });
    s.localAudioEnabled.connect(nullptr, [this] { ++enabled_; });
    s.localAudioDisabled.connect(nullptr, [this] { ++disabled_; });
    s.defaultStreamFlags.connect(nullptr, [this](uint32_t f) { flags_.push_back(f); });
    // A broadcaster with the uplink on: nothing silences the audio.
    call_.uplink().setEnabled(true);
    call_.uplink().setState(1);
  }
  void setParam(const commons::ConfigKey<bool>& key, bool value) {
    key.write(call_.store(), value);
    call_.mediaSignals().localAudioMute.emit(false);  // some call event refreshes it
  }

  FakeCallContext call_;
  std::vector<std::string> problems_;
  int enabled_ = 0;
  int disabled_ = 0;
  std::vector<uint32_t> flags_;
};

TEST_F(LocalMediaStateTest, ProblemReportedOnceUntilAllClear) {
  call_.beginCall();
  ASSERT_NE(nullptr, call_.localMedia());
  EXPECT_TRUE(problems_.empty());
  call_.uplink().setEnabled(false);  // uplink muted
  ASSERT_EQ(1u, problems_.size());
  EXPECT_EQ("Mute-Self;", problems_[0]);
  setParam(kCheAudioPaused, true);
  EXPECT_EQ(1u, problems_.size());
  std::string text;
  EXPECT_TRUE(call_.localMedia()->describe(text));
  EXPECT_EQ("Paused;Mute-Self;", text);
  call_.uplink().setEnabled(true);
  setParam(kCheAudioPaused, false);
  EXPECT_FALSE(call_.localMedia()->describe(text));
  EXPECT_EQ("", text);
  setParam(kCheAudioEnabled, false);
  ASSERT_EQ(2u, problems_.size());
  EXPECT_EQ("Disabled;", problems_[1]);
}

TEST_F(LocalMediaStateTest, AllThreeReasonsInBitOrder) {
  kCheAudioEnabled.write(call_.store(), false);
  kCheAudioPaused.write(call_.store(), true);
  call_.uplink().setState(2);
  call_.beginCall();
  ASSERT_EQ(1u, problems_.size());
  EXPECT_EQ("Disabled;Paused;Mute-Self;", problems_[0]);
}

TEST_F(LocalMediaStateTest, InitEmitsFlagsButNoDeviceSignal) {
  kCheAudioEnabled.write(call_.store(), true);
  call_.beginCall();
  EXPECT_EQ(0, enabled_);
  EXPECT_EQ(0, disabled_);
  EXPECT_TRUE(call_.localMedia()->active());
  ASSERT_EQ(1u, flags_.size());
  EXPECT_EQ(call_.getSubscriptionManager()->getDefaultStreamFlags(), flags_[0]);
  call_.localMedia()->onAudioDeviceChanged(true);
  EXPECT_EQ(0, enabled_);
  call_.localMedia()->onAudioDeviceChanged(false);
  call_.localMedia()->onAudioDeviceChanged(false);
  EXPECT_EQ(1, disabled_);
  call_.localMedia()->onAudioDeviceChanged(true);
  call_.localMedia()->onAudioDeviceChanged(true);
  EXPECT_EQ(1, enabled_);
}

TEST_F(LocalMediaStateTest, DeviceSwitchesReachItThroughTheManager) {
  call_.beginCall();
  pauseAudio(call_, true);
  EXPECT_EQ(1, disabled_);
  EXPECT_FALSE(call_.getSubscriptionManager()->state().audioDeviceEnabled);
  pauseAudio(call_, false);
  EXPECT_EQ(1, enabled_);
  enableLocalAudio(call_, false);
  EXPECT_EQ(2, disabled_);
}

TEST_F(LocalMediaStateTest, DeletedByItsOwnSignalIsSafe) {
  call_.beginCall();
  call_.mediaSignals().localAudioDisabled.connect(nullptr, [this] { call_.endCall(); });
  call_.getSubscriptionManager()->setAudioDeviceEnabled(false);
  EXPECT_EQ(nullptr, call_.localMedia());
}

TEST(CallMediaWiring, ManagerBuiltFromTheParameters) {
  struct Case {
    const char* max_sub_peers;  // null: the default -1
    size_t limit;
  };
  const Case cases[] = {{nullptr, 50}, {"7", 7}, {"0", 0}, {"-3", 50}, {"\"9\"", 50}};
  for (const auto& c : cases) {
    FakeCallContext::Options options;
    options.parameters = [&](int64_t store) {
      if (c.max_sub_peers) xpal_value_set_string(store, "rtc.max_sub_peers", 0, c.max_sub_peers);
    };
    FakeCallContext call(options);
    EXPECT_EQ(c.limit, call.getSubscriptionManager()->getMaxSubscribedPeers())
        << (c.max_sub_peers ? c.max_sub_peers : "default");
  }
  FakeCallContext call;
  SubscriptionManager& m = *call.getSubscriptionManager();
  EXPECT_EQ(0, m.state().defaultStreamType);
  EXPECT_TRUE(m.state().audioDeviceEnabled);   // che.audio.enabled, not paused
  EXPECT_FALSE(m.state().videoDeviceEnabled);  // rtc.video.enabled defaults to false
  setCallMaxSubscribedPeers(m, -1);
  EXPECT_EQ(50u, m.getMaxSubscribedPeers());
  setCallMaxSubscribedPeers(m, 3);
  EXPECT_EQ(3u, m.getMaxSubscribedPeers());
}

TEST(CallMediaWiring, CallbacksBecomeCallSignals) {
  FakeCallContext call;
  std::vector<bool> mute_audio;
  std::vector<bool> video_device;
  call.mediaSignals().muteAllRemoteAudio.connect(nullptr, [&](bool m) { mute_audio.push_back(m); });
  call.mediaSignals().localVideoDevice.connect(nullptr, [&](bool e) { video_device.push_back(e); });
  SubscriptionManager& m = *call.getSubscriptionManager();
  m.setSubscribeAllAudio(true);
  m.setSubscribeAllAudio(false);
  EXPECT_EQ((std::vector<bool>{false, true}), mute_audio);
  m.setVideoDeviceEnabled(true);
  EXPECT_EQ((std::vector<bool>{true}), video_device);
  call.setUid("alice", 77);
  m.setRemoteVideoStreamType("alice", 0, 0, 2);
  m.setRemoteVideoStreamType("nobody", 0, 0, 2);
  ASSERT_EQ(1u, call.streamTypeCalls.size());
  EXPECT_EQ(std::make_tuple(77u, 0, 2), call.streamTypeCalls[0]);
}

TEST(CallMediaWiring, UplinkDisabledUnlessActive) {
  FakeCallContext call;
  EXPECT_TRUE(call.isAudioUplinkDisabled());
  call.uplink().setEnabled(true);
  EXPECT_TRUE(call.isAudioUplinkDisabled());
  call.uplink().setState(1);
  EXPECT_FALSE(call.isAudioUplinkDisabled());
  EXPECT_TRUE(isAudioUplinkDisabled(nullptr));
}

TEST(CallMediaWiring, EndOfCallResetsTheManager) {
  FakeCallContext call;
  call.beginCall();
  call.getSubscriptionManager()->subscribeAudio("a", false, 0);
  call.getSubscriptionManager()->setSubscribeAllAudio(true);
  call.getSubscriptionManager()->subscribeAudio("b", false, 0);
  call.endCall();
  EXPECT_TRUE(call.getSubscriptionManager()->state().users.empty());
  EXPECT_TRUE(call.getSubscriptionManager()->state().subscribeAllAudio);
  EXPECT_EQ(nullptr, call.localMedia());
}

}  // namespace
}  // namespace zorva::rtc
