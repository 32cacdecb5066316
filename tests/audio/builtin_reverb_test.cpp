// The plate reverb: the mix of a fresh filter, parameter clamping, the wet
// path's delay and decay measured on bursts, and stability under noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/builtin/builtin_ref_counted.h"
#include "audio/builtin/local_voice_reverb.h"
#include "builtin_effects_support.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"

namespace zorva::audio {
namespace {

using testing::FilterRun;
using testing::levelDb;
using testing::runFilter;

zorva_refptr<LocalVoiceReverbFilter> makeReverb() {
  return zorva_refptr<LocalVoiceReverbFilter>(
      new BuiltinRefCounted<LocalVoiceReverbFilter>("local_voice_reverb_post"));
}

int setParam(LocalVoiceReverbFilter& f, int index, int value) {
  const std::string text =
      "{\"param1\": " + std::to_string(index) + ", \"param2\": " + std::to_string(value) + "}";
  return f.setProperty("parameter", text.c_str(), static_cast<int>(text.size()));
}

// Time (samples) from the end of the burst until the wet signal's 10 ms
// level stays 30 dB below its peak.
size_t decayTime(const std::vector<int16_t>& out, size_t burst_end) {
  std::vector<double> levels;
  for (size_t f = burst_end; f + 480 <= out.size(); f += 480) {
    levels.push_back(levelDb(out, 1, 0, f, 480));
  }
  const double peak = *std::max_element(levels.begin(), levels.end());
  size_t last_loud = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > peak - 30.0) last_loud = i;
  }
  return (last_loud + 1) * 480;
}

TEST(LocalVoiceReverb, FreshFilterMixesPointSixOfTheInput) {
  auto f = makeReverb();
  f->setEnabled(true);
  const auto noise = fakes::toS16(fakes::makeWhiteNoise(48000, 6000, 3));
  const auto other = fakes::toS16(fakes::makeWhiteNoise(48000, 6000, 4));
  const FilterRun run = runFilter(*f, testing::interleave({noise, other}), 48000, 2);
  ASSERT_EQ(0, run.failures);
  EXPECT_NEAR(-4.44, levelDb(run.out, 2, 0, 0, 48000) - levelDb(noise, 1, 0, 0, 48000), 0.05);
  EXPECT_NEAR(-4.44, levelDb(run.out, 2, 1, 0, 48000) - levelDb(other, 1, 0, 0, 48000), 0.05);
  EXPECT_FLOAT_EQ(1.f, f->reverbForTest().parameterForTest(4)) << "decay parameter raised to 1";
}

TEST(LocalVoiceReverb, ParametersAreClampedAndUnknownIndicesIgnored) {
  struct Case {
    int index, value;
    int checked;
    float stored;
  };
  const Case cases[] = {
      {4, 0, 4, 1.f},   {4, 500, 4, 100.f}, {4, -3, 4, 1.f},  {0, -50, 0, -20.f}, {1, 11, 1, 10.f},
      {2, 100, 2, 100.f}, {3, 300, 3, 200.f}, {7, 55, 2, 0.f}, {-1, 55, 0, 0.f},
  };
  for (const Case& c : cases) {
    auto f = makeReverb();
    EXPECT_EQ(0, setParam(*f, c.index, c.value));
    EXPECT_FLOAT_EQ(c.stored, f->reverbForTest().parameterForTest(c.checked))
        << c.index << "=" << c.value;
  }
  auto f = makeReverb();
  ASSERT_EQ(0, setParam(*f, 3, 200));
  EXPECT_EQ(4000, f->reverbForTest().wetDelayForTest());
  EXPECT_EQ(-1, f->setProperty("preset", "{}", 2));
  EXPECT_EQ(-1, f->setProperty(nullptr, "{}", 2));
  EXPECT_EQ(-1, f->setProperty("parameter", nullptr, 0));
}

// Wet only (dry gain 0, bandwidth 1): the wet delay moves the wet signal by
// 20 samples per step.
TEST(LocalVoiceReverb, WetDelayShiftsTheWetSignal) {
  const auto burst = [] {
    auto n = fakes::toS16(fakes::makeWhiteNoise(96000, 6000, 8));
    std::fill(n.begin() + 4800, n.end(), 0);
    return n;
  }();
  std::vector<std::vector<double>> outs;
  for (int delay : {0, 200}) {
    auto f = makeReverb();
    ASSERT_EQ(0, setParam(*f, 0, -20));
    ASSERT_EQ(0, setParam(*f, 2, 100));
    ASSERT_EQ(0, setParam(*f, 4, 60));
    ASSERT_EQ(0, setParam(*f, 3, delay));
    f->setEnabled(true);
    const FilterRun run = runFilter(*f, burst, 48000, 1);
    ASSERT_EQ(0, run.failures);
    outs.push_back(fakes::toDoubles(run.out.data(), run.out.size()));
  }
  EXPECT_EQ(4000u, fakes::delayByCrossCorrelation(outs[0], outs[1], 6000));
}

TEST(LocalVoiceReverb, LongerDecayParameterRingsLonger) {
  auto burst = fakes::toS16(fakes::makeWhiteNoise(96000, 8000, 12));
  std::fill(burst.begin() + 2400, burst.end(), 0);
  std::vector<size_t> times;
  for (int decay : {10, 50, 100}) {
    auto f = makeReverb();
    ASSERT_EQ(0, setParam(*f, 0, -20));
    ASSERT_EQ(0, setParam(*f, 1, 10));
    ASSERT_EQ(0, setParam(*f, 2, 100));
    ASSERT_EQ(0, setParam(*f, 4, decay));
    f->setEnabled(true);
    const FilterRun run = runFilter(*f, burst, 48000, 1);
    times.push_back(decayTime(run.out, 2400));
  }
  EXPECT_LT(times[0], times[1]);
  EXPECT_LT(times[1], times[2]);
}

TEST(LocalVoiceReverb, SixtySecondsOfFullScaleNoiseStayBounded) {
  auto f = makeReverb();
  for (auto [i, v] : {std::pair{0, 10}, {1, 10}, {2, 100}, {3, 50}, {4, 100}}) {
    ASSERT_EQ(0, setParam(*f, i, v));
  }
  f->setEnabled(true);
  const auto noise = fakes::toS16(fakes::makeWhiteNoise(2 * 480 * 100, 32767, 2));
  auto in = std::make_unique<rtc::AudioPcmFrame>();
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  double last_second_db = 0;
  for (int frame = 0; frame < 6000; ++frame) {
    const size_t at = (frame % 100) * 960;
    auto src = testing::makeFrame(noise.data() + at, 480, 2, 48000);
    out->CopyFrom(*src);
    ASSERT_TRUE(f->processFrame(*src, *out));
    if (frame >= 5900) last_second_db += levelDb(std::vector<int16_t>(out->data_, out->data_ + 960), 2, 0, 0, 480) / 100;
  }
  // Bounded: the mix stays near the dry level instead of running away.
  EXPECT_LT(last_second_db, levelDb(noise, 2, 0, 0, 48000) + 6.0);
}

TEST(LocalVoiceReverb, MonoOutputIsTheLeftOfAStereoRunWithSilentRight) {
  auto mono = makeReverb();
  auto stereo = makeReverb();
  for (auto* f : {&mono, &stereo}) {
    for (auto [i, v] : {std::pair{1, 10}, {2, 80}, {3, 10}, {4, 70}}) ASSERT_EQ(0, setParam(**f, i, v));
    (*f)->setEnabled(true);
  }
  const auto speech = fakes::toS16(fakes::makeWhiteNoise(24000, 5000, 6));
  const std::vector<int16_t> silence(speech.size(), 0);
  const FilterRun m = runFilter(*mono, speech, 48000, 1);
  const FilterRun s = runFilter(*stereo, testing::interleave({speech, silence}), 48000, 2);
  ASSERT_EQ(1u, m.out_channels);
  for (size_t i = 0; i < speech.size(); ++i) ASSERT_NEAR(s.out[2 * i], m.out[i], 1) << i;
}

// The modulation table follows the rate it was made for: a parameter
// change keeps it, a rate change makes it anew.
TEST(LocalVoiceReverb, LfoTableFollowsTheRateAcrossParameterChanges) {
  auto f = makeReverb();
  f->setEnabled(true);
  ASSERT_EQ(0, setParam(*f, 4, 50));
  const std::vector<uint16_t> at48k = f->reverbForTest().lfoOffsetsForTest();
  ASSERT_EQ(48000u, at48k.size());
  ASSERT_EQ(0, setParam(*f, 1, 5));
  EXPECT_EQ(at48k, f->reverbForTest().lfoOffsetsForTest());

  // The reverb processes 48 kHz only, yet the filter hands it the rate of
  // each frame it is given.
  std::vector<int16_t> samples(320, 1000);
  auto in = testing::makeFrame(samples.data(), 160, 2, 16000);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  EXPECT_FALSE(f->processFrame(*in, *out));
  const std::vector<uint16_t> at16k = f->reverbForTest().lfoOffsetsForTest();
  ASSERT_EQ(16000u, at16k.size());
  // A quarter period in, the sine is at its peak: 2 x excursion x 2.
  EXPECT_EQ(32, at16k[4000]);
  EXPECT_EQ(32, at48k[12000]);
  ASSERT_EQ(0, setParam(*f, 2, 30));
  EXPECT_EQ(at16k, f->reverbForTest().lfoOffsetsForTest());
}

// Tables are kept for the process by period and excursion: a reverb whose
// excursion differs at the same period gets its own, and a kept table is
// the one a reverb would compute.
TEST(LocalVoiceReverb, KeptLfoTablesMatchPeriodAndExcursion) {
  LocalVoiceReverb nominal;
  nominal.init(48000, 2);
  const std::vector<uint16_t> at48k = nominal.lfoOffsetsForTest();
  ASSERT_EQ(48000u, at48k.size());
  EXPECT_EQ(32, at48k[12000]);

  // Made at 96 kHz (three times the nominal excursion), then moved to 48.
  LocalVoiceReverb wide;
  wide.init(96000, 2);
  wide.setSampleRate(48000);
  const std::vector<uint16_t> wide48k = wide.lfoOffsetsForTest();
  ASSERT_EQ(48000u, wide48k.size());
  EXPECT_EQ(96, wide48k[12000]);

  LocalVoiceReverb again;
  again.init(48000, 1);
  EXPECT_EQ(at48k, again.lfoOffsetsForTest());
}

TEST(LocalVoiceReverb, RefusesFramesItCannotHold) {
  auto f = makeReverb();
  f->setEnabled(true);
  std::vector<int16_t> samples(3840, 999);
  struct Case {
    int rate;
    size_t per_channel, channels;
    bool accepted;
  };
  for (const Case& c : {Case{48000, 960, 2, false}, Case{48000, 481, 1, false}, Case{44100, 441, 2, false},
                        Case{48000, 480, 3, false}, Case{48000, 240, 2, true}, Case{48000, 480, 1, true}}) {
    auto in = testing::makeFrame(samples.data(), c.per_channel, c.channels, c.rate);
    auto out = std::make_unique<rtc::AudioPcmFrame>();
    EXPECT_EQ(c.accepted, f->processFrame(*in, *out)) << c.rate << " " << c.per_channel;
    if (!c.accepted) {
      EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + c.per_channel * c.channels, out->data_));
    }
  }
}

}  // namespace
}  // namespace zorva::audio
