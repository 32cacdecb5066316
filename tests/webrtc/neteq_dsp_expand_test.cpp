// Concealment, background noise, the post-decode detector and the expand
// rate logger of both jitter-buffer generations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "neteq_dsp_signals.h"
#include "webrtc/modules/audio_coding/neteq-new/expand.h"
#include "webrtc/modules/audio_coding/neteq/expand.h"
#include "webrtc/modules/audio_coding/neteq/expand_uma_logger.h"
#include "webrtc/voice_engine/metrics.h"

namespace {

using neteq_dsp_test::MaxStep;
using neteq_dsp_test::Voiced;

// One generation's concealment over a sync buffer of 100 ms history.
template <class Gen>
struct ExpandRig {
  ExpandRig(int rate, size_t channels, const std::vector<std::vector<int16_t>>& history)
      : bgn(channels),
        sync(channels, static_cast<size_t>(rate / 10)),
        expand(&bgn, &sync, &random, nullptr, rate, channels) {
    // The body runs after all members are built, so the signal processing library is set up before
    // the first Process call but not before the Expand constructor.
    WebRtcSpl_Init();
    for (size_t ch = 0; ch < channels; ++ch) {
      const auto& h = history[ch];
      const size_t n = sync.Size();
      // Copies the newest n samples of the history, so h must hold at least n of them or the
      // unsigned subtraction wraps. At 16 kHz n is 1600, and a history of 3200 samples is read
      // from index 1600 on.
      for (size_t i = 0; i < n; ++i) sync[ch][i] = h[h.size() - n + i];
    }
  }
  typename Gen::BackgroundNoise bgn;
  typename Gen::SyncBuffer sync;
  typename Gen::RandomVector random;
  // Stays last: it is constructed with pointers to the three members above. Members are built in
  // declaration order and destroyed in reverse, so those three outlive it.
  typename Gen::Expand expand;
};

// Maps the generation-neutral names used by ExpandRig and the Check functions to one namespace. A
// templated check then runs the same steps on either generation.
struct ExpandGen0 {
  using BackgroundNoise = webrtc::neteq0::BackgroundNoise;
  using SyncBuffer = webrtc::neteq0::SyncBuffer;
  using RandomVector = webrtc::neteq0::RandomVector;
  using Expand = webrtc::neteq0::Expand;
  using AudioMultiVector = webrtc::neteq0::AudioMultiVector;
};
struct ExpandGen1 {
  using BackgroundNoise = webrtc::neteq1::BackgroundNoise;
  using SyncBuffer = webrtc::neteq1::SyncBuffer;
  using RandomVector = webrtc::neteq1::RandomVector;
  using Expand = webrtc::neteq1::Expand;
  using AudioMultiVector = webrtc::neteq1::AudioMultiVector;
};

template <class Gen>
void CheckLagCycle(int rate) {
  SCOPED_TRACE(rate);
  ExpandRig<Gen> rig(rate, 1, {Voiced(rate, size_t(rate) / 5, 12000)});
  // The index turns round at both ends instead of wrapping: after 2 comes 1, not 0. Seven calls
  // cover the turn at the top (fourth call) and at the bottom (sixth call).
  const int expected[] = {0, 1, 2, 1, 0, 1, 2};
  for (int want : expected) {
    // A fresh vector for each call, so Size() can only count samples produced by that call and can
    // be compared with a single lag.
    typename Gen::AudioMultiVector out(1);
    ASSERT_EQ(rig.expand.Process(&out), 0);
    EXPECT_EQ(rig.expand.current_lag_index_for_test(), want);
    EXPECT_EQ(out.Size(), rig.expand.expand_lag_for_test(size_t(want)));
    // The lower bound is 2.5 ms at each rate: 20 samples at 8 kHz, 120 at 48 kHz.
    EXPECT_GE(out.Size(), size_t(20 * rate / 8000));
    EXPECT_LE(out.Size(), rig.expand.max_lag());
  }
}

TEST(Expand, LagIndexSweepsAndEachCallYieldsOneLag) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    CheckLagCycle<ExpandGen0>(rate);
    CheckLagCycle<ExpandGen1>(rate);
  }
}

TEST(Expand, SilentHistoryStaysSilent) {
  ExpandRig<ExpandGen1> rig(16000, 1, {std::vector<int16_t>(3200, 0)});
  for (int call = 0; call < 5; ++call) {
    webrtc::neteq1::AudioMultiVector out(1);
    rig.expand.Process(&out);
    for (size_t i = 0; i < out.Size(); ++i) ASSERT_EQ(out[0][i], 0);
  }
  const auto& p = rig.expand.ChannelParametersForTest(0);
  // With a zero mix factor and a zero filter, neither the voiced nor the filtered part has
  // anything to add, in line with the zero output above.
  EXPECT_EQ(p.voice_mix_factor, 0);
  for (int16_t c : p.ar_filter) EXPECT_EQ(c, 0);  // the fit was skipped
  // The factories make the same component.
  webrtc::neteq0::BackgroundNoise bgn0(1);
  webrtc::neteq0::SyncBuffer sync0(1, 1600);
  webrtc::neteq0::RandomVector random0;
  auto made0 = webrtc::neteq0::ExpandFactory().Create(&bgn0, &sync0, &random0, nullptr, 8000, 1);
  // Shares the buffers of the rig with its own expander. Only overlap_length() is read from this
  // one, so the shared history is not processed a second time here.
  auto made1 = webrtc::neteq1::ExpandFactory().Create(&rig.bgn, &rig.sync, &rig.random, nullptr,
                                                      16000, 1);
  webrtc::neteq0::AudioMultiVector out0(1);
  EXPECT_EQ(made0->Process(&out0), 0);
  // The overlap grows with the rate, 5 samples for each 8 kHz: 10 at 16 kHz and 5 at 8 kHz.
  EXPECT_EQ(made1->overlap_length(), 10u);
  EXPECT_EQ(made0->overlap_length(), 5u);
}

TEST(Expand, SteadyToneGivesEqualLags) {
  // 100 Hz at 8 kHz: both searches land on the 80-sample period.
  std::vector<int16_t> tone(1600);
  // 1600 samples are exactly twenty periods, and the rig keeps the last 800, which are ten. The
  // history therefore ends on a period boundary.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(10000 * std::sin(2 * M_PI * i / 80.0));
  ExpandRig<ExpandGen0> rig(8000, 1, {tone});
  webrtc::neteq0::AudioMultiVector out(1);
  rig.expand.Process(&out);
  EXPECT_EQ(rig.expand.expand_lag_for_test(0), 80u);
  EXPECT_EQ(rig.expand.expand_lag_for_test(1), 80u);
  EXPECT_EQ(rig.expand.expand_lag_for_test(2), 80u);
  const auto& p = rig.expand.ChannelParametersForTest(0);
  // On the scale where 16384 is 1.0, 13000 is about 0.79.
  EXPECT_GT(p.voice_mix_factor, 13000);  // a clean period is voiced
  EXPECT_FALSE(p.onset);
}

// A level change of more than a factor 4 between the last two periods keeps
// only the last one; a rise marks an onset.
TEST(Expand, LevelJumpsUseOnlyTheLastPeriod) {
  struct Case {
    // The levels differ by a factor of 12 in amplitude, 144 in energy, so both cases are far
    // beyond the limit of 4 in either direction.
    double before, after;
    bool onset;
  } cases[] = {{1000, 12000, true}, {12000, 1000, false}};
  for (const Case& c : cases) {
    // A 125 Hz sound (64-sample period) whose last 72 samples change level.
    std::vector<int16_t> x(1600);
    for (size_t i = 0; i < x.size(); ++i) {
      // The new level starts at index 1528. The last period (1536 to 1599) and an overlap of 5
      // samples before it lie wholly in it, while the period before that (1472 to 1535) has 56 of
      // its 64 samples at the old level.
      const double a = i + 72 < x.size() ? c.before : c.after;
      x[i] = int16_t(a * (std::sin(2 * M_PI * i / 64.0) + 0.3 * std::sin(4 * M_PI * i / 64.0)));
    }
    ExpandRig<ExpandGen1> rig(8000, 1, {x});
    webrtc::neteq1::AudioMultiVector out(1);
    rig.expand.Process(&out);
    const auto& p = rig.expand.ChannelParametersForTest(0);
    EXPECT_EQ(p.onset, c.onset) << c.after;
    // Equal vectors are the visible sign that the older period was dropped. The sizes are asserted
    // first because the loop indexes both vectors by the length of the first.
    ASSERT_EQ(p.expand_vector0.Size(), p.expand_vector1.Size());
    for (size_t i = 0; i < p.expand_vector0.Size(); ++i) {
      ASSERT_EQ(p.expand_vector0[i], p.expand_vector1[i]) << i;
    }
    // An onset keeps its full level on the first call.
    if (c.onset) {
      // 16384 is 1.0 in Q14, so no fading has been applied yet. The falling case is left
      // unchecked, as this rule concerns onsets.
      EXPECT_EQ(p.mute_factor, 16384);
    }
  }
}

template <class Gen>
void CheckMuting(int rate) {
  SCOPED_TRACE(rate);
  std::vector<int16_t> noise(size_t(rate) / 5);
  uint32_t seed = 1;
  for (auto& s : noise) {
    // A linear congruential generator: unsigned arithmetic wraps modulo 2^32 by definition, and
    // the fixed seed gives the same noise on each run.
    seed = seed * 1664525u + 1013904223u;
    // The upper 16 bits modulo 8000, shifted to -4000..3999. The first step gives a seed of
    // 1015568748, whose upper half is 15496, so the first sample is 7496 - 4000 = 3496.
    s = int16_t(int32_t(seed >> 16) % 8000 - 4000);
  }
  ExpandRig<Gen> rig(rate, 2, {noise, noise});
  int16_t last = 16384;
  bool reached_zero = false;
  size_t produced = 0;
  // 230 calls go past the point where the call counter stops, so the saturated value can be
  // checked after the loop.
  for (int call = 0; call < 230; ++call) {
    typename Gen::AudioMultiVector out(2);
    rig.expand.Process(&out);
    produced += out.Size();
    for (size_t ch = 0; ch < 2; ++ch) {
      const int16_t m = rig.expand.MuteFactor(ch);
      // Both channels are held against channel 0's factor from the previous call. That works
      // because both were given the same noise as history.
      ASSERT_LE(m, last) << call;
      ASSERT_GE(m, 0) << call;
    }
    last = rig.expand.MuteFactor(0);
    // Muted() must be true only when both channels have reached zero; one silent channel is not
    // enough.
    EXPECT_EQ(rig.expand.Muted(), last == 0 && rig.expand.MuteFactor(1) == 0);
    if (last == 0) reached_zero = true;
  }
  EXPECT_TRUE(reached_zero);
  // The counter saturates at 200 although 230 calls were made.
  EXPECT_EQ(rig.expand.consecutive_expands_for_test(), 200);
  // The duration counts samples per channel and stops at two seconds, 16000 samples at 8 kHz.
  // Taking the minimum keeps the check right whether or not the calls produced that much.
  EXPECT_EQ(rig.expand.expand_duration_samples(), std::min(produced, size_t(2 * rate)));
  rig.expand.SetParametersForNormalAfterExpand();
  // The factor was zero when the loop ended, since it never rises once it gets there. Only the
  // call above can have cleared the muted state.
  EXPECT_FALSE(rig.expand.Muted());
}

TEST(Expand, MuteFactorNeverRisesAndMutedFollowsIt) {
  CheckMuting<ExpandGen0>(8000);
  CheckMuting<ExpandGen1>(48000);
}

TEST(Expand, LongLagAt48kHzExtendsTheExcitation) {
  // 180 Hz at 48 kHz: a period of 267 samples.
  std::vector<int16_t> tone(9600);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = int16_t(9000 * std::sin(2 * M_PI * 180.0 * i / 48000) +
                      3000 * std::sin(2 * M_PI * 360.0 * i / 48000));
  }
  ExpandRig<ExpandGen1> rig(48000, 1, {tone});
  // Read before Process, because the analysis in that call changes the generator's step.
  const int16_t increment_before = rig.random.seed_increment();
  webrtc::neteq1::AudioMultiVector out(1);
  rig.expand.Process(&out);
  // At 48 kHz the overlap is 30 samples, so a lag above 226 needs more than 256 excitation values,
  // which is more than the random table holds.
  EXPECT_GT(rig.expand.expand_lag_for_test(0), 226u);
  EXPECT_EQ(out.Size(), rig.expand.expand_lag_for_test(0));
  // The analysis restarted the step at 1, then raised it by 2 for the
  // values beyond the table.
  EXPECT_EQ(increment_before, 1);
  EXPECT_EQ(rig.random.seed_increment(), 3);
}

TEST(Expand, Generation0ConcealsEveryChannelFromTheFirst) {
  const std::vector<int16_t> voiced = Voiced(16000, 3200, 12000);
  const std::vector<int16_t> silent(3200, 0);
  // The second channel is silent on purpose. Generation 0 still gives it the concealment of the
  // first, while generation 1 works from each channel's own history and leaves it at zero.
  ExpandRig<ExpandGen0> rig0(16000, 2, {voiced, silent});
  webrtc::neteq0::AudioMultiVector out0(2);
  rig0.expand.Process(&out0);
  // Two silent channels would also compare equal, so at least one sample must differ from zero for
  // the comparison to mean anything.
  bool any = false;
  for (size_t i = 0; i < out0.Size(); ++i) {
    ASSERT_EQ(out0[0][i], out0[1][i]) << i;
    any = any || out0[0][i] != 0;
  }
  EXPECT_TRUE(any);
  ExpandRig<ExpandGen1> rig1(16000, 2, {voiced, silent});
  webrtc::neteq1::AudioMultiVector out1(2);
  rig1.expand.Process(&out1);
  for (size_t i = 0; i < out1.Size(); ++i) ASSERT_EQ(out1[1][i], 0) << i;
}

template <class Gen>
void CheckNoClickAtExpansion(int rate, size_t channels) {
  SCOPED_TRACE(testing::Message() << rate << " x" << channels);
  const std::vector<int16_t> clean = Voiced(rate, size_t(rate) / 2, 14000);
  // The allowed step comes from the signal itself: twice its largest sample-to-sample change. It
  // thus adapts to the rate, where a fixed number would be too strict at 8 kHz or too loose at 48
  // kHz.
  const int limit = 2 * MaxStep(clean.data(), clean.size());
  std::vector<std::vector<int16_t>> history(channels, clean);
  ExpandRig<Gen> rig(rate, channels, history);
  typename Gen::AudioMultiVector out(channels);
  rig.expand.Process(&out);
  for (size_t ch = 0; ch < channels; ++ch) {
    std::vector<int16_t> joined;
    const size_t tail = 64;
    // The tail is read after Process, because the expansion also smooths the end of the history in
    // the sync buffer. Joining 64 of those samples to the output puts the seam inside the measured
    // span.
    for (size_t i = rig.sync.Size() - tail; i < rig.sync.Size(); ++i) joined.push_back(rig.sync[ch][i]);
    for (size_t i = 0; i < out.Size(); ++i) joined.push_back(out[ch][i]);
    EXPECT_LE(MaxStep(joined.data(), joined.size()), limit) << ch;
  }
}

TEST(Expand, NoClickAtTheStartOfAnExpansion) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {1u, 2u}) {
      CheckNoClickAtExpansion<ExpandGen0>(rate, channels);
      CheckNoClickAtExpansion<ExpandGen1>(rate, channels);
    }
  }
}

TEST(Expand, HostileHistoriesStayDefined) {
  std::vector<std::vector<int16_t>> histories;
  // Constant full scale at both ends of the range, then alternation between them, drive sums of
  // products to their largest values. 9600 samples cover the 4800 the rig needs at 48 kHz.
  histories.push_back(std::vector<int16_t>(9600, 32767));
  histories.push_back(std::vector<int16_t>(9600, -32768));
  std::vector<int16_t> alternating(9600);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 32767 : -32768;
  histories.push_back(alternating);
  for (const auto& h : histories) {
    for (int rate : {8000, 48000}) {
      ExpandRig<ExpandGen0> rig0(rate, 1, {h});
      ExpandRig<ExpandGen1> rig1(rate, 1, {h});
      for (int call = 0; call < 10; ++call) {
        webrtc::neteq0::AudioMultiVector out0(1);
        webrtc::neteq1::AudioMultiVector out1(1);
        rig0.expand.Process(&out0);
        rig1.expand.Process(&out1);
        // Only the sizes are checked: each call must still produce samples, whatever their values.
        ASSERT_GT(out0.Size(), 0u);
        ASSERT_GT(out1.Size(), 0u);
      }
    }
  }
}

// ---- background noise -------------------------------------------------------

std::vector<int16_t> NeteqBgnNoise(size_t n, int amplitude, uint32_t seed) {
  std::vector<int16_t> x(n);
  for (auto& s : x) {
    seed = seed * 1664525u + 1013904223u;
    // Gives whole numbers from -amplitude to +amplitude; 300 makes the modulus 601 and the range
    // -300..300. The shifted seed is at most 65535, so the cast keeps it positive and the
    // remainder cannot be negative.
    s = int16_t(int32_t(seed >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return x;
}

TEST(BackgroundNoise, LearnsQuietNoiseWhenTheDetectorIsOff) {
  WebRtcSpl_Init();
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::PostDecodeVad vad;  // never enabled: not running
  webrtc::neteq1::AudioMultiVector loud(1), quiet(1);
  const auto speech = Voiced(8000, 256, 20000);
  loud[0].PushBack(speech.data(), speech.size());
  EXPECT_FALSE(bgn.Update(loud, vad));  // loud: only the threshold rises
  EXPECT_FALSE(bgn.initialized());
  // Still the starting energy: the refused update must not leak into the stored model.
  EXPECT_EQ(bgn.Energy(0), 2500);
  const auto noise = NeteqBgnNoise(256, 300, 7);
  quiet[0].PushBack(noise.data(), noise.size());
  EXPECT_TRUE(bgn.Update(quiet, vad));
  EXPECT_TRUE(bgn.initialized());
  // Uniform noise of +-300 has a power of 300^2 / 3.
  EXPECT_NEAR(bgn.Energy(0), 30000, 6000);
  // The model reproduces a similar level.
  webrtc::neteq1::RandomVector random;
  std::vector<int16_t> excitation(400), buffer(8 + 400);
  random.Generate(400, excitation.data());
  bgn.SetMuteFactor(0, 16384);
  // The first 8 entries of the buffer are the filter's state and the noise follows them, hence its
  // size of 8 + 400 and the power sum that starts at 8. A slope of 0 with a mute factor of 16384
  // keeps the level constant.
  bgn.GenerateBackgroundNoise(excitation.data(), 0, 0, false, 400, buffer.data());
  double power = 0;
  for (size_t i = 8; i < buffer.size(); ++i) power += double(buffer[i]) * buffer[i];
  power /= 400;
  // A factor of 4 in power is a factor of 2 in amplitude.
  EXPECT_GT(power, 30000 / 4.0);
  EXPECT_LT(power, 30000 * 4.0);
  bgn.Reset();
  EXPECT_FALSE(bgn.initialized());
}

TEST(BackgroundNoise, UnchangedWhileTheDetectorReportsSpeech) {
  WebRtcSpl_Init();
  webrtc::neteq0::BackgroundNoise bgn(1);
  webrtc::neteq0::PostDecodeVad vad;
  vad.Enable();
  vad.Init(8000);
  auto speech = Voiced(8000, 240, 20000);
  vad.Update(speech.data(), speech.size(), webrtc::AudioDecoder::kSpeech, false, 8000);
  ASSERT_TRUE(vad.running());
  // A precondition: if the detector did not report speech, the refused update below would prove
  // nothing.
  ASSERT_TRUE(vad.active_speech());
  webrtc::neteq0::AudioMultiVector quiet(1);
  const auto noise = NeteqBgnNoise(256, 300, 9);
  quiet[0].PushBack(noise.data(), noise.size());
  bgn.Update(quiet, vad);
  EXPECT_FALSE(bgn.initialized());
  EXPECT_EQ(bgn.Energy(0), 2500);
  EXPECT_EQ(bgn.Scale(0), 20000);
  EXPECT_EQ(bgn.ScaleShift(0), 24);
  // Silence is never learnt: the autocorrelation is zero.
  webrtc::neteq0::AudioMultiVector silent(1, 256);
  // Turning the detector off removes its veto, so the refusal that follows can only come from the
  // silent input.
  vad.Disable();
  bgn.Update(silent, vad);
  EXPECT_FALSE(bgn.initialized());
}

// ---- post-decode detector ----------------------------------------------------

TEST(PostDecodeVad, SidStopsGeneration1ButNotGeneration0) {
  auto speech = Voiced(16000, 480, 20000);
  webrtc::neteq1::PostDecodeVad vad1;
  vad1.Enable();
  ASSERT_TRUE(vad1.running());
  vad1.Update(speech.data(), speech.size(), webrtc::AudioDecoder::kSpeech, true, 16000);
  EXPECT_FALSE(vad1.running());
  EXPECT_TRUE(vad1.active_speech());
  std::vector<int16_t> silence(160, 0);
  // One call fewer than the limit must leave the detector stopped. The single call after the loop
  // then restarts it, which pins the limit to the exact frame.
  for (int i = 0; i < webrtc::neteq1::PostDecodeVad::kVadAutoEnable - 1; ++i) {
    vad1.Update(silence.data(), silence.size(), webrtc::AudioDecoder::kSpeech, false, 16000);
  }
  EXPECT_FALSE(vad1.running());
  vad1.Update(silence.data(), silence.size(), webrtc::AudioDecoder::kSpeech, false, 16000);
  EXPECT_TRUE(vad1.running());  // re-initialised after 3000 frames
  EXPECT_FALSE(vad1.active_speech());
  // Above 16 kHz generation 1 does not analyse.
  vad1.Update(silence.data(), silence.size(), webrtc::AudioDecoder::kSpeech, false, 32000);
  EXPECT_FALSE(vad1.running());
  // Init starts a detector that is still enabled, without waiting for the frame count.
  vad1.Init();
  EXPECT_TRUE(vad1.running());

  webrtc::neteq0::PostDecodeVad vad0;
  vad0.Enable();
  std::vector<int16_t> quiet(480, 0);
  // The same kind of frame that stopped generation 1, a comfort noise type with the SID flag set,
  // leaves this detector running.
  vad0.Update(quiet.data(), quiet.size(), webrtc::AudioDecoder::kComfortNoise, true, 16000);
  EXPECT_TRUE(vad0.running());
  EXPECT_FALSE(vad0.active_speech());  // the frame was still analysed
  vad0.Disable();
  EXPECT_FALSE(vad0.running());
  EXPECT_FALSE(vad0.enabled());
}

// ---- expand rate logger -------------------------------------------------------

TEST(Expand, RateLoggerRestartsWhenTheCounterGoesBackwards) {
  webrtc::EnableMetricsForTest();
  webrtc::neteq_shared::TickTimer timer;
  webrtc::neteq0::ExpandUmaLogger logger("Test.ExpandRate", 10, &timer);
  // The first call only sets the reference for counter and time; the rate is worked out from the
  // difference at a later call.
  logger.UpdateSampleCounter(0, 8000);
  // 1000 ticks of 10 ms make up the logger's period of 10 s.
  for (int i = 0; i < 1000; ++i) timer.Increment();
  logger.UpdateSampleCounter(8000, 8000);  // 1 s of 10 s concealed
  auto samples = webrtc::MetricsSamplesForTest("Test.ExpandRate");
  // Asserted before begin() is dereferenced, which would be undefined on an empty map.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples.begin()->first, 10);
  // 100 is below the last value of 8000. Taking the difference would give a negative rate, so the
  // logger starts again from 100.
  logger.UpdateSampleCounter(100, 8000);  // went backwards: new reference
  for (int i = 0; i < 1000; ++i) timer.Increment();
  logger.UpdateSampleCounter(100, 8000);
  samples = webrtc::MetricsSamplesForTest("Test.ExpandRate");
  // The map goes from logged value to count. The counter stayed at 100 for the whole period, which
  // is 0 %, logged once.
  EXPECT_EQ(samples[0], 1);  // 0 %, never negative
  // The metrics are shared by the whole process, so they are cleared for the tests that run later.
  webrtc::ResetMetricsForTest();
}

}  // namespace
