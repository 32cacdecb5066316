// Fixed gain, look-ahead limiter and the final clamp of the mixer's output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common_audio/audio_log.h"
#include "common_audio/gain/fixed_gain_controller.h"

namespace {

constexpr double kGainPi = 3.14159265358979323846;

// Owns planar channels and hands out a frame view over them.
struct GainTestFrame {
  GainTestFrame(size_t channels, size_t samples) : data(channels, std::vector<float>(samples)) {
    for (auto& c : data) pointers.push_back(c.data());
  }
  webrtc::AudioFrameView view() { return {pointers.data(), data.size(), data[0].size()}; }
  void fillSine(float amplitude, double hz, int rate, size_t start) {
    for (auto& c : data) {
      for (size_t i = 0; i < c.size(); ++i) {
        c[i] = static_cast<float>(amplitude * std::sin(2 * kGainPi * hz * double(start + i) / rate));
      }
    }
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

std::vector<std::string> g_gain_lines;
void recordGainLine(const char* line) { g_gain_lines.emplace_back(line); }

TEST(FixedGainController, UnityGainIsTransparentBelowTheFirstKnee) {
  webrtc::FixedGainController fgc("AudioMixer");
  fgc.SetGain(0);
  fgc.SetSampleRate(48000);
  GainTestFrame frame(2, 480);
  for (int f = 0; f < 20; ++f) {
    frame.fillSine(30057.f, 997, 48000, size_t(f) * 480);
    const auto before = frame.data;
    fgc.Process(frame.view());
    ASSERT_EQ(frame.data, before) << "frame " << f;
  }
}

TEST(FixedGainController, SixDbOnALoudSineNeverClips) {
  webrtc::FixedGainController fgc("AudioMixer");
  fgc.SetGain(6);
  EXPECT_NEAR(fgc.linearGainForTest(), 1.9953, 1e-4);
  fgc.SetSampleRate(48000);
  GainTestFrame frame(2, 480);
  float peak = 0;
  for (int f = 0; f < 50; ++f) {
    frame.fillSine(30000.f, 440, 48000, size_t(f) * 480);
    fgc.Process(frame.view());
    for (auto& c : frame.data) {
      for (float v : c) {
        ASSERT_LE(v, 32767.f);
        ASSERT_GE(v, -32768.f);
        peak = std::max(peak, std::fabs(v));
      }
    }
  }
  // Limited, not muted: the peaks stay near full scale.
  EXPECT_GT(peak, 30000.f);
}

TEST(FixedGainController, LoudSubFrameLowersTheGainOneSubFrameEarlyAlongThePower8Curve) {
  webrtc::GainLimiter limiter(48000, "l");
  GainTestFrame frame(1, 480);
  limiter.Process(frame.view());  // silence: the trajectory stays at 1
  EXPECT_EQ(limiter.lastScalingFactorForTest(), 1.f);

  // A loud burst in sub-frame 5 only (samples 120..143) of ones elsewhere.
  for (size_t i = 0; i < 480; ++i) frame.data[0][i] = (i >= 120 && i < 144) ? 36000.f : 1.f;
  limiter.Process(frame.view());
  const float target = webrtc::LimiterGainCurve::gain(36000.f);
  ASSERT_LT(target, 0.95f);
  // Sub-frames 0..3 interpolate from 1 toward 1 (their envelope is low).
  EXPECT_FLOAT_EQ(frame.data[0][0], 1.f);
  // Sub-frame 4 (samples 96..119) already falls toward the burst's gain.
  EXPECT_LT(frame.data[0][119], 1.f);
  EXPECT_GT(frame.data[0][96], frame.data[0][119]);
  // The burst itself is scaled by the target gain.
  EXPECT_NEAR(frame.data[0][120], 36000.f * target, 1.f);

  // Next frame starts loud at once: the first sub-frame follows the power-8
  // attack from the previous frame's last factor.
  GainTestFrame loud(1, 480);
  for (auto& v : loud.data[0]) v = 1.f;
  webrtc::GainLimiter fresh(48000, "f");
  fresh.Process(loud.view());  // last factor 1
  for (size_t i = 0; i < 480; ++i) loud.data[0][i] = i < 24 ? 1.f : 36000.f;
  // Sub-frame 0's look-ahead sees sub-frame 1, so factor 1 is already low.
  fresh.Process(loud.view());
  const float s1 = target;
  for (size_t i : {size_t(0), size_t(6), size_t(12), size_t(23)}) {
    const float t = 1.f - float(i) / 24.f;
    EXPECT_NEAR(loud.data[0][i], std::pow(t, 8.f) * (1.f - s1) + s1, 1e-5) << i;
  }
}

TEST(FixedGainController, FinalClampCatchesWhatTheLimiterLeftAbove) {
  webrtc::FixedGainController fgc("AudioMixer");
  GainTestFrame frame(1, 480);
  for (auto& v : frame.data[0]) v = 40000.f;
  fgc.Process(frame.view());
  // 32768/40000 gives 32768 exactly on the plateau: clamped to 32767.
  for (size_t i = 0; i < 480; ++i) ASSERT_LE(frame.data[0][i], 32767.f);
  EXPECT_EQ(frame.data[0][479], 32767.f);
  for (auto& v : frame.data[0]) v = -40000.f;
  fgc.Process(frame.view());
  EXPECT_GE(frame.data[0][479], -32768.f);
}

TEST(FixedGainController, SetGainResetsOnlyOnAChangeAndLogs) {
  g_gain_lines.clear();
  webrtc::SetAudioLogSink(&recordGainLine, 0);
  webrtc::FixedGainController fgc("AudioMixer");
  GainTestFrame frame(1, 480);
  for (auto& v : frame.data[0]) v = 20000.f;
  fgc.SetGain(3);
  fgc.Process(frame.view());
  const float state = fgc.limiterForTest().estimatorForTest().filterStateForTest();
  ASSERT_GT(state, 0.f);
  fgc.SetGain(3);
  EXPECT_EQ(fgc.limiterForTest().estimatorForTest().filterStateForTest(), state);
  fgc.SetGain(4);
  EXPECT_EQ(fgc.limiterForTest().estimatorForTest().filterStateForTest(), 0.f);
  webrtc::SetAudioLogSink(nullptr, 0);
  ASSERT_EQ(g_gain_lines.size(), 3u);
  EXPECT_NE(g_gain_lines[0].find("fixed_gain_controller:59"), std::string::npos) << g_gain_lines[0];
  EXPECT_NE(g_gain_lines[0].find("Gain to apply: 3"), std::string::npos) << g_gain_lines[0];
  EXPECT_NE(g_gain_lines[0].find(" db."), std::string::npos);
}

TEST(FixedGainController, NonFiniteGainKeepsThePreviousGain) {
  webrtc::FixedGainController fgc("AudioMixer");
  fgc.SetGain(6);
  const float gain = fgc.linearGainForTest();
  for (float bad : {NAN, INFINITY, -INFINITY, 1e9f}) {
    fgc.SetGain(bad);
    EXPECT_EQ(fgc.linearGainForTest(), gain);
  }
}

TEST(FixedGainController, GainCurveIsContinuousAtItsKnees) {
  const auto& x = webrtc::LimiterGainCurve::kneeLevels();
  const auto& m = webrtc::LimiterGainCurve::slopes();
  const auto& q = webrtc::LimiterGainCurve::offsets();
  for (size_t i = 1; i < x.size(); ++i) {
    const double left = double(m[i - 1]) * x[i] + q[i - 1];
    const double right = double(m[i]) * x[i] + q[i];
    EXPECT_NEAR(left, right, 1e-3) << "knee " << i;
  }
  EXPECT_NEAR(double(m[0]) * x[0] + q[0], 1.0, 1e-3);
  EXPECT_NEAR(webrtc::LimiterGainCurve::gain(webrtc::LimiterGainCurve::kMaxInputLevel - 0.5f),
              32768.0 / webrtc::LimiterGainCurve::kMaxInputLevel, 1e-3);
  EXPECT_EQ(webrtc::LimiterGainCurve::gain(100.f), 1.f);
  EXPECT_FLOAT_EQ(webrtc::LimiterGainCurve::gain(40000.f), 32768.f / 40000.f);
}

// Frames outside 20..480 samples per channel: long ones are limited in
// pieces, short ones only clamped; no write lands outside the frame.
TEST(FixedGainController, LongAndShortFramesStayInsideTheirArrays) {
  struct Case { size_t samples; bool limited; };
  for (Case c : {Case{960, true}, Case{1000, true}, Case{19, false}, Case{1, false}}) {
    webrtc::FixedGainController fgc("AudioMixer");
    GainTestFrame frame(2, c.samples);
    for (auto& ch : frame.data) for (auto& v : ch) v = 36000.f;
    fgc.Process(frame.view());
    for (auto& ch : frame.data) {
      for (float v : ch) ASSERT_LE(v, 32767.f) << c.samples;
    }
    if (c.limited) {
      // The last full piece's end is scaled by the curve, not just clamped.
      EXPECT_LT(frame.data[0][959], 32767.f) << c.samples;
    } else {
      EXPECT_EQ(frame.data[0][0], 32767.f) << c.samples;
    }
  }
  webrtc::FixedGainController fgc("AudioMixer");
  fgc.Process(webrtc::AudioFrameView{nullptr, 0, 480});
  GainTestFrame empty(1, 1);
  fgc.Process(webrtc::AudioFrameView{empty.pointers.data(), 1, 0});
}

}  // namespace
