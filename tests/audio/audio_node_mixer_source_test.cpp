// The buffered mixer input: send delay, overflow bounds before and after
// the first pull, track numbers, resampling, gain with rounding and
// saturation, level, filter, drain callback, statistics and the dump file;
// and, measured on tones, the gain in dB and the delay in samples.
#include "audio/nodes/audio_node_mixer_source.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/pass_through_audio_filter.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_node_mixer_source_test {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;

// A 10 ms frame whose first sample is `tag`, the rest `value`.
std::unique_ptr<webrtc::AudioFrame> taggedFrame(int16_t tag, int rate = 48000, size_t channels = 1,
                                                int16_t value = 0, int track = 0) {
  // With `value` left at 0 the tag is the only nonzero sample, set in the first channel alone.
  // That is enough to tell which frame came out of the queue, as long as neither gain nor
  // resampling alters it.
  auto f = std::make_unique<webrtc::AudioFrame>();
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<int16_t> pcm(n * channels, value);
  pcm[0] = tag;
  f->UpdateFrame(0, pcm.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                 webrtc::AudioFrame::kVadActive, channels, nullptr, 0, nullptr, track);
  return f;
}

// The fixture hides the class of the same name from the enclosing namespace, so the real type is
// written `audio::AudioNodeMixerSource` in this file.
class AudioNodeMixerSource : public ::testing::Test {
 protected:
  AudioNodeMixerSource() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioNodeMixerSource() override {
    // The source goes first, while the main queue is still held, so that work it leaves behind on
    // destruction can run in the drain that follows.
    source_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  void push(int16_t tag) { source_->OnFrame(*taggedFrame(tag)); }
  // The tag of the pulled frame, or -1 when muted.
  int pull(int rate = 48000) {
    // Since -1 stands for muted, tags pushed through these helpers must not be -1 themselves.
    return source_->GetAudioFrameWithInfo(rate, out_.get()) == Info::kNormal ? out_->data()[0] : -1;
  }
  // Built as a member initializer, so it exists before the constructor body enables the virtual
  // clock. The name `unit` turns up again in the dump file's path.
  std::unique_ptr<audio::AudioNodeMixerSource> source_ =
      std::make_unique<audio::AudioNodeMixerSource>("unit");
  std::unique_ptr<webrtc::AudioFrame> out_ = std::make_unique<webrtc::AudioFrame>();
};

// The default delay is 16 frames, or 160 ms. The wait applies to the start of the flow, not to
// every pull: once 16 frames have gathered, the queue may run down to nothing.
TEST_F(AudioNodeMixerSource, WaitsForSixteenFramesThenDeliversOldestFirst) {
  for (int i = 1; i <= 15; ++i) {
    push(static_cast<int16_t>(i));
    EXPECT_EQ(pull(), -1) << "after push " << i;
  }
  // The empty pulls above took nothing; the 16th push completes the delay.
  push(16);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(pull(), i);
  // This pull finds the queue empty after delivery has begun and is the one counted as missed; the
  // 15 muted pulls during the wait are not. It does not bring the delay back, nor does it reset
  // `delivered_run`, which reaches 17 below.
  EXPECT_EQ(pull(), -1);
  // Flowing: a new frame goes out at the next pull, without a new wait.
  push(17);
  EXPECT_EQ(pull(), 17);
  const AudioNodeMixerSourceStats s = source_->getStats();
  EXPECT_EQ(s.sent, 17u);
  EXPECT_EQ(s.pushed, 17u);
  EXPECT_EQ(s.delivered_run, 17u);
  EXPECT_EQ(s.missed, 1u);  // only after the first delivery
  EXPECT_EQ(s.queued, 0u);
}

// Milliseconds become whole 10 ms frames, rounded down and held to 0 through 128: 15 gives 1, and
// 2000 would be 200 but ends at 128. Negative values, INT_MIN included, give 0.
TEST_F(AudioNodeMixerSource, SendDelayClampsToWholeFrames) {
  struct Case {
    int ms;
    int frames;
  };
  const Case cases[] = {{2000, 128}, {1280, 128}, {-5, 0}, {INT_MIN, 0}, {100, 10}, {15, 1}};
  for (const Case& c : cases) {
    source_->setSendDelayMs(c.ms);
    EXPECT_EQ(source_->minBufferedFramesForTest(), c.frames) << c.ms;
  }
  // Delay 0: a single queued frame goes out at once.
  source_->setSendDelayMs(0);
  push(5);
  EXPECT_EQ(pull(), 5);
}

// A delay of 30 ms is 3 frames, so of the five queued frames 2 and 3 are dropped as the oldest and
// 4, 5 and 6 remain. The run of deliveries restarts at 0, which puts the source back into its
// waiting state.
TEST_F(AudioNodeMixerSource, DelayChangeTrimsTheQueueAndWaitsAgain) {
  source_->setSendDelayMs(0);
  push(1);
  EXPECT_EQ(pull(), 1);
  for (int i = 2; i <= 6; ++i) push(static_cast<int16_t>(i));
  source_->setSendDelayMs(30);
  EXPECT_EQ(source_->getStats().queued, 3u);
  EXPECT_EQ(source_->getStats().delivered_run, 0u);
  EXPECT_EQ(pull(), 4);  // three queued: the wait is already over
}

// The default bound is 6000 frames, one minute of audio. On overflow the new frame is still taken
// and the oldest one goes, which OnFrame reports as 1 rather than as an error. No pull has
// happened, so the drop is not counted as one after start.
TEST_F(AudioNodeMixerSource, TheFrameAfterTheBoundDropsTheOldest) {
  for (int i = 0; i < 6000; ++i) EXPECT_EQ(0, source_->OnFrame(*taggedFrame(1)));
  EXPECT_EQ(1, source_->OnFrame(*taggedFrame(2)));
  const AudioNodeMixerSourceStats s = source_->getStats();
  EXPECT_EQ(s.queued, 6000u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.dropped_after_start, 0u);
}

// With the second argument true the call can only raise the bound, so asking for 100 leaves 6000;
// with false it sets exactly 100. A negative size is refused and logged in both modes.
TEST_F(AudioNodeMixerSource, MaxBufferedFramesSetter) {
  testing::ServiceLogCapture log;
  source_->setMaxBufferedFrames(100, true);
  EXPECT_EQ(source_->maxBufferedFramesForTest(), 6000);
  EXPECT_EQ(log.count("set max_buffered_frames_"), 0);  // unchanged: not logged
  source_->setMaxBufferedFrames(100, false);
  EXPECT_EQ(source_->maxBufferedFramesForTest(), 100);
  for (bool at_least : {true, false}) {
    source_->setMaxBufferedFrames(-1, at_least);
    EXPECT_EQ(source_->maxBufferedFramesForTest(), 100);
  }
  EXPECT_EQ(log.count("SetMaxBufferedFrames, invalid size is -1"), 2);
}

// A bound of 10 could never satisfy the 16-frame wait, and the source would stay muted for good.
// The effective bound is therefore 16 + 1 = 17: of tags 0 to 19 the first three are dropped and 3
// is the oldest left.
TEST_F(AudioNodeMixerSource, BoundBelowTheDelayIsOneAboveIt) {
  source_->setMaxBufferedFrames(10, false);
  for (int i = 0; i < 20; ++i) push(static_cast<int16_t>(i));
  EXPECT_EQ(source_->getStats().queued, 17u);
  EXPECT_EQ(pull(), 3);
}

TEST_F(AudioNodeMixerSource, PreStartLimitHoldsUntilTheFirstPull) {
  source_->setSendDelayMs(0);
  source_->pre_start_limit = 3;
  // Four pushes against a limit of 3 drop tag 1. The pull then takes tag 2 and lifts the limit, so
  // the 16 further pushes join the two frames left, giving 18 with no new drop.
  for (int i = 1; i <= 4; ++i) push(static_cast<int16_t>(i));
  AudioNodeMixerSourceStats s = source_->getStats();
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.dropped_after_start, 0u);
  EXPECT_EQ(pull(), 2);
  for (int i = 5; i <= 20; ++i) push(static_cast<int16_t>(i));
  s = source_->getStats();
  EXPECT_EQ(s.queued, 18u);  // bound back at max_buffered_frames_
  EXPECT_EQ(s.dropped, 1u);
  // clear returns to pre-start: the limit applies again, drops count as
  // before start.
  source_->clear();
  for (int i = 0; i < 5; ++i) push(1);
  // Clearing empties the queue but keeps the counters: one earlier drop plus two of these five
  // pushes makes 3.
  s = source_->getStats();
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.dropped_after_start, 0u);
}

// The limit set before start gives way to the delay just as the ordinary bound does: 3 is raised
// to 16 + 1, or the first delivery could never come.
TEST_F(AudioNodeMixerSource, PreStartLimitWithDefaultDelayIsSeventeen) {
  source_->pre_start_limit = 3;
  for (int i = 0; i < 20; ++i) push(1);
  EXPECT_EQ(source_->getStats().queued, 17u);
}

// A muted pull on an empty queue is enough to count as the start, so the three frames lost out of
// five at a bound of 2 appear in both drop counters.
TEST_F(AudioNodeMixerSource, DropsAfterStartAreCounted) {
  source_->setSendDelayMs(0);
  source_->setMaxBufferedFrames(2, false);
  EXPECT_EQ(pull(), -1);  // started, nothing queued
  for (int i = 0; i < 5; ++i) push(1);
  const AudioNodeMixerSourceStats s = source_->getStats();
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.dropped_after_start, 3u);
}

// A frame from another track is skipped with result 0, so the producer sees no error and `pushed`
// does not move. Track number -1 turns the filter off and lets every track in.
TEST_F(AudioNodeMixerSource, TrackNumberFilter) {
  source_->setSendDelayMs(0);
  source_->setAudioTrackNumber(1);
  EXPECT_EQ(0, source_->OnFrame(*taggedFrame(10, 48000, 1, 0, 0)));
  EXPECT_EQ(source_->getStats().pushed, 0u);
  source_->OnFrame(*taggedFrame(11, 48000, 1, 0, 1));
  EXPECT_EQ(pull(), 11);
  source_->setAudioTrackNumber(-1);
  source_->OnFrame(*taggedFrame(12, 48000, 1, 0, 0));
  source_->OnFrame(*taggedFrame(13, 48000, 1, 0, INT_MAX));
  EXPECT_EQ(pull(), 12);
  EXPECT_EQ(pull(), 13);
}

// Resampling on pull changes the rate and length but keeps both channels. The preferred rate still
// reads 48000 after a pull at 16000.
TEST_F(AudioNodeMixerSource, PullAtAnotherRateResamples) {
  source_->setSendDelayMs(0);
  source_->OnFrame(*taggedFrame(0, 48000, 2, 1000));
  ASSERT_EQ(source_->GetAudioFrameWithInfo(16000, out_.get()), Info::kNormal);
  EXPECT_EQ(out_->samples_per_channel_, 160u);
  EXPECT_EQ(out_->num_channels_, 2u);
  EXPECT_EQ(out_->sample_rate_hz_, 16000);
  EXPECT_EQ(source_->PreferredSampleRate(), 48000);
}

TEST_F(AudioNodeMixerSource, RatesThatCannotHoldTenMillisecondsTakeNothing) {
  source_->setSendDelayMs(0);
  source_->OnFrame(*taggedFrame(9, 48000, 2));
  // None of these pulls may use up the queued frame, so the rate has to be checked before anything
  // is taken from the queue.
  for (int rate : {0, -1, 7999, 384001, INT_MIN, INT_MAX}) {
    EXPECT_EQ(source_->GetAudioFrameWithInfo(rate, out_.get()), Info::kMuted) << rate;
  }
  EXPECT_EQ(source_->getStats().queued, 1u);
  // 384 kHz stereo is more than one frame holds: muted, nothing written past it.
  EXPECT_EQ(source_->GetAudioFrameWithInfo(384000, out_.get()), Info::kMuted);
  EXPECT_EQ(source_->GetAudioFrameWithInfo(48000, nullptr), Info::kMuted);
}

// Halves round away from zero: 1.5 gives 2 and -1.5 gives -2. The 16383 case, 24574.5 to 24575,
// tells this apart from rounding to even, which would give 24574. Products of 40000 and -40000
// stop at the 16-bit ends, while -32768 is reached exactly and must come through as it is.
TEST_F(AudioNodeMixerSource, GainRoundsAndSaturates) {
  source_->setSendDelayMs(0);
  struct Case {
    float gain;
    int16_t in;
    int16_t want;
  };
  const Case cases[] = {{2.0f, 20000, 32767},  {2.0f, -20000, -32768}, {0.5f, 3, 2},
                        {0.5f, -3, -2},        {1.5f, 16383, 24575},   {2.0f, -16384, -32768},
                        {1.0f, -32768, -32768}};
  for (const Case& c : cases) {
    source_->setVolume(c.gain);
    source_->OnFrame(*taggedFrame(c.in, 48000, 1, c.in));
    ASSERT_EQ(source_->GetAudioFrameWithInfo(48000, out_.get()), Info::kNormal);
    EXPECT_EQ(out_->data()[0], c.want) << c.gain << " x " << c.in;
    // The last sample is checked along with the first, so a gain loop that stopped short of the
    // frame's end would fail.
    EXPECT_EQ(out_->data()[479], c.want);
  }
  EXPECT_FLOAT_EQ(source_->getVolume(), 1.0f);
}

TEST_F(AudioNodeMixerSource, GainTwoRaisesAToneBySixDecibels) {
  source_->setSendDelayMs(0);
  source_->setVolume(2.0f);
  // -12 dBFS RMS: amplitude 32768 x 10^(-12/20) x sqrt(2).
  const double amplitude = 32768.0 * std::pow(10.0, -12.0 / 20.0) * std::sqrt(2.0);
  // The peak is about 11640, and doubled about 23280, below 32767. The gain is thus measured
  // without clipping, which would pull the result under 20 x log10(2) = 6.02 dB.
  const std::vector<int16_t> tone = fakes::toS16(fakes::makeTone(1000, 48000, 480 * 50, amplitude));
  std::vector<double> in, out;
  for (size_t f = 0; f < 50; ++f) {
    auto frame = std::make_unique<webrtc::AudioFrame>();
    frame->UpdateFrame(0, tone.data() + f * 480, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    source_->OnFrame(*frame);
    ASSERT_EQ(source_->GetAudioFrameWithInfo(48000, out_.get()), Info::kNormal);
    for (size_t i = 0; i < 480; ++i) {
      in.push_back(tone[f * 480 + i]);
      out.push_back(out_->data()[i]);
    }
  }
  EXPECT_NEAR(fakes::rmsDbfs(in), -12.0, 0.05);
  EXPECT_NEAR(fakes::rmsDbfs(out) - fakes::rmsDbfs(in), 6.02, 0.05);
  EXPECT_GT(source_->getStats().level, 0u);
}

// Noise is used because a tone correlates with itself again at each period, which would leave the
// delay ambiguous.
TEST_F(AudioNodeMixerSource, SendDelayOfHundredMillisecondsDelaysTheOutput) {
  source_->setSendDelayMs(100);
  const std::vector<int16_t> noise = fakes::toS16(fakes::makeWhiteNoise(480 * 60, 3000, 7));
  std::vector<double> in, out;
  // One push and one pull every 10 ms, as a producer and a mixer would.
  for (size_t f = 0; f < 60; ++f) {
    auto frame = std::make_unique<webrtc::AudioFrame>();
    frame->UpdateFrame(0, noise.data() + f * 480, 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    // The pull comes before the push, so the pull in round f finds f frames pushed. The first ten
    // are muted and round 10 delivers frame 0: 10 x 480 = 4800 samples. Pushing first would
    // shorten this to 4320.
    source_->GetAudioFrameWithInfo(48000, out_.get());
    // Samples are appended even when the pull was muted; skipping those rounds would shift the
    // output against the input and hide the delay.
    for (size_t i = 0; i < 480; ++i) out.push_back(out_->data()[i]);
    source_->OnFrame(*frame);
    for (size_t i = 0; i < 480; ++i) in.push_back(noise[f * 480 + i]);
  }
  EXPECT_EQ(fakes::delayByCrossCorrelation(in, out, 480 * 20), 4800u);
}

// Doubles every sample it is given and reports its calls.
class DoublingFilter : public zorva::testing::PassThroughAudioFilter {
 public:
  DoublingFilter() : PassThroughAudioFilter("doubling") {}
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override {
    ++calls;
    seen_capture_ms = in.capture_timestamp;
    for (size_t i = 0; i < in.samples_per_channel_ * in.num_channels_; ++i) {
      out.data_[i] = static_cast<int16_t>(in.data_[i] * 2);
    }
    // The samples are already doubled and the call still returns true, so the source can only
    // detect the bad output by checking the claimed length.
    if (bad_output) out.samples_per_channel_ = 4000;
    return true;
  }
  int calls = 0;
  int64_t seen_capture_ms = 0;
  bool bad_output = false;
};

TEST_F(AudioNodeMixerSource, FilterRunsOnPulledFramesWhileEnabled) {
  // The test keeps its own reference beside the one the source takes. Once the source lets go of
  // the filter, the count must be back at 1.
  zorva_refptr<DoublingFilter> kept(new DoublingFilter);
  DoublingFilter& filter = *kept;
  source_->setAudioFilter(kept);
  source_->setSendDelayMs(0);
  auto frame = taggedFrame(100, 48000, 1, 100);
  frame->extra_value_a_ = 5000000;  // 5 s in microseconds
  source_->OnFrame(*frame);
  EXPECT_EQ(pull(), 200);
  EXPECT_EQ(filter.seen_capture_ms, 5000);
  filter.setEnabled(false);
  push(100);
  EXPECT_EQ(pull(), 100);
  // Output that claims more samples than a frame holds is not taken.
  filter.setEnabled(true);
  filter.bad_output = true;
  push(100);
  // The value is 100 and not 200, so the filter's output is discarded as a whole and the input
  // frame goes out unchanged.
  EXPECT_EQ(pull(), 100);
  EXPECT_EQ(out_->samples_per_channel_, 480u);
  // One call with good output and one with bad; the pull made while the filter was disabled did
  // not reach it.
  EXPECT_EQ(filter.calls, 2);
  source_->setAudioFilter(nullptr);
  EXPECT_EQ(filter.refs(), 1);
}

TEST_F(AudioNodeMixerSource, DrainCallbackOncePerRunDry) {
  int drains = 0;
  source_->setDrainCallback([&] { ++drains; });
  source_->setSendDelayMs(0);
  EXPECT_EQ(pull(), -1);
  EXPECT_EQ(drains, 0);  // nothing had arrived
  push(1);
  push(2);
  EXPECT_EQ(pull(), 1);
  EXPECT_EQ(pull(), 2);
  EXPECT_EQ(drains, 0);
  // Taking the last frame does not count as running dry; the first pull that finds nothing
  // afterwards does. Further empty pulls stay quiet, so two of them give one callback.
  EXPECT_EQ(pull(), -1);
  EXPECT_EQ(pull(), -1);
  EXPECT_EQ(drains, 1);
}

TEST_F(AudioNodeMixerSource, FramesWithoutSamplesOrTooManyAreRefused) {
  webrtc::AudioFrame empty;
  EXPECT_EQ(-2, source_->OnFrame(empty));
  auto big = taggedFrame(1, 48000, 2);
  // 3000 samples on 2 channels make 6000, too many for one frame, although 3000 alone would fit.
  big->samples_per_channel_ = 3000;
  EXPECT_EQ(-2, source_->OnFrame(*big));
  // A product that wraps to a small count is refused too.
  big->samples_per_channel_ = (SIZE_MAX / 2) + 2;
  // Twice this length wraps around to 2, so a check that only looked at the product would accept
  // the frame.
  EXPECT_EQ(-2, source_->OnFrame(*big));
  EXPECT_EQ(source_->getStats().pushed, 0u);
}

// The dump is taken on arrival: nothing is pulled here, yet all three frames reach the file. They
// share one format, so a single file is created and logged.
TEST_F(AudioNodeMixerSource, DumpWritesWhatArrivesToTheLogDirectory) {
  testing::ServiceLogCapture log;
  source_->setDumpEnabled(true);
  for (int i = 0; i < 3; ++i) source_->OnFrame(*taggedFrame(static_cast<int16_t>(i + 1), 16000));
  // The path has to be read now, because the source is destroyed before the file is measured.
  const std::string path = source_->dumpPathForTest();
  EXPECT_NE(path.find("/unit_16000_1_0x"), std::string::npos) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".pcm");
  EXPECT_EQ(log.count("Create audio frame dump"), 1);
  source_.reset();  // waits for the queued writes
  EXPECT_EQ(std::filesystem::file_size(path), 3u * 160u * 2u);
}

}  // namespace harness_node_mixer_source_test
}  // namespace zorva::audio
