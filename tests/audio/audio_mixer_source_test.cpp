// The mixer of tracks: adding and removing local and remote tracks through
// the public operations, mixing that starts with the first track and stops
// with the last, refused inputs left unhooked, unhooking by the way a track
// was added, and teardown with tracks still added.
#include "audio/tracks/audio_mixer_source_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/nodes/audio_node_mixer_source_set.h"
#include "audio_track_doubles.h"
#include "base/xpal_wrappers.h"
#include "fakes/service_log_capture.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_mixer_source_test {

using track_doubles::LocalTrackDouble;
using track_doubles::RemoteTrackDouble;
using track_doubles::TrackDoubleBase;

// The object lives by its references alone: no test deletes a track or a mixer, it lets go of the
// refptr, as the fixture does with mixer_ = nullptr.
template <typename T>
zorva_refptr<T> makeCounted() {
  return zorva_refptr<T>(new service::RefCountedObject<T>());
}

class FrameCount : public IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& f) override {
    ++frames;
    // Overwritten on each call, so this ends up as the first sample of the latest frame, not of
    // the first one.
    first = f.data()[0];
    return 0;
  }
  int frames = 0;
  int16_t first = 0;
};

class AudioMixerSource : public ::testing::Test {
 protected:
  AudioMixerSource() {
    // The virtual clock comes first, so that the main queue and the mixer made next already run on
    // it and time moves only when a test moves it.
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    mixer_ = makeCounted<AudioMixerSourceImpl>();
  }
  ~AudioMixerSource() override {
    // The mixer goes while the main queue is still held, and the drain lets the work its release
    // posts finish there. Only then is the queue given back, and the clock is turned off last
    // because both drains depend on it.
    mixer_ = nullptr;
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // The body's result, through the public operation and its result handle.
  int64_t add(const zorva_refptr<rtc::IAudioTrack>& track, bool remote) {
    base::XpalAres ares;
    // A return of 0 says only that the operation was accepted. Whether the track was added is
    // known once the posted body has run and put its result on the handle.
    EXPECT_EQ(0, mixer_->addAudioTrack(track, remote, ares.id()));
    xpal_vclock_run_until_idle();
    // A value that no test expects: if the wait left it untouched, it could not pass for a 0 or a
    // -1 from the body.
    int64_t out = -999;
    // The timeout is 0 because the drain above has already run the body, so the result must be
    // there without waiting.
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &out));
    return out;
  }
  int64_t remove(const zorva_refptr<rtc::IAudioTrack>& track, bool remote) {
    base::XpalAres ares;
    EXPECT_EQ(0, mixer_->removeAudioTrack(track, remote, ares.id()));
    xpal_vclock_run_until_idle();
    int64_t out = -999;
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &out));
    return out;
  }
  zorva_refptr<AudioMixerSourceImpl> mixer_;
};

TEST_F(AudioMixerSource, NullTrackIsRefusedBeforePosting) {
  // The -2 comes straight from the call, with no result handle involved, and differs from the -1
  // that the body gives for a duplicate or a refused input.
  EXPECT_EQ(-2, mixer_->addAudioTrack(nullptr, false, 0));
  EXPECT_EQ(-2, mixer_->removeAudioTrack(nullptr, true, 0));
  EXPECT_EQ(-2, mixer_->addAudioTrackInternal(nullptr, false));
}

TEST_F(AudioMixerSource, SecondAddOfATrackIsRefused) {
  testing::ServiceLogCapture log;
  auto track = makeCounted<LocalTrackDouble>();
  EXPECT_EQ(0, add(track, false));
  EXPECT_EQ(-1, add(track, false));
  // The track alone decides what counts as a duplicate: the same track with the other flag is
  // refused too.
  EXPECT_EQ(-1, add(track, true));
  EXPECT_EQ(log.count("already exists"), 2);
  EXPECT_EQ(mixer_->trackCountForTest(), 1u);
  // Still 1 after three attempts, so a refused duplicate never reaches the track's own hooks a
  // second time.
  EXPECT_EQ(track->adds, 1);
  EXPECT_EQ(0, remove(track, false));
}

TEST_F(AudioMixerSource, MixingRunsFromTheFirstAddToTheLastRemove) {
  testing::ServiceLogCapture log;
  auto local = makeCounted<LocalTrackDouble>();
  auto remote = makeCounted<RemoteTrackDouble>();
  EXPECT_FALSE(mixer_->isMixingForTest());
  EXPECT_EQ(0, add(local, false));
  EXPECT_TRUE(mixer_->isMixingForTest());
  EXPECT_EQ(0, add(remote, true));
  // The track that started the mixing leaves first. Mixing must go on for the remote one, since it
  // depends on the number of tracks left and not on which track began it.
  EXPECT_EQ(0, remove(local, false));
  EXPECT_TRUE(mixer_->isMixingForTest());
  // The text has to match the log line letter for letter. The count of 1 further down shows that
  // it does, so this 0 is not an empty check.
  EXPECT_EQ(log.count("stop mixint as no track active"), 0);
  EXPECT_EQ(0, remove(remote, true));
  EXPECT_FALSE(mixer_->isMixingForTest());
  EXPECT_EQ(log.count("stop mixint as no track active"), 1);
  EXPECT_EQ(-1, remove(remote, true));
  EXPECT_EQ(log.count("does not exist"), 1);
  // A new add starts it again.
  EXPECT_EQ(0, add(local, false));
  EXPECT_TRUE(mixer_->isMixingForTest());
}

TEST_F(AudioMixerSource, LocalAndRemoteTracksInOneMix) {
  testing::ServiceLogCapture log;
  FrameCount out;
  // The sink is a local of the test while mixer_ belongs to the fixture and lives longer, so it
  // has to be removed again before the body ends.
  mixer_->AddAudioSink(&out, AudioSinkWants{});
  auto local = makeCounted<LocalTrackDouble>();
  auto remote = makeCounted<RemoteTrackDouble>();
  ASSERT_EQ(0, add(local, false));
  ASSERT_EQ(0, add(remote, true));
  EXPECT_EQ(log.count("name:local_audio_mixer AudioNodeMixerSource::ctor"), 1);
  EXPECT_EQ(log.count("name:remote_audio_mixer AudioNodeMixerSource::ctor"), 1);
  ASSERT_EQ(local->sinks.size(), 1u);
  ASSERT_NE(remote->observer, nullptr);
  rtc::AudioPcmFrame pcm;
  // 480 samples at 48000 Hz are 10 ms, the same step by which the loop advances the clock, so one
  // frame per track falls due in each round.
  pcm.samples_per_channel_ = 480;
  pcm.sample_rate_hz_ = 48000;
  pcm.num_channels_ = 1;
  std::fill(pcm.data_, pcm.data_ + 480, int16_t{100});
  std::vector<int16_t> decoded(480, 20);
  DecodedAudioFrame frame;
  // The frame only points into the vector, which must therefore stay alive and keep its size
  // through all the pushes.
  frame.buffer = decoded.data();
  frame.samples_per_channel = 480;
  frame.sample_rate_hz = 48000;
  frame.channels = 1;
  // Both inputs wait for their 16-frame delay, then mix frame by frame.
  for (int i = 0; i < 40; ++i) {
    local->push(pcm);
    remote->push(frame);
    xpal_vclock_advance(10);
  }
  EXPECT_GT(out.frames, 30);
  // 100 from the local track plus 20 from the remote one: the inputs are summed without scaling,
  // and a lost input would show as 100 or 20.
  EXPECT_EQ(out.first, 120);
  mixer_->RemoveAudioSink(&out);
  EXPECT_EQ(0, remove(local, false));
  EXPECT_EQ(0, remove(remote, true));
}

TEST_F(AudioMixerSource, RefusedInputLeavesTheTrackUnhooked) {
  testing::ServiceLogCapture log;
  // The replacement set has room for one input. The first track takes it, so the next two are
  // refused by the set and not as duplicates.
  mixer_->setMixerSetForTest(AudioNodeMixerSourceSet::create(nullptr, 1));
  auto first = makeCounted<LocalTrackDouble>();
  ASSERT_EQ(0, add(first, false));
  auto local = makeCounted<LocalTrackDouble>();
  auto remote = makeCounted<RemoteTrackDouble>();
  EXPECT_EQ(-1, add(local, false));
  EXPECT_EQ(-1, add(remote, true));
  EXPECT_EQ(log.count("to audio mixer fail"), 2);
  EXPECT_EQ(mixer_->trackCountForTest(), 1u);
  EXPECT_TRUE(local->sinks.empty());
  // One removal on a track that was refused: it had been hooked before the set turned it down, and
  // the failure path took the hook off again.
  EXPECT_EQ(local->removes, 1);
  EXPECT_EQ(remote->observer, nullptr);
  EXPECT_EQ(remote->unregisters, 1);
  // A track flagged remote that cannot lend its frames is refused too.
  auto not_remote = makeCounted<LocalTrackDouble>();
  // Frees the only place, so that the refusal that follows is due to the kind of track and not to
  // a full set.
  EXPECT_EQ(0, remove(first, false));
  EXPECT_EQ(-1, add(not_remote, true));
  EXPECT_EQ(mixer_->trackCountForTest(), 0u);
}

TEST_F(AudioMixerSource, RemoveUnhooksTheWayTheTrackWasAdded) {
  auto remote = makeCounted<RemoteTrackDouble>();
  auto local = makeCounted<LocalTrackDouble>();
  ASSERT_EQ(0, add(remote, true));
  ASSERT_EQ(0, add(local, false));
  // The wrong flag on remove: each track is still unhooked its own way.
  EXPECT_EQ(0, remove(remote, false));
  EXPECT_EQ(remote->observer, nullptr);
  EXPECT_EQ(remote->unregisters, 1);
  EXPECT_EQ(0, remove(local, true));
  EXPECT_TRUE(local->sinks.empty());
  EXPECT_EQ(local->removes, 1);
}

TEST_F(AudioMixerSource, ReleaseWithTracksAddedUnhooksThem) {
  auto remote = makeCounted<RemoteTrackDouble>();
  auto local = makeCounted<LocalTrackDouble>();
  ASSERT_EQ(0, add(remote, true));
  ASSERT_EQ(0, add(local, false));
  // This was the fixture's reference to the mixer. The drain after it lets posted teardown finish
  // before the doubles, which the test still holds, are looked at.
  mixer_ = nullptr;
  xpal_vclock_run_until_idle();
  EXPECT_EQ(remote->observer, nullptr);
  EXPECT_TRUE(local->sinks.empty());
  // Frames still pushed by a track that kept its old sink go nowhere.
  xpal_vclock_advance(50);
}

TEST_F(AudioMixerSource, SinkKeptByATrackOutlivesTheMixer) {
  auto local = makeCounted<LocalTrackDouble>();
  ASSERT_EQ(0, add(local, false));
  // A second reference to the sink the mixer installed, so the sink survives when the mixer is
  // released.
  zorva_refptr<rtc::IAudioSinkBase> kept = local->sinks[0];
  mixer_ = nullptr;
  xpal_vclock_run_until_idle();
  rtc::AudioPcmFrame pcm;
  pcm.samples_per_channel_ = 160;
  pcm.sample_rate_hz_ = 16000;
  pcm.num_channels_ = 1;
  // The sink still takes the frame and reports success, so it must not reach for the mixer, which
  // is gone by now.
  EXPECT_TRUE(kept->onAudioFrame(pcm));
}

}  // namespace harness_mixer_source_test
}  // namespace zorva::audio
