// Measurements on test signals, beside the generators: RMS and peak level in
// dBFS (full scale = 32768), the delay between a reference and a processed
// signal by cross-correlation, the SNR of the processed signal after delay
// and gain alignment, and the dominant frequency by a windowed FFT.
#ifndef ZP_TESTS_FAKES_AUDIO_ANALYSERS_H
#define ZP_TESTS_FAKES_AUDIO_ANALYSERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakes {

std::vector<double> toDoubles(const int16_t* samples, size_t count);
// Channel `channel` of `channels` interleaved channels.
std::vector<double> channelOf(const int16_t* interleaved, size_t frames, size_t channels,
                              size_t channel);

// -inf (as -300) for silence or an empty signal.
double rmsDbfs(const std::vector<double>& samples);
double peakDbfs(const std::vector<double>& samples);

// The lag in 0..max_lag (samples) by which `processed` trails `reference`,
// at the maximum of their cross-correlation.
size_t delayByCrossCorrelation(const std::vector<double>& reference,
                               const std::vector<double>& processed, size_t max_lag);

// Aligns `processed` on `reference` (delay as above), fits the best gain,
// and returns 10 log10(signal / residual) over the overlap, skipping the
// first `skip` aligned samples (filter start-up). 300 for a perfect match.
double snrAfterAlignmentDb(const std::vector<double>& reference,
                           const std::vector<double>& processed, size_t max_lag, size_t skip = 0);

// The highest normalised correlation (1 for a scaled copy) of `reference`
// with `processed` delayed by 0..max_lag samples, over lags whose overlap
// holds at least half the reference; 0 when nothing correlates positively
// (either side silent). `lag`, when not null, receives the delay used.
double correlationAfterAlignment(const std::vector<double>& reference,
                                 const std::vector<double>& processed, size_t max_lag,
                                 size_t* lag = nullptr);

// As above, for signals band-limited below rate / (2 * step): the lag is
// found on every `step`-th sample, then refined sample by sample within a
// step of it. Comparing only decimated samples would leave the alignment
// up to half a step off, which a band near its top reads as a large
// phase error.
double correlationAfterFineAlignment(const std::vector<double>& reference,
                                     const std::vector<double>& processed, size_t max_lag,
                                     size_t step, size_t* lag = nullptr);

// Low-passed below `cutoff_hz` by a Blackman-windowed sinc FIR of `taps`
// taps (made odd), then every `factor`-th sample kept. The filter is
// centred, so output sample k stands for input sample k * factor. A cutoff
// well below rate / (2 * factor) keeps what lies above the new Nyquist
// frequency from folding into the band.
std::vector<double> lowPassDecimated(const std::vector<double>& samples, int rate,
                                     double cutoff_hz, size_t factor, size_t taps = 255);

// The strongest frequency (Hz) of the signal: Hann window, FFT over the
// largest power of two that fits, parabolic interpolation of the peak bin.
double dominantFrequencyHz(const std::vector<double>& samples, int rate);

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_AUDIO_ANALYSERS_H
