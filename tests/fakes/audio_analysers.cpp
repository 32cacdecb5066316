/*
 * Measures signals held as doubles in 16-bit sample units, so levels are taken relative to 32768
 * while correlations and SNR do not depend on the scale. The comparisons share one convention:
 * processed[i + lag] is set against reference[i], so only a processed signal that trails the
 * reference can be aligned. The SNR takes its lag from the raw cross-correlation, and the fine
 * alignment runs the normalised one on thinned signals before refining the result. Nothing is kept
 * between calls.
 */
#include "fakes/audio_analysers.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace fakes {

namespace {

constexpr double kFullScale = 32768.0;
constexpr double kFloorDb = -300.0;

// Takes an amplitude ratio, hence the factor 20: 0.5 gives about -6 dB. Zero has no logarithm and
// maps to the finite floor.
double toDb(double ratio) { return ratio > 0 ? 20.0 * std::log10(ratio) : kFloorDb; }

// Forward radix-2 transform without scaling. The length must be a power of two, since the passes
// below split the data into halves down to pairs; dominantFrequencyHz cuts its input accordingly.
void fftInPlace(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // j runs through the bit-reversed values of i by carrying from the top bit down: for n = 8, i =
  // 1, 2, 3 give j = 4, 2, 6. Swapping only when i < j exchanges each pair once instead of undoing
  // it later.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

std::vector<double> toDoubles(const int16_t* samples, size_t count) {
  return std::vector<double>(samples, samples + count);
}

std::vector<double> channelOf(const int16_t* interleaved, size_t frames, size_t channels,
                              size_t channel) {
  // `channel` counts from 0 and must be below `channels`: frame 3 of channel 1 in stereo is
  // element 7.
  std::vector<double> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = interleaved[i * channels + channel];
  return out;
}

double rmsDbfs(const std::vector<double>& samples) {
  // Avoids dividing zero by zero. A sine with peak 32768 measures about -3 dBFS here and 0 in
  // peakDbfs.
  if (samples.empty()) return kFloorDb;
  double sum = 0;
  for (double s : samples) sum += s * s;
  return toDb(std::sqrt(sum / static_cast<double>(samples.size())) / kFullScale);
}

double peakDbfs(const std::vector<double>& samples) {
  double peak = 0;
  for (double s : samples) peak = std::max(peak, std::fabs(s));
  return toDb(peak / kFullScale);
}

size_t delayByCrossCorrelation(const std::vector<double>& reference,
                               const std::vector<double>& processed, size_t max_lag) {
  size_t best_lag = 0;
  // Low enough that a lag is chosen even if all sums are negative. Only a larger sum replaces the
  // best, so the smallest lag wins a tie.
  double best = -1e300;
  for (size_t lag = 0; lag <= max_lag && lag < processed.size(); ++lag) {
    const size_t n = std::min(reference.size(), processed.size() - lag);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += reference[i] * processed[i + lag];
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  return best_lag;
}

double snrAfterAlignmentDb(const std::vector<double>& reference,
                           const std::vector<double>& processed, size_t max_lag, size_t skip) {
  const size_t lag = delayByCrossCorrelation(reference, processed, max_lag);
  // The lag is always inside a non-empty signal, so this catches an empty `processed`.
  if (lag >= processed.size()) return kFloorDb;
  const size_t n = std::min(reference.size(), processed.size() - lag);
  if (n <= skip) return kFloorDb;
  double rr = 0;
  double rp = 0;
  for (size_t i = skip; i < n; ++i) {
    rr += reference[i] * reference[i];
    rp += reference[i] * processed[i + lag];
  }
  if (rr == 0) return kFloorDb;
  // The least-squares gain, fitted over the same samples as the residual. A pure level change or
  // inverted sign therefore does not count as noise: a copy at half level gives 0.5 and no
  // residual.
  const double gain = rp / rr;
  double signal = 0;
  double residual = 0;
  for (size_t i = skip; i < n; ++i) {
    const double fitted = gain * reference[i];
    const double e = processed[i + lag] - fitted;
    signal += fitted * fitted;
    residual += e * e;
  }
  if (residual == 0) return 300.0;
  // These are energies, hence the factor 10: a signal with 100 times the residual's energy gives
  // 20 dB.
  return 10.0 * std::log10(signal / residual);
}

double correlationAfterAlignment(const std::vector<double>& reference,
                                 const std::vector<double>& processed, size_t max_lag,
                                 size_t* lag) {
  // The lag of the highest normalised correlation, not of the largest raw
  // sum: a raw sum grows with the processed side's level, so a quiet
  // reference would align on whatever loud passage lies within reach.
  // Lags that overlap less than half the reference are left out, as a
  // short overlap can correlate by chance.
  const size_t least = std::max<size_t>(1, (reference.size() + 1) / 2);
  // prefix[n] is the energy of the first n reference samples, so the reference side of each lag's
  // overlap needs no summing of its own.
  std::vector<double> prefix(reference.size() + 1, 0.0);
  for (size_t i = 0; i < reference.size(); ++i) prefix[i + 1] = prefix[i] + reference[i] * reference[i];
  // Starting at 0 leaves out negative correlations. If no lag exceeds it, both the result and the
  // reported lag are 0.
  double best = 0;
  size_t best_lag = 0;
  for (size_t at = 0; at <= max_lag && at < processed.size(); ++at) {
    const size_t n = std::min(reference.size(), processed.size() - at);
    // The overlap never grows with the lag, so no later lag can qualify either.
    if (n < least) break;
    double pp = 0;
    double rp = 0;
    for (size_t i = 0; i < n; ++i) {
      pp += processed[i + at] * processed[i + at];
      rp += reference[i] * processed[i + at];
    }
    // A silent overlap on either side would divide by zero.
    if (pp == 0 || prefix[n] == 0) continue;
    const double c = rp / std::sqrt(prefix[n] * pp);
    if (c > best) {
      best = c;
      best_lag = at;
    }
  }
  if (lag != nullptr) *lag = best_lag;
  return best;
}

double correlationAfterFineAlignment(const std::vector<double>& reference,
                                     const std::vector<double>& processed, size_t max_lag,
                                     size_t step, size_t* lag) {
  // A step of 0 would divide by zero and never advance the thinning loop.
  if (step == 0) step = 1;
  auto everyStep = [step](const std::vector<double>& in) {
    std::vector<double> out;
    out.reserve(in.size() / step + 1);
    for (size_t i = 0; i < in.size(); i += step) out.push_back(in[i]);
    return out;
  };
  size_t coarse = 0;
  // Lags count thinned samples here: with max_lag 1000 and step 8 the search covers 0 to 125, and
  // a coarse lag of 30 is then refined over 232 to 248. The coarse correlation itself is
  // discarded.
  correlationAfterAlignment(everyStep(reference), everyStep(processed), max_lag / step, &coarse);
  // The true lag lies within a coarse step either side of the coarse one.
  const size_t from = coarse * step >= step ? coarse * step - step : 0;
  const size_t to = std::min(max_lag, coarse * step + step);
  const size_t least = std::max<size_t>(1, (reference.size() + 1) / 2);
  double best = 0;
  // Reported if no lag in the fine range correlates positively; the returned correlation is then
  // 0.
  size_t best_lag = coarse * step;
  for (size_t at = from; at <= to && at < processed.size(); ++at) {
    const size_t n = std::min(reference.size(), processed.size() - at);
    if (n < least) break;
    double rr = 0;
    double pp = 0;
    double rp = 0;
    for (size_t i = 0; i < n; ++i) {
      rr += reference[i] * reference[i];
      pp += processed[i + at] * processed[i + at];
      rp += reference[i] * processed[i + at];
    }
    if (rr == 0 || pp == 0) continue;
    const double c = rp / std::sqrt(rr * pp);
    if (c > best) {
      best = c;
      best_lag = at;
    }
  }
  if (lag != nullptr) *lag = best_lag;
  return best;
}

std::vector<double> lowPassDecimated(const std::vector<double>& samples, int rate,
                                     double cutoff_hz, size_t factor, size_t taps) {
  if (factor == 0 || rate <= 0) return {};
  // An odd count gives the filter a middle tap, so its centre falls on an input sample.
  taps |= 1;
  const size_t half = taps / 2;
  const double fc = cutoff_hz / static_cast<double>(rate);
  std::vector<double> h(taps);
  double sum = 0;
  for (size_t i = 0; i < taps; ++i) {
    const double m = static_cast<double>(i) - static_cast<double>(half);
    // At the centre the formula would be 0 / 0, so its limit 2 * fc is used.
    const double sinc = m == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * m) / (M_PI * m);
    const double phase = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(taps - 1);
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    h[i] = sinc * window;
    sum += h[i];
  }
  // Unity gain at 0 Hz.
  for (double& c : h) c /= sum;
  std::vector<double> out;
  out.reserve(samples.size() / factor + 1);
  // Only the outputs that are kept get computed: a factor of 3 centres the filter on inputs 0, 3,
  // 6 and so on.
  for (size_t centre = 0; centre < samples.size(); centre += factor) {
    double acc = 0;
    for (size_t i = 0; i < taps; ++i) {
      // Samples outside the signal count as silence.
      if (centre + i < half || centre + i - half >= samples.size()) continue;
      // The check above has already skipped positions before the start, so this unsigned
      // subtraction cannot wrap.
      acc += h[i] * samples[centre + i - half];
    }
    out.push_back(acc);
  }
  return out;
}

double dominantFrequencyHz(const std::vector<double>& samples, int rate) {
  size_t n = 1;
  while (n * 2 <= samples.size()) n *= 2;
  if (n < 4) return 0;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double w =
        0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    a[i] = samples[i] * w;
  }
  fftInPlace(a);
  // Bin 0 is left out so that a constant offset cannot win. Bins from n / 2 up mirror the lower
  // ones for real input and are not searched.
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  }
  double offset = 0;
  // The parabola needs a neighbour on each side within the searched bins; without both, the bin
  // centre is used.
  if (peak > 1 && peak + 1 < n / 2) {
    // The small term keeps the logarithm finite for an empty bin.
    const double l = std::log(std::abs(a[peak - 1]) + 1e-12);
    const double c = std::log(std::abs(a[peak]) + 1e-12);
    const double r = std::log(std::abs(a[peak + 1]) + 1e-12);
    const double denom = l - 2 * c + r;
    if (denom != 0) offset = 0.5 * (l - r) / denom;
  }
  // Bins are rate / n apart: at 16000 Hz with n = 1024 that is 15.625 Hz, so peak 64 with no
  // offset reads 1000 Hz.
  return (static_cast<double>(peak) + offset) * rate / static_cast<double>(n);
}

}  // namespace fakes
