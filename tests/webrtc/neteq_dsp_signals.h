// Test signals and measures for the jitter buffer's signal processing.
#ifndef ZP_TESTS_WEBRTC_NETEQ_DSP_SIGNALS_H
#define ZP_TESTS_WEBRTC_NETEQ_DSP_SIGNALS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace neteq_dsp_test {

// A voiced vowel: a harmonic source whose pitch glides between 120 and
// 220 Hz (up and down every second), through three formant resonators,
// with peaks near `amplitude`.
std::vector<int16_t> Voiced(int rate, size_t samples, double amplitude);
// Largest |x[i] - x[i - 1]| over the span.
int MaxStep(const int16_t* x, size_t n);
// Frequency (Hz, 1 Hz resolution) of the largest DFT magnitude between
// `lo_hz` and `hi_hz`.
double PeakHz(const int16_t* x, size_t n, int rate, double lo_hz, double hi_hz);
// Magnitude of one DFT bin at `hz`, normalised by n.
double MagnitudeAt(const int16_t* x, size_t n, int rate, double hz);
// `text` spoken by espeak-ng (run now) at `rate`, at the synthesiser's own
// level; empty when the program is missing or fails.
std::vector<int16_t> EspeakSpeech(const char* text, int rate);
// Interleaves per-channel signals of equal length.
std::vector<int16_t> Interleave(const std::vector<std::vector<int16_t>>& channels);

}  // namespace neteq_dsp_test

#endif  // ZP_TESTS_WEBRTC_NETEQ_DSP_SIGNALS_H
