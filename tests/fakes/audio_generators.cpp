/*
 * Synthesises test signals as doubles, at a level set by the caller's amplitude or RMS, and
 * converts them to 16-bit samples in a separate last step. Each random generator seeds an engine
 * of its own, so with the same standard library equal arguments repeat the same signal and the
 * order of calls does not matter.
 */
#include "fakes/audio_generators.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace fakes {

namespace {
constexpr double kAudioGenPi = 3.14159265358979323846;
}  // namespace

std::vector<double> makeTone(double hz, int rate, size_t samples, double amplitude, double phase) {
  std::vector<double> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = amplitude * std::sin(2 * kAudioGenPi * hz * double(i) / rate + phase);
  }
  return out;
}

std::vector<double> makeLogSweep(double f0, double f1, int rate, size_t samples,
                                 double amplitude) {
  std::vector<double> out(samples);
  const double duration = double(samples) / rate;
  const double k = std::log(f1 / f0);
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / rate;
    // The integral of a frequency that grows exponentially, so each octave takes equally long: 100
    // to 10000 Hz passes 1000 Hz halfway. f0 and f1 must be positive and different, as k divides
    // here.
    const double phase = 2 * kAudioGenPi * f0 * duration / k * (std::exp(t / duration * k) - 1);
    out[i] = amplitude * std::sin(phase);
  }
  return out;
}

std::vector<double> makeWhiteNoise(size_t samples, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<double> out(samples);
  for (auto& v : out) v = normal(rng);
  return out;
}

std::vector<double> makePinkNoise(size_t samples, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr int kRows = 16;
  double rows[kRows];
  // All rows start filled, so the slow ones contribute from the first sample and not only after
  // their first change.
  for (double& r : rows) r = normal(rng);
  double sum = 0;
  for (double r : rows) sum += r;
  std::vector<double> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    // Row j changes every 2^j samples: the lowest set bit picks the row.
    const size_t n = i + 1;
    // Samples 1, 2, 3, 4 update rows 0, 1, 0, 2. Counting from 1 matters because the lowest set
    // bit of 0 is undefined.
    const int row = std::min(kRows - 1, __builtin_ctzll(n));
    // Exchanging one row's share keeps the total current without adding up all 16 rows for each
    // sample.
    sum -= rows[row];
    rows[row] = normal(rng);
    sum += rows[row];
    out[i] = sum + normal(rng);
  }
  double power = 0;
  for (double v : out) power += v * v;
  const double scale = samples ? rms / std::sqrt(power / double(samples)) : 0;
  for (auto& v : out) v *= scale;
  return out;
}

SpeechLikeSignal makeSpeechLike(int rate, int phrases, int gap_ms, double amplitude,
                                uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  SpeechLikeSignal signal;
  const size_t gap = size_t(rate) * size_t(gap_ms) / 1000;
  signal.samples.assign(gap, 0.0);
  // Formant centres of a few vowels (Hz) with their bandwidths.
  static constexpr double kFormants[4][3] = {
      {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {300, 870, 2240}};
  for (int p = 0; p < phrases; ++p) {
    const size_t begin = signal.samples.size();
    // Gives 4 to 6 syllables, as the random number stays below 1.
    const int syllables = 4 + int(uniform(rng) * 3);
    for (int s = 0; s < syllables; ++s) {
      const double seconds = 0.18 + 0.1 * uniform(rng);
      const size_t n = size_t(seconds * rate);
      const double f0_start = 110 + 80 * uniform(rng);
      const double f0_end = f0_start * (0.8 + 0.3 * uniform(rng));
      const auto& formant = kFormants[size_t(uniform(rng) * 4) % 4];
      double phase = 0;
      for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n);
        const double f0 = f0_start + (f0_end - f0_start) * t;
        // The pitch glides, so the phase is accumulated; computing it from the time and current
        // pitch would bend the tone. Harmonics use multiples of this phase and stay locked to it.
        phase += 2 * kAudioGenPi * f0 / rate;
        double v = 0;
        // Harmonics stop at 4000 Hz or 100 Hz below the Nyquist frequency, whichever is lower:
        // 3900 Hz at a rate of 8000.
        for (int h = 1; f0 * h < std::min(4000.0, rate / 2.0 - 100); ++h) {
          const double f = f0 * h;
          double gain = 0;
          for (double centre : formant) {
            const double x = (f - centre) / 120.0;
            gain += 1.0 / (1.0 + x * x);
          }
          v += gain / std::sqrt(double(h)) * std::sin(phase * h);
        }
        // Rise and fall of the syllable.
        const double envelope = std::sin(kAudioGenPi * t);
        signal.samples.push_back(v * envelope);
      }
    }
    // Stored before the gap is appended, so the range is half open and covers the phrase without
    // its trailing silence.
    signal.phrases.emplace_back(begin, signal.samples.size());
    signal.samples.insert(signal.samples.end(), gap, 0.0);
  }
  double peak = 0;
  for (double v : signal.samples) peak = std::max(peak, std::fabs(v));
  if (peak > 0) {
    for (auto& v : signal.samples) v *= amplitude / peak;
  }
  return signal;
}

std::vector<int16_t> toS16(const std::vector<double>& samples) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Rounds before clamping, so 32767.6 becomes 32768 and then 32767 instead of wrapping to a
    // negative sample.
    out[i] = int16_t(std::clamp(std::lround(samples[i]), -32768L, 32767L));
  }
  return out;
}

std::vector<double> addNoiseAtSnr(const std::vector<double>& clean, double snr_db, uint32_t seed) {
  double power = 0;
  size_t active = 0;
  for (double v : clean) {
    // Exact zeros are not counted, so pauses do not lower the measured level. The noise still
    // covers them, and at 20 dB its RMS is a tenth of the active signal's.
    if (v != 0) {
      power += v * v;
      ++active;
    }
  }
  const double rms = active ? std::sqrt(power / double(active)) : 0;
  const auto noise = makeWhiteNoise(clean.size(), rms * std::pow(10.0, -snr_db / 20), seed);
  std::vector<double> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) out[i] = clean[i] + noise[i];
  return out;
}

}  // namespace fakes
