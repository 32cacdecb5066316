// The device side end to end on the virtual clock, with the engine's own
// pieces wired as the audio engine wires them: a tone source attached to the
// audio state is mixed into the fake device's capture and reaches the voice
// engine 100 times per virtual second at its level and frequency, following
// the microphone track; and a tone the voice engine plays comes out of the
// external sink, pulled in the application's own blocks, as a continuous
// stereo tone.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_state.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "device_side_doubles.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace device_side_end_to_end_test {

using audio::device_doubles::EngineTransportDouble;
using audio::device_doubles::makeDeviceSideConfig;
using audio::device_doubles::OffsetFilter;
using audio::device_doubles::ToneSource;

class DeviceSideEndToEnd : public ::testing::Test {
 protected:
  DeviceSideEndToEnd() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    state_ = audio::AudioState::create(makeDeviceSideConfig());
  }
  ~DeviceSideEndToEnd() override {
    state_ = nullptr;
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  int tapped() {
    std::lock_guard<std::mutex> lock(tap_.mu);
    return tap_.frames;
  }
  zorva::testing::ServiceLogCapture logs_;
  zorva_refptr<audio::AudioState> state_;
  EngineTransportDouble tap_;
};

TEST_F(DeviceSideEndToEnd, ToneSourceReachesTheVoiceEngineAt100FramesPerSecond) {
  constexpr double kAmplitude = 0.25 * 32767.0;
  ToneSource tone(1000, kAmplitude, 1);
  audio::UplinkAudioFrameProcessor& uplink = *state_->configForTest().uplink_processor;
  auto filter = OffsetFilter::make("observe", 0);
  OffsetFilter* filter_raw = filter.get();
  ASSERT_EQ(0, uplink.AddAudioFilter(filter, 0));
  // The capture tap after the uplink's mixer: what the send streams get.
  audio::RecordingCallbackSink tap_sink(&tap_);
  uplink.AddOrUpdateSink(&tap_sink, audio::AudioSinkWants{}, 2);

  ASSERT_TRUE(state_->addAudioSource(&tone));
  xpal_vclock_advance(999);
  EXPECT_EQ(99, tapped()) << "one tick before the second's end";
  xpal_vclock_advance(1);
  ASSERT_EQ(100, tapped());
  EXPECT_EQ(100, filter_raw->frames.load()) << "the filter and the tap see the same frames";
  {
    std::lock_guard<std::mutex> lock(tap_.mu);
    ASSERT_EQ(48000u, tap_.recorded.size());
    EXPECT_EQ(48000u, tap_.last_rate);
    const std::vector<double> got = fakes::toDoubles(tap_.recorded.data(), tap_.recorded.size());
    const std::vector<double> want = fakes::makeTone(1000, 48000, 48000, kAmplitude);
    EXPECT_NEAR(fakes::rmsDbfs(want), fakes::rmsDbfs(got), 0.1);
    EXPECT_NEAR(1000.0, fakes::dominantFrequencyHz(got, 48000), 1.0);
  }
  audio::LocalAudioStats stats;
  state_->getLocalAudioStats(stats);
  EXPECT_EQ(100u, stats.capture_count) << "the wrapper saw every capture buffer";

  // The microphone track takes over capture; releasing it gives it back.
  ASSERT_EQ(0, state_->connectMicrophoneTrack());
  xpal_vclock_advance(500);
  EXPECT_EQ(100, tapped());
  ASSERT_EQ(0, state_->disconnectMicrophoneTrack());
  xpal_vclock_advance(100);
  EXPECT_EQ(110, tapped());
  // Without a source nothing clocks capture.
  state_->removeAudioSource(&tone);
  xpal_vclock_advance(500);
  EXPECT_EQ(110, tapped());
  uplink.RemoveSink(&tap_sink, 2);
  EXPECT_EQ(0, uplink.RemoveAudioFilter(filter, 0));
}

TEST_F(DeviceSideEndToEnd, ExternalSinkPullsAContinuousStereoToneInTheApplicationsBlocks) {
  constexpr double kAmplitude = 8000;
  // The voice engine plays a mono tone, as a decoded receive stream would.
  ToneSource remote(440, kAmplitude, 1);
  auto mixer = state_->configForTest().mixer;
  ASSERT_TRUE(mixer->AddSource(&remote));
  ASSERT_EQ(0, state_->enableExternalAudioSink(true, 48000, 2));
  service::IAudioState& app_face = *state_;

  constexpr size_t kBlock = 441;
  constexpr int kPulls = 300;
  std::vector<int16_t> left;
  std::vector<int16_t> right;
  std::vector<int16_t> block(kBlock * 2 + 8, 0x2222);
  for (int i = 0; i < kPulls; ++i) {
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = kBlock;
    info.channelNum = 2;
    ASSERT_EQ(0, app_face.pullPlaybackAudioPcmData(block.data(), info));
    for (size_t k = kBlock * 2; k < block.size(); ++k) ASSERT_EQ(0x2222, block[k]) << "wrote past the block";
    for (size_t k = 0; k < kBlock; ++k) {
      left.push_back(block[2 * k]);
      right.push_back(block[2 * k + 1]);
    }
  }
  ASSERT_EQ(left, right) << "the mono tone in both channels";
  const std::vector<double> got = fakes::toDoubles(left.data(), left.size());
  const std::vector<double> reference = fakes::makeTone(440, 48000, left.size(), kAmplitude);
  EXPECT_GE(fakes::snrAfterAlignmentDb(reference, got, 960, 960), 50.0);
  EXPECT_NEAR(440.0, fakes::dominantFrequencyHz(got, 48000), 1.0);

  // Disabled again, the pull gives silence: nothing is registered.
  ASSERT_EQ(0, state_->enableExternalAudioSink(false, 0, 0));
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = kBlock;
  info.channelNum = 2;
  ASSERT_EQ(0, app_face.pullPlaybackAudioPcmData(block.data(), info));
  for (size_t k = 0; k < kBlock * 2; ++k) ASSERT_EQ(0, block[k]);
  mixer->RemoveSource(&remote);
}

}  // namespace device_side_end_to_end_test
}  // namespace zorva
