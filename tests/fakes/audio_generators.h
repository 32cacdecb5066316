// Deterministic test signals at 16-bit scale (doubles; callers convert):
// tones, log sweeps, white and pink noise, and a speech-like signal of
// voiced "syllables" (harmonics of a gliding pitch through formant-like
// resonances, amplitude-modulated at a syllable rate) in phrases separated
// by silence. Every generator is seeded, so a test sees the same samples on
// every run.
#ifndef ZP_TESTS_FAKES_AUDIO_GENERATORS_H
#define ZP_TESTS_FAKES_AUDIO_GENERATORS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakes {

std::vector<double> makeTone(double hz, int rate, size_t samples, double amplitude,
                             double phase = 0);
// Exponential sweep from `f0` to `f1` Hz over `samples`.
std::vector<double> makeLogSweep(double f0, double f1, int rate, size_t samples,
                                 double amplitude);
// Gaussian white noise of the given RMS.
std::vector<double> makeWhiteNoise(size_t samples, double rms, uint32_t seed);
// 1/f noise (Voss-McCartney rows plus white), scaled to the given RMS.
std::vector<double> makePinkNoise(size_t samples, double rms, uint32_t seed);

struct SpeechLikeSignal {
  std::vector<double> samples;
  // [begin, end) sample ranges of each phrase.
  std::vector<std::pair<size_t, size_t>> phrases;
};
// `phrases` phrases of about 1 s of voiced syllables with peak near
// `amplitude`, separated by `gap_ms` of digital silence, with the same gap
// before the first and after the last.
SpeechLikeSignal makeSpeechLike(int rate, int phrases, int gap_ms, double amplitude,
                                uint32_t seed);

// Rounds and saturates to int16.
std::vector<int16_t> toS16(const std::vector<double>& samples);
// Adds white noise `snr_db` below the RMS of the non-silent samples.
std::vector<double> addNoiseAtSnr(const std::vector<double>& clean, double snr_db, uint32_t seed);

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_AUDIO_GENERATORS_H
