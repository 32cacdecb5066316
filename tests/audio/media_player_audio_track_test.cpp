// The media player's local track over a player output that pushes 10 ms
// frames: teardowns deferred until the mixer sources report that they have
// drained (publishing after a sync_destroy false option, local playback
// without sync or on disabling), an early re-attach releasing the old send
// source, a refused send source, the playback biquad filter installed once,
// the frame-dump switch, music mode, the delay reports, volumes, sinks,
// statistics and the buffer limit.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/audio_processing_module.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/local_audio_track_media_player_impl.h"
#include "commons/config/config_store.h"
#include "fakes/service_log_capture.h"
#include "local_track_support.h"
#include "service/service_media.h"

namespace zorva::audio {
namespace harness_media_player_audio_track_test {

using local_track_support::AudioStateDouble;
using local_track_support::constantBlock;
using local_track_support::EngineDouble;
using local_track_support::PlayerOutputDouble;
using local_track_support::SinkDouble;
using local_track_support::TrackClockFixture;
using LogCapture = zorva::testing::ServiceLogCapture;

// Keeps the configuration it is given, counts applications and holds the
// delay observer so a case can report a delay change.
class ApmDouble final : public AudioProcessingModule {
 public:
  // Stores the whole config, not a merge, and counts every call even when nothing changed, so a
  // case can tell a skipped application from a repeated one.
  void ApplyConfig(const AudioProcessingConfig& config) override {
    config_ = config;
    ++applied;
  }
  AudioProcessingConfig GetConfig() const override { return config_; }
  AudioProcessingStats GetStatistics() const override { return {}; }
  AudioProcessingStats GetStatistics(bool) const override { return {}; }
  // An empty function clears the observer, and hasObserver() then reports false. The cases use
  // this to see that a detach or the end of the track unregistered it.
  void SetDelayChangeObserver(std::function<void(int)> observer) override {
    std::lock_guard<std::mutex> g(mu_);
    observer_ = std::move(observer);
  }
  bool hasObserver() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<bool>(observer_);
  }
  // The observer is copied under the lock and called after the lock is released. The mutex is not
  // recursive, so an observer that registers or clears itself during the call would otherwise
  // deadlock.
  void reportDelay(int ms) {
    std::function<void(int)> o;
    {
      std::lock_guard<std::mutex> g(mu_);
      o = observer_;
    }
    if (o) o(ms);
  }

  // Public and without a lock, since cases preset fields here directly. Such a write does not
  // count in applied, which moves only through ApplyConfig.
  AudioProcessingConfig config_;
  int applied = 0;

 private:
  std::mutex mu_;
  std::function<void(int)> observer_;
};

// Owns the doubles around one track. Calls bound to the main queue go through onMain, calls that
// report through an ares go through body, and the mixer is played by hand with pull, so a case
// decides exactly when a source drains.
class MediaPlayerAudioTrack : public TrackClockFixture {
 protected:
  MediaPlayerAudioTrack() {
    // Engine and processing module have to be in place before makeTrack(): constructing a track
    // already installs the playback filter, as the biquad case shows with no further call.
    setTrackEngine(engine_);
    uplink_->apm = &apm_;
    output_ = zorva_refptr<PlayerOutputDouble>(new service::RefCountedObject<PlayerOutputDouble>());
    track_ = makeTrack();
  }
  ~MediaPlayerAudioTrack() override {
    // The track is deleted on the main queue and still reaches apm_ there.
    track_ = nullptr;
    // Dropping the reference only queues the deletion, so the queue is run and waited for here.
    // Once this body ends the members are destroyed, and work still pending would reach a dead
    // apm_.
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    output_ = nullptr;
  }
  // Each call gives a new track over the same output_, so a second track becomes a second receiver
  // of the same pushed frames.
  zorva_refptr<LocalAudioTrackMediaPlayerImpl> makeTrack() {
    return zorva_refptr<LocalAudioTrackMediaPlayerImpl>(
        new service::RefCountedObject<LocalAudioTrackMediaPlayerImpl>(
            zorva_refptr<rtc::IMediaPlayerAudioOutput>(output_.get())));
  }
  // The callback holds fn by reference, and callers check the effects on the very next line. Both
  // depend on callOnQueue returning only after fn has run.
  void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  // Separates two results: the call itself must return 0, meaning it was accepted, while the value
  // returned here is the one delivered through the ares. With no engine set, for example,
  // enableLocalPlayback is accepted with 0 and then delivers -1.
  int64_t body(const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    EXPECT_EQ(0, call(ares.id()));
    return wait(ares);
  }
  // The id becomes the ssrc of the send source: attach(9) gives Ssrc() 9, and attach(7) shows up
  // as source_id 7 in the statistics.
  void attach(uint32_t id) { onMain([&] { track_->attach(uplink_, nullptr, id); }); }
  void detachDeferred() {
    rtc::DetachOption option;
    // The first member is presence and the second the value, so this is a given option of false.
    // It has to be set before the detach, and it serves one detach only.
    option.sync_destroy = {true, false};
    EXPECT_EQ(0, track_->setDetachOption(option));
    onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
  }
  // One pull at 48 kHz: the first sample, or -1 when muted.
  static int pull(AudioNodeMixerSource* source) {
    webrtc::AudioFrame frame;
    if (source->GetAudioFrameWithInfo(48000, &frame) != webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) {
      return -1;
    }
    return frame.data()[0];
  }
  // Pulls until a muted frame (at most `limit` pulls); the number of sounding
  // frames. The drained report it causes runs before this returns.
  int pullUntilMuted(AudioNodeMixerSource* source, int limit = 100) {
    int sounding = 0;
    while (sounding < limit && pull(source) >= 0) ++sounding;
    xpal_vclock_run_until_idle();
    onMain([] {});
    return sounding;
  }
  // The lock covers only the lookup. The raw pointer is good as long as the track or the uplink
  // still holds the source; cases that need it longer copy the shared_ptr instead.
  AudioNodeMixerSource* uplinkSource() {
    std::lock_guard<std::mutex> g(uplink_->mu);
    return uplink_->uplink.empty() ? nullptr : uplink_->uplink.front().get();
  }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  std::shared_ptr<AudioStateDouble> uplink_ = std::make_shared<AudioStateDouble>();
  // Handed out by raw pointer to uplink_ and, in the music mode case, to the engine state. It
  // therefore has to outlive all track work, which the destructor sees to.
  ApmDouble apm_;
  zorva_refptr<PlayerOutputDouble> output_;
  zorva_refptr<LocalAudioTrackMediaPlayerImpl> track_;
};

TEST_F(MediaPlayerAudioTrack, DeferredDetachSendsTheBufferUntilDrainedThenLeavesTheAudioState) {
  LogCapture log;
  attach(7);
  ASSERT_EQ(1u, uplink_->uplinkCount());
  AudioNodeMixerSource* source = uplinkSource();
  EXPECT_EQ(source, track_->sendSourceForTest());
  // 30 frames are 300 ms of audio and more than the send source's minimum of 26, which the delay
  // case checks.
  output_->push(500, 30);
  detachDeferred();
  EXPECT_FALSE(track_->publishedForTest());
  EXPECT_EQ(1u, uplink_->uplinkCount()) << "the send source outlives the detach";
  // What the player sends after the detach no longer reaches the uplink.
  output_->push(900, 10);
  // Still 30 and not 40: the ten frames of 900 were turned away, although the source itself is
  // still in the uplink.
  EXPECT_EQ(30u, source->getStats().pushed);
  EXPECT_EQ(500, pull(source));
  // 30 pushed minus the one pulled above leaves 29. The muted pull after them triggers the drained
  // report, and the teardown checked below follows from it.
  EXPECT_EQ(29, pullUntilMuted(source));
  EXPECT_EQ(1, log.count("media player track publish eof is fired"));
  EXPECT_EQ(0u, uplink_->uplinkCount());
  EXPECT_EQ(nullptr, track_->sendSourceForTest());
  EXPECT_FALSE(apm_.hasObserver());

  // The option was used up: the next detach tears down at once.
  attach(8);
  ASSERT_EQ(1u, uplink_->uplinkCount());
  onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(0u, uplink_->uplinkCount());
  EXPECT_EQ(nullptr, track_->sendSourceForTest());
  // Counted over both teardowns: neither the drained path nor the immediate one ran a second time
  // on a source that was already gone.
  EXPECT_EQ(0, log.count("invalid send_source"));
}

TEST_F(MediaPlayerAudioTrack, SyncDestroyTrueOrNoOptionTearsDownAtOnce) {
  const struct {
    bool give_option;
    bool present;
  } cases[] = {{false, false}, {true, true}, {true, false}};
  for (const auto& c : cases) {
    if (c.give_option) {
      rtc::DetachOption option;
      // Without presence the option changes nothing.
      option.sync_destroy = {c.present, !c.present ? false : true};
      EXPECT_EQ(0, track_->setDetachOption(option));
    }
    attach(7);
    output_->push(1, 5);
    onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
    EXPECT_EQ(0u, uplink_->uplinkCount()) << c.give_option << c.present;
  }
}

TEST_F(MediaPlayerAudioTrack, EarlyReattachReleasesTheStillActiveSendSource) {
  LogCapture log;
  attach(7);
  output_->push(1, 3);
  detachDeferred();
  // Holding a reference keeps the old source alive after the track lets go of it. It can then
  // still be pulled, and its address cannot be reused by the new source, which would spoil the
  // comparison below.
  std::shared_ptr<AudioNodeMixerSource> old;
  {
    std::lock_guard<std::mutex> g(uplink_->mu);
    old = uplink_->uplink.front();
  }
  attach(9);
  EXPECT_EQ(1, log.count("send_source_ is still active, release first."));
  ASSERT_EQ(1u, uplink_->uplinkCount());
  AudioNodeMixerSource* fresh = uplinkSource();
  EXPECT_NE(old.get(), fresh);
  EXPECT_EQ(9, fresh->Ssrc());
  EXPECT_TRUE(track_->publishedForTest());
  // The released source's late drained report leaves the new pipeline alone.
  pullUntilMuted(old.get());
  // Both checks would fail if a drained report tore down whatever source is current instead of the
  // one that drained.
  EXPECT_EQ(fresh, track_->sendSourceForTest());
  EXPECT_EQ(1u, uplink_->uplinkCount());
}

TEST_F(MediaPlayerAudioTrack, RefusedSendSourceStillCountsAsPublished) {
  LogCapture log;
  // Makes the uplink turn the source away. Published follows the attach and not the outcome of
  // adding the source, so the later detach has to cope with having no source and log no warning
  // about it.
  uplink_->refuse = true;
  attach(7);
  EXPECT_TRUE(track_->publishedForTest());
  EXPECT_EQ(1, log.count("Add mixer pcm source failed"));
  onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(track_->publishedForTest());
  EXPECT_EQ(nullptr, track_->sendSourceForTest());
  EXPECT_EQ(0, log.count("invalid send_source"));
  EXPECT_EQ(0, log.count("has not been published"));
}

TEST_F(MediaPlayerAudioTrack, SendAndPlaybackDelaysAndTheDelayReportReappliesThem) {
  attach(7);
  AudioNodeMixerSource* send = track_->sendSourceForTest();
  EXPECT_EQ(26, send->minBufferedFramesForTest());
  EXPECT_TRUE(apm_.hasObserver());
  // At 10 ms a frame, 50 ms becomes 5 frames. This moves the source off its initial 26, so that
  // the return to 26 can only come from the report. Using the reported 80 ms would have given 8.
  send->setSendDelayMs(50);
  ASSERT_EQ(5, send->minBufferedFramesForTest());
  apm_.reportDelay(80);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(26, send->minBufferedFramesForTest()) << "the fixed delays, whatever the report";
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  AudioNodeMixerSource* playback = track_->localPlaybackSourceForTest();
  ASSERT_NE(nullptr, playback);
  // 15 buffered frames are one short of what playback needs before it sounds. The 16th, pushed
  // below, starts it, so the muted pull in between cannot have used up a frame.
  output_->push(700, 15);
  EXPECT_EQ(-1, pull(playback));
  output_->push(700, 1);
  EXPECT_EQ(700, pull(playback));
  // A track that is gone leaves a late report nothing to do.
  track_ = nullptr;
  xpal_vclock_run_until_idle();
  apm_.reportDelay(90);
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(apm_.hasObserver());
}

TEST_F(MediaPlayerAudioTrack, LocalPlaybackOffWithoutSyncPlaysOutItsBufferFirst) {
  LogCapture log;
  // Repeating the current state is not an error: the result is 0 and only a log line marks it. The
  // doubled enable below likewise leaves a single source.
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, false, a); }));
  EXPECT_EQ(1, log.count("local playback has been disabled."));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, false, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, false, a); }));
  EXPECT_EQ(1, log.count("local playback has been enabled."));
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
  EXPECT_TRUE(engine_->state->playout.load());
  AudioNodeMixerSource* playback = track_->localPlaybackSourceForTest();
  output_->push(300, 20);
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, false, a); }));
  EXPECT_EQ(1, engine_->state->playback.sourceCount()) << "the buffer still plays";
  EXPECT_TRUE(engine_->state->playout.load());
  // These frames arrive after playback was switched off. The pushed count stays at 20 and exactly
  // 20 frames sound, so the tail contains nothing sent later.
  output_->push(301, 5);
  EXPECT_EQ(20u, playback->getStats().pushed);
  EXPECT_EQ(20, pullUntilMuted(playback));
  EXPECT_EQ(1, log.count("media player track local playback eof is fired"));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
  EXPECT_FALSE(engine_->state->playout.load());
  EXPECT_EQ(nullptr, track_->localPlaybackSourceForTest());
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, false, a); }));
  EXPECT_EQ(0, log.count("invalid local_playback_source_."));

  // With sync the source goes at once.
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  output_->push(300, 20);
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, true, a); }));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
  EXPECT_EQ(nullptr, track_->localPlaybackSourceForTest());
}

TEST_F(MediaPlayerAudioTrack, DisablingTheTrackDefersTheLocalPlaybackTeardown) {
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->setEnabled(true, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  AudioNodeMixerSource* playback = track_->localPlaybackSourceForTest();
  // 17 is just above the 16 frames at which playback starts to sound, so there is a tail to play
  // out after the track is disabled.
  output_->push(300, 17);
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->setEnabled(false, a); }));
  EXPECT_FALSE(track_->isEnabled());
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
  EXPECT_EQ(17, pullUntilMuted(playback));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
  // Enabling again while a drained source still plays replaces it.
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->setEnabled(true, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  output_->push(300, 3);
  // Without sync the source stays behind with its three frames. The enable that follows must
  // remove it before adding its own, or the mixer would hold two.
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, false, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
  EXPECT_NE(nullptr, track_->localPlaybackSourceForTest());
}

TEST_F(MediaPlayerAudioTrack, LocalPlaybackNeedsAnEngineAndAPlaybackProcessing) {
  LogCapture log;
  // The two missing parts surface differently: without playback processing the delivered result is
  // 0 and -8 appears in the log, while without an engine the result itself is -1.
  engine_->state->has_playback = false;
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_EQ(1, log.count("createLocalPlaybackPipeline faild, reason is -8."));
  engine_->state->has_playback = true;
  // The track was built while an engine was set, so the -1 shows that the engine is looked up at
  // the time of the call and not kept from construction.
  setTrackEngine(nullptr);
  EXPECT_EQ(-1, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
}

TEST_F(MediaPlayerAudioTrack, TwoTracksInstallOneDisabledBiquadFilter) {
  zorva_refptr<LocalAudioTrackMediaPlayerImpl> second = makeTrack();
  // Two tracks exist by now but only one filter was added, so the second track found the one
  // already installed.
  EXPECT_EQ(1, engine_->state->playback.filter_adds);
  auto filter = engine_->state->playback.getAudioFilter(kPlaybackBiquadFilterName, 2);
  ASSERT_NE(nullptr, filter.get());
  EXPECT_FALSE(filter->isEnabled()) << "installed, not switched on";
  EXPECT_EQ(2u, output_->receiverCount());
  second = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, output_->receiverCount());
}

TEST_F(MediaPlayerAudioTrack, DumpConfigurationSwitchesEachNewLocalPlaybackSource) {
  const struct {
    // On comes before off, so the second round shows the switch being turned back and not merely
    // its initial state.
    const char* json;
    bool dumps;
  } cases[] = {{"{\"kwo.audio.dump\":1}", true}, {"{\"kwo.audio.dump\":0}", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, commons::setGlobalParameters(c.json, 50));
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
    ASSERT_NE(nullptr, track_->localPlaybackSourceForTest());
    EXPECT_EQ(c.dumps, track_->localPlaybackSourceForTest()->dumpEnabledForTest()) << c.json;
    // Sync teardown removes the source within the round. The next round must build a new one, and
    // it is at creation that the configuration takes effect.
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, true, a); }));
  }
}

TEST_F(MediaPlayerAudioTrack, MusicModeFollowsTheEchoCancellerWhileItsAiStageRuns) {
  LogCapture log;
  // Separate from the module given to the uplink in the fixture. Music mode goes through the
  // engine's module: clearing this pointer later is enough to make it fail.
  engine_->state->apm = &apm_;
  apm_.config_.echo_cancellation.nlp_working_mode = 1;
  EXPECT_EQ(0, track_->enableMusicMode(false)) << "the current value";
  EXPECT_EQ(0, apm_.applied);
  EXPECT_EQ(0, track_->enableMusicMode(true));
  EXPECT_EQ(1, apm_.applied);
  ASSERT_TRUE(apm_.config_.aec_music_mode.has_value());
  EXPECT_EQ(1, apm_.config_.aec_music_mode.value());
  EXPECT_EQ(0, track_->enableMusicMode(true));
  EXPECT_EQ(1, apm_.applied) << "unchanged for the same value";
  EXPECT_EQ(0, track_->enableMusicMode(false));
  EXPECT_EQ(0, apm_.config_.aec_music_mode.value());
  EXPECT_EQ(1, log.count("set aec to music mode"));
  EXPECT_EQ(1, log.count("set aec to speech mode"));
  // Without the AI stage the mode is kept but the module is left alone.
  apm_.config_.echo_cancellation.nlp_working_mode = 0;
  EXPECT_EQ(0, track_->enableMusicMode(true));
  // The count stays at the two applications made above, on and then off. This third change reached
  // only the track's own mode.
  EXPECT_EQ(2, apm_.applied);
  EXPECT_TRUE(track_->musicModeForTest());
  // A missing module fails and keeps the mode.
  engine_->state->apm = nullptr;
  EXPECT_EQ(-8, track_->enableMusicMode(false));
  EXPECT_TRUE(track_->musicModeForTest());
  EXPECT_EQ(1, log.count("invalid audio_processing."));
  EXPECT_EQ(1, log.count("enable music mode fail, retval: -8."));
}

TEST_F(MediaPlayerAudioTrack, VolumesClampAndReachTheSources) {
  attach(7);
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  const struct {
    int in;
    int stored;
  } cases[] = {{150, 100}, {-5, 0}, {INT_MIN, 0}, {INT_MAX, 100}, {40, 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->adjustPublishVolume(c.in, a); }));
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->adjustPlayoutVolume(c.in, a); }));
    // Starting at -1, which no clamped volume can be, exposes a getter that returns 0 without
    // writing its output.
    int publish = -1, playout = -1;
    EXPECT_EQ(0, track_->getPublishVolume(&publish));
    EXPECT_EQ(0, track_->getPlayoutVolume(&playout));
    EXPECT_EQ(c.stored, publish) << c.in;
    EXPECT_EQ(c.stored, playout) << c.in;
    // Sources take a gain from 0 to 1, the stored percentage divided by 100: an input of 40 gives
    // 0.40, and 150 is clamped to 100 and gives 1.0.
    EXPECT_FLOAT_EQ(c.stored / 100.0f, track_->sendSourceForTest()->getVolume());
    EXPECT_FLOAT_EQ(c.stored / 100.0f, track_->localPlaybackSourceForTest()->getVolume());
  }
  EXPECT_EQ(-8, track_->getPlayoutVolume(nullptr));
  EXPECT_EQ(-8, track_->getPublishVolume(nullptr));
  // A new local-playback source starts at the stored volume.
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->adjustPlayoutVolume(25, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, true, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_FLOAT_EQ(0.25f, track_->localPlaybackSourceForTest()->getVolume());
}

TEST_F(MediaPlayerAudioTrack, SinksStatsAndTheBufferLimit) {
  LogCapture log;
  zorva_refptr<SinkDouble> sink(new service::RefCountedObject<SinkDouble>());
  // The same sink is added twice. The second add also succeeds with result 0 but only logs, and
  // the three pushes below reach the sink three times and not six.
  for (int i = 0; i < 2; ++i) {
    base::XpalAres ares;
    EXPECT_TRUE(track_->addAudioSink(zorva_refptr<rtc::IAudioSinkBase>(sink.get()), {}, ares.id()));
    EXPECT_EQ(0, wait(ares));
  }
  EXPECT_EQ(1u, track_->sinkCountForTest());
  EXPECT_EQ(1, log.count("already exists"));
  output_->push(321, 3);
  EXPECT_EQ(3, sink->frames);
  EXPECT_EQ(321, sink->first_sample);
  zorva_refptr<SinkDouble> stranger(new service::RefCountedObject<SinkDouble>());
  base::XpalAres unknown;
  // True means the request was accepted; the unknown sink is reported later as -1 through the
  // ares. A null sink, by contrast, is refused at once with false.
  EXPECT_TRUE(track_->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(stranger.get()), unknown.id()));
  EXPECT_EQ(-1, wait(unknown)) << "a sink never added";
  EXPECT_FALSE(track_->addAudioSink(nullptr, {}, 0));
  EXPECT_FALSE(track_->removeAudioSink(nullptr, 0));

  // No source yet: an all-zero record.
  rtc::LocalAudioTrackStats stats = track_->GetStats();
  EXPECT_FALSE(stats.enabled);
  EXPECT_EQ(0u, stats.source_id);
  // Zero is not taken as a limit: the source created by the attach below has the default. The
  // limit of 7000 further down reaches a source that already exists.
  track_->setMaxBufferedAudioFrameNumber(0);
  attach(7);
  EXPECT_EQ(AudioNodeMixerSource::kDefaultMaxBufferedFrames,
            track_->sendSourceForTest()->maxBufferedFramesForTest());
  track_->setMaxBufferedAudioFrameNumber(7000);
  EXPECT_EQ(7000, track_->sendSourceForTest()->maxBufferedFramesForTest());
  track_->setMaxBufferedAudioFrameNumber(INT_MIN);
  output_->push(5, 4);
  stats = track_->GetStats();
  EXPECT_TRUE(stats.enabled);
  EXPECT_EQ(7u, stats.source_id);
  // Counts from the attach on: the three frames pushed earlier for the sink came before there was
  // a send source. Nothing has been pulled, so all four are still buffered.
  EXPECT_EQ(4u, stats.pushed_audio_frames);
  EXPECT_EQ(4u, stats.buffered_pcm_data_list_size);
}

TEST_F(MediaPlayerAudioTrack, DestroyingTheTrackTakesDownADeferredPipeline) {
  attach(7);
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  // The frames go to the send source and the playback source alike, so both still hold audio when
  // their teardown is deferred and both wait for a drain that does not come before the track is
  // gone.
  output_->push(1, 30);
  detachDeferred();
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(false, false, a); }));
  std::shared_ptr<AudioNodeMixerSource> held;
  {
    std::lock_guard<std::mutex> g(uplink_->mu);
    held = uplink_->uplink.front();
  }
  EXPECT_EQ(1u, uplink_->uplinkCount());
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
  track_ = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, uplink_->uplinkCount());
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
  EXPECT_EQ(0u, output_->receiverCount());
  // The source the test still holds drains with nobody to tell.
  EXPECT_EQ(30, pullUntilMuted(held.get()));
}

}  // namespace harness_media_player_audio_track_test
}  // namespace zorva::audio
