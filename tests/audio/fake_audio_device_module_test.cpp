// The fake device's two clocks: capture buffers paced by the wall clock on
// the main queue (catch-up, restart when too far behind or when the clock
// steps back), and pulled playout through the fine buffer with the pull's
// bounds checked.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/device/fake_audio_device_module.h"
#include "device_side_doubles.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace fake_audio_device_module_test {

using audio::device_doubles::EngineTransportDouble;

class FakeAudioDeviceModule : public ::testing::Test {
 protected:
  FakeAudioDeviceModule() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    module_ = audio::FakeAudioDeviceModule::create();
  }
  ~FakeAudioDeviceModule() override {
    module_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  int buffers() {
    std::lock_guard<std::mutex> lock(transport_.mu);
    return transport_.frames;
  }
  zorva::testing::ServiceLogCapture logs_;
  EngineTransportDouble transport_{440, 4000};
  std::shared_ptr<audio::FakeAudioDeviceModule> module_;
};

TEST_F(FakeAudioDeviceModule, CaptureClockCatchesUpAndRestartsWhenTooFarBehind) {
  ASSERT_EQ(0, module_->RegisterRecordingCallback(&transport_));
  ASSERT_EQ(0, module_->StartTimer());
  EXPECT_EQ(-1, module_->StartTimer());
  EXPECT_EQ(1, logs_.count("already started mix"));
  xpal_vclock_advance(9);
  EXPECT_EQ(0, buffers()) << "one tick minus one ms";
  xpal_vclock_advance(1);
  EXPECT_EQ(1, buffers()) << "the first tick delivers exactly one buffer";
  {
    std::lock_guard<std::mutex> lock(transport_.mu);
    EXPECT_EQ(48000u, transport_.last_rate);
    EXPECT_EQ(480u, transport_.recorded.size());
    for (int16_t s : transport_.recorded) ASSERT_EQ(0, s) << "silent buffers";
  }
  // The next tick sees 35 ms since the start: target 4, three in one step.
  xpal_vclock_jump_wall(25);
  xpal_vclock_advance(10);
  EXPECT_EQ(4, buffers());
  EXPECT_EQ(4u, module_->deliveredForTest());
  // Far behind: the backlog is dropped and the clock restarts with one.
  xpal_vclock_jump_wall(200);
  xpal_vclock_advance(10);
  EXPECT_EQ(5, buffers());
  EXPECT_EQ(1u, module_->deliveredForTest());
  // Ten behind is still caught up.
  xpal_vclock_jump_wall(90);
  xpal_vclock_advance(10);
  EXPECT_EQ(15, buffers());
  // A wall clock stepping back restarts it.
  xpal_vclock_jump_wall(-3600 * 1000);
  xpal_vclock_advance(10);
  EXPECT_EQ(16, buffers());
  EXPECT_EQ(1u, module_->deliveredForTest());
  xpal_vclock_advance(1000);
  EXPECT_EQ(116, buffers()) << "100 buffers per virtual second";
  ASSERT_EQ(0, module_->StopTimer());
  EXPECT_FALSE(module_->started());
  xpal_vclock_advance(100);
  EXPECT_EQ(116, buffers());
  // Restartable.
  ASSERT_EQ(0, module_->StartTimer());
  xpal_vclock_advance(10);
  EXPECT_EQ(117, buffers());
}

// The lag limit exactly: a tick that finds the target 10 ahead delivers the
// backlog, one that finds it 11 ahead drops it and restarts with one buffer.
TEST_F(FakeAudioDeviceModule, TenBehindCatchesUpElevenBehindRestarts) {
  struct Case {
    int behind;
    int delivered_in_step;
    uint64_t delivered_after;
  };
  ASSERT_EQ(0, module_->RegisterRecordingCallback(&transport_));
  for (const Case c : {Case{10, 10, 11}, Case{11, 1, 1}}) {
    ASSERT_EQ(0, module_->StartTimer());
    xpal_vclock_advance(10);
    ASSERT_EQ(1u, module_->deliveredForTest()) << "the first tick sets the start";
    const int before = buffers();
    // The next tick comes 10 ms later on the timer; the wall clock has moved
    // on so far that the target is `behind` ahead of what was delivered.
    xpal_vclock_jump_wall(10 * (c.behind - 1));
    xpal_vclock_advance(10);
    EXPECT_EQ(c.delivered_in_step, buffers() - before) << c.behind << " behind";
    EXPECT_EQ(c.delivered_after, module_->deliveredForTest()) << c.behind << " behind";
    ASSERT_EQ(0, module_->StopTimer());
  }
}

TEST_F(FakeAudioDeviceModule, WallClockJumpingByHoursNeverBursts) {
  ASSERT_EQ(0, module_->RegisterRecordingCallback(&transport_));
  ASSERT_EQ(0, module_->StartTimer());
  int last = 0;
  for (int step = 0; step < 40; ++step) {
    xpal_vclock_jump_wall((step % 2 == 0 ? 1 : -1) * (step + 1) * 3600LL * 1000);
    xpal_vclock_advance(10);
    const int now = buffers();
    ASSERT_LE(now - last, 10) << "step " << step;
    ASSERT_GE(now - last, 1);
    last = now;
  }
}

TEST_F(FakeAudioDeviceModule, SamePlayoutParametersKeepTheRegistration) {
  EXPECT_EQ(-1, module_->RegisterPlayoutCallback(&transport_)) << "no playout buffer yet";
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 441;
  info.channelNum = 2;
  std::vector<int16_t> out(882, 7);
  EXPECT_EQ(-1, module_->PullPlayoutData(out.data(), info));
  ASSERT_EQ(0, module_->SetPlayoutParameters(44100, 2));
  webrtc::AudioDeviceBuffer* first = module_->playoutBufferForTest();
  ASSERT_EQ(0, module_->RegisterPlayoutCallback(&transport_));
  ASSERT_EQ(0, module_->StartPlayout());
  ASSERT_EQ(0, module_->SetPlayoutParameters(44100, 2));
  EXPECT_EQ(first, module_->playoutBufferForTest());
  ASSERT_EQ(0, module_->PullPlayoutData(out.data(), info));
  EXPECT_EQ(1, transport_.play_requests) << "still registered";
  ASSERT_EQ(0, module_->SetPlayoutParameters(48000, 2));
  EXPECT_NE(first, module_->playoutBufferForTest());
  EXPECT_EQ(48000, module_->playoutSampleRate());
  info.samplesPerChannel = 480;
  std::vector<int16_t> more(960, 7);
  ASSERT_EQ(0, module_->PullPlayoutData(more.data(), info));
  EXPECT_EQ(1, transport_.play_requests) << "the new buffers have no transport";
  for (int16_t s : more) ASSERT_EQ(0, s);
}

TEST_F(FakeAudioDeviceModule, PullsAreBoundedByTheirOwnRecord) {
  ASSERT_EQ(0, module_->SetPlayoutParameters(48000, 2));
  ASSERT_EQ(0, module_->RegisterPlayoutCallback(&transport_));
  ASSERT_EQ(0, module_->StartPlayout());
  struct Case {
    const char* name;
    uint64_t samples_per_channel;
    int16_t channels;
    bool null_destination;
    int expected;
  };
  const Case cases[] = {
      {"zero samples", 0, 2, false, 0},        {"zero samples, null buffer", 0, 2, true, 0},
      {"null buffer", 480, 2, true, -2},       {"channels 0", 480, 0, false, -2},
      {"channels 3", 480, 3, false, -2},       {"channels -1", 480, -1, false, -2},
      {"mono into stereo", 480, 1, false, -2}, {"huge", uint64_t{1} << 40, 2, false, -2},
      {"one second", 48000, 2, false, 0},
  };
  for (const Case& c : cases) {
    constexpr int16_t kGuard = 0x3c3c;
    std::vector<int16_t> out(96000 + 8, kGuard);
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = c.samples_per_channel;
    info.channelNum = c.channels;
    EXPECT_EQ(c.expected, module_->PullPlayoutData(c.null_destination ? nullptr : out.data(), info)) << c.name;
    const size_t written = c.expected == 0 ? static_cast<size_t>(c.samples_per_channel) * 2 : 0;
    for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(kGuard, out[i]) << c.name << " wrote at " << i;
  }
}

TEST_F(FakeAudioDeviceModule, RateTooLowForA10MsChunkGivesSilence) {
  ASSERT_EQ(0, module_->SetPlayoutParameters(1, 1));
  ASSERT_EQ(0, module_->RegisterPlayoutCallback(&transport_));
  ASSERT_EQ(0, module_->StartPlayout());
  std::vector<int16_t> out(1, 99);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 1;
  info.channelNum = 1;
  EXPECT_EQ(0, module_->PullPlayoutData(out.data(), info));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(0, transport_.play_requests);
}

}  // namespace fake_audio_device_module_test
}  // namespace zorva
