// The device manager as a started service hands it out: one manager, made
// over the engine's device module, the same on every request; none while
// the service's audio is disabled; refusing everything once the service is
// released.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap/service_configuration.h"
#include "audio/audio_device_manager_doubles.h"
#include "audio/device/audio_device_manager_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/service_start.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/engine_environment.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva {
namespace {

// The engine's manager with a device module of knobs, made on first use on
// the main queue.
class KnobEngineManager final : public rtc::IMediaEngineManager {
 public:
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() override {
    if (!knobs_) knobs_ = std::make_shared<testing::KnobDevice>(nullptr);
    return knobs_;
  }

 private:
  std::shared_ptr<testing::KnobDevice> knobs_;
};

// Real time, as an application starts a service.
class AudioDeviceManagerService : public zorva::testing::StartedServiceTest {
 protected:
  void SetUp() override {
    StartedServiceTest::SetUp();
    rtc::registerRtcServiceClasses();
    rtc::RtcGlobals::setDefaultMediaEngineManagerFactory([] { return std::make_shared<KnobEngineManager>(); });
  }
  service::ZorvaService* startService(bool audio) {
    start_.config().enableAudioProcessor = audio;
    return StartedServiceTest::startService();
  }
};

TEST_F(AudioDeviceManagerService, AStartedServiceHandsOutOneWorkingManagerUntilItsRelease) {
  service::ZorvaService* svc = startService(true);
  ASSERT_NE(nullptr, svc);
  zorva_refptr<rtc::IAudioDeviceManager> a = svc->createAudioDeviceManager();
  zorva_refptr<rtc::IAudioDeviceManager> b = svc->createAudioDeviceManager();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(nullptr, dynamic_cast<audio::AudioDeviceManagerImpl*>(a.get()));

  base::XpalAres set;
  EXPECT_EQ(0, a->setSpeakerVolume(66, set.id()));
  int64_t answer = -9;
  ASSERT_EQ(0, xpal_ares_wait(set.id(), -1, &answer));
  EXPECT_EQ(0, answer);
  unsigned int volume = 0;
  EXPECT_EQ(0, b->getSpeakerVolume(volume));
  EXPECT_EQ(66u, volume) << "through the engine's device module";
  rtc::AudioParameters params;
  EXPECT_EQ(-1, a->getPlayoutAudioParameters(&params)) << "the device tells no format yet";
  EXPECT_EQ(-2, a->getPlayoutAudioParameters(nullptr));

  b = nullptr;
  while (service::ZorvaService::useCountForTest() > 0) service::ZorvaService::releaseService();
  EXPECT_EQ(-1, a->getSpeakerVolume(volume)) << "the released service's manager refuses";
  EXPECT_EQ(-1, a->setSpeakerVolume(1, 0));
  a = nullptr;
}

TEST_F(AudioDeviceManagerService, NoManagerWhileAudioIsDisabled) {
  service::ZorvaService* svc = startService(false);
  ASSERT_NE(nullptr, svc);
  EXPECT_FALSE(svc->createAudioDeviceManager());
}

}  // namespace
}  // namespace zorva
