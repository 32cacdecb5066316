// The engine adapter's least pieces: the congestion-control chains a
// connection's sender is built with, the engine's NTP clock, the device
// module wrapper over a null or failing device, the gain stage's limits,
// and the service globals handing a connection a real sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "audio/device/audio_device_module_wrapper.h"
#include "audio/congestion_control_sender.h"
#include "audio/media_engine_clock.h"
#include "base/xpal_wrappers.h"
#include "rtc/media_engine_manager.h"
#include "service/globals/rtc_globals.h"
#include "webrtc/audio/volume_gain.h"
#include "webrtc/call_rig.h"
#include "webrtc/rtc_base/time_utils.h"

namespace engine_stand_ins {

// Checks the engine adapter's small parts on virtual time, reading results from return values, out
// parameters and captured log lines. Most tests build one part directly and try its edge values.
// The last one takes the whole route: it installs the media engine manager, starts the service
// globals on the main queue, asks their manager for a sender, and then takes everything down in
// the opposite order.
class EngineAdapterStandIns : public ::testing::Test {
 protected:
  // Declared before the log, so virtual time is set up first and outlives it.
  call_rig::VirtualTime time;
  call_rig::LogLines log;
};

TEST_F(EngineAdapterStandIns, ControllerTypeChoosesTheChain) {
  struct Case {
    int32_t type;
    int32_t version;
    const char* line;  // null: no controller line
  };
  // Type 3 is built without any controller line, type 0 logs version 1.0 and type 1 logs version
  // 2.0.
  const Case cases[] = {{3, 0, nullptr}, {0, 0, "[MEM]: create zorva cc 1.0!"}, {1, 7, "[MEM]: create zorva cc 2.0!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log.Clear();
    zorva::audio::CongestionControlSettings settings;
    settings.cc_type = c.type;
    settings.cc_config.cc_version = c.version;
    std::unique_ptr<zorva::audio::CongestionControlSender> sender = zorva::audio::createCongestionControlSender(settings);
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(c.type, sender->ccType());
    // The shorter text matches the line of either version, so this also rules out a second
    // controller being created beside the expected one.
    EXPECT_EQ(c.line ? 1u : 0u, log.Count("create zorva cc"));
    if (c.line) {
      EXPECT_EQ(1u, log.Count(c.line));
    }
    // The chain runs: the call takes the network up and down.
    sender->setNetworkState(1, 0);
    sender->setNetworkState(2, 1);
    sender->setMtu(1200);
    EXPECT_EQ(1200, sender->mtu());
    // One virtual second lets the call's timed work run before its statistics are read.
    xpal_vclock_advance(1000);
    EXPECT_GE(sender->call().GetStats().send_bandwidth_bps, 0);
  }
}

TEST_F(EngineAdapterStandIns, EngineClockHasNoEpochOffset) {
  zorva::audio::MediaEngineClock* clock = zorva::audio::MediaEngineClock::installed();
  // Asking twice must give the same object, as there is one installed clock.
  EXPECT_EQ(clock, zorva::audio::MediaEngineClock::installed());
  // Virtual time stands still between this reading and the next, so the two can be compared
  // exactly.
  const int64_t ms = ::rtc::TimeMillis();
  const uint64_t ntp = clock->CurrentNtpTime();
  // The upper 32 bits are whole seconds and the lower 32 the fraction. They match the plain
  // milliseconds with nothing added for NTP's 1900 epoch.
  EXPECT_EQ(static_cast<uint64_t>(ms / 1000), ntp >> 32);
  EXPECT_EQ(ntp, webrtc::Clock::GetRealTimeClock()->CurrentSourceNtpTime());
  xpal_vclock_advance(1500);
  // The 1500 is added before dividing so that the remainder carries: from 600 ms past a second,
  // (600 + 1500) / 1000 moves on by 2 and not 1.
  EXPECT_EQ(static_cast<uint64_t>((ms + 1500) / 1000), clock->CurrentNtpTime() >> 32);
  // Half a second is half of 2^32, which is 2^31.
  EXPECT_EQ((uint64_t{1} << 31), zorva::audio::MediaEngineClock::NtpOfMilliseconds(500));
  // 3250 ms is 3 in the upper half and a quarter second, 2^32 / 4 = 2^30, in the lower.
  EXPECT_EQ((uint64_t{3} << 32) | (uint64_t{1} << 30), zorva::audio::MediaEngineClock::NtpOfMilliseconds(3250));
}

TEST_F(EngineAdapterStandIns, GainIsClampedToZeroToFour) {
  struct Case {
    float given;
    float stored;
  };
  // Covers both sides and both ends of the range: -1 becomes 0 and 9 becomes 4, while 0, 2.5 and 4
  // are stored unchanged. Exact comparison works because nothing is calculated.
  for (const Case& c : {Case{-1.0f, 0.0f}, Case{0.0f, 0.0f}, Case{2.5f, 2.5f}, Case{4.0f, 4.0f}, Case{9.0f, 4.0f}}) {
    webrtc::VolumeGain gain;
    gain.SetGain(c.given);
    EXPECT_EQ(c.stored, gain.gain()) << c.given;
  }
}

// A device whose delay queries fail.
class FailingDevice final : public webrtc::AudioDeviceModule {
 public:
  // Writes a value and fails all the same, so the test can tell whether the wrapper lets the 77
  // through.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = 77;
    return -1;
  }
  int32_t RecordingDelay(uint16_t*) const override { return -1; }
  // Differs from what the test expects of the wrapper, which takes the mode from its configuration
  // record and not from the device.
  std::optional<int> RecordingDelayMode() const override { return 5; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport*) override { return -1; }
  int32_t Init() override { return -1; }
  int32_t SetPlayoutDevice(DeviceSelector) override { return -1; }
  int32_t InitSpeaker() override { return -1; }
  // Like the playout delay, this reports true together with a failure; the wrapper has to answer
  // false.
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = true;
    return -1;
  }
  int32_t SetStereoPlayout(bool) override { return -1; }
  int32_t SetRecordingDevice(DeviceSelector) override { return -1; }
  int32_t InitMicrophone() override { return -1; }
  int32_t StereoRecordingIsAvailable(bool*) const override { return -1; }
  int32_t SetStereoRecording(bool) override { return -1; }
  bool PlayoutIsInitialized() const override { return false; }
  int32_t InitPlayout() override { return -1; }
  int32_t StartPlayout() override { return -1; }
  int32_t StopPlayout() override { return -1; }
  bool Playing() const override { return false; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t InitRecording() override { return -1; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return -1; }
  bool Recording() const override { return false; }
};

TEST_F(EngineAdapterStandIns, DeviceModuleOverNullAndFailingDevices) {
  // Without a device every operation answers its default; the
  // configuration record still gives the recording-delay mode.
  zorva::audio::AudioDeviceModuleWrapper null_device(nullptr, {3});
  EXPECT_EQ(3, null_device.RecordingDelayMode());
  // Starts at 9 so that the 0 checked below must have been written by the wrapper.
  uint16_t delay = 9;
  EXPECT_EQ(-1, null_device.PlayoutDelay(&delay));
  EXPECT_EQ(0, delay);
  bool stereo = true;
  webrtc::AudioDeviceModule::DeviceSelector selector;
  // The calls in the braces run from left to right, and all of them before the first result is
  // checked.
  for (int32_t result :
       {null_device.Init(), null_device.SetPlayoutDevice(selector), null_device.InitSpeaker(),
        null_device.StereoPlayoutIsAvailable(&stereo), null_device.SetStereoPlayout(false),
        null_device.SetRecordingDevice(selector), null_device.InitMicrophone(),
        null_device.StereoRecordingIsAvailable(&stereo), null_device.SetStereoRecording(false),
        null_device.InitPlayout(), null_device.StartPlayout(), null_device.InitRecording(),
        null_device.StartRecording()}) {
    EXPECT_EQ(-1, result);
  }
  EXPECT_FALSE(stereo);
  EXPECT_FALSE(null_device.Playing());
  EXPECT_FALSE(null_device.Recording());

  zorva::audio::AudioDeviceModuleWrapper failing(std::make_shared<FailingDevice>());
  // Set back to 9, since the 0 left by the first wrapper would pass without any write.
  delay = 9;
  EXPECT_EQ(-1, failing.PlayoutDelay(&delay));
  EXPECT_EQ(0, delay);
  EXPECT_EQ(-1, failing.RecordingDelay(&delay));
  EXPECT_EQ(-1, failing.StereoPlayoutIsAvailable(&stereo));
  // The device sets its flag to true, so false here means that the wrapper did not hand on the
  // failed answer.
  EXPECT_FALSE(stereo);
  // This wrapper was built without a configuration record, so there is no mode, even though the
  // device would say 5.
  EXPECT_EQ(std::nullopt, failing.RecordingDelayMode());
}

// The globals' default manager makes a connection's sender over a real call.
TEST_F(EngineAdapterStandIns, ServiceGlobalsGiveAConnectionARealSender) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zp-standins-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  zorva::rtc::installMediaEngineManager();
  std::unique_ptr<zorva::rtc::RtcGlobals> globals;
  // Runs a step on the main queue and is done with it on return; the lines after each call rely on
  // that. An ASSERT inside a step leaves only that step's lambda, not the test.
  const auto on_main = [](const std::function<void()>& fn) {
    ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  };
  on_main([&] {
    zorva::rtc::RtcGlobalsOptions options;
    options.cacheDirectory = dir;
    // Answers with fixed limits, so the result does not depend on those of the process running the
    // test.
    options.openFileLimit.get = [](uint64_t* s, uint64_t* h) {
      *s = 8192;
      *h = 8192;
      return 0;
    };
    globals = std::make_unique<zorva::rtc::RtcGlobals>(std::move(options));
    globals->initService();
  });
  std::shared_ptr<zorva::rtc::IMediaEngineManager> manager = globals->mediaEngineManager();
  ASSERT_NE(nullptr, manager);
  on_main([&] {
    zorva::rtc::CcSenderConfig config;
    config.audioProcessing = false;
    config.videoEnabled = false;
    // With audio and video both off there is nothing to send, and the manager returns null.
    EXPECT_EQ(nullptr, manager->createCongestionControlSender(config));
    config.audioProcessing = true;
    config.ccType = 0;
    // The flag outweighs the type: ccType 0 alone gave version 1.0 in the chain test, but with
    // this set the 2.0 line appears.
    config.newCongestionControl = 1;
    std::shared_ptr<zorva::rtc::ICongestionControlSender> sender = manager->createCongestionControlSender(config);
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(1u, log.Count("[MEM]: create zorva cc 2.0!"));
    // The cast reaches the engine's own sender behind the interface, to show that the MTU and the
    // allocation settings really arrive there.
    auto* engine = dynamic_cast<zorva::rtc::EngineCongestionControlSender*>(sender.get());
    ASSERT_NE(nullptr, engine);
    sender->setMtu(1400);
    EXPECT_EQ(1400, engine->engine().mtu());
    zorva::rtc::AudioAllocationSettings allocation;
    allocation.share = 0.5;
    sender->setAllocationSettings(allocation);
    EXPECT_EQ(0.5, engine->allocationSettings().share);
    sender->setNetworkState(zorva::rtc::ICongestionControlSender::kMediaAudio,
                            zorva::rtc::ICongestionControlSender::kNetworkUp);
  });
  // The test's own reference goes first, so that it does not keep the manager alive past the
  // globals, which are then destroyed on the main queue where they were made.
  manager.reset();
  on_main([&] { globals.reset(); });
  // Work left over from the teardown runs before the cache directory is deleted.
  xpal_vclock_run_until_idle();
  // With an error code remove_all reports a failure instead of throwing, so a leftover directory
  // does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace engine_stand_ins
