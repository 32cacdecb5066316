// The audio state: the fake capture clock follows the attached sources and
// the microphone track, the external sink's parameters are checked before
// anything changes, processing modules are found by index, and a pull
// without a fake device is refused.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "device_side_doubles.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace audio_state_test {

using audio::AudioStateConfig;
using audio::device_doubles::makeDeviceSideConfig;
using audio::device_doubles::ToneSource;

class AudioState : public ::testing::Test {
 protected:
  AudioState() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioState() override {
    state_ = nullptr;
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  void make(bool with_fake_device = true) { state_ = audio::AudioState::create(makeDeviceSideConfig(with_fake_device)); }
  uint64_t captured() {
    audio::LocalAudioStats stats;
    state_->getLocalAudioStats(stats);
    return stats.capture_count;
  }
  zorva::testing::ServiceLogCapture logs_;
  zorva_refptr<audio::AudioState> state_;
};

TEST_F(AudioState, MicrophoneTrackConnectsOnce) {
  make();
  EXPECT_EQ(0, state_->connectMicrophoneTrack());
  EXPECT_EQ(1, state_->transportWrapper()->microphoneTrackConnected());
  EXPECT_EQ(-1, state_->connectMicrophoneTrack());
  EXPECT_EQ(1, logs_.count("set connected_to_microphone_track_ to true fail"));
  EXPECT_EQ(0, state_->disconnectMicrophoneTrack());
  EXPECT_EQ(0, state_->transportWrapper()->microphoneTrackConnected());
  EXPECT_EQ(-1, state_->disconnectMicrophoneTrack());
}

TEST_F(AudioState, FakeTimerFollowsSourcesAndTheMicrophoneTrack) {
  make();
  ToneSource a(1000, 3000, 1);
  ToneSource b(500, 3000, 1);
  EXPECT_FALSE(state_->fakeAdmTimerDriving());
  ASSERT_TRUE(state_->addAudioSource(&a));
  EXPECT_TRUE(state_->fakeAdmTimerDriving());
  ASSERT_TRUE(state_->addAudioSource(&b));
  EXPECT_EQ(1, logs_.count("start fake adm timer driving.")) << "the second source starts nothing";
  EXPECT_FALSE(state_->addAudioSource(&b)) << "a source twice";
  EXPECT_EQ(1, logs_.count("number of sources 2"));
  xpal_vclock_advance(100);
  EXPECT_EQ(10u, captured());
  // A connected microphone track stops the clock; disconnecting restarts it.
  ASSERT_EQ(0, state_->connectMicrophoneTrack());
  EXPECT_FALSE(state_->fakeAdmTimerDriving());
  xpal_vclock_advance(100);
  EXPECT_EQ(10u, captured());
  ASSERT_EQ(0, state_->disconnectMicrophoneTrack());
  EXPECT_TRUE(state_->fakeAdmTimerDriving());
  xpal_vclock_advance(100);
  EXPECT_EQ(20u, captured());
  // Removing an unknown source changes nothing; the last one stops it.
  ToneSource unknown(1, 1, 1);
  state_->removeAudioSource(&unknown);
  state_->removeAudioSource(&a);
  EXPECT_TRUE(state_->fakeAdmTimerDriving());
  state_->removeAudioSource(&b);
  EXPECT_FALSE(state_->fakeAdmTimerDriving());
  xpal_vclock_advance(100);
  EXPECT_EQ(20u, captured());
  // With the microphone track connected, a first source starts nothing.
  ASSERT_EQ(0, state_->connectMicrophoneTrack());
  ASSERT_TRUE(state_->addAudioSource(&a));
  EXPECT_FALSE(state_->fakeAdmTimerDriving());
  state_->removeAudioSource(&a);
}

TEST_F(AudioState, WithoutAFakeDeviceNothingDrivesAndPullsAreRefused) {
  make(false);
  ToneSource a(1000, 3000, 1);
  ASSERT_TRUE(state_->addAudioSource(&a));
  EXPECT_FALSE(state_->fakeAdmTimerDriving());
  EXPECT_GE(logs_.count("fake_adm is invalid."), 1);
  EXPECT_EQ(0, state_->enableExternalAudioSink(true, 48000, 2));
  std::vector<int16_t> out(960);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 480;
  info.channelNum = 2;
  EXPECT_EQ(-1, state_->pullPlaybackAudioPcmData(out.data(), info));
  EXPECT_EQ(1, logs_.count("Can't pull playback audio pcm data, fake playout adm is nullptr"));
  state_->removeAudioSource(&a);
}

TEST_F(AudioState, BadExternalSinkParametersChangeNothing) {
  make();
  struct Case {
    int rate;
    int channels;
  };
  for (const Case c : {Case{48000, 3}, Case{0, 1}, Case{-1, 2}, Case{48000, 0}, Case{48000, -1}}) {
    EXPECT_EQ(-2, state_->enableExternalAudioSink(true, c.rate, c.channels)) << c.rate << "/" << c.channels;
    EXPECT_FALSE(state_->externalAudioSinkEnabled()) << "a refused enable leaves the sink off";
  }
  EXPECT_EQ(5, logs_.count("Invalid enable external audio sink parameter"));
  state_->SetPlayout(true);
  EXPECT_EQ(0, logs_.count("not allow set playout")) << "SetPlayout is not refused";
  // A valid enable refuses SetPlayout; a refused one afterwards keeps it so.
  ASSERT_EQ(0, state_->enableExternalAudioSink(true, 48000, 2));
  EXPECT_EQ(-2, state_->enableExternalAudioSink(true, 48000, 3));
  EXPECT_TRUE(state_->externalAudioSinkEnabled());
  std::vector<int16_t> out(960, 5);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 480;
  info.channelNum = 2;
  EXPECT_EQ(0, state_->pullPlaybackAudioPcmData(out.data(), info)) << "still pulling in the old format";
  state_->SetPlayout(true);
  EXPECT_EQ(1, logs_.count("external audio sink is enabled, not allow set playout!"));
  ASSERT_EQ(0, state_->enableExternalAudioSink(false, 0, 0));
  EXPECT_FALSE(state_->externalAudioSinkEnabled());
  state_->SetPlayout(false);
  EXPECT_EQ(1, logs_.count("not allow set playout"));
}

TEST_F(AudioState, ExternalSinkSwitchesTheTees) {
  make();
  auto& config = state_->configForTest();
  EXPECT_TRUE(config.real_tee->needMorePlayDataEnabled());
  EXPECT_FALSE(config.fake_tee->needMorePlayDataEnabled());
  ASSERT_EQ(0, state_->enableExternalAudioSink(true, 44100, 1));
  EXPECT_FALSE(config.real_tee->needMorePlayDataEnabled());
  EXPECT_TRUE(config.fake_tee->needMorePlayDataEnabled());
  ASSERT_EQ(0, state_->enableExternalAudioSink(false, 44100, 1));
  EXPECT_TRUE(config.real_tee->needMorePlayDataEnabled());
  EXPECT_FALSE(config.fake_tee->needMorePlayDataEnabled());
}

TEST_F(AudioState, ProcessingModulesByIndex) {
  make();
  auto& config = state_->configForTest();
  EXPECT_EQ(config.processing_modules[0], state_->getAudioProcessing(0));
  EXPECT_EQ(config.processing_modules[2], state_->getAudioProcessing(3));
  EXPECT_EQ(nullptr, state_->getAudioProcessing(2)) << "nothing installed at 2";
  EXPECT_EQ(nullptr, state_->getAudioProcessing(4));
  EXPECT_EQ(nullptr, state_->getAudioProcessing(-1));
  auto extra = audio::NoopAudioProcessing::create();
  state_->setAudioProcessing(2, extra);
  state_->setAudioProcessing(9, extra);
  EXPECT_EQ(extra, state_->getAudioProcessing(2));
  EXPECT_EQ(nullptr, state_->getAudioProcessing(9)) << "kept, but not handed out";
  state_->resetAudioProcessings();
  for (int index : {0, 1, 2, 3}) {
    auto* noop = static_cast<audio::NoopAudioProcessing*>(state_->getAudioProcessing(index).get());
    EXPECT_EQ(1, noop->captureResetsForTest()) << index;
  }
  EXPECT_EQ(config.processing_modules[0], state_->audio_processing());
  EXPECT_EQ(1, state_->audio_processing()->QueryValue());
  EXPECT_NE(nullptr, state_->audio_transport());
  EXPECT_NE(nullptr, state_->internal_audio_state());
  EXPECT_EQ(config.audio_device_module, state_->audio_device_module());
}

TEST_F(AudioState, ProcessingModuleAloneGivesItsStatistics) {
  audio::AudioState alone(audio::NoopAudioProcessing::create());
  audio::LocalAudioStats stats;
  stats.apm_stats.s1[0] = 5;
  alone.getLocalAudioStats(stats);
  EXPECT_EQ(audio::AudioProcessingStats(), stats.apm_stats);
  EXPECT_EQ(nullptr, alone.audio_transport());
  EXPECT_EQ(-1, alone.GetAudioInputStats().audio_level);
  EXPECT_EQ(2, logs_.count("[audio] no audio_state!"));
}

TEST_F(AudioState, SinkToggledFromTwoThreadsWhileAThirdPulls) {
  make();
  std::atomic<bool> stop{false};
  auto toggle = [&](int rate) {
    for (int i = 0; i < 200; ++i) {
      state_->enableExternalAudioSink(i % 3 != 0, rate, 1 + (i % 2));
    }
  };
  std::thread puller([&] {
    std::vector<int16_t> out(2 * 480 + 16, 0x4242);
    while (!stop.load()) {
      for (int16_t channels : {int16_t{1}, int16_t{2}}) {
        rtc::AudioPcmDataInfo info;
        info.samplesPerChannel = 441;
        info.channelNum = channels;
        const int rc = state_->pullPlaybackAudioPcmData(out.data(), info);
        ASSERT_TRUE(rc == 0 || rc == -1 || rc == -2) << rc;
        for (size_t i = 2 * 480; i < out.size(); ++i) ASSERT_EQ(0x4242, out[i]);
      }
    }
  });
  std::thread a(toggle, 44100);
  std::thread b(toggle, 48000);
  a.join();
  b.join();
  stop.store(true);
  puller.join();
}

}  // namespace audio_state_test
}  // namespace zorva
