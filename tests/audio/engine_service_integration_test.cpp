// The media engine in a running service, as an application reaches it: a
// service started with the library's start hook and the audio device off
// runs the full engine; the public external sink and playback pull give
// silence at once and the engine's playout mix in the application's format;
// the exported clock reads the engine's; release stops the engine. The
// platform's bridge starts and stops with the service, and the devices it
// names pick the engine's processing through the peripheral policy when the
// device module reports a change.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ap/platform_bridge.h"
#include "ap/service_environment.h"
#include "audio/audio_engine.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_manager_impl.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/nodes/audio_node_mixer.h"
#include "audio/options/audio_options_manager.h"
#include "common_audio/resampler/push_resampler.h"
#include "base/xpal_wrappers.h"
#include "commons/audio_session_config.h"
#include "commons/config/config_store.h"
#include "fakes/audio_analysers.h"
#include "fakes/service_log_capture.h"
#include "fakes/service_start.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/media_engine_manager.h"
#include "service/engine_environment.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"
#include "zorva/zorva_service_config.h"

namespace harness_engine_service_integration {

using zorva::IZorvaService;
namespace ap = zorva::ap;
namespace audio = zorva::audio;
namespace commons = zorva::commons;
namespace rtc = zorva::rtc;
namespace service = zorva::service;

// A mono 440 Hz tone, continuous across pulls at whatever rate is asked.
class ToneSource final : public webrtc::AudioMixer::Source {
 public:
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) {
      samples[i] = static_cast<int16_t>(8000.0 * std::sin(phase_));
      phase_ += 2.0 * M_PI * 440.0 / rate;
    }
    frame->UpdateFrame(0, samples.data(), n, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                       1, nullptr, 0, nullptr, 0);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 440; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  double phase_ = 0;
};

// What the tests' platform reports through its bridge: a USB headset for
// recording and playout, and the order its steps ran in.
struct HeadsetPlatform {
  ap::PlatformDeviceVendorInfo record{"1234", "abcd"};
  ap::PlatformDeviceVendorInfo playout{"1234", "abcd"};
  std::vector<std::string> steps;
};
HeadsetPlatform& headsetPlatform() {
  static HeadsetPlatform platform;
  return platform;
}

class HeadsetBridge final : public ap::PlatformBridge {
 public:
  int getRecordDeviceVendorInfo(ap::PlatformDeviceVendorInfo& out) override {
    out = headsetPlatform().record;
    return 0;
  }
  int getPlayoutDeviceVendorInfo(ap::PlatformDeviceVendorInfo& out) override {
    out = headsetPlatform().playout;
    return 0;
  }

 protected:
  int initializeStep(int step, const ap::PlatformBridgeData& data) override {
    headsetPlatform().steps.push_back("start " + std::to_string(step) + (data.audioDevice ? " device" : ""));
    return 0;
  }
  int uninitializeStep(int step) override {
    headsetPlatform().steps.push_back("stop " + std::to_string(step));
    return 0;
  }
  int32_t sessionValue(int key) override { return key == ap::PlatformBridge::kSessionValueKey ? 7 : -9; }
};

void installHeadsetBridge(ap::ServiceEnvironmentHost& host) {
  host.createPlatformBridge = [](ap::ServiceEnvironment&) { return std::make_unique<HeadsetBridge>(); };
}

class EngineServiceIntegration : public zorva::testing::StartedServiceTest {
 protected:
  void TearDown() override {
    zorva::testing::StartedServiceTest::TearDown();
    rtc::RtcGlobals::setEnvironmentHostInstaller(nullptr);
    headsetPlatform() = HeadsetPlatform{};
    // The bridges and the route wrote the process-wide session record.
    commons::updateGlobalAudioSessionConfig([](commons::AudioSessionConfiguration& session) { session = {}; });
  }

  // A service made and initialised with the sound device switched as asked;
  // the initialisation's result in `result_`.
  IZorvaService* start(bool device) {
    IZorvaService* svc = createZorvaService();
    if (!svc) return nullptr;
    start_.config().enableAudioDevice = device;
    result_ = start_.initialize(svc);
    return svc;
  }

  static std::shared_ptr<rtc::MediaEngineManager> manager() {
    return std::dynamic_pointer_cast<rtc::MediaEngineManager>(rtc::RtcGlobals::instance().mediaEngineManager());
  }

  // A route change as the engine's device module reports it, handled by the
  // service's device manager on the main queue.
  static void routeChanges(rtc::MediaEngineManager& engine) {
    std::shared_ptr<audio::AudioDeviceModuleWrapper> module = engine.audioDeviceModule();
    ASSERT_NE(nullptr, module);
    module->eventManager()->CallbackOnRoutingChanged(5);
    ASSERT_EQ(0, zorva::base::callOnQueue(xpal_mpq_main(), 0, "test", [](uint64_t, void*) {}));
  }

  int result_ = -100;
};

TEST_F(EngineServiceIntegration, ExternalPlayoutThroughThePublicService) {
  zorva::testing::ServiceLogCapture log;
  rtc::registerRtcServiceClasses();
  IZorvaService* svc = start(false);
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, result_);
  std::shared_ptr<rtc::MediaEngineManager> engine = manager();
  ASSERT_NE(nullptr, engine) << "the start hook installs the manager";
  ASSERT_TRUE(engine->initialized());
  ASSERT_NE(nullptr, dynamic_cast<audio::AudioEngine*>(engine->engine())) << "the full engine runs";

  // The exported clock is the engine's.
  const int64_t before = static_cast<int64_t>(xpal_tick_now());
  const int64_t clock = getZorvaCurrentMonotonicTimeInMs();
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, static_cast<int64_t>(xpal_tick_now()));

  EXPECT_FALSE(svc->isExternalAudioSinkEnabled());
  EXPECT_EQ(0, svc->setExternalAudioSink(true, 48000, 2));
  EXPECT_TRUE(svc->isExternalAudioSinkEnabled());

  std::vector<int16_t> buffer(960, 77);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 480;
  info.channelNum = 2;
  info.sampleCount = 960;
  ASSERT_EQ(0, svc->pullPlaybackAudioPcmData(buffer.data(), info));
  for (int16_t s : buffer) ASSERT_EQ(0, s) << "silence while nothing plays";

  // Refused pulls write nothing.
  info.channelNum = 1;
  std::fill(buffer.begin(), buffer.end(), int16_t{77});
  EXPECT_EQ(-2, svc->pullPlaybackAudioPcmData(buffer.data(), info));
  EXPECT_EQ(77, buffer[0]);
  info.channelNum = 2;
  EXPECT_EQ(-2, svc->pullPlaybackAudioPcmData(nullptr, info));
  EXPECT_EQ(-2, svc->setExternalAudioSink(true, 0, 2));
  EXPECT_EQ(-2, svc->setExternalAudioSink(true, 48000, 3));
  EXPECT_TRUE(svc->isExternalAudioSinkEnabled()) << "a refused enable leaves the sink on";

  // A tone on the engine's playout comes out as 48 kHz stereo, in blocks
  // that need not be 10 ms.
  ToneSource tone;
  ASSERT_TRUE(engine->engine()->GetAudioMixer()->mixer().AddAudioSource(&tone));
  std::vector<int16_t> played;
  std::vector<int16_t> block(2 * 441);
  info.samplesPerChannel = 441;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(0, svc->pullPlaybackAudioPcmData(block.data(), info));
    played.insert(played.end(), block.begin(), block.end());
  }
  engine->engine()->GetAudioMixer()->mixer().RemoveAudioSource(&tone);
  const size_t frames = played.size() / 2;
  const std::vector<double> left = fakes::channelOf(played.data(), frames, 2, 0);
  const std::vector<double> right = fakes::channelOf(played.data(), frames, 2, 1);
  EXPECT_NEAR(440.0, fakes::dominantFrequencyHz(left, 48000), 1.0);
  EXPECT_EQ(left, right) << "mono playout on both channels";
  EXPECT_GT(fakes::peakDbfs(left), -20.0);

  // With the sink off again nothing feeds the pull: silence.
  EXPECT_EQ(0, svc->setExternalAudioSink(false, 0, 0));
  EXPECT_FALSE(svc->isExternalAudioSinkEnabled());
  std::fill(block.begin(), block.end(), int16_t{77});
  EXPECT_EQ(0, svc->pullPlaybackAudioPcmData(block.data(), info));
  for (int16_t s : block) ASSERT_EQ(0, s);

  // Release stops the engine, once.
  EXPECT_EQ(0, log.count("PrepareUnInit enter..."));
  EXPECT_EQ(0, svc->release());
  service::waitForMainQueueDeletions();
  EXPECT_FALSE(engine->initialized());
  EXPECT_EQ(nullptr, engine->audioState());
  EXPECT_EQ(-1, getZorvaCurrentMonotonicTimeInMs());
  EXPECT_EQ(1, log.count("PrepareUnInit enter...")) << "the release stops the running engine once";
}

TEST_F(EngineServiceIntegration, DeviceOnFailsAndNoHookStartsNoEngine) {
  rtc::registerRtcServiceClasses();
  IZorvaService* svc = start(true);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(-3, result_) << "there is no internal sound device";
  EXPECT_EQ(-7, svc->setExternalAudioSink(true, 48000, 2));
  EXPECT_EQ(-1, getZorvaCurrentMonotonicTimeInMs());
  svc->release();
  service::waitForMainQueueDeletions();

  // Without the hook the service starts, with no engine behind it.
  zorva::testing::resetServiceSeams();
  svc = start(true);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(0, result_);
  EXPECT_EQ(nullptr, manager());
  EXPECT_EQ(-7, svc->setExternalAudioSink(true, 48000, 2));
  EXPECT_EQ(-1, getZorvaCurrentMonotonicTimeInMs());
  svc->release();
}

// The platform's bridge starts with the service (its steps, then its session
// settings in the process-wide session record) and stops at release; the
// headset it names switches the engine's processing as the peripheral policy
// says whenever the device module reports a route change, and gives it back
// once another device is in use.
TEST_F(EngineServiceIntegration, ThePlatformsHeadsetPicksTheEnginesProcessing) {
  rtc::registerRtcServiceClasses();
  rtc::RtcGlobals::setEnvironmentHostInstaller(&installHeadsetBridge);
  commons::updateGlobalAudioSessionConfig([](commons::AudioSessionConfiguration& session) {
    session = {};
    session.audioRoute() = 3;
  });
  IZorvaService* svc = createZorvaService();
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, start_.initialize(svc, R"({"rtc.enable_dns":false,
      "che.audio.peripheral_policy":{"enable":1,"value":[{"VID":1234,"PID":"abcd","APMPolicy":{"AEC":0}}]}})"));
  EXPECT_EQ((std::vector<std::string>{"start 1", "start 2", "start 3"}), headsetPlatform().steps);
  const commons::AudioSessionConfiguration session = commons::getGlobalAudioSessionConfig();
  EXPECT_EQ(std::optional<bool>(true), session.flags[0]) << "audio processing on";
  EXPECT_EQ(std::optional<bool>(false), session.flags[1]) << "no sound device";
  EXPECT_EQ(std::optional<bool>(false), session.flags[2]) << "no video";
  EXPECT_EQ(std::optional<bool>(false), session.flags[3]) << "no remote configuration";
  EXPECT_EQ(std::optional<bool>(false), session.flags[4]) << "domains not limited";
  EXPECT_EQ(std::optional<double>(7.0), session.reals[0]);
  EXPECT_EQ(std::optional<int32_t>(-1), session.ints[1]);
  EXPECT_EQ(std::optional<int32_t>(3), session.audioRoute()) << "the route stays the platform's";

  std::shared_ptr<rtc::MediaEngineManager> engine = manager();
  ASSERT_NE(nullptr, engine);
  std::shared_ptr<audio::AudioOptionsManager> options = engine->engine()->GetAudioOptionsManager();
  ASSERT_NE(nullptr, options);
  zorva::audio::AudioOptions before;
  before.apm_enable_aec = true;
  before.apm_enable_agc = false;
  before.apm_enable_ns = false;
  ASSERT_TRUE(options->setAudioOptions(before, 90));
  zorva::zorva_refptr<rtc::IAudioDeviceManager> devices = svc->createAudioDeviceManager();
  ASSERT_TRUE(devices);

  routeChanges(*engine);
  zorva::audio::AudioOptions now = options->getAudioOptions();
  EXPECT_EQ(std::optional<bool>(false), now.apm_enable_aec) << "the headset cancels its own echo";
  EXPECT_EQ(std::optional<bool>(true), now.apm_enable_agc);
  EXPECT_EQ(std::optional<bool>(true), now.apm_enable_ns);

  headsetPlatform().record = {"5678", "efef"};
  routeChanges(*engine);
  now = options->getAudioOptions();
  EXPECT_EQ(std::optional<bool>(true), now.apm_enable_aec) << "another microphone: the engine's own again";
  EXPECT_EQ(std::optional<bool>(false), now.apm_enable_agc);
  EXPECT_EQ(std::optional<bool>(false), now.apm_enable_ns);

  devices = nullptr;
  EXPECT_EQ(0, svc->release());
  service::waitForMainQueueDeletions();
  EXPECT_EQ((std::vector<std::string>{"start 1", "start 2", "start 3", "stop 1", "stop 2", "stop 3"}),
            headsetPlatform().steps);
}

// Without a platform bridge the environment keeps the generic one, which
// knows of no device: a route change then looks up the empty key.
TEST_F(EngineServiceIntegration, TheGenericBridgeNamesNoDevice) {
  zorva::testing::ServiceLogCapture log;
  rtc::registerRtcServiceClasses();
  IZorvaService* svc = createZorvaService();
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, start_.initialize(svc, R"({"rtc.enable_dns":false,
      "che.audio.peripheral_policy":{"value":[{"VID":1234,"PID":"abcd"}]}})"));
  ap::ServiceEnvironment* environment = ap::getServiceEnvironment();
  ASSERT_NE(nullptr, environment);
  ap::PlatformBridge* bridge = environment->platformBridge();
  ASSERT_NE(nullptr, dynamic_cast<ap::ZorvaGenericBridge*>(bridge));
  EXPECT_TRUE(bridge->running());
  ap::PlatformDeviceVendorInfo info{"kept", "kept"};
  EXPECT_EQ(-4, bridge->getRecordDeviceVendorInfo(info));
  EXPECT_EQ(-4, bridge->getPlayoutDeviceVendorInfo(info));
  EXPECT_EQ("kept", info.vendorId);
  EXPECT_EQ(1, log.count("[USB] no ZorvaGenericBridge::getRecordDeviceVendorInfo"));
  EXPECT_EQ(1, log.count("[USB] no ZorvaGenericBridge::getPlayoutDeviceVendorInfo"));
  const commons::AudioSessionConfiguration session = commons::getGlobalAudioSessionConfig();
  EXPECT_EQ(std::optional<double>(0.0), session.reals[0]);
  EXPECT_EQ(std::optional<int32_t>(-1), session.ints[1]);

  std::shared_ptr<rtc::MediaEngineManager> engine = manager();
  ASSERT_NE(nullptr, engine);
  zorva::zorva_refptr<rtc::IAudioDeviceManager> devices = svc->createAudioDeviceManager();
  ASSERT_TRUE(devices);
  routeChanges(*engine);
  EXPECT_EQ(2, log.count("[USB] no ZorvaGenericBridge::getRecordDeviceVendorInfo"));
  EXPECT_EQ(1, log.count("[USB] search-Key = _, result = failed"));
  devices = nullptr;
  svc->release();
  service::waitForMainQueueDeletions();
}

class PartsOnTheRunPath : public EngineServiceIntegration {};

// Once the engine runs, the common-audio code writes into the program log
// instead of the application's standard output.
TEST_F(PartsOnTheRunPath, CommonAudioLinesGoToTheProgramLogOnceTheEngineRuns) {
  zorva::testing::ServiceLogCapture log;
  rtc::registerRtcServiceClasses();
  IZorvaService* svc = start(false);
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, result_);

  ::testing::internal::CaptureStdout();
  webrtc::PushResampler resampler;
  EXPECT_EQ(-1, resampler.InitializeIfNeeded(1000, 48000, 1, ""));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, printed.find("push_resampler")) << printed;
  EXPECT_EQ(1, log.count("push_resampler:110 - Resampler is invalid, src_sample_rate_hz:1000"));

  svc->release();
  service::waitForMainQueueDeletions();
}

// The receive mix tells the transport wrapper the rate it mixes at.
TEST_F(PartsOnTheRunPath, TheReceiveMixRateReachesTheTransportWrapper) {
  rtc::registerRtcServiceClasses();
  IZorvaService* svc = start(false);
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, result_);
  std::shared_ptr<rtc::MediaEngineManager> engine = manager();
  ASSERT_NE(nullptr, engine);
  std::shared_ptr<audio::AudioState> state = engine->engine()->GetAudioState();
  ASSERT_NE(nullptr, state);
  audio::AudioTransportWrapper* wrapper = state->transportWrapper();
  ASSERT_NE(nullptr, wrapper);
  ASSERT_EQ(0, svc->setExternalAudioSink(true, 32000, 1));

  std::vector<int16_t> block(320);
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 320;
  info.channelNum = 1;
  info.sampleCount = 320;
  // Nothing mixed yet: no rate to tell.
  ASSERT_EQ(0, svc->pullPlaybackAudioPcmData(block.data(), info));
  EXPECT_EQ(0, wrapper->playoutSampleRateHintForTest());

  ToneSource tone;  // prefers 48 kHz
  ASSERT_TRUE(engine->engine()->GetAudioMixer()->mixer().AddAudioSource(&tone));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, svc->pullPlaybackAudioPcmData(block.data(), info));
  engine->engine()->GetAudioMixer()->mixer().RemoveAudioSource(&tone);
  EXPECT_EQ(48000, wrapper->playoutSampleRateHintForTest()) << "the tone's rate, not the pull's";

  state.reset();
  svc->release();
  service::waitForMainQueueDeletions();
}

}  // namespace harness_engine_service_integration
