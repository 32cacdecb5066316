// The mixer source set on the virtual clock: rounds per tick from the wall
// clock, the catch-up bound, restarts on a late or backwards clock, the
// source limit, double starts, the output level, and starts and stops from
// inside a round.
#include "audio/nodes/audio_node_mixer_source_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "audio/nodes/audio_node_mixer_source.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_node_mixer_source_set_test {

// A source that answers every pull with a constant 10 ms frame and counts
// the pulls; `on_pull` runs inside the pull.
class CountingSource : public webrtc::AudioMixer::Source {
 public:
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    ++pulls;
    if (on_pull) on_pull();
    const size_t n = static_cast<size_t>(rate / 100);
    std::vector<int16_t> pcm(n, value);
    frame->UpdateFrame(0, pcm.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }
  int pulls = 0;
  int16_t value = 8000;
  std::function<void()> on_pull;
};

class OutputCounter : public IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& f) override {
    ++frames;
    last_rate = f.sample_rate_hz_;
    last_channels = f.num_channels_;
    return 0;
  }
  int frames = 0;
  int last_rate = 0;
  size_t last_channels = 0;
};

class AudioNodeMixerSourceSet : public ::testing::Test {
 protected:
  AudioNodeMixerSourceSet() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    set_ = audio::AudioNodeMixerSourceSet::create();
    set_->AddAudioSink(&output_, AudioSinkWants{});
    EXPECT_TRUE(set_->addSource(&source_));
  }
  ~AudioNodeMixerSourceSet() override {
    set_->RemoveAudioSink(&output_);
    set_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Pulls made by the next tick, which comes `wall_lag_ms` of wall clock
  // after the previous one.
  int tickAfter(int64_t wall_lag_ms) {
    const int before = source_.pulls;
    if (wall_lag_ms != 10) xpal_vclock_jump_wall(wall_lag_ms - 10);
    xpal_vclock_advance(10);
    return source_.pulls - before;
  }
  CountingSource source_;
  OutputCounter output_;
  std::shared_ptr<audio::AudioNodeMixerSourceSet> set_;
};

TEST_F(AudioNodeMixerSourceSet, OneRoundThenCatchUpToTheWallClock) {
  set_->startMix();
  EXPECT_EQ(tickAfter(10), 1);
  EXPECT_EQ(set_->roundsDoneForTest(), 1u);
  EXPECT_EQ(tickAfter(35), 3);  // due = 35 / 10 + 1 = 4
  EXPECT_EQ(set_->roundsDoneForTest(), 4u);
  EXPECT_EQ(tickAfter(10), 1);
  EXPECT_EQ(output_.frames, 5);
  EXPECT_EQ(output_.last_rate, 48000);
  EXPECT_EQ(output_.last_channels, 2u);
}

TEST_F(AudioNodeMixerSourceSet, CatchUpIsBoundedAndLateTicksRestart) {
  struct Case {
    int64_t lag_ms;
    int rounds;
  };
  // After one round at the base time, a tick `lag_ms` later.
  const Case cases[] = {{100, 10}, {110, 1}, {200, 1}, {-100, 1}};
  for (const Case& c : cases) {
    set_->stopMix();
    set_->startMix();
    ASSERT_EQ(tickAfter(10), 1);
    EXPECT_EQ(tickAfter(c.lag_ms), c.rounds) << c.lag_ms;
    // A restart counts from the late tick: the next regular tick is one round.
    EXPECT_EQ(tickAfter(10), 1) << c.lag_ms;
  }
}

TEST_F(AudioNodeMixerSourceSet, SourceLimit) {
  testing::ServiceLogCapture log;
  auto limited = audio::AudioNodeMixerSourceSet::create(nullptr, 2);
  CountingSource a, b, c;
  EXPECT_TRUE(limited->addSource(&a));
  EXPECT_TRUE(limited->addSource(&b));
  EXPECT_FALSE(limited->addSource(&c));
  EXPECT_EQ(log.count("Add too many audio source"), 1);
  EXPECT_EQ(limited->sourceCount(), 2);
  // The mixer refuses a source it already has; the count stays.
  EXPECT_FALSE(set_->addSource(&source_));
  EXPECT_EQ(set_->sourceCount(), 1);
  limited->removeSource(&a);
  EXPECT_TRUE(limited->addSource(&c));
}

TEST_F(AudioNodeMixerSourceSet, SecondStartWarnsAndKeepsTheTimer) {
  testing::ServiceLogCapture log;
  set_->startMix();
  EXPECT_EQ(tickAfter(10), 1);
  set_->startMix();
  EXPECT_EQ(log.count("already started mix"), 1);
  EXPECT_EQ(tickAfter(10), 1);
  EXPECT_EQ(set_->roundsDoneForTest(), 2u);
}

TEST_F(AudioNodeMixerSourceSet, StopEndsMixing) {
  set_->startMix();
  EXPECT_EQ(tickAfter(10), 1);
  set_->stopMix();
  EXPECT_FALSE(set_->isMixing());
  EXPECT_EQ(tickAfter(10), 0);
  EXPECT_EQ(tickAfter(50), 0);
}

TEST_F(AudioNodeMixerSourceSet, OutputLevelIsTheInnerNodes) {
  set_->startMix();
  tickAfter(10);
  EXPECT_EQ(set_->GetAudioLevel(), 0);  // metering off
  set_->EnableLevelMetering(true, false);
  for (int i = 0; i < 12; ++i) tickAfter(10);
  const int loud = set_->GetAudioLevel();
  EXPECT_GT(loud, 0);
  // The meter refreshes every eleventh frame and decays from its last peak.
  source_.value = 0;
  for (int i = 0; i < 24; ++i) tickAfter(10);
  EXPECT_LT(set_->GetAudioLevel(), loud);
}

TEST_F(AudioNodeMixerSourceSet, StartAndStopFromInsideARound) {
  set_->startMix();
  // Stopping inside the first pull of a three-round catch-up ends the work
  // at the next round boundary.
  ASSERT_EQ(tickAfter(10), 1);
  bool stop = true;
  source_.on_pull = [&] {
    if (stop) set_->stopMix();
  };
  EXPECT_EQ(tickAfter(35), 1);
  EXPECT_FALSE(set_->isMixing());
  EXPECT_EQ(tickAfter(10), 0);
  // Starting from inside a round (of a second set's source) works too.
  stop = false;
  auto other = audio::AudioNodeMixerSourceSet::create();
  CountingSource starter;
  starter.on_pull = [&] { set_->startMix(); };
  ASSERT_TRUE(other->addSource(&starter));
  other->startMix();
  xpal_vclock_advance(10);
  EXPECT_TRUE(set_->isMixing());
  EXPECT_GE(tickAfter(10), 1);
  other->stopMix();
}

TEST_F(AudioNodeMixerSourceSet, MixesBufferedSourcesTogether) {
  // Two buffered inputs with delay 0 feed one round each tick.
  AudioNodeMixerSource a("a"), b("b");
  a.setSendDelayMs(0);
  b.setSendDelayMs(0);
  set_->removeSource(&source_);
  ASSERT_TRUE(set_->addSource(&a));
  ASSERT_TRUE(set_->addSource(&b));
  class Last : public IAudioFrameSink {
   public:
    int OnFrame(const webrtc::AudioFrame& f) override {
      first = f.data()[0];
      return 0;
    }
    int first = 0;
  } last;
  set_->AddAudioSink(&last, AudioSinkWants{});
  std::vector<int16_t> pa(480, 1000), pb(480, 2000);
  webrtc::AudioFrame fa, fb;
  fa.UpdateFrame(0, pa.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                 webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  fb.UpdateFrame(0, pb.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                 webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
  set_->startMix();
  a.OnFrame(fa);
  b.OnFrame(fb);
  tickAfter(10);
  EXPECT_EQ(last.first, 3000);
  set_->RemoveAudioSink(&last);
  set_->stopMix();
  set_->removeSource(&a);
  set_->removeSource(&b);
}


// With nothing sounding (a muted source, an empty buffered input, or no
// source at all) each round still hands its consumers 10 ms of silence at
// the mix rate, never a frame without a rate.
TEST_F(AudioNodeMixerSourceSet, SilenceWhenNothingSounds) {
  class MutedSource : public webrtc::AudioMixer::Source {
   public:
    AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame*) override { return AudioFrameInfo::kMuted; }
    int Ssrc() const override { return 0; }
    int PreferredSampleRate() const override { return 48000; }
  } muted;
  class Frames : public IAudioFrameSink {
   public:
    int OnFrame(const webrtc::AudioFrame& f) override {
      rates.push_back(f.sample_rate_hz_);
      lengths.push_back(f.samples_per_channel_);
      bool zero = true;
      for (size_t i = 0; i < f.samples_per_channel_ * f.num_channels_; ++i) zero = zero && f.data()[i] == 0;
      silent = silent && zero;
      return 0;
    }
    std::vector<int> rates;
    std::vector<size_t> lengths;
    bool silent = true;
  } frames;
  AudioNodeMixerSource empty("empty");
  empty.setSendDelayMs(0);
  set_->removeSource(&source_);
  set_->AddAudioSink(&frames, AudioSinkWants{});
  set_->startMix();
  ASSERT_TRUE(set_->addSource(&muted));
  tickAfter(10);
  set_->removeSource(&muted);
  ASSERT_TRUE(set_->addSource(&empty));
  tickAfter(10);
  set_->removeSource(&empty);
  tickAfter(10);
  set_->stopMix();
  set_->RemoveAudioSink(&frames);
  ASSERT_EQ(3u, frames.rates.size());
  for (size_t i = 0; i < frames.rates.size(); ++i) {
    EXPECT_GT(frames.rates[i], 0) << "round " << i;
    EXPECT_EQ(static_cast<size_t>(frames.rates[i] / 100), frames.lengths[i]) << "round " << i;
  }
  EXPECT_TRUE(frames.silent);
  EXPECT_EQ(3, output_.frames) << "the first consumer is served too";
}

}  // namespace harness_node_mixer_source_set_test
}  // namespace zorva::audio
