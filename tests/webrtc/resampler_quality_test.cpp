// Tone quality of the push resampler against double-precision models of the
// same filters: the polyphase filters and the interpolated sinc kernels,
// computed in double. Each model takes the same int16 input and rounds its
// output to int16 as the resampler must, so the comparison isolates the
// float arithmetic; the absolute figure shows the filters themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstdint>
#include <string>
#include <vector>

#include "common_audio/resampler/push_resampler.h"

namespace {

constexpr double kQualityPi = 3.14159265358979323846;

std::vector<int16_t> qualityTone(double hz, int rate, size_t frames, double amplitude) {
  std::vector<int16_t> out(frames);
  for (size_t n = 0; n < frames; ++n) {
    out[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kQualityPi * hz * n / rate)));
  }
  return out;
}

// SNR in dB of the tone at `hz` in y[from..], leaving out the last two
// blocks (where a model that runs ahead of the resampler's delay meets the
// end of the input): the fitted sine (and offset) against everything else.
// The analysis length is a whole number of 10 ms blocks, so both test tones
// complete whole periods.
double toneSnrDb(const std::vector<double>& y, size_t from, double hz, int rate) {
  const size_t block = static_cast<size_t>(rate) / 100;
  const size_t length = (y.size() - 2 * block - from) / block * block;
  double s = 0;
  double c = 0;
  double mean = 0;
  for (size_t n = from; n < from + length; ++n) {
    s += y[n] * std::sin(2 * kQualityPi * hz * n / rate);
    c += y[n] * std::cos(2 * kQualityPi * hz * n / rate);
    mean += y[n];
  }
  s *= 2.0 / length;
  c *= 2.0 / length;
  mean /= length;
  double noise = 0;
  for (size_t n = from; n < from + length; ++n) {
    const double fit = s * std::sin(2 * kQualityPi * hz * n / rate) +
                       c * std::cos(2 * kQualityPi * hz * n / rate) + mean;
    noise += (y[n] - fit) * (y[n] - fit);
  }
  const double signal = (s * s + c * c) / 2 * length;
  return 10 * std::log10(signal / std::max(noise, 1e-12));
}

double roundS16(double v) { return std::clamp(std::round(v), -32768.0, 32767.0); }

// The polyphase pairs' filters in double: Hann-windowed sinc low-passes.
std::vector<double> modelHannSinc(double fc) {
  std::vector<double> h(61);
  for (int t = 0; t < 61; ++t) {
    const int m = t - 30;
    h[t] = m == 0 ? fc
                  : std::sin(kQualityPi * fc * m) / (kQualityPi * m) *
                        (0.5 + 0.5 * std::cos(kQualityPi * m / 30.0));
  }
  return h;
}

// Up by L, filter, down by M, gain L: the polyphase resampler on a whole
// signal at once (zero history).
std::vector<double> modelPolyphase(const std::vector<int16_t>& x, int up, int down,
                                   const std::vector<double>& h) {
  const size_t history = h.size() - 1;
  std::vector<double> line(history + up * x.size(), 0.0);
  for (size_t n = 0; n < x.size(); ++n) line[history + up * n] = x[n];
  const size_t outputs = x.size() * up / down;
  std::vector<double> y(outputs);
  for (size_t k = 0; k < outputs; ++k) {
    double sum = 0;
    for (size_t t = 0; t < h.size(); ++t) {
      const size_t pos = down * k + t;
      if (pos % up == 0 && pos < line.size()) sum += h[t] * line[pos];
    }
    y[k] = roundS16(up * sum);
  }
  return y;
}

// The sinc resampler's kernels and interpolation in double, run
// continuously over the whole input.
std::vector<double> modelSinc(const std::vector<int16_t>& x, double ratio, size_t outputs) {
  const double scale = 0.9 * (ratio > 1 ? 1 / ratio : 1);
  auto kernel = [&](double s, int i) {
    const double pre = kQualityPi * (i - 16 - s);
    const double xw = (i - s) / 32;
    const double window = 0.42 - 0.5 * std::cos(2 * kQualityPi * xw) + 0.08 * std::cos(4 * kQualityPi * xw);
    return window * (pre == 0 ? scale : std::sin(scale * pre) / pre);
  };
  std::vector<double> y(outputs);
  for (size_t k = 0; k < outputs; ++k) {
    const double pos = k * ratio;
    const long base = static_cast<long>(pos);
    const double frac = (pos - base) * 32;
    const int o = static_cast<int>(frac);
    const double f = frac - o;
    double s1 = 0;
    double s2 = 0;
    for (int i = 0; i < 32; ++i) {
      const long idx = base + i - 16;
      const double v = idx >= 0 && idx < static_cast<long>(x.size()) ? x[idx] : 0.0;
      s1 += v * kernel(o / 32.0, i);
      s2 += v * kernel((o + 1) / 32.0, i);
    }
    y[k] = roundS16((1 - f) * s1 + f * s2);
  }
  return y;
}

struct QualityCase {
  const char* name;
  int src;
  int dst;
  // 80 dB except where the filter itself allows less: at 8 -> 16 kHz the
  // 3 kHz tone's image at 5 kHz lies just past the half-band filter's edge
  // (the double model gives the same 62 dB).
  double min_snr_3k = 80.0;
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class ResamplerQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(ResamplerQuality, ToneSnrMatchesTheDoubleModel) {
  const QualityCase& c = GetParam();
  constexpr size_t kBlocks = 30;
  const size_t src_block = static_cast<size_t>(c.src) / 100;
  const size_t dst_block = static_cast<size_t>(c.dst) / 100;
  for (double hz : {1000.0, 3000.0}) {
    const std::vector<int16_t> x = qualityTone(hz, c.src, src_block * kBlocks, 16000);
    webrtc::PushResampler resampler;
    ASSERT_EQ(resampler.InitializeIfNeeded(c.src, c.dst, 1, ""), 0);
    std::vector<double> ours;
    std::vector<int16_t> out(dst_block);
    for (size_t b = 0; b < kBlocks; ++b) {
      ASSERT_EQ(resampler.Resample(x.data() + b * src_block, src_block, out.data(), dst_block),
                dst_block);
      ours.insert(ours.end(), out.begin(), out.end());
    }
    std::vector<double> model;
    if (resampler.kindForTest() == webrtc::PushResampler::kPolyphase) {
      const int g = std::gcd(c.src, c.dst);
      const int up = c.dst / g;
      const int down = c.src / g;
      model = modelPolyphase(x, up, down, modelHannSinc(std::max(up, down) == 3 ? 0.32 : 0.49));
    } else {
      model = modelSinc(x, static_cast<double>(c.src) / c.dst, ours.size());
    }
    const size_t settle = 4 * dst_block;  // past the filters' start-up
    const double snr_ours = toneSnrDb(ours, settle, hz, c.dst);
    const double snr_model = toneSnrDb(model, settle, hz, c.dst);
    EXPECT_GE(snr_ours, hz == 3000.0 ? c.min_snr_3k : 80.0) << hz << " Hz";
    EXPECT_NEAR(snr_ours, snr_model, 1.0) << hz << " Hz";
    RecordProperty(std::string("snr_") + std::to_string(static_cast<int>(hz)),
                   std::to_string(snr_ours));
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ResamplerQuality,
                         ::testing::Values(QualityCase{"16to48", 16000, 48000},
                                           QualityCase{"48to16", 48000, 16000},
                                           QualityCase{"16to32", 16000, 32000},
                                           QualityCase{"32to16", 32000, 16000},
                                           QualityCase{"8to16", 8000, 16000, 60.0},
                                           QualityCase{"16to8", 16000, 8000},
                                           QualityCase{"44k1to48", 44100, 48000},
                                           QualityCase{"48to44k1", 48000, 44100}),
                         [](const ::testing::TestParamInfo<QualityCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ResamplerQualityAlias, TenKilohertzAt48To16IsAttenuatedAsModelled) {
  const std::vector<int16_t> x = qualityTone(10000, 48000, 480 * 30, 16000);
  webrtc::PushResampler resampler;
  ASSERT_EQ(resampler.InitializeIfNeeded(48000, 16000, 1, ""), 0);
  std::vector<double> ours;
  std::vector<int16_t> out(160);
  for (size_t b = 0; b < 30; ++b) {
    ASSERT_EQ(resampler.Resample(x.data() + b * 480, 480, out.data(), 160), 160u);
    ours.insert(ours.end(), out.begin(), out.end());
  }
  const std::vector<double> model = modelPolyphase(x, 1, 3, modelHannSinc(0.32));
  // 10 kHz folds to 6 kHz at 16 kHz.
  auto rms = [](const std::vector<double>& y) {
    double e = 0;
    for (size_t n = 640; n < y.size(); ++n) e += y[n] * y[n];
    return std::sqrt(e / (y.size() - 640));
  };
  const double input_rms = 16000 / std::sqrt(2.0);
  const double ours_db = 20 * std::log10(std::max(rms(ours), 1e-3) / input_rms);
  const double model_db = 20 * std::log10(std::max(rms(model), 1e-3) / input_rms);
  EXPECT_LE(ours_db, model_db + 1.0);
  EXPECT_LT(ours_db, -40.0);
  RecordProperty("alias_db", std::to_string(ours_db));
}

}  // namespace
