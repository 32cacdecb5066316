// Local tracks made by a started service: a PCM track over an application's
// PCM data sender and one over a mixer of tracks. A 1 kHz tone pushed
// through the sender reaches the uplink once the 260 ms send delay has
// filled, at half amplitude under publish volume 50, and the playback
// processing once the 160 ms local-playback delay has.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_start.h"
#include "local_track_support.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/engine_environment.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::audio {
namespace harness_local_track_end_to_end_test {

using local_track_support::AudioStateDouble;
using local_track_support::EngineDouble;

// One pull of every source at 48 kHz stereo, summed: what a mixer hands on.
// The first channel's samples, or none when every source was muted.
std::vector<double> mixOnce(const std::vector<std::shared_ptr<AudioNodeMixerSource>>& sources) {
  std::vector<double> mix;
  for (const auto& source : sources) {
    webrtc::AudioFrame frame;
    if (source->GetAudioFrameWithInfo(48000, &frame) !=
        webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) {
      continue;
    }
    const auto left = ::fakes::channelOf(frame.data(), frame.samples_per_channel_,
                                                frame.num_channels_, 0);
    if (mix.empty()) mix.assign(left.size(), 0.0);
    for (size_t i = 0; i < left.size() && i < mix.size(); ++i) mix[i] += left[i];
  }
  return mix;
}

class LocalTrackEndToEnd : public zorva::testing::StartedServiceTest {
 protected:
  void SetUp() override {
    StartedServiceTest::SetUp();
    rtc::registerRtcServiceClasses();
    setTrackEngine(engine_);
    service_ = startService();
    ASSERT_NE(nullptr, service_);
  }
  void TearDown() override {
    StartedServiceTest::TearDown();
    setTrackEngine(nullptr);
  }
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  service::ZorvaService* service_ = nullptr;
};

TEST_F(LocalTrackEndToEnd, ToneReachesTheUplinkAfterTheSendDelayAndPlaybackAfterItsOwn) {
  zorva_refptr<rtc::IAudioPcmDataSender> sender(
      new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(sender);
  ASSERT_NE(nullptr, track.get());
  auto* ex = dynamic_cast<rtc::ILocalAudioTrackEx*>(track.get());
  ASSERT_NE(nullptr, ex);

  auto uplink = std::make_shared<AudioStateDouble>();
  base::XpalAres volume;
  ASSERT_EQ(0, track->adjustPublishVolume(50, volume.id()));
  ASSERT_EQ(0, xpal_ares_wait(volume.id(), -1, nullptr));
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, nullptr));
  onMain([&] { ex->attach(uplink, nullptr, 7); });
  base::XpalAres playback;
  ASSERT_EQ(0, track->enableLocalPlayback(true, true, playback.id()));
  int64_t result = -1;
  ASSERT_EQ(0, xpal_ares_wait(playback.id(), -1, &result));
  ASSERT_EQ(0, result);
  ASSERT_EQ(1u, uplink->uplinkCount());
  ASSERT_EQ(1, engine_->state->playback.sourceCount());

  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 16000.0, 0.0));
  std::vector<int16_t> stereo(960);
  int heard_uplink_at = -1;
  int heard_playback_at = -1;
  double uplink_peak = 0;
  double playback_peak = 0;
  for (int frame = 0; frame < 40; ++frame) {
    for (int i = 0; i < 480; ++i) stereo[2 * i] = stereo[2 * i + 1] = tone[frame * 480 + i];
    ASSERT_EQ(0, sender->sendAudioPcmDataDirect(stereo.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE,
                                                2, 48000));
    const auto up = mixOnce(uplink->uplink);
    const auto local = mixOnce(engine_->state->playback.sources);
    if (!up.empty() && heard_uplink_at < 0) heard_uplink_at = frame + 1;
    if (!local.empty() && heard_playback_at < 0) heard_playback_at = frame + 1;
    if (!up.empty()) uplink_peak = ::fakes::peakDbfs(up);
    if (!local.empty()) playback_peak = ::fakes::peakDbfs(local);
    if (frame == 39) {
      EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(up, 48000), 120.0);
    }
  }
  // 26 and 16 frames must be queued before the first one leaves.
  EXPECT_EQ(26, heard_uplink_at);
  EXPECT_EQ(16, heard_playback_at);
  // Half the amplitude is 6 dB below local playback, which runs at 100.
  EXPECT_NEAR(playback_peak - 6.02, uplink_peak, 0.5);
  onMain([&] { ex->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(0u, uplink->uplinkCount());
  track = nullptr;
}

TEST_F(LocalTrackEndToEnd, ServiceMakesATrackOverAMixerOfTracks) {
  zorva_refptr<rtc::ILocalAudioTrack> mixed = service_->createLocalMixedAudioTrack();
  // The mixed track is not made yet; a mixer of tracks is, and a PCM track
  // over it.
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(
      service::serviceMediaFactory().newAudioMixerSource());
  ASSERT_NE(nullptr, mixer.get());
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(mixer);
  ASSERT_NE(nullptr, track.get());
  EXPECT_NE(nullptr, dynamic_cast<LocalAudioTrackPcmImpl*>(track.get()));
  EXPECT_EQ(nullptr, service_->createCustomAudioTrack(zorva_refptr<rtc::IRemoteAudioMixerSource>()).get());
  track = nullptr;
  mixer = nullptr;
  mixed = nullptr;
}

}  // namespace harness_local_track_end_to_end_test
}  // namespace zorva::audio
