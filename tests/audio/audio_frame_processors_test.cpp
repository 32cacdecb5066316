// The frame processors: volume and channel rules, filter positions, the
// composites' enabled state, the frame dump switch, mixed-in sources and the
// gain measured on tones, run through the voice engine's face under the
// processor's reference as the engine calls it.
#include "audio/nodes/audio_frame_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/dumper/audio_frame_dumper.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/pass_through_audio_filter.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

using rtc::AudioPcmFrame;
using rtc::IAudioFilter;

// Adds `add` to every sample; counts its calls.
class AfpFilter final : public zorva::testing::PassThroughAudioFilter {
 public:
  // Builds the filter through the private constructor and hands it straight to a counted
  // reference. The private destructor keeps callers from deleting one or placing it on the stack,
  // so its lifetime follows the references.
  static zorva_refptr<AfpFilter> make(std::string name, int add) {
    return zorva_refptr<AfpFilter>(new AfpFilter(std::move(name), add));
  }
  // Ignores the first frame and changes `out` in place, so `out` must already hold the samples on
  // entry. Chained filters therefore add up: amounts 1 and 10 turn 100 into 111.
  bool processFrame(const AudioPcmFrame&, AudioPcmFrame& out) override {
    ++calls;
    // Samples are interleaved, so the loop runs over samples per channel times channels.
    for (size_t i = 0; i < out.samples_per_channel_ * out.num_channels_; ++i) {
      // The cast back to 16 bits does not saturate; the tests keep their levels small enough that
      // the sum stays in range.
      out.data_[i] = static_cast<int16_t>(out.data_[i] + add_);
    }
    return true;
  }
  int calls = 0;

 private:
  AfpFilter(std::string name, int add) : PassThroughAudioFilter(std::move(name)), add_(add) {}
  ~AfpFilter() override = default;
  int add_;
};

// A mixer source giving a constant 48 kHz mono level.
class AfpConstantSource final : public webrtc::AudioMixer::Source {
 public:
  explicit AfpConstantSource(int16_t v) : value(v) {}
  // Produces 10 ms at the rate the mixer asks for, which need not be the preferred one: 48000 /
  // 100 = 480 samples, each equal to `value`.
  AudioFrameInfo GetAudioFrameWithInfo(int rate, webrtc::AudioFrame* frame) override {
    const size_t n = static_cast<size_t>(rate / 100);
    // The buffer may be local because UpdateFrame copies the samples into the frame.
    std::vector<int16_t> pcm(n, value);
    frame->UpdateFrame(0, pcm.data(), n, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return 48000; }
  int16_t value;
};

// Loads 10 ms at 48 kHz. `offset` counts samples, not frames, and the vector must hold 480 *
// channels samples from there on, since nothing here checks its length.
void afpFill(webrtc::AudioFrame& f, const std::vector<int16_t>& pcm, size_t offset, size_t channels = 1) {
  f.UpdateFrame(0, pcm.data() + offset, 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                channels, nullptr, 0, nullptr, 0);
}

// Runs the processor on one frame the way the voice engine does: through
// its face, under its reference's read hold.
void afpRun(audio::AudioFrameProcessor* p, webrtc::AudioFrame& f, bool uplink = true) {
  // The calls go through the base interface, so the virtual overrides run as they would for a
  // caller that knows no concrete processor type.
  webrtc::ExtraAudioProcessing* face = p;
  // A result of 0 means the reference was still alive and the body ran. The void pointer is unused
  // because `p` is already at hand. ASSERT returns from this helper alone; the calling test goes
  // on.
  ASSERT_EQ(0, base::readRefObject(p->refId(), [&](void*) {
    if (uplink) {
      face->ProcessUplinkFrame(&f);
    } else {
      // The downlink side is two calls in this order, so a test of a downlink processor covers its
      // post step as well.
      face->ProcessDownlinkFrame(&f);
      face->ProcessDownlinkFramePost(&f);
    }
  }));
}

// Gives each test one processor of each kind on a virtual clock. The constructor enables the
// clock, takes the main queue and then creates the processors; the destructor undoes this in
// reverse order.
class AudioFrameProcessors : public ::testing::Test {
 protected:
  AudioFrameProcessors() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    up_.reset(new audio::UplinkAudioFrameProcessor("pre_send_proc"));
    down_.reset(new audio::DownlinkAudioFrameProcessor("pre_play_proc"));
    simple_.reset(new audio::SimpleAudioFrameProcessor("remote"));
  }
  ~AudioFrameProcessors() override {
    // The processors are released by hand because members are destroyed after this body ends, when
    // the main queue has been put back and the virtual clock is off.
    up_.reset();
    down_.reset();
    simple_.reset();
    // Runs what releasing the processors left queued while the main queue is still held; the
    // second run below does the same for putting the queue back.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // These objects go through destroyRefObject instead of a plain delete, so the deleter type is
  // part of the pointer.
  template <typename T>
  using Owned = std::unique_ptr<T, base::destroyRefObject>;
  zorva::testing::ServiceLogCapture logs_;
  Owned<audio::UplinkAudioFrameProcessor> up_;
  Owned<audio::DownlinkAudioFrameProcessor> down_;
  Owned<audio::SimpleAudioFrameProcessor> simple_;
};

TEST_F(AudioFrameProcessors, VolumeAndChannelRules) {
  struct Case {
    int set;
    int got;
  };
  // The same rules must hold for the three kinds, so one loop drives them through the common base
  // pointer.
  for (audio::AudioFrameProcessor* p : std::vector<audio::AudioFrameProcessor*>{up_.get(), down_.get(), simple_.get()}) {
    // Volume is clamped to 0..400: 900 becomes 400 and -5 becomes 0. The last case leaves the
    // volume at 0, which does not disturb the channel check further down, as that looks at the
    // frame's channel count alone.
    for (const Case& c : {Case{150, 150}, Case{900, 400}, Case{-5, 0}, Case{100, 100}, Case{0, 0}}) {
      p->SetVolume(c.set);
      EXPECT_EQ(c.got, p->GetVolume()) << p->name() << " " << c.set;
    }
    // Output channels are held to 1 or 2: 3 falls to 2 and 0 rises to 1. The 3 is also logged,
    // once per processor and under its own prefix.
    p->SetOutputChannels(3);
    EXPECT_EQ(2u, p->outputChannels());
    p->SetOutputChannels(1);
    EXPECT_EQ(1u, p->outputChannels());
    p->SetOutputChannels(0);
    EXPECT_EQ(1u, p->outputChannels());
  }
  EXPECT_EQ(1, logs_.count("[UAFP]: Set invalid output channels 3"));
  EXPECT_EQ(1, logs_.count("[DAFP]: Set invalid output channels 3"));
  EXPECT_EQ(1, logs_.count("[SAFP]: Set invalid output channels 3"));

  // The voice engine's channel request reaches the same rule.
  webrtc::ExtraAudioProcessing* face = up_.get();
  // The loop left this processor at one channel, so reading 2 afterwards shows that the request
  // through the interface took effect.
  face->SetSendChannels(2);
  EXPECT_EQ(2u, up_->outputChannels());
  webrtc::AudioFrame f;
  const std::vector<int16_t> mono(480, 1000);
  afpFill(f, mono, 0);
  afpRun(up_.get(), f);
  EXPECT_EQ(2u, f.num_channels_) << "a mono frame leaves in the output channel count";
}

// The level stage follows the target: on while it is positive, handed each
// new value, untouched by a repeat. With no level rule defined, frames pass
// it sample for sample whether it is on or off.
TEST_F(AudioFrameProcessors, LevelTargetSwitchesTheLevelStageAndFramesPassIt) {
  // One target with the state expected after it; `parameter` is the value the level stage should
  // have been handed.
  struct Step {
    int target;
    bool enabled;
    int parameter;
  };
  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000.0, 48000, 480, 12000.0, 0.0));
  for (audio::ChainedAudioFrameProcessor* p : std::vector<audio::ChainedAudioFrameProcessor*>{up_.get(), down_.get()}) {
    // Before a target is set it reads -1 and the stage is off.
    EXPECT_EQ(-1, p->levelTarget()) << p->name();
    EXPECT_FALSE(p->levelStage().enabled());
    // One output channel keeps the mono layout, so the frame can be compared with the tone index
    // by index.
    p->SetOutputChannels(1);
    // The list repeats 30, switches off through 0 and -7, comes back on with 1 and goes off again.
    // The parameter follows the target even while the stage is off: -7 is still passed on.
    for (const Step& s : {Step{30, true, 30}, Step{30, true, 30}, Step{0, false, 0}, Step{-7, false, -7},
                          Step{1, true, 1}, Step{-1, false, -1}}) {
      p->SetLevelTarget(s.target);
      EXPECT_EQ(s.target, p->levelTarget()) << p->name() << " " << s.target;
      EXPECT_EQ(s.enabled, p->levelStage().enabled()) << p->name() << " " << s.target;
      EXPECT_EQ(s.parameter, p->levelStage().parameter()) << p->name() << " " << s.target;
      webrtc::AudioFrame f;
      afpFill(f, tone, 0);
      // The comparison picks the direction: the uplink processor gets the uplink call, the
      // downlink one its two calls.
      afpRun(p, f, p == up_.get());
      // Checked with ASSERT since std::equal below reads 480 samples from the frame.
      ASSERT_EQ(480u, f.samples_per_channel_);
      EXPECT_TRUE(std::equal(tone.begin(), tone.end(), f.data())) << p->name() << " " << s.target;
    }
  }
}

TEST_F(AudioFrameProcessors, FilterPositions) {
  auto a = AfpFilter::make("a", 1);
  // An invalid position still returns 0, so the log line is what tells a refused position from an
  // accepted filter.
  EXPECT_EQ(0, up_->AddAudioFilter(a, 2));
  EXPECT_EQ(1, logs_.count("[UAFP]: AddAudioFilter at invalid position 2."));
  EXPECT_EQ(0, up_->RemoveAudioFilter(a, -1));
  EXPECT_EQ(1, logs_.count("[UAFP]: RemoveAudioFilter at invalid position -1."));
  webrtc::AudioFrame f;
  const std::vector<int16_t> flat(960, 100);
  up_->SetOutputChannels(1);
  afpFill(f, flat, 0);
  afpRun(up_.get(), f);
  EXPECT_EQ(0, a->calls) << "no composite took it";
  EXPECT_EQ(100, f.data()[0]);

  struct Case {
    int position;
    int add;
  };
  // Filters stay in place between rounds, so their amounts accumulate: the frame leaves as 101,
  // then 111, then 211.
  int total = 0;
  down_->SetOutputChannels(1);
  for (const Case& c : {Case{0, 1}, Case{1, 10}, Case{2, 100}}) {
    // Names differ per position (f0, f1, f2), so a lookup can be tied to the composite it was
    // added to.
    auto filter = AfpFilter::make("f" + std::to_string(c.position), c.add);
    EXPECT_EQ(0, down_->AddAudioFilter(filter, c.position));
    EXPECT_EQ(-1, down_->AddAudioFilter(filter, c.position)) << "a second filter of one name is refused";
    EXPECT_EQ(filter.get(), down_->GetAudioFilter(filter->getName(), c.position).get());
    total += c.add;
    afpFill(f, flat, 0);
    afpRun(down_.get(), f, false);
    EXPECT_EQ(100 + total, f.data()[0]) << "position " << c.position;
  }
  // A lookup at a position outside the range gives null and logs both the position and the name.
  EXPECT_EQ(nullptr, down_->GetAudioFilter("f0", 3).get());
  EXPECT_EQ(1, logs_.count("[DAFP]: GetAudioFilter at invalid position 3, name is f0"));

  // Emptied, the composite stays disabled, so frames pass it unchanged.
  EXPECT_EQ(0, down_->RemoveAudioFilter(down_->GetAudioFilter("f2", 2), 2));
  // This is a fresh filter with the removed one's name. At a valid position a missing filter gives
  // -1, unlike an invalid position, which gives 0.
  EXPECT_EQ(-1, down_->RemoveAudioFilter(AfpFilter::make("f2", 0), 2)) << "already gone";
  afpFill(f, flat, 0);
  afpRun(down_.get(), f, false);
  // The filters at positions 0 and 1 remain: 100 + 1 + 10.
  EXPECT_EQ(100 + 11, f.data()[0]);

  // The simple processor takes no position. Running it before and after removal gives 107 and then
  // 100, so removal really takes the filter out of the path.
  auto s = AfpFilter::make("s", 7);
  EXPECT_EQ(0, simple_->AddAudioFilter(s));
  simple_->SetOutputChannels(1);
  afpFill(f, flat, 0);
  afpRun(simple_.get(), f);
  EXPECT_EQ(107, f.data()[0]);
  EXPECT_EQ(s.get(), simple_->GetAudioFilter("s").get());
  EXPECT_EQ(0, simple_->RemoveAudioFilter(s));
  afpFill(f, flat, 0);
  afpRun(simple_.get(), f);
  EXPECT_EQ(100, f.data()[0]);
}

TEST_F(AudioFrameProcessors, MixedSourcesAndSinks) {
  // The source lives on this test's stack while the processor belongs to the fixture and outlives
  // it, so it must be removed before the test ends.
  AfpConstantSource source(500);
  EXPECT_FALSE(up_->addAudioSource(nullptr));
  EXPECT_TRUE(up_->addAudioSource(&source));
  EXPECT_EQ(1, up_->GetSourceCount());
  up_->SetOutputChannels(1);
  webrtc::AudioFrame f;
  const std::vector<int16_t> flat(480, 1000);
  afpFill(f, flat, 0);
  afpRun(up_.get(), f);
  // 1000 from the frame plus 500 from the source.
  EXPECT_EQ(1500, f.data()[10]) << "the source is mixed into the frame";
  up_->removeAudioSource(&source);
  EXPECT_EQ(0, up_->GetSourceCount());
  afpFill(f, flat, 0);
  afpRun(up_.get(), f);
  EXPECT_EQ(1000, f.data()[10]);

  // A sink tapping the mixer node sees the mixed frame; an invalid position
  // is logged.
  struct Tap final : audio::IAudioFrameSink {
    int OnFrame(const webrtc::AudioFrame& frame) override {
      last = frame.data()[0];
      ++frames;
      return 0;
    }
    int last = 0, frames = 0;
  } tap;
  // Position 2 is valid for uplink sinks although AddAudioFilter refuses it on the same processor,
  // so the two calls have different position ranges.
  up_->AddOrUpdateSink(&tap, audio::AudioSinkWants{}, 2);
  up_->AddOrUpdateSink(&tap, audio::AudioSinkWants{}, 3);
  EXPECT_EQ(1, logs_.count("[UAFP]: AddOrUpdateSink at invalid position 3."));
  afpFill(f, flat, 0);
  afpRun(up_.get(), f);
  // One frame gives one call: the add at position 3 attached nothing.
  EXPECT_EQ(1, tap.frames);
  up_->RemoveSink(&tap, 2);
  // A removal at a bad position is logged and does not bring back the sink removed just before.
  up_->RemoveSink(&tap, 7);
  EXPECT_EQ(1, logs_.count("[UAFP]: RemoveSink at invalid position 7."));
  // The frame is not refilled, since just the call count matters here.
  afpRun(up_.get(), f);
  EXPECT_EQ(1, tap.frames);
  EXPECT_EQ(0, up_->EnableVoiceOver(true));
}

TEST_F(AudioFrameProcessors, FrameDumpStartsOnce) {
  // The same code, -8, answers a stop without a start and a second start; the log text tells them
  // apart.
  EXPECT_EQ(-8, up_->stopAudioFrameDump());
  EXPECT_EQ(1, logs_.count("[UAFP]: Audio frame dump has not been started."));
  auto dumper = std::make_shared<audio::AudioFrameDumper>();
  EXPECT_EQ(0, up_->startAudioFrameDump(std::make_unique<audio::WavFrameDumpWriter>("uplink", dumper)));
  EXPECT_EQ(-8, up_->startAudioFrameDump(std::make_unique<audio::WavFrameDumpWriter>("uplink", dumper)));
  EXPECT_EQ(1, logs_.count("[UAFP]: Audio frame dump has been started"));
  // Succeeds, which shows that the refused second start left the first dump running.
  EXPECT_EQ(0, up_->stopAudioFrameDump());
  EXPECT_EQ(-8, up_->stopAudioFrameDump());
}

// Volume measured on tones (amplitudes as fractions of full scale): 50
// lowers by 6.0 dB; 400 on a -6 dBFS tone never passes full scale, and a
// louder input never comes out quieter.
TEST_F(AudioFrameProcessors, MeasuredGain) {
  // Sends one second of a 1 kHz tone through the uplink as 100 frames of 480 samples, and returns
  // the input level in dBFS with the output samples.
  const auto run_tone = [&](int volume, double amplitude) {
    up_->SetVolume(volume);
    up_->SetOutputChannels(1);
    const std::vector<int16_t> tone = fakes::toS16(fakes::makeTone(1000, 48000, 48000, amplitude * 32767.0, 0));
    std::vector<int16_t> out;
    webrtc::AudioFrame f;
    for (size_t off = 0; off + 480 <= tone.size(); off += 480) {
      afpFill(f, tone, off);
      afpRun(up_.get(), f);
      // Taking 480 samples is right because the output was set to one channel above.
      out.insert(out.end(), f.data(), f.data() + 480);
    }
    return std::make_pair(fakes::rmsDbfs(fakes::toDoubles(tone.data(), tone.size())),
                          fakes::toDoubles(out.data(), out.size()));
  };
  auto [in_db, half] = run_tone(50, 0.5);
  // Half the amplitude is 20 * log10(0.5) = -6.02 dB, well inside the tolerance of 0.1.
  EXPECT_NEAR(-6.0, fakes::rmsDbfs(half) - in_db, 0.1);

  // Starts far below the levels of these tones, so the first round cannot fail the comparison.
  double previous_rms = -200;
  // 400 is a gain of four: 0.25 just reaches full scale, while 0.5 would come to twice that and
  // has to be held back.
  for (double amplitude : {0.25, 0.5, 0.7, 0.9, 1.0}) {
    auto [db, loud] = run_tone(400, amplitude);
    (void)db;
    EXPECT_LE(fakes::peakDbfs(loud), 0.0) << amplitude;
    const double rms = fakes::rmsDbfs(loud);
    EXPECT_GE(rms, previous_rms - 1e-9) << "louder input, quieter output at " << amplitude;
    previous_rms = rms;
  }
}

// A processor whose reference died is skipped, not called.
TEST_F(AudioFrameProcessors, DeadReferenceIsSkipped) {
  // The id is copied first because `up_` is null after the reset.
  const xpal_ref_t ref = up_->refId();
  up_.reset();
  int ran = 0;
  // The body counts its runs, so a call on the dead reference would show as 1.
  base::readRefObject(ref, [&](void*) { ++ran; });
  EXPECT_EQ(0, ran);
}

}  // namespace
}  // namespace zorva
