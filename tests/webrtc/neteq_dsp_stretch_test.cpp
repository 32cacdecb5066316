// Time stretching, comfort noise, DTMF tones and concealment quality.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "neteq_dsp_signals.h"
#include "webrtc/modules/audio_coding/neteq-new/accelerate.h"
#include "webrtc/modules/audio_coding/neteq-new/expand.h"
#include "webrtc/modules/audio_coding/neteq/accelerate.h"
#include "webrtc/modules/audio_coding/neteq/comfort_noise.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/dtmf_tone_generator.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"
#include "webrtc/neteq_test_codecs.h"

namespace {

using neteq_dsp_test::Interleave;
using neteq_dsp_test::MagnitudeAt;
using neteq_dsp_test::MaxStep;
using neteq_dsp_test::PeakHz;
using neteq_dsp_test::Voiced;
using StretchCodes = webrtc::neteq_shared::TimeStretch;

// The phase keeps the 4 kHz autocorrelation's peak on the period itself;
// other phases move the refined lag by a sample or two.
std::vector<int16_t> StretchTone(int rate, double hz, size_t n, double amplitude) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = int16_t(amplitude * std::sin(2 * M_PI * hz * i / rate + 0.5));
  return x;
}

std::vector<int16_t> StretchChannel(const webrtc::neteq_shared::AudioMultiVectorBase& v, size_t ch) {
  std::vector<int16_t> out(v.Size());
  // Reads through the base class that both generations share, so one helper turns either output
  // into a plain vector for comparing and measuring.
  v[ch].CopyTo(v.Size(), 0, out.data());
  return out;
}

class Accelerate : public ::testing::Test {
 protected:
  // Run before each test of the fixture, so any of them also works when run alone or in another
  // order.
  void SetUp() override { WebRtcSpl_Init(); }
};

TEST_F(Accelerate, SteadyToneLosesOnePeriod) {
  // 30 ms of signal holding three periods of 80 samples.
  const auto tone = StretchTone(8000, 100, 240, 16000);
  webrtc::neteq0::BackgroundNoise bgn0(1);
  webrtc::neteq0::Accelerate acc0(8000, 1, bgn0, 0);
  webrtc::neteq0::AudioMultiVector out0(1);
  // Starts at a value that is no valid result here, so the check below shows that Process wrote to
  // it.
  size_t change = 99;
  EXPECT_EQ(acc0.Process(tone.data(), tone.size(), false, &out0, &change, 0), StretchCodes::kSuccess);
  EXPECT_EQ(change, 80u);
  // 240 - 80 = 160: one whole period is gone, the other two are left.
  EXPECT_EQ(out0.Size(), 160u);
  webrtc::neteq1::BackgroundNoise bgn1(1);
  webrtc::neteq1::AccelerateFactory factory;
  auto acc1 = factory.Create(8000, 1, bgn1);
  webrtc::neteq1::AudioMultiVector out1(1);
  EXPECT_EQ(acc1->Process(tone.data(), tone.size(), false, &out1, &change), StretchCodes::kSuccess);
  EXPECT_EQ(change, 80u);
}

// A full-scale alternating square wave, a sample short of 30 ms at 32 kHz:
// fast mode's whole periods must come from within the input, in both
// generations (a peer's decoder output chooses the samples).
TEST_F(Accelerate, FastModeRemovesOnlyPeriodsTheInputHolds) {
  std::vector<int16_t> square(959);
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? -32768 : 32767;
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast);
    webrtc::neteq0::BackgroundNoise bgn0(1);
    webrtc::neteq0::Accelerate acc0(32000, 1, bgn0, 0);
    webrtc::neteq0::AudioMultiVector out0(1);
    size_t change = 0;
    const auto r0 = acc0.Process(square.data(), square.size(), fast, &out0, &change, 0);
    // The removed part starts 480 samples in, which is 15 ms at 32 kHz. Of 959 samples at most 479
    // follow that point, so a larger change would have read past the end of the input.
    EXPECT_LE(480 + change, square.size());
    // Nothing is lost or invented: output and removed samples together always make up the input.
    EXPECT_EQ(out0.Size() + change, square.size());
    // Either result is acceptable for such a signal, but a call that reports no success must not
    // have removed anything.
    EXPECT_TRUE(r0 == StretchCodes::kSuccess || r0 == StretchCodes::kSuccessLowEnergy ||
                change == 0);

    webrtc::neteq1::BackgroundNoise bgn1(1);
    webrtc::neteq1::Accelerate acc1(32000, 1, bgn1);
    webrtc::neteq1::AudioMultiVector out1(1);
    const auto r1 = acc1.Process(square.data(), square.size(), fast, &out1, &change);
    EXPECT_LE(480 + change, square.size());
    EXPECT_EQ(out1.Size() + change, square.size());
    EXPECT_TRUE(r1 == StretchCodes::kSuccess || r1 == StretchCodes::kSuccessLowEnergy ||
                change == 0);
  }
}

TEST_F(Accelerate, SilenceIsPassiveAndLosesTheShortestLag) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = size_t(rate / 8000);
    for (size_t channels : {1u, 2u}) {
      // 30 ms for each channel, with the channels interleaved, hence the factor for their number.
      std::vector<int16_t> silence(240 * fs_mult * channels, 0);
      webrtc::neteq1::BackgroundNoise bgn(channels);
      webrtc::neteq1::Accelerate acc(rate, channels, bgn);
      webrtc::neteq1::AudioMultiVector out(channels);
      size_t change = 0;
      EXPECT_EQ(acc.Process(silence.data(), silence.size(), false, &out, &change),
                StretchCodes::kSuccessLowEnergy);
      // Silence has no period to find, so the shortest lag of 2.5 ms is removed: 20 samples at 8
      // kHz, 120 at 48 kHz. Both numbers count one channel.
      EXPECT_EQ(change, 20 * fs_mult);
      EXPECT_EQ(out.Size(), 220 * fs_mult);
    }
  }
}

TEST_F(Accelerate, TooShortInputPassesThrough) {
  for (int rate : {8000, 48000}) {
    const size_t fs_mult = size_t(rate / 8000);
    // Two samples short of 30 ms at 8 kHz and twelve at 48 kHz, which is already too little for
    // the analysis.
    const auto tone = StretchTone(rate, 100, 238 * fs_mult, 16000);
    webrtc::neteq1::BackgroundNoise bgn(1);
    webrtc::neteq1::Accelerate acc(rate, 1, bgn);
    webrtc::neteq1::AudioMultiVector out(1);
    size_t change = 5;
    EXPECT_EQ(acc.Process(tone.data(), tone.size(), false, &out, &change), StretchCodes::kError);
    EXPECT_EQ(change, 0u);
    // An error still delivers the audio, sample for sample, so the caller loses nothing when
    // stretching is not possible.
    EXPECT_EQ(StretchChannel(out, 0), tone);
  }
  // A rate the 4 kHz decimation does not know passes through as well.
  const auto tone = StretchTone(44100, 100, 1323, 16000);
  webrtc::neteq1::BackgroundNoise bgn441(1);
  webrtc::neteq1::Accelerate acc441(44100, 1, bgn441);
  webrtc::neteq1::AudioMultiVector out441(1);
  size_t change441 = 5;
  // The 1323 samples are a full 30 ms at this rate, so the refusal is due to the rate and not to
  // the length.
  EXPECT_EQ(acc441.Process(tone.data(), tone.size(), false, &out441, &change441), StretchCodes::kError);
  EXPECT_EQ(change441, 0u);
  EXPECT_EQ(StretchChannel(out441, 0), tone);
  // Half a sample frame is refused outright.
  std::vector<int16_t> odd(481, 1000);
  webrtc::neteq1::BackgroundNoise bgn(2);
  webrtc::neteq1::Accelerate acc(8000, 2, bgn);
  webrtc::neteq1::AudioMultiVector out(2);
  size_t change = 5;
  EXPECT_EQ(acc.Process(odd.data(), odd.size(), false, &out, &change), StretchCodes::kError);
  // Unlike the two cases above nothing is passed through, since 481 samples cannot be split evenly
  // over two channels.
  EXPECT_TRUE(out.Empty());
}

TEST_F(Accelerate, FastModeRemovesWholePeriods) {
  // 200 Hz at 16 kHz: an 80-sample period, so one call may drop 240 of 240.
  const auto tone = StretchTone(16000, 200, 480, 16000);
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::Accelerate acc(16000, 1, bgn);
  webrtc::neteq1::AudioMultiVector out(1);
  size_t change = 0;
  EXPECT_EQ(acc.Process(tone.data(), tone.size(), true, &out, &change), StretchCodes::kSuccess);
  // Fast mode removes as many whole periods as fit into 15 ms. That is 240 samples here, so three
  // periods of 80, where normal mode would remove one.
  EXPECT_EQ(change, 240u);
  EXPECT_EQ(out.Size(), 480u - 240u);
}

TEST_F(Accelerate, Generation0ThresholdFollowsTheParameter) {
  const auto tone = StretchTone(8000, 100, 240, 16000);
  webrtc::neteq0::BackgroundNoise bgn(1);
  webrtc::neteq0::AccelerateFactory factory;
  auto acc = factory.Create(8000, 1, bgn, 100);
  EXPECT_EQ(acc->correlation_threshold_for_test(), 16385);  // at creation: + 0.5, no cap
  webrtc::neteq0::AudioMultiVector out(1);
  size_t change = 7;
  // 16384 is a correlation of 1.0, which even a clean tone cannot exceed, so the parameter 100
  // turns off normal stretching.
  EXPECT_EQ(acc->Process(tone.data(), tone.size(), false, &out, &change, 100), StretchCodes::kNoStretch);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(acc->correlation_threshold_for_test(), 16384);
  // Even silence counts as speech then.
  std::vector<int16_t> silence(240, 0);
  // With a lower parameter silence would count as passive and be shortened; here it is left alone
  // too.
  EXPECT_EQ(acc->Process(silence.data(), silence.size(), false, &out, &change, 100),
            StretchCodes::kNoStretch);
  // Fast mode still stretches.
  EXPECT_EQ(acc->Process(tone.data(), tone.size(), true, &out, &change, 100), StretchCodes::kSuccess);
  EXPECT_EQ(acc->Process(tone.data(), tone.size(), false, &out, &change, 50), StretchCodes::kSuccess);
  // The threshold is set again from the parameter of each call: 15565 / 16384 is 0.95, which the
  // tone exceeds.
  EXPECT_EQ(acc->correlation_threshold_for_test(), 15565);
}

// Accelerating a steady voiced sound keeps its pitch, and no join clicks.
TEST_F(Accelerate, KeepsPitchAndJoinsWithoutClicks) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << rate << " x" << channels);
      const size_t block = size_t(rate) * 3 / 100;
      const auto clean = Voiced(rate, block * 20, 14000);
      const int limit = 2 * MaxStep(clean.data(), clean.size());
      webrtc::neteq1::BackgroundNoise bgn(channels);
      webrtc::neteq1::Accelerate acc(rate, channels, bgn);
      // One vector collects the output of all 20 blocks, as Process appends. The step check
      // therefore covers the joins between blocks as well as those inside them.
      webrtc::neteq1::AudioMultiVector out(channels);
      size_t removed = 0;
      for (size_t b = 0; b < 20; ++b) {
        std::vector<int16_t> part(clean.begin() + b * block, clean.begin() + (b + 1) * block);
        const auto input = Interleave(std::vector<std::vector<int16_t>>(channels, part));
        size_t change = 0;
        acc.Process(input.data(), input.size(), false, &out, &change);
        removed += change;
      }
      // Without any removal there would be no joins, and the step check would pass for the wrong
      // reason.
      EXPECT_GT(removed, 0u);
      for (size_t ch = 0; ch < channels; ++ch) {
        const auto y = StretchChannel(out, ch);
        EXPECT_LE(MaxStep(y.data(), y.size()), limit);
      }
    }
  }
  // A steady 150 Hz voice: the accelerated spectrum peaks where the input's does.
  const int rate = 16000;
  std::vector<int16_t> steady(rate);
  for (size_t i = 0; i < steady.size(); ++i) {
    double v = 0;
    // Weights of 1/h make 150 Hz the strongest component, so the peak search finds the pitch and
    // not one of its harmonics.
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 150 * h * i / rate) / h;
    steady[i] = int16_t(8000 * v);
  }
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::Accelerate acc(rate, 1, bgn);
  webrtc::neteq1::AudioMultiVector out(1);
  // Whole blocks of 30 ms only: 33 blocks use 15840 of the 16000 samples and the last 160 are left
  // out.
  for (size_t b = 0; b + 480 <= steady.size(); b += 480) {
    size_t change = 0;
    acc.Process(&steady[b], 480, false, &out, &change);
  }
  // At least a tenth must have been removed, so that a change of pitch would show in the spectrum.
  ASSERT_LT(out.Size(), steady.size() * 9 / 10);
  const auto y = StretchChannel(out, 0);
  const double in_hz = PeakHz(steady.data(), 8000, rate, 80, 400);
  const double out_hz = PeakHz(y.data(), 8000, rate, 80, 400);
  // 2 % of 150 Hz is 3 Hz. Playing the sound faster by a tenth, instead of removing periods, would
  // move the peak by 15 Hz.
  EXPECT_NEAR(out_hz, in_hz, in_hz * 0.02);
}

class PreemptiveExpand : public ::testing::Test {
 protected:
  void SetUp() override { WebRtcSpl_Init(); }
};

TEST_F(PreemptiveExpand, AddsOnePeriodAndWithMuchOldDataOnlyToPassiveAudio) {
  const auto tone = StretchTone(8000, 100, 240, 16000);
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::PreemptiveExpandFactory factory;
  // The 5 is the overlap at 8 kHz. It is what limits the old data in the last generation 1 case
  // below.
  auto pe = factory.Create(8000, 1, bgn, 5);
  webrtc::neteq1::AudioMultiVector out(1);
  size_t change = 0;
  // The 40 says how many samples at the start of the input are old data, 5 ms here. That leaves
  // enough room to stretch speech.
  EXPECT_EQ(pe->Process(tone.data(), tone.size(), 40, &out, &change), StretchCodes::kSuccess);
  EXPECT_EQ(change, 80u);
  EXPECT_EQ(out.Size(), 320u);
  // 16.25 ms of old data: speech is left alone.
  webrtc::neteq1::AudioMultiVector out2(1);
  EXPECT_EQ(pe->Process(tone.data(), tone.size(), 130, &out2, &change), StretchCodes::kNoStretch);
  EXPECT_EQ(change, 0u);
  // Refusing to stretch still copies the input to the output in full.
  EXPECT_EQ(StretchChannel(out2, 0), tone);
  // Passive audio is stretched after the old data.
  std::vector<int16_t> silence(240, 0);
  webrtc::neteq1::AudioMultiVector out3(1);
  EXPECT_EQ(pe->Process(silence.data(), silence.size(), 130, &out3, &change),
            StretchCodes::kSuccessLowEnergy);
  // Silence grows by the shortest lag, 20 samples, the same amount that Accelerate removes from
  // it.
  EXPECT_EQ(change, 20u);
  // Old data reaching the overlap: refused.
  webrtc::neteq1::AudioMultiVector out4(1);
  // 240 - 5 = 235, so the old data ends exactly where the overlap begins and no new samples are
  // left to work on. The input is passed through all the same.
  EXPECT_EQ(pe->Process(tone.data(), tone.size(), 235, &out4, &change), StretchCodes::kError);
  EXPECT_EQ(out4.Size(), 240u);
  // Generation 0 with parameter 100 never stretches speech.
  webrtc::neteq0::BackgroundNoise bgn0(1);
  webrtc::neteq0::PreemptiveExpand pe0(8000, 1, bgn0, 5, 100);
  webrtc::neteq0::AudioMultiVector out5(1);
  EXPECT_EQ(pe0.Process(tone.data(), tone.size(), 40, &out5, &change, 100), StretchCodes::kNoStretch);
}

TEST_F(PreemptiveExpand, JoinsWithoutClicks) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << rate << " x" << channels);
      const size_t block = size_t(rate) * 3 / 100;
      const auto clean = Voiced(rate, block * 10, 14000);
      const int limit = 2 * MaxStep(clean.data(), clean.size());
      webrtc::neteq1::BackgroundNoise bgn(channels);
      // The overlap scales with the rate: 5 samples at 8 kHz, 10 at 16 kHz, 20 at 32 kHz and 30 at
      // 48 kHz.
      webrtc::neteq1::PreemptiveExpand pe(rate, channels, bgn, size_t(rate / 1600));
      webrtc::neteq1::AudioMultiVector out(channels);
      size_t added = 0;
      for (size_t b = 0; b < 10; ++b) {
        std::vector<int16_t> part(clean.begin() + b * block, clean.begin() + (b + 1) * block);
        const auto input = Interleave(std::vector<std::vector<int16_t>>(channels, part));
        size_t change = 0;
        // No old data, so the whole block may be used. The output grows from block to block and
        // the joins between blocks are measured too.
        pe.Process(input.data(), input.size(), 0, &out, &change);
        added += change;
      }
      EXPECT_GT(added, 0u);
      for (size_t ch = 0; ch < channels; ++ch) {
        const auto y = StretchChannel(out, ch);
        EXPECT_LE(MaxStep(y.data(), y.size()), limit);
      }
    }
  }
}

// ---- comfort noise -------------------------------------------------------------

TEST(ComfortNoise, GeneratesMonoAndBlendsTheFirstCall) {
  auto factory = std::make_shared<neteq_test::TestDecoderFactory>();
  webrtc::neteq0::DecoderDatabase db(factory, std::nullopt);
  ASSERT_EQ(db.RegisterPayload(13, webrtc::SdpAudioFormat("CN", 8000, 1)), 0);
  webrtc::neteq0::SyncBuffer sync(1, 800);
  // A constant history makes any sample that the cross-fade rewrites easy to spot.
  for (size_t i = 0; i < sync.Size(); ++i) sync[0][i] = 5000;
  webrtc::neteq0::ComfortNoise cn(8000, &db, &sync);
  webrtc::neteq0::AudioMultiVector out(1);
  // Payload 13 is registered, but no SID has made it the active decoder yet, so there is nothing
  // to generate from.
  EXPECT_EQ(cn.Generate(80, &out), webrtc::neteq0::ComfortNoise::kUnknownPayloadType);
  webrtc::neteq_shared::Packet packet;
  packet.payload_type = 14;
  EXPECT_EQ(cn.UpdateParameters(packet), webrtc::neteq0::ComfortNoise::kUnknownPayloadType);
  // SID payloads: empty, ordinary, and longer than 13 bytes.
  packet.payload_type = 13;
  // An empty SID is accepted and still selects the decoder.
  EXPECT_EQ(cn.UpdateParameters(packet), webrtc::neteq0::ComfortNoise::kOK);
  const uint8_t long_sid[20] = {40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  packet.payload.AppendData(long_sid, sizeof(long_sid));
  EXPECT_EQ(cn.UpdateParameters(packet), webrtc::neteq0::ComfortNoise::kOK);

  webrtc::neteq0::AudioMultiVector stereo(2);
  EXPECT_EQ(cn.Generate(80, &stereo), webrtc::neteq0::ComfortNoise::kMultiChannelNotSupported);

  // Makes the next call count as the first again, which is the one that blends into the history.
  cn.Reset();
  EXPECT_EQ(cn.Generate(80, &out), webrtc::neteq0::ComfortNoise::kOK);
  EXPECT_EQ(out.Size(), 80u);
  // The last 5 history samples fade from 5000 towards the noise.
  EXPECT_NE(sync[0][sync.Size() - 1], 5000);
  // The sixth sample from the end is the nearest one outside the overlap of 5 and must be
  // untouched.
  EXPECT_EQ(sync[0][sync.Size() - 6], 5000);
  const int16_t before = sync[0][sync.Size() - 1];
  webrtc::neteq0::AudioMultiVector out2(1);
  EXPECT_EQ(cn.Generate(80, &out2), webrtc::neteq0::ComfortNoise::kOK);
  EXPECT_EQ(out2.Size(), 80u);
  EXPECT_EQ(sync[0][sync.Size() - 1], before);  // later calls leave it
  // Too long for the decoder: zeros and an internal error.
  webrtc::neteq0::AudioMultiVector out3(1);
  EXPECT_EQ(cn.Generate(2000, &out3), webrtc::neteq0::ComfortNoise::kInternalError);
  // The output keeps the requested length even on an error, so the playout gets silence and not a
  // gap.
  EXPECT_EQ(out3.Size(), 2000u);
  EXPECT_EQ(out3[0][100], 0);
}

// ---- DTMF tones -------------------------------------------------------------------

TEST(DtmfToneGenerator, InitRulesAndFirstSample) {
  webrtc::neteq0::DtmfToneGenerator gen;
  webrtc::neteq0::AudioMultiVector out(1);
  EXPECT_EQ(gen.Generate(80, &out), -1);
  // Events run from 0 to 15 and attenuations from 0 to 63. Each of the four calls breaks one end
  // of one range and must leave the generator uninitialised.
  EXPECT_EQ(gen.Init(8000, 16, 10), -2);
  EXPECT_EQ(gen.Init(8000, -1, 10), -2);
  EXPECT_EQ(gen.Init(8000, 1, 64), -2);
  EXPECT_EQ(gen.Init(8000, 1, -1), -2);
  EXPECT_FALSE(gen.initialized());
  EXPECT_EQ(gen.Init(8000, 1, 0), 0);
  // The null output is tried after a successful Init, because before it the -1 for a missing Init
  // would come first.
  EXPECT_EQ(gen.Generate(80, nullptr), -2);
  EXPECT_EQ(gen.Generate(80, &out), 80);
  EXPECT_EQ(out[0][0], -19066);
  gen.Reset();
  EXPECT_EQ(gen.Generate(80, &out), -1);

  int16_t c, s;
  webrtc::neteq0::DtmfToneGenerator::ToneTableForTest(0, 941, &c, &s);
  // The first value is 2 cos(2 pi f / rate) and the second sin(2 pi f / rate), both in Q14. For
  // 941 Hz at 8 kHz the cosine is 0.739, and 2 * 0.739 * 16384 gives about 24219.
  EXPECT_EQ(c, 24219);
  EXPECT_EQ(s, 11036);
  webrtc::neteq0::DtmfToneGenerator::ToneTableForTest(0, 1336, &c, &s);
  EXPECT_EQ(c, 16325);
  EXPECT_EQ(s, 14206);
  // Each attenuation step is 1 dB, a factor of 0.891: 16141 * 0.891 is about 14386. The last
  // entries check that the table still falls at its far end.
  EXPECT_EQ(webrtc::neteq0::DtmfToneGenerator::AmplitudeForTest(0), 16141);
  EXPECT_EQ(webrtc::neteq0::DtmfToneGenerator::AmplitudeForTest(1), 14386);
  EXPECT_EQ(webrtc::neteq0::DtmfToneGenerator::AmplitudeForTest(2), 12821);
  EXPECT_EQ(webrtc::neteq0::DtmfToneGenerator::AmplitudeForTest(62), 13);
  EXPECT_EQ(webrtc::neteq0::DtmfToneGenerator::AmplitudeForTest(63), 11);
}

TEST(DtmfToneGenerator, EveryEventPeaksAtItsTwoFrequencies) {
  // Indexed by the event number: digits 0 to 9, then star, hash and A to D. Event 5, for example,
  // is 770 Hz with 1336 Hz.
  const int low[16] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941, 697, 770, 852, 941};
  const int high[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                        1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};
  const int keypad[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (int event = 0; event < 16; ++event) {
      SCOPED_TRACE(testing::Message() << rate << " event " << event);
      webrtc::neteq1::DtmfToneGenerator gen;
      ASSERT_EQ(gen.Init(rate, event, 3), 0);
      webrtc::neteq1::AudioMultiVector out(2);
      // 100 ms gives a resolution of about 10 Hz, well below the 73 Hz between the two closest
      // keypad tones.
      const size_t n = size_t(rate) / 10;
      ASSERT_EQ(gen.Generate(n, &out), int(n));
      const auto y = StretchChannel(out, 0);
      // Both channels carry the same tone, so measuring the first is enough.
      ASSERT_EQ(StretchChannel(out, 1), y);
      const double m_low = MagnitudeAt(y.data(), n, rate, low[event]);
      const double m_high = MagnitudeAt(y.data(), n, rate, high[event]);
      // The low tone is 3 dB weaker.
      EXPECT_NEAR(m_high / m_low, std::sqrt(2.0), 0.15);
      for (int f : keypad) {
        if (f == low[event] || f == high[event]) continue;
        // Compared with the weaker of the two tones, which makes this the stricter limit.
        EXPECT_LT(MagnitudeAt(y.data(), n, rate, f), m_low / 10) << f;
      }
    }
  }
}

// ---- concealment quality ----------------------------------------------------------

// 20 ms lost from a voiced sound: the concealment keeps the pitch and the
// level of its first 10 ms.
TEST(ConcealmentQuality, KeepsPitchAndLevelThroughALoss) {
  WebRtcSpl_Init();
  for (int rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<int16_t> steady(size_t(rate) / 2);
    for (size_t i = 0; i < steady.size(); ++i) {
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 160 * h * i / rate) / h;
      steady[i] = int16_t(7000 * v);
    }
    const size_t played = size_t(rate) / 5;
    webrtc::neteq1::BackgroundNoise bgn(1);
    webrtc::neteq1::SyncBuffer sync(1, size_t(rate) / 10);
    // Fills the history with the 100 ms just before the loss, indices 800 to 1599 at 8 kHz, so
    // concealed[i] stands in for steady[played + i].
    for (size_t i = 0; i < sync.Size(); ++i) sync[0][i] = steady[played - sync.Size() + i];
    webrtc::neteq1::RandomVector random;
    webrtc::neteq1::Expand expand(&bgn, &sync, &random, nullptr, rate, 1);
    std::vector<int16_t> concealed;
    // Each call yields one lag, which is about 50 samples for 160 Hz at 8 kHz, so several calls
    // are needed to reach 20 ms.
    while (concealed.size() < size_t(rate) / 50) {
      webrtc::neteq1::AudioMultiVector out(1);
      expand.Process(&out);
      const auto y = StretchChannel(out, 0);
      concealed.insert(concealed.end(), y.begin(), y.end());
    }
    const size_t n = size_t(rate) / 50;
    const double hz = PeakHz(concealed.data(), n, rate, 100, 250);
    EXPECT_NEAR(hz, 160, 160 * 0.05);
    double e_in = 0, e_out = 0;
    // Only the first 10 ms are compared, since the concealment may fade after that.
    for (size_t i = 0; i < n / 2; ++i) {
      e_in += double(steady[played + i]) * steady[played + i];
      e_out += double(concealed[i]) * concealed[i];
    }
    // A factor of 4 in energy either way is a factor of 2 in level.
    EXPECT_GT(e_out, e_in / 4);
    EXPECT_LT(e_out, e_in * 4);
  }
}

// Speech made by espeak-ng now: a lost frame of every ten is concealed
// without a click at its start and without growing louder than the speech.
TEST(ConcealmentQuality, EspeakSpeechLossesStayQuietAndSmooth) {
  WebRtcSpl_Init();
  const int rate = 16000;
  const auto speech = neteq_dsp_test::EspeakSpeech(
      "Packets arrive late and some never arrive at all, yet the voice goes on.", rate);
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  const size_t frame = size_t(rate) / 50;
  const int limit = 2 * MaxStep(speech.data(), speech.size());
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::SyncBuffer sync(1, size_t(rate) / 10);
  webrtc::neteq1::RandomVector random;
  webrtc::neteq1::Expand expand(&bgn, &sync, &random, nullptr, rate, 1);
  auto play = [&sync](const int16_t* x, size_t n) {
    webrtc::neteq1::AudioMultiVector v(1);
    v[0].PushBack(x, n);
    sync.PushBack(v);
    // Moves the play position to the end, so the pushed samples count as already played history
    // and no future is left over.
    sync.set_next_index(sync.Size());
  };
  double original_energy = 0, concealed_energy = 0;
  size_t losses = 0;
  for (size_t f = 0; (f + 1) * frame <= speech.size(); ++f) {
    const int16_t* x = &speech[f * frame];
    // Loses frames 5, 15, 25 and so on. The five frames before the first loss are 5 * 320 = 1600
    // samples, exactly enough to fill the sync buffer with speech.
    if (f % 10 != 5) {
      play(x, frame);
      continue;
    }
    ++losses;
    // Each loss is a new one: without the reset, the lags and the muting of the previous loss
    // would carry over.
    expand.Reset();
    std::vector<int16_t> concealed(sync.Size() >= 8 ? 8 : 0);
    for (size_t i = 0; i < concealed.size(); ++i) concealed[i] = sync[0][sync.Size() - 8 + i];
    const size_t head = concealed.size();
    while (concealed.size() < head + frame) {
      webrtc::neteq1::AudioMultiVector out(1);
      expand.Process(&out);
      // True only after the first call of a loss, before its output is appended. The 8 saved
      // samples are then read again from the sync buffer, before play() moves them.
      if (concealed.size() == head) {
        // The smoothing rewrote the end of the history.
        for (size_t i = 0; i < head; ++i) concealed[i] = sync[0][sync.Size() - head + i];
      }
      const auto y = StretchChannel(out, 0);
      // The concealment becomes history itself, so the speech that follows is joined to what was
      // really played.
      play(y.data(), y.size());
      concealed.insert(concealed.end(), y.begin(), y.end());
    }
    // Covers the 8 samples before the seam and the 16 after it, so only the start of the
    // concealment is judged here.
    EXPECT_LE(MaxStep(concealed.data(), head + 16), limit) << f;
    // The last lag may run past the frame; the surplus is left out, so both energies cover the
    // same number of samples.
    for (size_t i = 0; i < frame; ++i) {
      original_energy += double(x[i]) * x[i];
      concealed_energy += double(concealed[head + i]) * concealed[head + i];
    }
  }
  ASSERT_GT(losses, 5u);
  EXPECT_LT(concealed_energy, 2 * original_energy);
  // A lower bound as well, because concealment that was simply silent would pass both the click
  // check and the upper bound.
  EXPECT_GT(concealed_energy, original_energy / 20);
}

}  // namespace
