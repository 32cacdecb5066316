// The engine's built-in effects as the service offers them: registered as
// "zorva.builtin" at every start, reachable through the service's extension
// calls, and creating the filters the composites of a track take.
#include <gtest/gtest.h>

#include <cstring>

#include "audio/nodes/audio_filter_composite.h"
#include "base/xpal_wrappers.h"
#include "service/extension_provider_registry.h"
#include "service_factory_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

class BuiltinExtensionsTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    // The virtual clock has to be on before the base fixture sets up the service, so that timers
    // are virtual from the start. TearDown goes the other way: service first, then the work left
    // on the queues, and the clock last.
    xpal_vclock_enable(1000, 1700000000000);
    ServiceFactoryFixture::SetUp();
  }
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  int enable(const char* extension, const char* track) {
    // The call's own return value only says that the request was accepted; the outcome arrives
    // through the ares. The start value of -100 differs from both results the tests expect, 0 and
    // -3, so an outcome that was not delivered cannot pass for one of them.
    base::XpalAres ares;
    EXPECT_EQ(0, service_->enableExtension("zorva.builtin", extension, track, 0, ares.id()));
    int64_t result = -100;
    xpal_ares_wait(ares.id(), -1, &result);
    return static_cast<int>(result);
  }
};

TEST_F(BuiltinExtensionsTest, StartRegistersTheBuiltinProviderEveryTime) {
  // The second round starts from a service created anew after a full release, which shows that
  // registration is not a one-time step of the process.
  for (int start = 0; start < 2; ++start) {
    initialize(true);
    rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
    ASSERT_NE(nullptr, registry);
    EXPECT_TRUE(registry->getProvider("zorva.builtin")) << "start " << start;
    EXPECT_STREQ("zorva.builtin%%formant_post", service_->getExtensionId("zorva.builtin", "formant_post"));
    EXPECT_STREQ("zorva.builtin%%file.builtin", service_->getExtensionId("zorva.builtin", "file.builtin"));
    EXPECT_EQ(nullptr, service_->getExtensionId("zorva.builtin", "pitch_post"))
        << "names the provider does not make are not catalogued";
    // Switched on for all tracks at start: the remote mixed playback chain
    // gets its equalizer.
    zorva_refptr<audio::AudioFilterCompositeWithExtension> mixed(
        new audio::AudioFilterCompositeWithExtension("remote_mixed_playback", {10006}, nullptr));
    ASSERT_EQ(1, mixed->getAudioFilterCount());
    EXPECT_STREQ("headphone_equalizer_remote_mixed_playback", mixed->getAudioFilterAt(0)->getName());
    // The composite and its filter are let go before the service that provided them is released.
    mixed = nullptr;
    while (ZorvaService::useCountForTest() > 0) ZorvaService::releaseService();
    EXPECT_EQ(nullptr, rtc::ExtensionProviderRegistry::instance()->getExtensionId("zorva.builtin",
                                                                                   "formant_post"))
        << "forgotten at release";
    // Work left over from the release runs before the next service is created.
    xpal_vclock_run_until_idle();
    service_ = static_cast<ZorvaService*>(createZorvaService());
  }
}

TEST_F(BuiltinExtensionsTest, EnabledForOneTrackThroughTheServiceAPI) {
  initialize(true);
  // An unknown name is accepted by the call and refused only in the delivered result.
  EXPECT_EQ(-3, enable("pitch_post", "track-9"));
  EXPECT_EQ(0, enable("sound_position_remote_playback", "track-9"));
  // Built after the extension was enabled and under the same track id, which is how it comes to
  // hold exactly one filter.
  zorva_refptr<audio::AudioFilterCompositeWithExtension> track(
      new audio::AudioFilterCompositeWithExtension("remote_track_playback", {10002}, "track-9"));
  ASSERT_EQ(1, track->getAudioFilterCount());
  auto filter = track->getAudioFilter("sound_position_remote_playback");
  ASSERT_TRUE(filter);
  const char* pan = "{\"pan\": -1}";
  EXPECT_EQ(0, filter->setProperty("parameter", pan, static_cast<int>(strlen(pan))));
  // The filter and the composite each have their own switch, and both are turned on before the
  // frame is processed.
  filter->setEnabled(true);
  track->setEnabled(true);
  auto in = std::make_unique<rtc::AudioPcmFrame>();
  in->sample_rate_hz_ = 48000;
  in->num_channels_ = 1;
  // 480 samples at 48000 Hz are 10 ms of audio.
  in->samples_per_channel_ = 480;
  for (int i = 0; i < 480; ++i) in->data_[i] = 10000;
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  out->CopyFrom(*in);
  ASSERT_TRUE(track->processFrame(*in, *out));
  // Panning turns the mono frame into interleaved stereo, so data_[0] is left and data_[1] right.
  // At pan -1 the left side keeps 10000 and the right drops to a tenth, 1000, rather than to
  // silence.
  EXPECT_EQ(2u, out->num_channels_);
  EXPECT_EQ(10000, out->data_[0]);
  EXPECT_EQ(1000, out->data_[1]);
}

}  // namespace
}  // namespace zorva::service::testing
