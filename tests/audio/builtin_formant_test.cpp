// The formant filter: its properties, the one-hop delay of its overlap-add,
// and the envelope move measured on a synthetic vowel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/builtin/audio_filter_formant.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "builtin_effects_support.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"

namespace zorva::audio {
namespace {

using testing::FilterRun;
using testing::runFilter;
using testing::setText;

// Each test builds its own filter, so no parameters and no overlap-add history carry over from one
// test to the next.
zorva_refptr<AudioFilterFormant> makeFormant() {
  return zorva_refptr<AudioFilterFormant>(new BuiltinRefCounted<AudioFilterFormant>("formant_pcm"));
}

// Harmonics of `f0` shaped by two formant peaks at 500 and 1500 Hz.
std::vector<int16_t> vowel(double f0, size_t n, double peak) {
  std::vector<double> x(n, 0.0);
  // The 20000 Hz limit stays under the 24000 Hz Nyquist frequency, so nothing aliases; with f0 =
  // 150 the last harmonic is h = 133, at 19950 Hz.
  for (int h = 1; h * f0 < 20000; ++h) {
    const double f = h * f0;
    const double a = 1.0 / (1.0 + std::pow((f - 500) / 150, 2)) +
                     0.6 / (1.0 + std::pow((f - 1500) / 200, 2)) + 0.01;
    // The + h term gives harmonics different starting phases, so their peaks do not all line up
    // into one pulse per period.
    for (size_t i = 0; i < n; ++i) x[i] += a * std::sin(2 * M_PI * f * i / 48000 + h);
  }
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  for (double& v : x) v = v / m * peak;
  return fakes::toS16(x);
}

// Power-weighted mean frequency (Hz) of samples [from, from + 8192).
double spectralCentroid(const std::vector<int16_t>& s, size_t from) {
  // The window is 4096 samples long, so s must reach from + 4096. Bins lie 48000 / 4096, about
  // 11.7 Hz, apart, much finer than the spacing of the harmonics.
  const size_t n = 4096;
  double num = 0, den = 0;
  // Starting at 1 leaves out the DC bin; the bins above n / 2 mirror the lower ones for real
  // input.
  for (size_t k = 1; k < n / 2; k += 1) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
      acc += w * s[from + i] * std::polar(1.0, -2 * M_PI * k * i / n);
    }
    const double p = std::norm(acc);
    // Bin k stands for k * 48000 / n Hz, so k = 128 counts as 1500 Hz.
    num += p * k * 48000.0 / n;
    den += p;
  }
  return num / den;
}

// Fundamental by the autocorrelation peak between 100 and 240 Hz.
double fundamentalHz(const std::vector<int16_t>& s, size_t from, size_t n) {
  double best = -1;
  size_t best_lag = 0;
  // Lags 200 to 480 are 240 down to 100 Hz, and s must reach from + n + 480. A 150 Hz vowel peaks
  // at lag 320; half and double that lag, 160 and 640, fall outside the range, so an octave error
  // cannot win.
  for (size_t lag = 200; lag <= 480; ++lag) {
    double acc = 0;
    for (size_t i = from; i < from + n; ++i) acc += static_cast<double>(s[i]) * s[i + lag];
    if (acc > best) {
      best = acc;
      best_lag = lag;
    }
  }
  // Lags are whole samples: next to 320, lag 321 gives 149.5 Hz, a step of 0.3 percent that fits
  // the 1 percent tolerance of the pitch check.
  return 48000.0 / best_lag;
}

TEST(FormantFilter, PropertiesFollowTheParameterRules) {
  auto f = makeFormant();
  struct Case {
    const char* key;
    const char* text;
    int result;
    bool enables;
  };
  // The rows share one filter and run in order, so the enabled state carries over. The row that
  // enables must stay last; an accepted param1 alone leaves the filter off.
  const Case cases[] = {
      {"parameter", "{\"param1\": -2}", -1, false},
      {"parameter", "{}", -1, false},
      {"parameter", "not json", -1, false},
      {"parameter", "{\"param1\": 80}", 0, false},
      {"preset", "{\"param2\": 0.5}", -1, false},
      {nullptr, "{}", -1, false},
      {"parameter", nullptr, -1, false},
      {"parameter", "{\"param2\": 0.25}", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, setText(*f, c.key, c.text)) << (c.text ? c.text : "null");
    EXPECT_EQ(c.enables, f->isEnabled()) << (c.text ? c.text : "null");
  }
  f->setEnabled(false);
  EXPECT_FALSE(f->isEnabled());
  EXPECT_EQ(0, f->SetFormant(0));
  EXPECT_TRUE(f->isEnabled()) << "a formant switches the filter on";
}

TEST(FormantFilter, RatioOneDelaysTheInputByOneHop) {
  auto f = makeFormant();
  ASSERT_EQ(0, setText(*f, "parameter", "{\"param2\": 0}"));
  const auto speech = fakes::toS16(
      fakes::makeSpeechLike(48000, 1, 100, 12000, 5).samples);
  // Cut to whole frames of 480 samples, the length the filter accepts at 48000 Hz.
  const size_t n = speech.size() / 480 * 480;
  const std::vector<int16_t> in(speech.begin(), speech.begin() + n);
  const FilterRun run = runFilter(*f, in, 48000, 1);
  ASSERT_EQ(0, run.failures);
  const auto ref = fakes::toDoubles(in.data(), in.size());
  const auto out = fakes::toDoubles(run.out.data(), run.out.size());
  EXPECT_EQ(480u, fakes::delayByCrossCorrelation(ref, out, 2000));
  // 60 dB means that the error left after alignment has at most a millionth of the signal's power.
  EXPECT_GE(fakes::snrAfterAlignmentDb(ref, out, 2000, 960), 60.0);
}

TEST(FormantFilter, StressZeroChangesNothingButTheDelay) {
  auto f = makeFormant();
  ASSERT_EQ(0, setText(*f, "parameter", "{\"param1\": 0, \"param2\": 0.5}"));
  const auto v = vowel(150, 48000, 12000);
  const FilterRun run = runFilter(*f, testing::interleave({v, v}), 48000, 2);
  ASSERT_EQ(0, run.failures);
  std::vector<double> left, right;
  for (size_t i = 0; i < v.size(); ++i) {
    left.push_back(run.out[2 * i]);
    right.push_back(run.out[2 * i + 1]);
  }
  const auto ref = fakes::toDoubles(v.data(), v.size());
  EXPECT_GE(fakes::snrAfterAlignmentDb(ref, left, 2000, 960), 60.0);
  // Both channels got the same vowel, so the comparison is exact: any mixing up of per-channel
  // state would show.
  EXPECT_EQ(left, right);
}

TEST(FormantFilter, RaisingTheFormantsMovesTheCentroidUpAndKeepsThePitch) {
  auto f = makeFormant();
  ASSERT_EQ(0, setText(*f, "parameter", "{\"param1\": 100, \"param2\": 0.5}"));
  const auto v = vowel(150, 48000, 8000);
  const FilterRun run = runFilter(*f, v, 48000, 1);
  ASSERT_EQ(0, run.failures);
  const double before = spectralCentroid(v, 20000);
  // The output lags by one hop of 480 samples, so 20480 here covers the same stretch of the vowel
  // as 20000 in the input.
  const double after = spectralCentroid(run.out, 20480);
  EXPECT_GE(after, 1.2 * before) << before << " -> " << after;
  const double f0_before = fundamentalHz(v, 20000, 4800);
  const double f0_after = fundamentalHz(run.out, 20480, 4800);
  EXPECT_NEAR(f0_before, f0_after, 0.01 * f0_before);
}

TEST(FormantFilter, LoudInputNeverClips) {
  auto f = makeFormant();
  ASSERT_EQ(0, setText(*f, "parameter", "{\"param1\": 100, \"param2\": -0.5}"));
  const auto v = vowel(120, 48000, 32000);
  const FilterRun run = runFilter(*f, v, 48000, 1);
  ASSERT_EQ(0, run.failures);
  size_t saturated = 0;
  for (int16_t s : run.out) saturated += s == 32767 || s == -32768;
  EXPECT_EQ(0u, saturated);
}

TEST(FormantFilter, RefusesFramesOfAnotherShape) {
  auto f = makeFormant();
  f->setEnabled(true);
  ASSERT_TRUE(f->isEnabled());
  struct Case {
    int rate;
    size_t per_channel, channels;
  };
  // A non-zero fill makes the copy visible: a refused frame must still leave the input samples in
  // out.
  std::vector<int16_t> samples(3840, 321);
  for (const Case& c : {Case{44100, 441, 1}, Case{48000, 960, 2}, Case{48000, 240, 1},
                        Case{48000, 480, 3}, Case{16000, 480, 1}, Case{48000, 0, 1}}) {
    auto in = testing::makeFrame(samples.data(), c.per_channel, c.channels, c.rate);
    auto out = std::make_unique<rtc::AudioPcmFrame>();
    EXPECT_FALSE(f->processFrame(*in, *out)) << c.rate << " " << c.per_channel << "x" << c.channels;
    EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + c.per_channel * c.channels, out->data_));
  }
  // The same filter must still accept a well-formed stereo frame after all the refusals.
  auto in = testing::makeFrame(samples.data(), 480, 2, 48000);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  EXPECT_TRUE(f->processFrame(*in, *out));
}

}  // namespace
}  // namespace zorva::audio
