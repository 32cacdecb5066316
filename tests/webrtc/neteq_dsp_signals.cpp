/*
 * Makes repeatable int16 signals and measures them, so that tests can judge joins, levels and
 * pitch by numbers. Voiced builds a gliding harmonic sound and MaxStep turns it into a reference
 * for clicks; PeakHz scans MagnitudeAt across a band. No state is kept between calls, and only
 * EspeakSpeech depends on an outside program.
 */
#include "neteq_dsp_signals.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fakes/spoken_phrases.h"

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
    // Adding up the phase keeps the waveform continuous while the pitch moves. After 0.5 s tri is
    // 0.5 and f0 is 170 Hz.
    phase += 2 * kNeteqDspPi * f0 / rate;
    double v = 0;
    // Stopping the harmonics below 3800 Hz, and 200 Hz short of half the rate, prevents aliasing.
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
      // Filters in place, so the next resonator takes this one's output.
      s = y;
    }
  }
  // The small floor avoids a division by zero for a silent source.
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
    // Strictly greater, so the lowest frequency wins a tie.
    if (m > best_mag) {
      best_mag = m;
      best = hz;
    }
  }
  return best;
}

std::vector<int16_t> EspeakSpeech(const char* text, int rate) {
  std::string error;
  const auto spoken = fakes::makeSpokenPhrases(rate, {text}, 0, 0, &error);
  return spoken ? fakes::toS16(spoken->samples) : std::vector<int16_t>{};
}

std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels) {
  std::vector<int16_t> out;
  if (channels.empty()) return out;
  // The first channel sets the length; the others must be at least as long.
  const size_t n = channels[0].size();
  out.reserve(n * channels.size());
  for (size_t i = 0; i < n; ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

}  // namespace neteq_dsp_test
