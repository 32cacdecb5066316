// The built-in equalizers and the inert playback filter: their properties,
// the frames they refuse, and (BuiltinFiltersMeasured) their magnitude
// responses measured with tones against the designed sections.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_extension_provider.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "builtin_effects_support.h"
#include "fakes/audio_generators.h"

namespace zorva::audio {
namespace {

using testing::FilterRun;
using testing::levelDb;
using testing::runFilter;
using testing::setText;
using testing::sectionDb;

// Wraps T in BuiltinRefCounted, which supplies the reference counting, and hands the one new
// object to the returned pointer. The pointer keeps the concrete type, which the tests need for
// calls such as processorForTest and setBandsForTest.
template <typename T>
zorva_refptr<T> make(const char* name) {
  return zorva_refptr<T>(new BuiltinRefCounted<T>(name));
}

// `n` counts samples per channel, so the result holds 2 * n values with the same tone in both
// lanes. The rate is fixed at 48 kHz: n = 480 gives 960 values, one 10 ms stereo frame.
std::vector<int16_t> stereoTone(double hz, size_t n, double amplitude) {
  const auto t = fakes::toS16(fakes::makeTone(hz, 48000, n, amplitude));
  return testing::interleave({t, t});
}

// Names the provider is asked for. The tests pick out the inert filter by comparing with the first
// entry's text, so renaming that entry means changing those comparisons too. The biquad equalizer
// is not listed; tests build it through make().
const char* const kAudioNames[] = {
    "noise_suppression_local_playback", "formant_local_playback",
    "local_voice_reverb_local_playback", "formant_post",
    "local_voice_reverb_post",          "sound_position_remote_playback",
    "sound_position_pcm",               "formant_pcm",
    "headphone_equalizer_remote_mixed_playback",
};

// The buffer starts with a known text, so a getProperty that answers 0 and yet writes something is
// caught by the string comparison.
TEST(BuiltinAudioFilters, GetPropertyAnswersWithoutWriting) {
  auto provider = BuiltinExtensionProvider::create();
  std::vector<zorva_refptr<rtc::IAudioFilter>> filters;
  for (const char* name : kAudioNames) filters.push_back(provider->createAudioFilter(name));
  filters.push_back(make<BiquadEqualizerFilter>("audio_filter_name_biquard"));
  for (auto& f : filters) {
    ASSERT_TRUE(f);
    char buffer[8] = "keepme";
    EXPECT_EQ(0, f->getProperty("parameter", buffer, sizeof(buffer))) << f->getName();
    EXPECT_STREQ("keepme", buffer) << f->getName();
    // The inert filter answers 0 even for a null key or a null buffer, where the others answer -1,
    // so the expected value has to be chosen per filter.
    const bool inert = strcmp(f->getName(), "noise_suppression_local_playback") == 0;
    EXPECT_EQ(inert ? 0 : -1, f->getProperty(nullptr, buffer, sizeof(buffer))) << f->getName();
    EXPECT_EQ(inert ? 0 : -1, f->getProperty("parameter", nullptr, 0)) << f->getName();
    EXPECT_EQ(0, f->getPreferredChannelCount());
    // The first 14 characters are exactly "sound_position", so both the remote playback and the
    // pcm variant match. These and the inert filter state no preferred rate (0); the rest ask for
    // 48000.
    const bool any_rate = inert || strncmp(f->getName(), "sound_position", 14) == 0;
    EXPECT_EQ(any_rate ? 0 : 48000, f->getPreferredSampleRate()) << f->getName();
  }
}

// Created disabled: every filter copies in to out and answers false, except
// the inert one, which leaves out alone.
TEST(BuiltinAudioFilters, DisabledFiltersCopyAndAnswerFalse) {
  auto provider = BuiltinExtensionProvider::create();
  const auto in_samples = stereoTone(700, 480, 9000);
  auto in = testing::makeFrame(in_samples.data(), 480, 2, 48000);
  for (const char* name : kAudioNames) {
    auto f = provider->createAudioFilter(name);
    EXPECT_FALSE(f->isEnabled()) << name;
    auto out = std::make_unique<rtc::AudioPcmFrame>();
    // A marker in an otherwise fresh frame. If it is still there after processFrame, and the
    // sample count is still 0, the filter did not copy in to out.
    out->data_[0] = 77;
    EXPECT_FALSE(f->processFrame(*in, *out)) << name;
    if (strcmp(name, "noise_suppression_local_playback") == 0) {
      EXPECT_EQ(77, out->data_[0]);
      EXPECT_EQ(0u, out->samples_per_channel_);
    } else {
      EXPECT_EQ(480u, out->samples_per_channel_) << name;
      // Compares all 960 interleaved values, so both channels must have been copied although the
      // answer was false.
      EXPECT_TRUE(std::equal(in_samples.begin(), in_samples.end(), out->data_)) << name;
    }
  }
}

TEST(BuiltinAudioFilters, NoiseSuppressionPlaybackFilterNeverChangesAudio) {
  auto f = make<NoiseSuppressionPlaybackFilter>("noise_suppression_local_playback");
  f->setEnabled(true);
  // setEnabled(true) is ignored here: the filter goes on reporting itself disabled, and
  // processFrame below still answers false.
  EXPECT_FALSE(f->isEnabled());
  EXPECT_EQ(0, setText(*f, "parameter", "{\"anything\": 1}"));
  EXPECT_EQ(0, f->setProperty(nullptr, nullptr, 0));
  const auto samples = stereoTone(300, 480, 5000);
  auto in = testing::makeFrame(samples.data(), 480, 2, 48000);
  // out starts as a copy of in, as it does in runFilter, so the comparison at the end shows that
  // the samples were left as they were.
  auto out = testing::makeFrame(samples.data(), 480, 2, 48000);
  EXPECT_FALSE(f->processFrame(*in, *out));
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out->data_));
}

TEST(BuiltinAudioFilters, SoundPositionPropertiesAndTheDefaultGain) {
  auto f = make<SoundPositionFilter>("sound_position_remote_playback");
  EXPECT_EQ(-1, setText(*f, nullptr, "{}"));
  EXPECT_EQ(-1, f->setProperty("parameter", nullptr, 0));
  EXPECT_EQ(-1, setText(*f, "preset", "{}"));
  struct Case {
    const char* text;
    float pan, gain;
  };
  // "gain" is a percentage, so 50 becomes 0.5 and 200 becomes 2. "pan" is taken as it is. Text
  // that is not JSON is still answered with 0 and gives the defaults, pan 0 and gain 1.
  const Case cases[] = {
      {"{}", 0.f, 1.f},
      {"{\"pan\": -0.25}", -0.25f, 1.f},
      {"{\"gain\": 50}", 0.f, 0.5f},
      {"{\"pan\": 1, \"gain\": 200}", 1.f, 2.f},
      {"not json", 0.f, 1.f},
  };
  // One filter serves all the cases in turn, so the order carries meaning: a key missing from the
  // text goes back to its default instead of keeping the last value. After pan -0.25, the text
  // with only "gain" must read pan 0, and "not json" must undo pan 1 and gain 2.
  for (const Case& c : cases) {
    EXPECT_EQ(0, setText(*f, "parameter", c.text)) << c.text;
    EXPECT_FLOAT_EQ(c.pan, f->processorForTest().panForTest()) << c.text;
    EXPECT_FLOAT_EQ(c.gain, f->processorForTest().gainForTest()) << c.text;
  }
  // Without "gain" a tone keeps its level (the default is 100 percent).
  ASSERT_EQ(0, setText(*f, "parameter", "{\"pan\": 0}"));
  f->setEnabled(true);
  // 4800 mono samples make ten frames of 480. The result must equal the input exactly, not within
  // a tolerance, so unit gain at centre pan may not disturb the rounding.
  const auto t = fakes::toS16(fakes::makeTone(1000, 48000, 4800, 8000));
  const FilterRun run = runFilter(*f, t, 48000, 1);
  EXPECT_EQ(0, run.failures);
  EXPECT_EQ(t, run.out);
}

// The designed shelves, read off at DC (low shelves) and Nyquist (high
// shelves), where a shelf reaches its gain.
TEST(BuiltinAudioFilters, HeadphoneEqualizerDesignsItsShelvesFromTheProperties) {
  // `low` and `high` are the settings before scaling to decibels; the checks below multiply them
  // by 8 and 15. For the row 0.25 and -0.2 the first low shelf must read 2 dB at DC and the first
  // high shelf -3 dB at Nyquist.
  struct Case {
    const char* key;
    std::string value;
    double low, high;
  };
  // The same number as the decimal text "67108865" in the table: the preset is accepted both as
  // four raw bytes and as digits. The raw form holds zero bytes, so the strings are built with an
  // explicit length of 4.
  int32_t preset = 0x4000001;
  int32_t other_preset = 7;
  const Case cases[] = {
      {nullptr, "", 0.3, 0.5},  // construction
      {"preset", std::string(reinterpret_cast<char*>(&preset), 4), -0.4, 0.5},
      {"preset", "67108865", -0.4, 0.5},
      {"preset", std::string(reinterpret_cast<char*>(&other_preset), 4), 0, 0},
      {"parameter", "{}", 0, 0},
      {"parameter", "{\"param1\": 0.25, \"param2\": -0.2}", 0.25, -0.2},
      {"volume", "{\"param1\": 1}", 0, 0},
  };
  for (const Case& c : cases) {
    // A new filter for each row, so that the first row reads what the constructor designed and no
    // row inherits shelves from the one before.
    auto f = make<HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
    if (c.key != nullptr) {
      EXPECT_EQ(0, f->setProperty(c.key, c.value.data(), static_cast<int>(c.value.size())));
    }
    for (bool right : {false, true}) {
      // Sections 0 and 1 are the low shelves and carry opposite gains; 2 and 3 do the same for the
      // high shelves. Section 4 is a fixed -7 dB high shelf that no property in the table moves.
      // Both sides must give the same figures.
      const auto s = f->equalizerForTest().sectionsForTest(right);
      auto at = [](const ShelfSection& x, double hz) {
        return sectionDb(x.b0, x.b1, x.b2, x.a1, x.a2, hz, 48000);
      };
      // Float coefficients hold a shelf this far below the rate to within a
      // tenth of a decibel at DC.
      EXPECT_NEAR(8 * c.low, at(s[0], 0), 0.02) << (c.key ? c.key : "construction");
      EXPECT_NEAR(-8 * c.low, at(s[1], 0), 0.15);
      EXPECT_NEAR(15 * c.high, at(s[2], 24000), 0.01);
      EXPECT_NEAR(-15 * c.high, at(s[3], 24000), 0.01);
      EXPECT_NEAR(-7, at(s[4], 24000), 0.01);
      // sectionDb takes the leading denominator coefficient as 1 and is never given a0, so its
      // readings are valid only for sections already normalised this way.
      for (const ShelfSection& x : s) EXPECT_FLOAT_EQ(1.f, x.a0);
    }
  }
  auto f = make<HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
  EXPECT_EQ(-1, setText(*f, nullptr, "{}"));
  EXPECT_EQ(-1, f->setProperty("parameter", nullptr, 0));
}

TEST(BuiltinAudioFilters, HeadphoneEqualizerRefusesFramesItCannotHold) {
  auto f = make<HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
  f->setEnabled(true);
  struct Case {
    int rate;
    size_t per_channel, channels;
    bool accepted;
  };
  // Accepted frames are at 48000 Hz, with one or two channels and no more than 480 samples per
  // channel. An empty frame counts as accepted, so the answer is true for 0 samples as well.
  const Case cases[] = {{48000, 480, 2, true}, {48000, 480, 1, true},  {44100, 441, 2, false},
                        {48000, 960, 2, false}, {48000, 480, 3, false}, {48000, 0, 2, true}};
  // Must cover the largest frame in the table, 960 samples in 2 channels, or 1920 values, because
  // makeFrame reads that many from it.
  std::vector<int16_t> samples(3840, 1000);
  for (const Case& c : cases) {
    auto in = testing::makeFrame(samples.data(), c.per_channel, c.channels, c.rate);
    auto out = testing::makeFrame(samples.data(), c.per_channel, c.channels, c.rate);
    EXPECT_EQ(c.accepted, f->processFrame(*in, *out)) << c.rate << " " << c.per_channel;
    if (!c.accepted) {
      // Only refused frames are compared, since an accepted one comes back equalized. A refusal
      // must leave the copy in out as it was, so the audio passes on unfiltered.
      EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + c.per_channel * c.channels, out->data_));
    }
  }
}

TEST(BuiltinAudioFilters, BiquadEqualizerZeroDecibelBandIsBitExact) {
  auto f = make<BiquadEqualizerFilter>("audio_filter_name_biquard");
  EXPECT_EQ(0, setText(*f, "parameter", "{}"));
  EXPECT_EQ(-1, setText(*f, nullptr, "{}"));
  EXPECT_EQ(-1, f->setProperty("parameter", nullptr, 0));
  f->setEnabled(true);
  // Bands are given as frequency, Q and gain in dB. A peaking band with no gain should be an
  // identity, so any difference in the output would come from the sample conversion or the filter
  // arithmetic.
  f->setBandsForTest({{4000, 2.f, 0.f}, {9680, 8.f, 0.f}}, true);
  const auto noise = fakes::toS16(fakes::makeWhiteNoise(9600, 8000, 5));
  const FilterRun stereo = runFilter(*f, noise, 48000, 2);
  // runFilter hands out over as a copy of in, so equal samples alone could also mean refused
  // frames. The failure count tells the two apart.
  EXPECT_EQ(0, stereo.failures);
  EXPECT_EQ(noise, stereo.out);
  const FilterRun mono = runFilter(*f, noise, 48000, 1);
  EXPECT_EQ(noise, mono.out);
}

TEST(BuiltinAudioFilters, BiquadEqualizerRefusesOtherRatesAndKeepsItsFirstLayout) {
  auto f = make<BiquadEqualizerFilter>("audio_filter_name_biquard");
  f->setEnabled(true);
  std::vector<int16_t> samples(882, 1234);
  auto in = testing::makeFrame(samples.data(), 441, 2, 44100);
  auto out = std::make_unique<rtc::AudioPcmFrame>();
  out->data_[0] = 5;
  EXPECT_FALSE(f->processFrame(*in, *out));
  // A refusal for the rate differs from the disabled case: in is not copied to out, so a caller
  // must not rely on out being filled when the answer is false.
  EXPECT_EQ(5, out->data_[0]) << "out untouched";

  // A mono first frame builds the left bands only; the right channel of later
  // stereo frames passes unchanged.
  const auto noise = fakes::toS16(fakes::makeWhiteNoise(480, 6000, 9));
  // This mono run has to come before the stereo one, because the first accepted frame decides
  // which channels get bands.
  EXPECT_EQ(0, runFilter(*f, noise, 48000, 1).failures);
  // The refused 44100 Hz frame above was stereo, so a count of 0 here also shows that it did not
  // settle the layout.
  EXPECT_EQ(0u, f->rightBandCountForTest());
  const auto left = fakes::toS16(fakes::makeWhiteNoise(4800, 6000, 1));
  const auto right = fakes::toS16(fakes::makeWhiteNoise(4800, 6000, 2));
  const FilterRun run = runFilter(*f, testing::interleave({left, right}), 48000, 2);
  size_t changed_left = 0;
  for (size_t i = 0; i < right.size(); ++i) {
    ASSERT_EQ(right[i], run.out[2 * i + 1]) << i;
    changed_left += run.out[2 * i] != left[i];
  }
  // More than half, not all, of the 4800 samples must differ, because a filtered value can round
  // back to the sample it came from.
  EXPECT_GT(changed_left, left.size() / 2) << "the left channel is filtered";
}

// ---- measured responses -------------------------------------------------------------------

// Level change (dB) of a tone through `filter`, measured on the steady part.
double measuredGainDb(rtc::IAudioFilter& filter, double hz, size_t channels, size_t channel) {
  const size_t n = 48000;
  const auto t = fakes::toS16(fakes::makeTone(hz, 48000, n, 3000));
  std::vector<std::vector<int16_t>> chans(channels, t);
  const FilterRun run = runFilter(filter, testing::interleave(chans), 48000, channels);
  EXPECT_EQ(0, run.failures);
  // Skips the first half second, where the filter is still settling, and compares the second half
  // with the same stretch of the input, so the tone's own level cancels out.
  return levelDb(run.out, channels, channel, 24000, 24000) - levelDb(t, 1, 0, 24000, 24000);
}

// Even whole frequencies, so the half second that is measured holds complete cycles (50 Hz gives
// 25) and the RMS does not depend on where the window cuts the wave.
const double kTones[] = {50, 100, 200, 500, 1000, 2000, 3000, 5000, 8000, 10000, 12000, 16000};

TEST(BuiltinFiltersMeasured, HeadphoneEqualizerMatchesItsDesignedSections) {
  struct Case {
    const char* key;
    std::string value;
  };
  int32_t preset = 0x4000001;
  const Case cases[] = {
      {nullptr, ""},
      {"preset", std::string(reinterpret_cast<char*>(&preset), 4)},
      {"parameter", "{}"},
  };
  for (const Case& c : cases) {
    for (size_t channels : {size_t{2}, size_t{1}}) {
      for (double hz : kTones) {
        // This instance only supplies the designed coefficients; the audio goes through separate
        // ones below.
        auto f = make<HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
        if (c.key) f->setProperty(c.key, c.value.data(), static_cast<int>(c.value.size()));
        f->setEnabled(true);
        double expected = 0;
        for (const ShelfSection& s : f->equalizerForTest().sectionsForTest(false)) {
          // The sections run in series, so their magnitudes multiply and their decibel values add.
          expected += sectionDb(s.b0, s.b1, s.b2, s.a1, s.a2, hz, 48000);
        }
        for (size_t ch = 0; ch < channels; ++ch) {
          // A new filter for each channel measured, so that each reading starts from cleared
          // state. In all, 3 settings, 12 tones and 3 channel positions make 108 runs of one
          // second.
          auto g = make<HeadphoneEqualizerFilter>("headphone_equalizer_remote_mixed_playback");
          if (c.key) g->setProperty(c.key, c.value.data(), static_cast<int>(c.value.size()));
          g->setEnabled(true);
          EXPECT_NEAR(expected, measuredGainDb(*g, hz, channels, ch), 0.1)
              << (c.key ? c.key : "construction") << " " << hz << " Hz channel " << ch;
        }
      }
    }
  }
}

TEST(BuiltinFiltersMeasured, BiquadEqualizerMatchesTheAnalyticCascade) {
  for (double hz : {4000.0, 7500.0, 8500.0, 9680.0, 1000.0, 16000.0}) {
    double expected = 0;
    // Rebuilds each band from the filter's own table, so a change to the table moves the expected
    // curve with it. Only the link between table and audio is tested here.
    for (const auto& b : BiquadEqualizerFilter::kBands) {
      const PeakingBand band(b.frequency, b.q, b.gain);
      expected += sectionDb(band.b0, band.b1, band.b2, band.a1, band.a2, hz, 48000);
    }
    for (size_t channels : {size_t{1}, size_t{2}}) {
      auto f = make<BiquadEqualizerFilter>("audio_filter_name_biquard");
      f->setEnabled(true);
      // channels - 1 picks the only channel of a mono run and the right one of a stereo run. The
      // new filter for each layout matters, as one that had first seen mono would leave the right
      // channel unfiltered.
      EXPECT_NEAR(expected, measuredGainDb(*f, hz, channels, channels - 1), 0.1)
          << hz << " Hz, " << channels << " channels";
    }
  }
  // The band centres lie where the table puts their cut.
  const PeakingBand band(4000, 2.f, -4.f);
  EXPECT_NEAR(-4.0, sectionDb(band.b0, band.b1, band.b2, band.a1, band.a2, 4000, 48000), 0.01);
}


// The conversion as first written, one sample at a time with a true
// division: the frame forms must give exactly these bits.
float referenceToUnit(int16_t x) { return x > 0 ? x / 32767.f : x / 32768.f; }
// Positive values scale by 32767 and negative ones by 32768, matching referenceToUnit. Adding or
// subtracting 0.5 before the truncating cast rounds halves away from zero: 0.25 gives 8191.75,
// then 8192.25, then 8192. The limits are tested first because casting an out-of-range float to
// int16_t is undefined.
int16_t referenceToS16(float x) {
  if (x >= 1.f) return INT16_MAX;
  if (x <= -1.f) return INT16_MIN;
  if (x > 0) return static_cast<int16_t>(x * 32767.f + 0.5f);
  if (x <= 0) return static_cast<int16_t>(x * 32768.f - 0.5f);
  // Reached only by NaN, for which all the comparisons above are false.
  return 0;
}

TEST(BuiltinSampleConversion, EveryInt16GivesTheDividedBitsAndComesBack) {
  // Left runs up through all 65,536 values, right down, so each value is
  // seen in both lanes of every position modulo the vector width.
  std::vector<int16_t> interleaved(2 * 65536);
  std::vector<int16_t> mono(65536);
  // The counter is an int because an int16_t could not hold 65536 and the loop would never end.
  for (int i = 0; i < 65536; ++i) {
    interleaved[2 * i] = static_cast<int16_t>(i - 32768);
    interleaved[2 * i + 1] = static_cast<int16_t>(32767 - i);
    mono[i] = static_cast<int16_t>(i - 32768);
  }
  std::vector<float> left(65536), right(65536), unit(65536);
  builtinStereoS16ToFloat(interleaved.data(), 65536, left.data(), right.data());
  builtinMonoS16ToFloat(mono.data(), 65536, unit.data());
  // Differences are counted and checked once, so a broken conversion gives one failure with a
  // total instead of up to 196,608 messages.
  size_t mismatches = 0;
  for (int i = 0; i < 65536; ++i) {
    // Compares bit patterns, not float values, so a last-bit difference or a zero of the wrong
    // sign counts as a mismatch.
    mismatches += std::bit_cast<uint32_t>(left[i]) !=
                  std::bit_cast<uint32_t>(referenceToUnit(interleaved[2 * i]));
    mismatches += std::bit_cast<uint32_t>(right[i]) !=
                  std::bit_cast<uint32_t>(referenceToUnit(interleaved[2 * i + 1]));
    mismatches += std::bit_cast<uint32_t>(unit[i]) != std::bit_cast<uint32_t>(referenceToUnit(mono[i]));
  }
  EXPECT_EQ(0u, mismatches);
  std::vector<int16_t> back(2 * 65536), mono_back(65536);
  // Converting back must restore the integers exactly, ends included: -32768 becomes -1.0 and
  // returns through the lower limit, 32767 becomes 1.0 and returns through the upper one.
  builtinFloatToStereoS16(left.data(), right.data(), 65536, back.data());
  builtinFloatToMonoS16(unit.data(), 65536, mono_back.data());
  EXPECT_EQ(interleaved, back);
  EXPECT_EQ(mono, mono_back);
}

TEST(BuiltinSampleConversion, FloatsAtEveryRoundingEdgeMatchTheSampleForm) {
  // Each exact sample value, each midpoint between two neighbours on both
  // scales, one float either side of all of them, and what saturates.
  std::vector<float> probes;
  // Adds the value and its nearest float neighbours above and below, so a rounding edge that is
  // off by a single float step shows up.
  const auto around = [&probes](float v) {
    probes.push_back(v);
    probes.push_back(std::nextafter(v, 2.f));
    probes.push_back(std::nextafter(v, -2.f));
  };
  for (int x = -32768; x <= 32767; ++x) {
    around(referenceToUnit(static_cast<int16_t>(x)));
    // The points where the result steps to the next integer. For x = 100, 100.5 / 32767 lies where
    // 100 turns into 101, and for x = -100 the next line gives the edge between -100 and -101. At
    // the ends of the range these values go just past 1 and -1 and so reach the limits.
    around((x + 0.5f) / 32767.f);
    around((x - 0.5f) / 32768.f);
  }
  // Special values: NaN must give 0, infinities and large numbers must saturate, and both zeros
  // and the subnormal 1e-40 must give 0.
  for (float v : {NAN, -NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1.f, -1.f, 0.f, -0.f, 1e-40f,
                  -1e-40f, 1.5f, -1.5f})
    probes.push_back(v);
  // Lengths that leave 0 to 3 samples after the four-wide part.
  for (size_t tail = 0; tail < 4; ++tail) {
    SCOPED_TRACE(tail);
    // The loops above leave 589,838 probes, rounded down to 589,836, a multiple of four. Taking
    // off 0, 1, 2 or 3 then leaves a remainder of 0, 3, 2 or 1 samples.
    const size_t n = (probes.size() / 4) * 4 - tail;
    std::vector<int16_t> mono(n), stereo(2 * n);
    builtinFloatToMonoS16(probes.data(), n, mono.data());
    // Right gets the probes in reverse, so both lanes see every probe.
    std::vector<float> reversed(probes.rbegin() + static_cast<std::ptrdiff_t>(probes.size() - n),
                                probes.rend());
    builtinFloatToStereoS16(probes.data(), reversed.data(), n, stereo.data());
    size_t mismatches = 0;
    for (size_t i = 0; i < n; ++i) {
      mismatches += mono[i] != referenceToS16(probes[i]);
      mismatches += stereo[2 * i] != referenceToS16(probes[i]);
      mismatches += stereo[2 * i + 1] != referenceToS16(reversed[i]);
    }
    EXPECT_EQ(0u, mismatches);
  }
}

}  // namespace
}  // namespace zorva::audio
