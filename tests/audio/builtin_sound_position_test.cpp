// The sound position processor and its filter: gains at every rate but
// 16 kHz, direction filters at 16 kHz, measured with tones and pink noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "audio/builtin/sound_position_processor.h"
#include "audio/builtin/sound_position_table.h"
#include "builtin_effects_support.h"
#include "fakes/audio_generators.h"

namespace zorva::audio {
namespace {

using testing::FilterRun;
using testing::levelDb;
using testing::runFilter;

// A null `parameter` leaves the filter as constructed, apart from being enabled. The check is an
// EXPECT because gtest's fatal assertions compile only in functions returning void; a refused
// parameter marks the test as failed but still hands back the filter.
zorva_refptr<SoundPositionFilter> makeEnabledFilter(const char* parameter) {
  zorva_refptr<SoundPositionFilter> f(new BuiltinRefCounted<SoundPositionFilter>("sound_position_pcm"));
  f->setEnabled(true);
  if (parameter != nullptr) {
    EXPECT_EQ(0, f->setProperty("parameter", parameter, static_cast<int>(strlen(parameter))));
  }
  return f;
}

std::vector<int16_t> tone(double hz, int rate, size_t n, double amplitude) {
  return fakes::toS16(fakes::makeTone(hz, rate, n, amplitude));
}

TEST(SoundPositionProcessor, PanZeroAndUnitGainPassTheFrameUnchanged) {
  SoundPositionProcessor p;
  const auto in_samples = tone(440, 48000, 480, 12000);
  auto in = testing::makeFrame(in_samples.data(), 480, 1, 48000);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  // The gains 1.009 and 0.991 are within 0.01 of one and must count as one: applied, 1.009 would
  // turn a sample of 10000 into 10090 and the comparison below would fail.
  for (float gain : {1.0f, 1.009f, 0.991f}) {
    p.setParameters(0.f, gain);
    ASSERT_EQ(0, p.adapt(*in, *out));
    EXPECT_EQ(1u, out->num_channels_) << "mono stays mono at gain " << gain;
    EXPECT_TRUE(std::equal(in_samples.begin(), in_samples.end(), out->data_));
  }
}

// Mode 0: each channel is the (gain-scaled) input times its channel gain,
// truncated and saturated.
TEST(SoundPositionProcessor, GainsAtOtherRatesFollowThePan) {
  // `left` and `right` are the channel gains expected for `pan`. The near side keeps 1; the far
  // side falls to 0.5 at half pan and stops at 0.1, not 0, at full pan.
  struct Case {
    float pan, gain;
    int rate;
    float left, right;
  };
  const Case cases[] = {
      {0.f, 2.f, 48000, 1.f, 1.f},   {-1.f, 1.f, 48000, 1.f, 0.1f}, {1.f, 1.f, 48000, 0.1f, 1.f},
      {0.5f, 1.f, 48000, 0.5f, 1.f}, {-0.5f, 1.f, 8000, 1.f, 0.5f}, {-1.f, 1.f, 44100, 1.f, 0.1f},
  };
  // Small odd values show truncation toward zero (-1 x 0.5 gives 0, 12345 x 0.5 gives 6172), and
  // large ones show saturation (20000 x 2 gives 32767).
  const std::vector<int16_t> input = {0, 1, -1, 100, -100, 20000, -20000, 32767, -32768, 12345};
  for (const Case& c : cases) {
    SoundPositionProcessor p;
    p.setParameters(c.pan, c.gain);
    auto in = testing::makeFrame(input.data(), input.size(), 1, c.rate);
    auto out = std::make_unique<rtc::AudioPcmFrame>();
    ASSERT_EQ(0, p.adapt(*in, *out));
    ASSERT_EQ(2u, out->num_channels_);
    ASSERT_EQ(input.size(), out->samples_per_channel_);
    for (size_t i = 0; i < input.size(); ++i) {
      // The order matters: the gain product is clamped and cut to 16 bits before the channel gain
      // is applied, so the second product starts from a whole number.
      const float scaled = std::clamp(static_cast<float>(input[i]) * c.gain, -32768.f, 32767.f);
      const auto x = static_cast<int16_t>(scaled);
      const auto l = static_cast<int16_t>(std::clamp(x * c.left, -32768.f, 32767.f));
      const auto r = static_cast<int16_t>(std::clamp(x * c.right, -32768.f, 32767.f));
      EXPECT_EQ(l, out->data_[2 * i]) << "pan " << c.pan << " sample " << i;
      EXPECT_EQ(r, out->data_[2 * i + 1]) << "pan " << c.pan << " sample " << i;
    }
    EXPECT_FALSE(p.filterModeForTest());
  }
}

TEST(SoundPositionProcessor, StereoInputIsDownMixedFirst) {
  SoundPositionProcessor p;
  // Full left pan keeps the left gain at 1, so the left output is the down-mix itself.
  p.setParameters(-1.f, 1.f);
  const std::vector<int16_t> stereo = {1000, 3000, -5, 8, 32767, 32767, -32768, 32767};
  auto in = testing::makeFrame(stereo.data(), 4, 2, 48000);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  ASSERT_EQ(0, p.adapt(*in, *out));
  ASSERT_EQ(2u, out->num_channels_);
  for (size_t i = 0; i < 4; ++i) {
    // The sum is taken in int, so 32767 + 32767 does not wrap. The shift rounds down: -32768 +
    // 32767 is -1 and stays -1, where a division by two would give 0.
    EXPECT_EQ((stereo[2 * i] + stereo[2 * i + 1]) >> 1, out->data_[2 * i]);
  }
}

TEST(SoundPositionProcessor, MeasuredLevelsAt48kHz) {
  const auto input = tone(1000, 48000, 48000, 10000);
  struct Case {
    const char* parameter;
    double left_db, right_db;
  };
  // A channel gain of 0.1 is -20 dB and 0.5 is -6.02 dB. The last row expects the levels of the
  // row before it, so a `gain` property of 100 stands for unit gain.
  const Case cases[] = {
      {"{\"pan\": -1}", 0.0, -20.0},
      {"{\"pan\": 1}", -20.0, 0.0},
      {"{\"pan\": 0.5}", -6.0, 0.0},
      {"{\"pan\": 0.5, \"gain\": 100}", -6.0, 0.0},
  };
  // The first 4800 samples (100 ms) are left out here and in the output levels below, so both
  // sides cover the same stretch of the tone.
  const double reference = levelDb(input, 1, 0, 4800, 43200);
  for (const Case& c : cases) {
    auto f = makeEnabledFilter(c.parameter);
    const FilterRun run = runFilter(*f, input, 48000, 1);
    ASSERT_EQ(0, run.failures);
    ASSERT_EQ(2u, run.out_channels);
    EXPECT_NEAR(c.left_db, levelDb(run.out, 2, 0, 4800, 43200) - reference, 0.1) << c.parameter;
    EXPECT_NEAR(c.right_db, levelDb(run.out, 2, 1, 4800, 43200) - reference, 0.1) << c.parameter;
  }
}

TEST(SoundPositionProcessor, DirectionFiltersPlaceNoiseLeftOrRightAt16kHz) {
  const auto noise = fakes::toS16(fakes::makePinkNoise(32000, 3000, 7));
  struct Case {
    const char* parameter;
    bool left_louder;
  };
  for (const Case& c : {Case{"{\"pan\": -1}", true}, Case{"{\"pan\": 1}", false}}) {
    auto f = makeEnabledFilter(c.parameter);
    const FilterRun run = runFilter(*f, noise, 16000, 1);
    ASSERT_EQ(0, run.failures);
    EXPECT_TRUE(f->processorForTest().filterModeForTest());
    const double left = levelDb(run.out, 2, 0, 1600, 30400);
    const double right = levelDb(run.out, 2, 1, 1600, 30400);
    // The difference is taken toward the side expected to be louder, so a swapped pair of ears
    // gives a negative number and fails. 6 dB is about twice the amplitude.
    EXPECT_GE(c.left_louder ? left - right : right - left, 6.0) << c.parameter;
  }
}

TEST(SoundPositionProcessor, AlmostCentredPanPassesUnfilteredAt16kHz) {
  const auto noise = fakes::toS16(fakes::makePinkNoise(3200, 3000, 3));
  auto f = makeEnabledFilter("{\"pan\": 0.005, \"gain\": 100}");
  const FilterRun run = runFilter(*f, noise, 16000, 1);
  // A fatal check, since the loop below indexes two output samples for each input sample.
  ASSERT_EQ(noise.size() * 2, run.out.size());
  for (size_t i = 0; i < noise.size(); ++i) {
    ASSERT_EQ(noise[i], run.out[2 * i]) << i;
    ASSERT_EQ(noise[i], run.out[2 * i + 1]) << i;
  }
}

// The filters run across frame edges from the history: the output equals
// one convolution of the whole signal.
TEST(SoundPositionProcessor, DirectionFiltersMatchOneConvolutionAcrossFrames) {
  const auto noise = fakes::toS16(fakes::makeWhiteNoise(1600, 4000, 11));
  for (float pan : {-1.f, 0.5f, 0.2f}) {
    // A fresh processor for each pan starts without history, which matches the reference sum
    // below: its bound `t <= k` treats samples before the first as zero.
    SoundPositionProcessor p;
    p.setParameters(pan, 1.5f);
    std::vector<int16_t> out;
    auto frame_out = std::make_unique<rtc::AudioPcmFrame>();
    for (size_t f = 0; f < 10; ++f) {
      auto in = testing::makeFrame(noise.data() + f * 160, 160, 1, 16000);
      ASSERT_EQ(0, p.adapt(*in, *frame_out));
      out.insert(out.end(), frame_out->data_, frame_out->data_ + 320);
    }
    // Pan maps to degrees: -1 gives 90, 0.5 gives 315 and 1 would give 270. 0.2f is slightly more
    // than 0.2, so its angle falls just short of 342 and the cast below cuts it to 341.
    const double a = pan <= 0 ? -90.0 * pan : 270.0 + 90.0 * (1.0 - pan);
    const int az = static_cast<int>(a) % 360;
    for (size_t k = 0; k < noise.size(); ++k) {
      for (int ear = 0; ear < 2; ++ear) {
        int64_t acc = 0;
        for (int t = 0; t < kSoundPositionTaps && t <= static_cast<int>(k); ++t) {
          const auto x = static_cast<int16_t>(std::clamp(noise[k - t] * 1.5f, -32768.f, 32767.f));
          // Summed in 64 bits: one product of two 16-bit values can reach 2^30, so two of them
          // could already overflow 32 bits.
          acc += static_cast<int64_t>(kSoundPositionFilters[az][ear][t]) * x;
        }
        const int64_t y = std::clamp<int64_t>(acc >> 16, -32768, 32767);
        // Doubling comes after the shift and the first clamp, so the low bit is lost: a sum of
        // 98304 gives 1, then 2, whereas a single shift by 15 would give 3.
        ASSERT_EQ(std::clamp<int64_t>(2 * y, -32768, 32767), out[2 * k + ear])
            << "pan " << pan << " sample " << k << " ear " << ear;
      }
    }
  }
}

TEST(SoundPositionProcessor, DirectionTableKeepsItsFixedRowAndDominance) {
  const int16_t fixed[kSoundPositionTaps] = {-38,   67,    -82,    164,  -428,  308,   1867,
                                             -3325, 301,   14393,  -4435, -13507, 4107, 7280,
                                             -2595, -4272, 1441,   -101, -1635, -209,  512,
                                             206,   -252,  -135,   -219};
  EXPECT_TRUE(std::equal(fixed, fixed + kSoundPositionTaps, kSoundPositionFilters[0][0]));
  // The sum of squared taps for one ear, kept in double; the table is indexed by degree, ear (0 is
  // left), then tap.
  auto energy = [](int az, int ear) {
    double e = 0;
    for (int t = 0; t < kSoundPositionTaps; ++t) {
      e += static_cast<double>(kSoundPositionFilters[az][ear][t]) * kSoundPositionFilters[az][ear][t];
    }
    return e;
  };
  auto peak = [](int az, int ear) {
    int m = 0;
    for (int t = 0; t < kSoundPositionTaps; ++t) m = std::max(m, std::abs(kSoundPositionFilters[az][ear][t]));
    return m;
  };
  EXPECT_EQ(20042, peak(90, 0));
  EXPECT_LT(peak(90, 1), 6000);
  // Twice the energy is 3 dB. The two ranges centre on 90 and 270 degrees, the angles of full left
  // and full right pan, so ear 0 must dominate in the first and ear 1 in the second.
  for (int az = 45; az <= 135; ++az) EXPECT_GT(energy(az, 0), 2 * energy(az, 1)) << az;
  for (int az = 225; az <= 315; ++az) EXPECT_GT(energy(az, 1), 2 * energy(az, 0)) << az;
}

}  // namespace
}  // namespace zorva::audio
