// Merge and normal playout after concealment, both generations.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "neteq_dsp_signals.h"
#include "webrtc/modules/audio_coding/neteq-new/merge.h"
#include "webrtc/modules/audio_coding/neteq-new/normal.h"
#include "webrtc/modules/audio_coding/neteq/merge.h"
#include "webrtc/modules/audio_coding/neteq/normal.h"
#include "webrtc/neteq_test_codecs.h"

namespace {

using neteq_dsp_test::Interleave;
using neteq_dsp_test::MaxStep;
using neteq_dsp_test::Voiced;

// Like the expand tests' traits, but with Merge added, so MergeRig can build a complete chain from
// one generation's types.
struct MergeGen0 {
  using BackgroundNoise = webrtc::neteq0::BackgroundNoise;
  using SyncBuffer = webrtc::neteq0::SyncBuffer;
  using RandomVector = webrtc::neteq0::RandomVector;
  using Expand = webrtc::neteq0::Expand;
  using Merge = webrtc::neteq0::Merge;
  using AudioMultiVector = webrtc::neteq0::AudioMultiVector;
};
struct MergeGen1 {
  using BackgroundNoise = webrtc::neteq1::BackgroundNoise;
  using SyncBuffer = webrtc::neteq1::SyncBuffer;
  using RandomVector = webrtc::neteq1::RandomVector;
  using Expand = webrtc::neteq1::Expand;
  using Merge = webrtc::neteq1::Merge;
  using AudioMultiVector = webrtc::neteq1::AudioMultiVector;
};

// A sync buffer of 180 ms whose history is `signal` up to `played` and
// whose future holds one concealment period.
template <class Gen>
struct MergeRig {
  MergeRig(int rate, size_t channels, const std::vector<int16_t>& signal, size_t played)
      : bgn(channels),
        sync(channels, size_t(rate) * 18 / 100),
        expand(&bgn, &sync, &random, nullptr, rate, channels),
        merge(rate, channels, &expand, &sync) {
    WebRtcSpl_Init();
    for (size_t ch = 0; ch < channels; ++ch) {
      // Takes the samples just before `played`, which must be at least the buffer size. At 8 kHz
      // the buffer holds 1440 samples and `played` is 1600, so indices 160 to 1599 are used.
      for (size_t i = 0; i < sync.Size(); ++i) sync[ch][i] = signal[played - sync.Size() + i];
    }
    typename Gen::AudioMultiVector concealment(channels);
    expand.Process(&concealment);
    // Pushed samples go behind the play position and count as future. This is the concealment that
    // Merge later joins the decoded audio to.
    sync.PushBack(concealment);
  }
  typename Gen::BackgroundNoise bgn;
  typename Gen::SyncBuffer sync;
  typename Gen::RandomVector random;
  typename Gen::Expand expand;
  // Built last because it takes pointers to expand and sync, which must exist before it and
  // outlive it.
  typename Gen::Merge merge;
};

template <class Gen>
void CheckMergeJoin(int rate, size_t channels) {
  SCOPED_TRACE(testing::Message() << rate << " x" << channels);
  const std::vector<int16_t> clean = Voiced(rate, size_t(rate) / 2, 14000);
  const int limit = 2 * MaxStep(clean.data(), clean.size());
  const size_t played = size_t(rate) / 5;
  MergeRig<Gen> rig(rate, channels, clean, played);
  // Taken before Process, which reworks the future part of the sync buffer.
  const size_t old_length = rig.sync.FutureLength();
  // The frame after the lost one arrives.
  const size_t frame = size_t(rate) / 100;
  // Skips one frame, the lost one. At 8 kHz playout stops at 1600, samples 1600 to 1679 are lost
  // and 1680 to 1759 arrive.
  std::vector<int16_t> decoded(clean.begin() + played + frame, clean.begin() + played + 2 * frame);
  const auto input = Interleave(std::vector<std::vector<int16_t>>(channels, decoded));
  typename Gen::AudioMultiVector out(channels);
  const size_t added = rig.merge.Process(input.data(), input.size(), &out);
  EXPECT_EQ(added, out.Size());
  // The join leaves 10 ms plus the overlap and all the old concealment.
  EXPECT_GE(added + old_length, frame + rig.expand.overlap_length());
  EXPECT_GE(added + old_length, old_length);
  for (size_t ch = 0; ch < channels; ++ch) {
    std::vector<int16_t> played_out;
    // Starts 32 samples before the play position and runs through the sync buffer into the output.
    // The merged signal is split between the two, so reading them in this order covers the start
    // of the concealment as well as the join to the decoded frame.
    const size_t from = rig.sync.next_index() - 32;
    for (size_t i = from; i < rig.sync.Size(); ++i) played_out.push_back(rig.sync[ch][i]);
    for (size_t i = 0; i < out.Size(); ++i) played_out.push_back(out[ch][i]);
    EXPECT_LE(MaxStep(played_out.data(), played_out.size()), limit) << ch;
    // The end of the output is the decoded frame unchanged.
    EXPECT_EQ(out[ch][out.Size() - 1], decoded.back());
  }
}

TEST(Merge, NoClickAtTheJoin) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {1u, 2u}) {
      CheckMergeJoin<MergeGen0>(rate, channels);
      CheckMergeJoin<MergeGen1>(rate, channels);
    }
  }
}

TEST(Merge, OldConcealmentIsCappedAt1260Samples) {
  const std::vector<int16_t> clean = Voiced(48000, 24000, 12000);
  MergeRig<MergeGen1> rig(48000, 1, clean, 12000);
  // 1400 samples of future: more than the cap.
  webrtc::neteq1::AudioMultiVector more(1);
  // Tops the future up to exactly 1400 samples. The concealment pushed by the rig must be shorter
  // than that, or the unsigned length would wrap.
  more[0].PushBack(&clean[12000], 1400 - rig.sync.FutureLength());
  rig.sync.PushBack(more);
  // Confirms that the extra samples count as future, without which the cap would not be reached.
  ASSERT_EQ(rig.sync.FutureLength(), 1400u);
  std::vector<int16_t> decoded(clean.begin() + 13000, clean.begin() + 13480);
  webrtc::neteq1::AudioMultiVector out(1);
  const size_t added = rig.merge.Process(decoded.data(), decoded.size(), &out);
  // The 140 samples beyond the cap are gone from the sync buffer itself, not just ignored in the
  // calculation.
  EXPECT_EQ(rig.sync.FutureLength(), 1260u);
  EXPECT_EQ(added, out.Size());
  EXPECT_GE(added + 1260, 1260u);
}

TEST(Merge, ShortInputJumpsByWholePeriods) {
  for (int rate : {8000, 32000}) {
    const std::vector<int16_t> clean = Voiced(rate, size_t(rate) / 2, 12000);
    MergeRig<MergeGen0> rig(rate, 1, clean, size_t(rate) / 5);
    const size_t old_length = rig.sync.FutureLength();
    // Four samples are 0.5 ms at 8 kHz and less at 32 kHz, far too few to reach the required
    // length without more concealment.
    std::vector<int16_t> decoded(clean.begin() + rate / 4, clean.begin() + rate / 4 + 4);
    webrtc::neteq0::AudioMultiVector out(1);
    const size_t added = rig.merge.Process(decoded.data(), decoded.size(), &out);
    // The required length is 80 + 5 = 85 samples at 8 kHz and 320 + 20 = 340 at 32 kHz.
    EXPECT_GE(added + old_length, size_t(rate / 100) + rig.expand.overlap_length()) << rate;
  }
}

TEST(Merge, LouderAudioRampsUpQuieterIsCopied) {
  const int rate = 16000;
  const int fs_mult = 2;
  std::vector<int16_t> quiet = Voiced(rate, 8000, 1500);
  MergeRig<MergeGen1> rig(rate, 1, quiet, 4000);
  // A longer loss: the concealment has muted well below 1.0.
  for (int i = 0; i < 14; ++i) {
    webrtc::neteq1::AudioMultiVector more(1);
    rig.expand.Process(&more);
  }
  // Below half of full level. With a factor near 16384 the gain would be back at the top during
  // the cross-fade and there would be no ramp to measure.
  ASSERT_LT(rig.expand.MuteFactor(0), 8000);
  // A constant input makes each output sample after the cross-fade show the current gain directly.
  std::vector<int16_t> loud(480, 20000);
  webrtc::neteq1::AudioMultiVector out(1);
  rig.merge.Process(loud.data(), loud.size(), &out);
  // After the cross-fade the level rises by at least 4194 / fs_mult per
  // sample in Q20 until it reaches the decoded level.
  const int min_step = int((20000LL * (4194 / fs_mult)) / (64LL * 16384)) - 1;
  // The loop below looks one sample back from out.Size() - 359, so the output must be long enough
  // for that index to exist.
  ASSERT_GE(out.Size(), 360u);
  EXPECT_EQ(out[0][out.Size() - 1], 20000);
  bool ramped = false;
  // The output ends with the end of the 480-sample input, so this starts at input sample 121, just
  // after a cross-fade of at most 120 samples.
  for (size_t i = out.Size() - 359; i < out.Size(); ++i) {
    if (out[0][i] == 20000) continue;
    ramped = true;
    ASSERT_GE(out[0][i] - out[0][i - 1], min_step) << i;
  }
  // If all samples were already at 20000, the loop would have checked nothing.
  EXPECT_TRUE(ramped);

  MergeRig<MergeGen1> rig2(rate, 1, Voiced(rate, 8000, 15000), 4000);
  std::vector<int16_t> soft = Voiced(rate, 480, 800);
  webrtc::neteq1::AudioMultiVector out2(1);
  const size_t added = rig2.merge.Process(soft.data(), soft.size(), &out2);
  // The last 480 - 120 samples are the input unchanged.
  for (size_t i = 0; i + 120 < soft.size(); ++i) {
    // The output is aligned to the input at its end, so input sample k lies at added - 480 + k.
    // Louder history must not lift the quieter input: its gain stays at 1.
    ASSERT_EQ(out2[0][added - soft.size() + 120 + i], soft[120 + i]) << i;
  }
}

TEST(Merge, EmptyAndOddInput) {
  const std::vector<int16_t> clean = Voiced(8000, 4000, 12000);
  MergeRig<MergeGen1> rig1(8000, 2, clean, 2000);
  const size_t future = rig1.sync.FutureLength();
  // The first future sample of channel 0, kept to show later that refused calls leave the
  // concealment in the sync buffer unchanged.
  const int16_t before = rig1.sync[0][rig1.sync.next_index()];
  webrtc::neteq1::AudioMultiVector out1(2);
  EXPECT_EQ(rig1.merge.Process(nullptr, 0, &out1), 0u);
  EXPECT_TRUE(out1.Empty());
  EXPECT_EQ(rig1.sync.FutureLength(), future);
  // An odd count on two channels is refused the same way.
  std::vector<int16_t> odd(161, 1000);
  // 161 samples on two channels are 80 and a half frames, so there is no valid way to split them.
  EXPECT_EQ(rig1.merge.Process(odd.data(), odd.size(), &out1), 0u);
  EXPECT_TRUE(out1.Empty());
  EXPECT_EQ(rig1.sync[0][rig1.sync.next_index()], before);

  MergeRig<MergeGen0> rig0(8000, 1, clean, 2000);
  webrtc::neteq0::AudioMultiVector out0(1);
  const size_t old_length = rig0.sync.FutureLength();
  // Generation 0 treats an empty input differently: it goes on concealing and returns samples,
  // where generation 1 returns 0.
  const size_t added = rig0.merge.Process(nullptr, 0, &out0);
  // Concealment up to a join that leaves 10 ms plus the overlap.
  EXPECT_GE(added + old_length, 80u + rig0.expand.overlap_length());
  EXPECT_EQ(added, out0.Size());
  EXPECT_EQ(rig0.merge.RequiredFutureSamples(), 80u);
}

// ---- normal playout ------------------------------------------------------------

TEST(Normal, RefusesEmptyAndPartialFrames) {
  WebRtcSpl_Init();
  webrtc::neteq1::BackgroundNoise bgn(2);
  webrtc::neteq1::SyncBuffer sync(2, 800);
  webrtc::neteq1::RandomVector random;
  webrtc::neteq1::Expand expand(&bgn, &sync, &random, nullptr, 8000, 2);
  webrtc::neteq1::Normal normal(8000, nullptr, &bgn, &expand, nullptr);
  webrtc::neteq1::AudioMultiVector out(2);
  std::vector<int16_t> three = {1, 2, 3};
  // Three samples cannot be divided over two channels, so nothing is written. The next call shows
  // the same for a length of zero.
  EXPECT_EQ(normal.Process(three.data(), 3, 0, &out), 0);
  EXPECT_TRUE(out.Empty());
  EXPECT_EQ(normal.Process(three.data(), 0, 0, &out), 0);
  std::vector<int16_t> four = {1, 2, 3, 4};
  // The return value counts interleaved samples over both channels, while out.Size() counts those
  // of one channel: 4 against 2.
  EXPECT_EQ(normal.Process(four.data(), 4, 0, &out), 4);
  EXPECT_EQ(out.Size(), 2u);
  EXPECT_EQ(out[1][1], 4);
}

// After comfort noise channel 0 fades in over 1 ms (at most 48 samples).
TEST(Normal, FadesInFromComfortNoise) {
  WebRtcSpl_Init();
  for (int rate : {8000, 48000}) {
    auto factory = std::make_shared<neteq_test::TestDecoderFactory>();
    webrtc::neteq0::DecoderDatabase db(factory, std::nullopt);
    ASSERT_EQ(db.RegisterPayload(13, webrtc::SdpAudioFormat("CN", 8000, 1)), 0);
    // The payload must be registered and made active first, as the SID below goes to the active
    // comfort noise decoder and the fade takes its noise from there.
    ASSERT_EQ(db.SetActiveCngDecoder(13), 0);
    const uint8_t sid[] = {90};  // a very low noise level
    db.GetActiveCngDecoder()->UpdateSid(sid);
    webrtc::neteq0::BackgroundNoise bgn(2);
    webrtc::neteq0::SyncBuffer sync(2, size_t(rate) / 10);
    webrtc::neteq0::RandomVector random;
    webrtc::neteq0::Expand expand(&bgn, &sync, &random, nullptr, rate, 2);
    webrtc::neteq0::Normal normal(rate, &db, &bgn, &expand);
    std::vector<int16_t> input(size_t(rate) / 100 * 2, 16000);
    webrtc::neteq0::AudioMultiVector out(2);
    // The 9 tells Normal that the previous operation was comfort noise, which selects the fade.
    // The result counts both channels, so it equals the interleaved input size.
    ASSERT_EQ(normal.Process(input.data(), input.size(), 9, &out), int(input.size()));
    const size_t fade = size_t(rate / 1000);
    // The first sample may be at most two ramp steps high, plus 100 for the noise: 32000 / 8 + 100
    // = 4100 at 8 kHz and 666 + 100 = 766 at 48 kHz.
    EXPECT_LT(out[0][0], 16000 * 2 / int(fade) + 100) << rate;
    EXPECT_LT(out[0][fade - 2], 16000) << rate;
    for (size_t i = fade; i < out.Size(); ++i) ASSERT_EQ(out[0][i], 16000) << rate << " " << i;
    // Channel 1 is checked from its first sample, because the fade touches channel 0 only.
    for (size_t i = 0; i < out.Size(); ++i) ASSERT_EQ(out[1][i], 16000) << rate << " " << i;
  }
}

TEST(Normal, AfterExpansionRampsUpFromTheMuteFactor) {
  WebRtcSpl_Init();
  const int rate = 16000;
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::SyncBuffer sync(1, 3200);
  const auto history = Voiced(rate, 3200, 10000);
  for (size_t i = 0; i < sync.Size(); ++i) sync[0][i] = history[i];
  webrtc::neteq1::RandomVector random;
  webrtc::neteq1::Expand expand(&bgn, &sync, &random, nullptr, rate, 1);
  webrtc::neteq1::AudioMultiVector concealment(1);
  for (int i = 0; i < 6; ++i) expand.Process(&concealment);
  // Read before Normal runs: the ramp starts from this value, and Normal works on the same Expand
  // object.
  const int16_t mute = expand.MuteFactor(0);
  ASSERT_LT(mute, 16384);
  webrtc::neteq1::Normal normal(rate, nullptr, &bgn, &expand, nullptr);
  std::vector<int16_t> input(160, 12000);
  webrtc::neteq1::AudioMultiVector out(1);
  // The 1 marks the previous operation as an expansion, which turns the ramp on.
  normal.Process(input.data(), input.size(), 1, &out);
  // Past the 1 ms fade the level follows the ramp: it starts near the mute
  // factor and rises by at least 64 / fs_mult per sample.
  const int first = out[0][16];
  // The gain rises by 64 / 2 = 32 per sample in Q14, so by 512 over the first 16 samples, which
  // lifts 12000 by 375. With a mute factor of 8192 the bound is 6000 + 375 - 2 = 6373; the 2
  // allows for rounding.
  EXPECT_GE(first, ((12000 * mute) >> 14) + ((12000 * 16 * 32) >> 14) - 2);
  EXPECT_LT(first, 12000);
  for (size_t i = 17; i < out.Size(); ++i) ASSERT_GE(out[0][i], out[0][i - 1]) << i;
  // By the end of the 10 ms frame the ramp must have nearly reached the input level.
  EXPECT_NEAR(out[0][159], 12000, 200);
}

}  // namespace
