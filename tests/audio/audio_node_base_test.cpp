// The audio node bases: the broadcaster's per-sink conversion and result
// rules, the push node's metering and last frame, the pull node's checks and
// the dump sink's segments.
#include "audio/nodes/audio_node_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

using audio::AudioSinkWants;

// Records what a sink receives and answers `result`.
class NodeBaseRecordingSink : public audio::IAudioFrameSink {
 public:
  explicit NodeBaseRecordingSink(int result = 0) : result_(result) {}
  // Fields hold the latest frame's format, while `samples` grows across frames in interleaved
  // order, so a test can treat a whole run as one signal.
  int OnFrame(const webrtc::AudioFrame& frame) override {
    ++frames;
    rate = frame.sample_rate_hz_;
    channels = frame.num_channels_;
    samples_per_channel = frame.samples_per_channel_;
    const int16_t* d = frame.data();
    samples.insert(samples.end(), d, d + frame.samples_per_channel_ * frame.num_channels_);
    // The hook runs after the frame is recorded but before the result goes back, so it observes
    // the state of a node that is still in the middle of its delivery.
    if (onFrame) onFrame();
    return result_;
  }
  int frames = 0;
  int rate = 0;
  size_t channels = 0;
  size_t samples_per_channel = 0;
  std::vector<int16_t> samples;
  std::function<void()> onFrame;

 private:
  int result_;
};

// 10 ms frames of a tone (the same on every channel), continuing in phase.
class NodeBaseToneSource {
 public:
  NodeBaseToneSource(int rate, size_t channels, double hz, double amplitude)
      : rate_(rate), channels_(channels), hz_(hz), amplitude_(amplitude) {}
  // `pos_` counts samples per channel over all calls, so the sine argument goes on where the last
  // frame ended. At 48000 Hz the third call starts at sample 960; starting again from 0 would put
  // a phase jump at frame edges and spoil the tone measurements.
  void fill(webrtc::AudioFrame& frame) {
    const size_t n = static_cast<size_t>(rate_ / 100);
    std::vector<int16_t> pcm(n * channels_);
    for (size_t i = 0; i < n; ++i) {
      const double v =
          amplitude_ * std::sin(2 * M_PI * hz_ * static_cast<double>(pos_ + i) / rate_);
      for (size_t c = 0; c < channels_; ++c)
        pcm[i * channels_ + c] = static_cast<int16_t>(std::lround(v));
    }
    pos_ += n;
    frame.UpdateFrame(0, pcm.data(), n, rate_, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, channels_, nullptr, 0, nullptr, 0);
  }

 private:
  int rate_;
  size_t channels_;
  double hz_;
  double amplitude_;
  size_t pos_ = 0;
};

// The clock is enabled before the main queue is taken, and teardown goes in reverse. Members
// outlive the destructor body, so `frame_` still exists while the queue drains.
class NodeBaseVirtualClock : public ::testing::Test {
 protected:
  // Nodes meter on the main queue.
  NodeBaseVirtualClock() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~NodeBaseVirtualClock() override {
    // Runs whatever the test left queued while the main queue is still held. The second run, after
    // the put, picks up work that the release itself may leave.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  std::unique_ptr<webrtc::AudioFrame> frame_ = std::make_unique<webrtc::AudioFrame>();
};

// The fixture has the same name as the class under test, so inside the tests the real class has to
// be written `audio::AudioBroadcaster`; the bare name means the fixture.
class AudioBroadcaster : public NodeBaseVirtualClock {};

TEST_F(AudioBroadcaster, EachSinkGetsTheFormatItWants) {
  struct Case {
    AudioSinkWants wants;
    int rate;
    size_t channels;
    size_t samples_per_channel;
  };
  // Every case starts from one 48000 Hz stereo frame. Conversion happens when both wants are set;
  // with either at 0 the sink gets the source format. Converted lengths are rate / 100, as in
  // 44100 / 100 = 441 samples per channel.
  const Case cases[] = {
      {{16000, 1}, 16000, 1, 160},  // rate and layout
      {{0, 1}, 48000, 2, 480},      // a channel count alone at another rate: unchanged
      {{48000, 1}, 48000, 1, 480},  // layout only
      {{16000, 0}, 48000, 2, 480},  // a rate alone never converts
      {{0, 0}, 48000, 2, 480},     {{32000, 2}, 32000, 2, 320}, {{44100, 2}, 44100, 2, 441},
  };
  audio::AudioBroadcaster broadcaster;
  // The broadcaster is given raw addresses, so the sinks live on the heap where growth of the
  // vector cannot move them.
  std::vector<std::unique_ptr<NodeBaseRecordingSink>> sinks;
  for (const Case& c : cases) {
    sinks.push_back(std::make_unique<NodeBaseRecordingSink>());
    broadcaster.addOrUpdate(sinks.back().get(), c.wants);
  }
  NodeBaseToneSource tone(48000, 2, 1000, 8000);
  tone.fill(*frame_);
  // One call serves all the sinks. Unconverted cases stand between converted ones, so a conversion
  // that wrote into the shared frame would show up in a later sink's format.
  EXPECT_EQ(broadcaster.OnFrame(*frame_), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sinks[i]->frames, 1);
    EXPECT_EQ(sinks[i]->rate, cases[i].rate);
    EXPECT_EQ(sinks[i]->channels, cases[i].channels);
    EXPECT_EQ(sinks[i]->samples_per_channel, cases[i].samples_per_channel);
  }
  // Unconverted sinks see the very samples.
  EXPECT_EQ(sinks[1]->samples, std::vector<int16_t>(frame_->data(), frame_->data() + 960));
}

// The same broadcaster handles all 30 frames, so resampler state has to carry over from one frame
// to the next. Converting each frame on its own would leave a break every 160 output samples and
// lower the SNR.
TEST_F(AudioBroadcaster, DownsampledToneKeepsItsFrequencyAndSixtyDbSnr) {
  audio::AudioBroadcaster broadcaster;
  NodeBaseRecordingSink sink;
  broadcaster.addOrUpdate(&sink, {16000, 1});
  NodeBaseToneSource tone(48000, 2, 1000, 10000);
  for (int i = 0; i < 30; ++i) {
    tone.fill(*frame_);
    ASSERT_EQ(broadcaster.OnFrame(*frame_), 0);
  }
  ASSERT_EQ(sink.samples.size(), 30u * 160);
  const std::vector<double> got = fakes::toDoubles(sink.samples.data(), sink.samples.size());
  // Both input channels carry the same tone, so mixing them down to mono keeps the amplitude, and
  // the reference can use 10000 as well.
  const std::vector<double> want = fakes::makeTone(1000, 16000, got.size(), 10000);
  EXPECT_NEAR(fakes::dominantFrequencyHz(got, 16000), 1000.0, 2.0);
  // The first 10 ms hold the resampler's start-up.
  EXPECT_GE(fakes::snrAfterAlignmentDb(want, got, 64, 160), 60.0);
}

// The sinks answer 5, 0 and 7 in the order they were added. A nonzero answer neither stops the
// loop nor survives a later sink: the 5 is lost both times, first to 7 and then, with the last
// sink removed, to 0.
TEST_F(AudioBroadcaster, ResultIsTheLastSinksAndEveryoneIsCalled) {
  audio::AudioBroadcaster broadcaster;
  NodeBaseRecordingSink five(5), zero(0), seven(7);
  broadcaster.addOrUpdate(&five, {});
  broadcaster.addOrUpdate(&zero, {});
  broadcaster.addOrUpdate(&seven, {});
  NodeBaseToneSource(48000, 2, 440, 1000).fill(*frame_);
  EXPECT_EQ(broadcaster.OnFrame(*frame_), 7);
  EXPECT_EQ(five.frames + zero.frames + seven.frames, 3);
  broadcaster.remove(&seven);
  EXPECT_EQ(broadcaster.OnFrame(*frame_), 0) << "now the zero sink is last";
}

// Sinks are keyed by pointer. The second call replaces the wants in place instead of adding an
// entry, which would deliver each frame twice; the null sink adds nothing.
TEST_F(AudioBroadcaster, SameSinkTwiceKeepsOneEntryWithTheSecondWants) {
  audio::AudioBroadcaster broadcaster;
  NodeBaseRecordingSink sink;
  broadcaster.addOrUpdate(&sink, {16000, 1});
  broadcaster.addOrUpdate(&sink, {48000, 1});
  broadcaster.addOrUpdate(nullptr, {});
  EXPECT_EQ(broadcaster.sinkCount(), 1u);
  NodeBaseToneSource(48000, 2, 440, 1000).fill(*frame_);
  broadcaster.OnFrame(*frame_);
  EXPECT_EQ(sink.frames, 1);
  // 48000 rules out the first wants, which would give 16000, and the single channel shows that the
  // second wants are really applied, since the source is stereo.
  EXPECT_EQ(sink.rate, 48000);
  EXPECT_EQ(sink.channels, 1u);
  broadcaster.remove(&sink);
  broadcaster.remove(&sink);  // twice: nothing more happens
  broadcaster.remove(nullptr);
  EXPECT_EQ(broadcaster.sinkCount(), 0u);
  EXPECT_EQ(broadcaster.OnFrame(*frame_), 0) << "no sinks";
}

// A refused frame returns -2 and reaches neither the plain sink nor the converting one. Besides
// zero fields, the limit is on samples times channels: 3841 x 1 and 1921 x 2 = 3842 both lie just
// above 3840.
TEST_F(AudioBroadcaster, BadFramesAreRefusedBeforeAnySink) {
  audio::AudioBroadcaster broadcaster;
  NodeBaseRecordingSink sink;
  NodeBaseRecordingSink mono;
  broadcaster.addOrUpdate(&sink, {});
  broadcaster.addOrUpdate(&mono, {16000, 1});
  struct Case {
    int rate;
    size_t channels;
    size_t samples_per_channel;
  };
  for (const Case c : {Case{0, 2, 480}, Case{48000, 0, 480}, Case{48000, 2, 0},
                       Case{48000, 1, 3841}, Case{48000, 2, 1921}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.rate << "/" << c.channels << "/" << c.samples_per_channel);
    // The header fields are written directly, so the frame claims a size that has nothing to do
    // with the samples it was filled with.
    frame_->sample_rate_hz_ = c.rate;
    frame_->num_channels_ = c.channels;
    frame_->samples_per_channel_ = c.samples_per_channel;
    EXPECT_EQ(broadcaster.OnFrame(*frame_), -2);
  }
  EXPECT_EQ(sink.frames + mono.frames, 0);
  // Nine channels are carried as they are; a conversion the resampler cannot
  // make arrives empty rather than past the buffer.
  std::vector<int16_t> nine(9 * 160, 100);
  frame_->UpdateFrame(0, nine.data(), 160, 16000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 9, nullptr, 0, nullptr, 0);
  // 9 x 160 = 1440 samples pass the size check, so both sinks are called. The result is left
  // unchecked here; what counts is that the mono sink still gets its call and that the size it is
  // told stays within a frame's buffer.
  broadcaster.OnFrame(*frame_);
  EXPECT_EQ(sink.channels, 9u);
  EXPECT_EQ(mono.frames, 1);
  EXPECT_LE(mono.samples_per_channel * mono.channels, webrtc::AudioFrame::kMaxDataSizeSamples);
}

TEST_F(AudioBroadcaster, FailuresAreLoggedWithinAPerThreadBudget) {
  testing::ServiceLogCapture log;
  // A fresh thread: the budget counts every failure its thread ever logged.
  std::thread([&] {
    // Five failures give four full failure lines and one notice. The budget limits logging alone:
    // the sink is called all five times and -3 comes back each time. Joining the thread before
    // counting also means `frame_` is never used by two threads at once.
    audio::AudioBroadcaster broadcaster;
    NodeBaseRecordingSink failing(-3);
    broadcaster.addOrUpdate(&failing, {});
    NodeBaseToneSource(48000, 2, 440, 1000).fill(*frame_);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(broadcaster.OnFrame(*frame_), -3);
    EXPECT_EQ(failing.frames, 5);
  }).join();
  EXPECT_EQ(log.count("[AudioBroadcaster]: Sink OnFrame failed, ret = -3"), 4);
  EXPECT_EQ(log.count("(ignore to avoid too many logs)"), 1);
}

class AudioNodeBase : public NodeBaseVirtualClock {};

// With the second argument false, OnFrame posts the metering to the main queue and leaves it
// there. The post count is read before the queue runs, and the level only after it, because until
// then no computation has happened.
TEST_F(AudioNodeBase, DeferredMeteringPostsOneItemPerFrame) {
  audio::AudioNodeBase node;
  NodeBaseRecordingSink sink;
  node.AddAudioSink(&sink, {});
  node.EnableLevelMetering(true, false);
  NodeBaseToneSource tone(48000, 1, 440, 16000);
  // Eleven frames are the fewest that move the level, as the meter refreshes on its 11th
  // computation.
  for (int i = 0; i < 11; ++i) {
    tone.fill(*frame_);
    EXPECT_EQ(node.OnFrame(*frame_), 0);
  }
  EXPECT_EQ(node.deferredMeteringPostsForTest(), 11);
  xpal_vclock_run_until_idle();
  // The items meter the last frame, so all eleven computations saw a tone.
  EXPECT_GT(node.GetAudioLevel(), 0);
  EXPECT_EQ(sink.frames, 11);
}

TEST_F(AudioNodeBase, InlineMeteringIsDoneBeforeTheSinks) {
  audio::AudioNodeBase node;
  NodeBaseRecordingSink sink;
  std::vector<int> seen;
  // The hook calls back into the node from inside its own OnFrame, so the node must be able to
  // answer GetAudioLevel while it is delivering to sinks.
  sink.onFrame = [&] { seen.push_back(node.GetAudioLevel()); };
  node.AddAudioSink(&sink, {});
  node.EnableLevelMetering(true, true);
  NodeBaseToneSource tone(48000, 1, 440, 16000);
  for (int i = 0; i < 11; ++i) {
    tone.fill(*frame_);
    node.OnFrame(*frame_);
  }
  // Inline metering posts nothing, which is why the level can be read here without running the
  // queue.
  EXPECT_EQ(node.deferredMeteringPostsForTest(), 0);
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[9], 0) << "the meter refreshes on its 11th computation";
  EXPECT_GT(seen[10], 0) << "seen by the sink of the 11th frame";
  // Switching metering off reads 0; on again starts from a cleared meter.
  node.EnableLevelMetering(false, true);
  // The level was above 0 after the 11th frame, so a peak kept across the off and on switches
  // would show in these two reads.
  EXPECT_EQ(node.GetAudioLevel(), 0);
  node.EnableLevelMetering(true, true);
  EXPECT_EQ(node.GetAudioLevel(), 0);
}

TEST_F(AudioNodeBase, LastFrameAndEmptyFrames) {
  audio::AudioNodeBase node;
  auto out = std::make_unique<webrtc::AudioFrame>();
  // A leftover value that GetLastFrame has to overwrite; without it, a call that wrote nothing
  // would pass the check for an empty frame.
  out->samples_per_channel_ = 99;
  EXPECT_EQ(node.GetLastFrame(out.get()), 0);
  EXPECT_EQ(out->samples_per_channel_, 0u) << "an empty frame right after construction";
  NodeBaseToneSource(16000, 1, 440, 1000).fill(*frame_);
  EXPECT_EQ(node.OnFrame(*frame_), 0) << "no sinks";
  EXPECT_EQ(node.GetLastFrame(out.get()), 0);
  EXPECT_EQ(out->samples_per_channel_, 160u);
  // Sample 5 is about 760 for this tone. Sample 0 would prove little, since the sine starts at 0
  // and a zeroed frame would match it.
  EXPECT_EQ(out->data()[5], frame_->data()[5]);
  // Once keeping is switched off, GetLastFrame reports -1, in contrast to the 0 with an empty
  // frame that a new node gives before its first frame.
  EXPECT_EQ(node.SetKeepLastFrame(false), 0);
  EXPECT_EQ(node.GetLastFrame(out.get()), -1);
  frame_->sample_rate_hz_ = 0;
  EXPECT_EQ(node.OnFrame(*frame_), -2);
  frame_->sample_rate_hz_ = 16000;
  frame_->samples_per_channel_ = 3841;
  EXPECT_EQ(node.OnFrame(*frame_), -2) << "refused before it is copied";
  EXPECT_EQ(node.HandlePacket(nullptr, 0), -4);
}

// A pull node producing frames at a fixed rate.
class NodeBaseFixedRateSource : public audio::AudioSourceNodeBase {
 public:
  // The rate applies to the header alone: the tone is always made as 480 samples at 48000 Hz and
  // then relabelled. Keep it at or below 48000, so that the claimed length, such as 320 for 32000,
  // stays within the samples filled in.
  explicit NodeBaseFixedRateSource(int rate) : rate_(rate) {}
  int GetAudioFrame(int /*sample_rate_hz*/, webrtc::AudioFrame* frame) override {
    tone_.fill(*frame);
    frame->sample_rate_hz_ = rate_;
    frame->samples_per_channel_ = static_cast<size_t>(rate_ / 100);
    return 0;
  }

 private:
  int rate_;
  NodeBaseToneSource tone_{48000, 1, 440, 12000};
};

// The source ignores the rate it is asked for, so a request for 44100 gets a 48000 frame back and
// is muted. Rate 0 and a null frame are muted too, and in none of the three cases does a sink see
// a frame.
TEST_F(AudioNodeBase, PullNodeMutesFramesOfTheWrongRate) {
  using Info = webrtc::AudioMixer::Source::AudioFrameInfo;
  NodeBaseFixedRateSource node(48000);
  NodeBaseRecordingSink sink;
  node.AddAudioSink(&sink, {});
  EXPECT_EQ(node.GetAudioFrameWithInfo(44100, frame_.get()), Info::kMuted);
  EXPECT_EQ(node.GetAudioFrameWithInfo(0, frame_.get()), Info::kMuted);
  EXPECT_EQ(node.GetAudioFrameWithInfo(48000, nullptr), Info::kMuted);
  EXPECT_EQ(sink.frames, 0);
  // Deferred metering is requested here, yet the level is above 0 further down without the main
  // queue having run.
  node.EnableLevelMetering(true, false);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(node.GetAudioFrameWithInfo(48000, frame_.get()), Info::kNormal);
  }
  EXPECT_EQ(sink.frames, 11);
  EXPECT_GT(node.GetAudioLevel(), 0) << "pull nodes always meter inline";
  // The base produces nothing and knows no SSRC or rate.
  audio::AudioSourceNodeBase base;
  EXPECT_EQ(base.GetAudioFrameWithInfo(48000, frame_.get()), Info::kMuted);
  EXPECT_EQ(base.Ssrc(), -1);
  EXPECT_EQ(base.PreferredSampleRate(), -1);
  // Without an upstream the pull returns 1; once one is set and delivers, it returns 0.
  EXPECT_EQ(base.pullUpstream(48000, frame_.get()), 1);
  EXPECT_EQ(base.upstreamSsrc(), -1);
  EXPECT_EQ(base.upstreamPreferredSampleRate(), -1);
  base.setUpstreamSource(std::make_shared<NodeBaseFixedRateSource>(32000));
  EXPECT_EQ(base.pullUpstream(32000, frame_.get()), 0);
  // The upstream does not override its preferred rate and so inherits -1, even though it produces
  // 32000 Hz frames. The 16000 below comes from the node's own setting.
  EXPECT_EQ(base.upstreamPreferredSampleRate(), -1);
  base.setPreferredSampleRate(16000);
  EXPECT_EQ(base.upstreamPreferredSampleRate(), 16000);
}

// Records the writer calls of a dump sink.
class NodeBaseDumpWriter : public audio::AudioDumpWriter {
 public:
  // The dump sink takes ownership of its writer, so the record is kept outside in a Log that the
  // test can still read. The Log must outlive the sink, hence it is declared first in the test.
  struct Log {
    std::vector<audio::AudioDumpFormat> segments;
    std::vector<uint32_t> writes;
  };
  explicit NodeBaseDumpWriter(Log* log) : log_(log) {}
  void startSegment(const audio::AudioDumpFormat& format, int64_t) override {
    log_->segments.push_back(format);
  }
  void write(const void*, uint32_t length) override { log_->writes.push_back(length); }

 private:
  Log* log_;
};

// The first frame opens a segment, the second has the same format and continues it, and the third
// changes the rate and opens another. A sink built without a writer answers -1.
TEST_F(AudioNodeBase, DumpSinkStartsASegmentPerFormat) {
  audio::AudioFrameDumpSink none(nullptr);
  NodeBaseToneSource(48000, 2, 440, 1000).fill(*frame_);
  EXPECT_EQ(none.OnFrame(*frame_), -1);
  NodeBaseDumpWriter::Log log;
  audio::AudioFrameDumpSink sink(std::make_unique<NodeBaseDumpWriter>(&log));
  EXPECT_EQ(sink.OnFrame(*frame_), 0);
  EXPECT_EQ(sink.OnFrame(*frame_), 0);
  NodeBaseToneSource(16000, 2, 440, 1000).fill(*frame_);
  EXPECT_EQ(sink.OnFrame(*frame_), 0);
  ASSERT_EQ(log.segments.size(), 2u);
  // Two channels of 16-bit samples make a block of 4 bytes.
  EXPECT_EQ(log.segments[0].block_size, 4u);
  EXPECT_EQ(log.segments[0].channels, 2u);
  EXPECT_EQ(log.segments[0].sample_rate_hz, 48000);
  EXPECT_EQ(log.segments[0].kind, 3);
  EXPECT_EQ(log.segments[1].sample_rate_hz, 16000);
  // Lengths are in bytes: 480 samples x 4 = 1920 for the 48000 Hz frames and 160 x 4 = 640 for the
  // 16000 Hz one.
  EXPECT_EQ(log.writes, (std::vector<uint32_t>{1920, 1920, 640}));
}

}  // namespace
}  // namespace zorva
