// Local tracks made by a started service: a PCM track over an application's
// PCM data sender and one over a mixer of tracks. A 1 kHz tone pushed
// through the sender reaches the uplink once the 260 ms send delay has
// filled, at half amplitude under publish volume 50, and the playback
// processing once the 160 ms local-playback delay has.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "audio/audio_engine.h"
#include "audio/audio_state.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_media_player_impl.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_start.h"
#include "local_track_support.h"
#include "started_track_service.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/media_engine_manager.h"
#include "service/globals/rtc_globals.h"
#include "webrtc/api/audio/audio_frame.h"
#include "service/engine_environment.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::audio {
namespace harness_local_track_end_to_end_test {

using local_track_support::AudioStateDouble;
using local_track_support::EngineDouble;
using local_track_support::PlayerOutputDouble;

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

// Keeps channel 0 of every frame the engine's uplink mixer hands on; frames
// arrive on the main queue, which the fake device's capture clock runs on.
class UplinkTap final : public IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& frame) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto left = ::fakes::channelOf(frame.data(), frame.samples_per_channel_, frame.num_channels_, 0);
    frames_.push_back(left);
    return 0;
  }
  std::vector<std::vector<double>> frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<double>> frames_;
};

// The frames from `first` on, joined.
std::vector<double> joined(const std::vector<std::vector<double>>& frames, size_t first) {
  std::vector<double> out;
  for (size_t i = first; i < frames.size(); ++i) out.insert(out.end(), frames[i].begin(), frames[i].end());
  return out;
}

class LocalTrackEndToEnd : public local_track_support::StartedTrackServiceTest {
 protected:
  void TearDown() override {
    if (xpal_vclock_enabled()) {
      xpal_vclock_run_until_idle();
      xpal_vclock_disable();
    }
    StartedTrackServiceTest::TearDown();
  }
  // Puts the double in place of the engine the service installed.
  void useEngineDouble() { setTrackEngine(engine_); }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
};

TEST_F(LocalTrackEndToEnd, ToneReachesTheUplinkAfterTheSendDelayAndPlaybackAfterItsOwn) {
  useEngineDouble();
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

// The engine the started service runs is the one the tracks reach: a PCM
// track attached to its default state feeds the uplink mixer the capture
// clock drives, and its local playback reaches the application's playout
// pull. Stopping the service takes the engine away from the tracks.
TEST_F(LocalTrackEndToEnd, StartedEngineCarriesAPcmTrackToUplinkAndPlayout) {
  auto manager = std::dynamic_pointer_cast<rtc::MediaEngineManager>(rtc::RtcGlobals::instance().mediaEngineManager());
  ASSERT_NE(nullptr, manager);
  auto* full = dynamic_cast<AudioEngine*>(manager->engine());
  ASSERT_NE(nullptr, full) << "the full engine runs";
  const std::shared_ptr<ITrackEngine> engine = trackEngine();
  ASSERT_NE(nullptr, engine) << "the engine's start installs the tracks' engine";
  EXPECT_TRUE(engine->hasDeviceModule());
  const std::shared_ptr<ITrackAudioState> state = engine->defaultAudioState();
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(full->GetAudioState().get(), state->engineState());
  EXPECT_EQ(state, engine->defaultAudioState()) << "one face for every track";
  ASSERT_NE(nullptr, state->playbackProcessing());

  xpal_vclock_enable(xpal_tick_now(), xpal_time_ms());
  UplinkTap tap;
  full->GetUplinkProcessor()->AddOrUpdateSink(&tap, AudioSinkWants{48000, 1}, 2);

  zorva_refptr<rtc::IAudioPcmDataSender> sender(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createCustomAudioTrack(sender);
  ASSERT_NE(nullptr, track.get());
  auto* ex = dynamic_cast<rtc::ILocalAudioTrackEx*>(track.get());
  ASSERT_NE(nullptr, ex);
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, nullptr));
  onMain([&] { ex->attach(state, nullptr, 7); });
  base::XpalAres playback;
  ASSERT_EQ(0, track->enableLocalPlayback(true, true, playback.id()));
  xpal_vclock_run_until_idle();
  int64_t result = -1;
  ASSERT_EQ(0, xpal_ares_wait(playback.id(), -1, &result));
  ASSERT_EQ(0, result);
  EXPECT_EQ(1, full->GetUplinkProcessor()->GetSourceCount());
  EXPECT_EQ(1, state->playbackProcessing()->sourceCount());
  ASSERT_EQ(0, service_->setExternalAudioSink(true, 48000, 2));

  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 16000.0, 0.0));
  std::vector<int16_t> stereo(960);
  std::vector<int16_t> pulled(960);
  std::vector<std::vector<double>> played;
  rtc::AudioPcmDataInfo info;
  info.samplesPerChannel = 480;
  info.channelNum = 2;
  info.sampleCount = 960;
  constexpr int kFrames = 60;
  for (int frame = 0; frame < kFrames; ++frame) {
    for (int i = 0; i < 480; ++i) stereo[2 * i] = stereo[2 * i + 1] = tone[frame * 480 + i];
    ASSERT_EQ(0, sender->sendAudioPcmDataDirect(stereo.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE, 2, 48000));
    xpal_vclock_advance(10);
    ASSERT_EQ(0, service_->pullPlaybackAudioPcmData(pulled.data(), info));
    played.push_back(::fakes::channelOf(pulled.data(), 480, 2, 0));
  }

  // The send delay holds the tone back for 260 ms, local playback for 160.
  const auto up = tap.frames();
  ASSERT_GE(up.size(), static_cast<size_t>(kFrames - 2));
  EXPECT_LT(::fakes::peakDbfs(joined(std::vector<std::vector<double>>(up.begin(), up.begin() + 20), 0)), -60.0)
      << "nothing before the send delay has filled";
  const std::vector<double> uplink = joined(up, up.size() - 20);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(uplink, 48000), 50.0);
  EXPECT_NEAR(20 * std::log10(16000.0 / 32768.0), ::fakes::peakDbfs(uplink), 1.0);
  EXPECT_LT(::fakes::peakDbfs(joined(std::vector<std::vector<double>>(played.begin(), played.begin() + 12), 0)), -60.0)
      << "nothing before the local playback delay has filled";
  const std::vector<double> local = joined(played, played.size() - 20);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(local, 48000), 50.0);
  EXPECT_NEAR(20 * std::log10(16000.0 / 32768.0), ::fakes::peakDbfs(local), 1.0);

  base::XpalAres off;
  ASSERT_EQ(0, track->enableLocalPlayback(false, true, off.id()));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(0, xpal_ares_wait(off.id(), -1, nullptr));
  EXPECT_EQ(0, state->playbackProcessing()->sourceCount());
  onMain([&] { ex->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(0, full->GetUplinkProcessor()->GetSourceCount());
  full->GetUplinkProcessor()->RemoveSink(&tap, 2);
  track = nullptr;
  xpal_vclock_run_until_idle();
  xpal_vclock_disable();

  EXPECT_EQ(0, service_->release());
  service::waitForMainQueueDeletions();
  EXPECT_EQ(nullptr, trackEngine()) << "a stopped engine is no longer the tracks'";
}

// The application's player: it hands out one audio output.
class PlayerSourceDouble : public rtc::IMediaPlayerSource {
 public:
  zorva_refptr<rtc::IMediaPlayerAudioOutput> getAudioOutput() override {
    return zorva_refptr<rtc::IMediaPlayerAudioOutput>(output.get());
  }
  zorva_refptr<PlayerOutputDouble> output{new service::RefCountedObject<PlayerOutputDouble>()};
};

// A media player's track detached with sync_destroy false keeps its send
// source in the engine's uplink mixer until the buffer it holds has been
// sent, then the source leaves; what the player plays after the detach is
// not sent.
TEST_F(LocalTrackEndToEnd, MediaPlayerTrackDetachedWithoutSyncDestroySendsItsBufferThenLeaves) {
  auto manager = std::dynamic_pointer_cast<rtc::MediaEngineManager>(rtc::RtcGlobals::instance().mediaEngineManager());
  ASSERT_NE(nullptr, manager);
  auto* full = dynamic_cast<AudioEngine*>(manager->engine());
  ASSERT_NE(nullptr, full);
  const std::shared_ptr<ITrackEngine> engine = trackEngine();
  ASSERT_NE(nullptr, engine);
  const std::shared_ptr<ITrackAudioState> state = engine->defaultAudioState();
  ASSERT_NE(nullptr, state);

  zorva_refptr<PlayerSourceDouble> player(new service::RefCountedObject<PlayerSourceDouble>());
  EXPECT_EQ(nullptr, service_->createMediaPlayerAudioTrack(nullptr).get());
  zorva_refptr<rtc::ILocalAudioTrack> track =
      service_->createMediaPlayerAudioTrack(zorva_refptr<rtc::IMediaPlayerSource>(player.get()));
  ASSERT_NE(nullptr, track.get());
  auto* media = dynamic_cast<LocalAudioTrackMediaPlayerImpl*>(track.get());
  ASSERT_NE(nullptr, media);
  EXPECT_EQ(1u, player->output->receiverCount());

  xpal_vclock_enable(xpal_tick_now(), xpal_time_ms());
  UplinkTap tap;
  full->GetUplinkProcessor()->AddOrUpdateSink(&tap, AudioSinkWants{48000, 1}, 2);
  onMain([&] { media->attach(state, nullptr, 7); });
  EXPECT_EQ(1, full->GetUplinkProcessor()->GetSourceCount());

  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 16000.0, 0.0));
  std::vector<int16_t> stereo(960);
  auto pushTone = [&](int frame) {
    for (int i = 0; i < 480; ++i) stereo[2 * i] = stereo[2 * i + 1] = tone[frame * 480 + i];
    player->output->pushBlock(stereo.data());
  };
  constexpr int kPlayed = 40;
  for (int frame = 0; frame < kPlayed; ++frame) {
    pushTone(frame);
    xpal_vclock_advance(10);
  }
  rtc::DetachOption option;
  option.sync_destroy = {true, false};
  ASSERT_EQ(0, media->setDetachOption(option));
  onMain([&] { media->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(1, full->GetUplinkProcessor()->GetSourceCount()) << "still sending its buffer";
  const size_t at_detach = tap.frames().size();

  // The player keeps playing; the drained source leaves the mixer.
  int gone_after = -1;
  for (int frame = kPlayed; frame < kPlayed + 50; ++frame) {
    pushTone(frame);
    xpal_vclock_advance(10);
    xpal_vclock_run_until_idle();
    if (gone_after < 0 && full->GetUplinkProcessor()->GetSourceCount() == 0) gone_after = frame - kPlayed + 1;
  }
  ASSERT_GT(gone_after, 0) << "the source never left";
  // About the 260 ms the send delay held back when the player stopped
  // reaching it.
  EXPECT_GE(gone_after, 24);
  EXPECT_LE(gone_after, 30);
  // The mixer hands on the tone until the source goes (then, with nothing
  // left to mix, nothing): the held frames, none of the 50 played after.
  const auto up = tap.frames();
  const size_t sent_after = up.size() - at_detach;
  EXPECT_GE(sent_after, 24u);
  EXPECT_LE(sent_after, 30u);
  const std::vector<double> after_detach = joined(up, at_detach);
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(after_detach, 48000), 50.0);
  EXPECT_NEAR(20 * std::log10(16000.0 / 32768.0), ::fakes::peakDbfs(after_detach), 1.0);

  full->GetUplinkProcessor()->RemoveSink(&tap, 2);
  track = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, player->output->receiverCount());
  xpal_vclock_disable();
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
