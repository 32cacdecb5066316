#include "neteq_dsp_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace neteq_dsp_test {

namespace {
constexpr double kNeteqDspPi = 3.14159265358979323846;
}  // namespace

std::vector<int16_t> Voiced(int rate, size_t samples, double amplitude) {
  std::vector<double> source(samples);
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / rate;
    const double tri = 1.0 - std::abs(std::fmod(t, 2.0) - 1.0);  // 0..1..0 over 2 s
    const double f0 = 120.0 + 100.0 * tri;
    phase += 2 * kNeteqDspPi * f0 / rate;
    double v = 0;
    for (int h = 1; f0 * h < std::min(3800.0, rate / 2.0 - 200); ++h) v += std::sin(phase * h) / h;
    source[i] = v;
  }
  // Three two-pole resonators in cascade (formants of an open vowel).
  const double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};
  for (const auto& f : formants) {
    const double r = std::exp(-kNeteqDspPi * f[1] / rate);
    const double a1 = -2 * r * std::cos(2 * kNeteqDspPi * f[0] / rate);
    const double a2 = r * r;
    const double g = 1 - r;
    double y1 = 0, y2 = 0;
    for (double& s : source) {
      const double y = g * s - a1 * y1 - a2 * y2;
      y2 = y1;
      y1 = y;
      s = y;
    }
  }
  double peak = 1e-9;
  for (double s : source) peak = std::max(peak, std::abs(s));
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<int16_t>(std::lround(source[i] * amplitude / peak));
  }
  return out;
}

int MaxStep(const int16_t* x, size_t n) {
  int step = 0;
  for (size_t i = 1; i < n; ++i) step = std::max(step, std::abs(int(x[i]) - int(x[i - 1])));
  return step;
}

double MagnitudeAt(const int16_t* x, size_t n, int rate, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * kNeteqDspPi * hz * double(i) / rate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
  }
  return std::sqrt(re * re + im * im) / double(n);
}

double PeakHz(const int16_t* x, size_t n, int rate, double lo_hz, double hi_hz) {
  double best = lo_hz, best_mag = -1;
  for (double hz = lo_hz; hz <= hi_hz; hz += 1.0) {
    const double m = MagnitudeAt(x, n, rate, hz);
    if (m > best_mag) {
      best_mag = m;
      best = hz;
    }
  }
  return best;
}

std::vector<int16_t> EspeakSpeech(const char* text, int rate) {
  const std::string path =
      "/tmp/zp_neteq_dsp_speech_" + std::to_string(static_cast<long>(getpid())) + ".wav";
  const std::string cmd =
      "espeak-ng -w " + path + " \"" + text + "\" >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<unsigned char> bytes;
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  std::remove(path.c_str());
  // Walk the RIFF chunks for the format's rate and the samples.
  size_t pos = 12;
  uint32_t source_rate = 22050;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = bytes[pos + 4] | bytes[pos + 5] << 8 | bytes[pos + 6] << 16 |
                          uint32_t(bytes[pos + 7]) << 24;
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && pos + 16 <= bytes.size()) {
      source_rate = bytes[pos + 12] | bytes[pos + 13] << 8 | bytes[pos + 14] << 16;
    }
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      const size_t samples = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
      if (samples < 2 || source_rate == 0) return {};
      std::vector<int16_t> in(samples);
      std::memcpy(in.data(), &bytes[pos + 8], samples * 2);
      std::vector<int16_t> out(size_t(double(samples) * rate / source_rate));
      for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) * source_rate / rate;
        const size_t k = std::min(size_t(t), samples - 2);
        const double a = t - double(k);
        out[i] = int16_t(std::lround(in[k] * (1 - a) + in[k + 1] * a));
      }
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
  std::vector<int16_t> out;
  if (channels.empty()) return out;
  const size_t n = channels[0].size();
  out.reserve(n * channels.size());
  for (size_t i = 0; i < n; ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

}  // namespace neteq_dsp_test
