// The media engine in a running service, as an application reaches it: a
// service started with the library's start hook and the audio device off
// runs the full engine; the public external sink and playback pull give
// silence at once and the engine's playout mix in the application's format;
// the exported clock reads the engine's; release stops the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/nodes/audio_node_mixer.h"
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

class EngineServiceIntegration : public zorva::testing::StartedServiceTest {
 protected:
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

}  // namespace harness_engine_service_integration
