/*
 * Produces keypad tones by running two second-order recursive oscillators, one per tone of the
 * pair, and mixing them. Init picks the coefficients, start values and amplitude from tables that
 * are filled on first use, and Generate then advances the shared two-sample histories. Init must
 * succeed before Generate yields samples, and calling it again restarts the phase.
 */
#include "webrtc/modules/audio_coding/neteq/dtmf_tone_generator.h"

#include <cmath>

namespace webrtc::neteq_shared {

namespace {

// Indexed by event number together with the high tones below: 0 to 9 are the digits, 10 is star
// (941 + 1209 Hz), 11 is pound (941 + 1477 Hz) and 12 to 15 are A to D in the 1633 Hz column.
constexpr int kDtmfLowHz[16] = {941, 697, 697, 697, 770, 770, 770, 852,
                                852, 852, 941, 941, 697, 770, 852, 941};
constexpr int kDtmfHighHz[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                                 1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};
constexpr int kDtmfRates[4] = {8000, 16000, 32000, 48000};
constexpr double kDtmfPi = 3.14159265358979323846;

// Computed once from the tone and rate: 32768 cos(2 pi f / fs) and
// 16384 sin(2 pi f / fs), rounded.
struct DtmfTables {
  int16_t low_coefficient[4][16];
  int16_t low_start[4][16];
  int16_t high_coefficient[4][16];
  int16_t high_start[4][16];
  int16_t amplitude[64];
  DtmfTables() {
    for (int r = 0; r < 4; ++r) {
      for (int e = 0; e < 16; ++e) {
        DtmfToneGenerator::ToneTableForTest(r, kDtmfLowHz[e], &low_coefficient[r][e],
                                            &low_start[r][e]);
        DtmfToneGenerator::ToneTableForTest(r, kDtmfHighHz[e], &high_coefficient[r][e],
                                            &high_start[r][e]);
      }
    }
    for (int a = 0; a < 64; ++a) amplitude[a] = DtmfToneGenerator::AmplitudeForTest(a);
  }
};

const DtmfTables& DtmfTable() {
  static const DtmfTables tables;
  return tables;
}

}  // namespace

// Fills the static tables as well. The recursion y[n] = 2 cos(w) y[n-1] - y[n-2] needs 2 cos(w) in
// Q14, which is 32768 cos(w): 697 Hz at 8 kHz gives 27980.
void DtmfToneGenerator::ToneTableForTest(int rate_index, int hz, int16_t* coefficient,
                                         int16_t* start) {
  const double w = 2 * kDtmfPi * hz / kDtmfRates[rate_index];
  // 32768 cos(w) stays below 32768 for every keypad tone.
  *coefficient = static_cast<int16_t>(std::lround(32768.0 * std::cos(w)));
  *start = static_cast<int16_t>(std::lround(16384.0 * std::sin(w)));
}

// 0 dB gives 16141, just under 1.0 in Q14, and 20 dB gives 1614.
int16_t DtmfToneGenerator::AmplitudeForTest(int attenuation) {
  return static_cast<int16_t>(std::lround(16141.0 * std::pow(10.0, -attenuation / 20.0)));
}

int DtmfToneGenerator::Init(int fs, int event, int attenuation) {
  // Cleared first, so that a rejected event or attenuation leaves Generate refusing to run instead
  // of continuing the previous tone.
  initialized_ = false;
  int fs_index;
  if (fs == 8000) {
    fs_index = 0;
  } else if (fs == 48000) {
    fs_index = 3;
  } else if (fs == 32000) {
    fs_index = 2;
  } else {
    fs_index = 1;
  }
  if (event < 0 || event > 15) return kParameterError;
  if (attenuation < 0 || attenuation > 63) return kParameterError;
  const DtmfTables& t = DtmfTable();
  coeff1_ = t.low_coefficient[fs_index][event];
  coeff2_ = t.high_coefficient[fs_index][event];
  amplitude_ = t.amplitude[attenuation];
  // A history of sin(w) followed by 0 starts the sine at a zero crossing, with a peak of about
  // 16384.
  sample_history1_[0] = t.low_start[fs_index][event];
  sample_history1_[1] = 0;
  sample_history2_[0] = t.high_start[fs_index][event];
  sample_history2_[1] = 0;
  initialized_ = true;
  return 0;
}

int DtmfToneGenerator::Generate(size_t num_samples, AudioMultiVectorBase* output) {
  if (!initialized_) return kNotInitialized;
  if (!output) return kParameterError;
  output->AssertSize(num_samples);
  AudioVector& channel0 = (*output)[0];
  for (size_t i = 0; i < num_samples; ++i) {
    const int16_t low = static_cast<int16_t>(((coeff1_ * sample_history1_[1] + 8192) >> 14) -
                                             sample_history1_[0]);
    const int16_t high = static_cast<int16_t>(((coeff2_ * sample_history2_[1] + 8192) >> 14) -
                                              sample_history2_[0]);
    sample_history1_[0] = sample_history1_[1];
    sample_history1_[1] = low;
    sample_history2_[0] = sample_history2_[1];
    sample_history2_[1] = high;
    // 23171 / 32768 is 0.707, the 3 dB drop of the low tone. The mix peaks near 27969, so the
    // scaled sample still fits 16 bits.
    const int32_t mixed = (23171 * low + 32768 * high + 16384) >> 15;
    channel0[i] = static_cast<int16_t>((mixed * amplitude_ + 8192) >> 14);
  }
  // The oscillators advance once per sample, so the other channels copy the result instead of
  // generating their own.
  for (size_t ch = 1; ch < output->Channels(); ++ch) output->CopyChannel(0, ch);
  return static_cast<int>(num_samples);
}

}  // namespace webrtc::neteq_shared
