/*
 * Decides for each 8 kHz frame whether it holds speech, by weighing it against a noise model and a
 * speech model of two Gaussians per frequency band. vadCoreCalcVad8khz turns the frame into six
 * log energies through a tree of half-band filters, then scores them, adapts the models and
 * applies a hangover. Filter states, models and counters live in VadInstT and carry over, so
 * frames must arrive in order and after vadCoreInit. That call also selects mode 0, so another
 * mode has to be set after it.
 */
#include "common_audio/vad/vad_core.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/signal_processing_library.h"

namespace webrtc {

namespace {

// Band b, Gaussian k sit at index b + 6k.
constexpr int16_t kVadNoiseWeights[kVadTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
// The two weights of a band add up to 128 in both tables, such as 48 + 80 for band 0 here, so a
// weighted sum is the band's mean times 128.
constexpr int16_t kVadSpeechWeights[kVadTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kVadSpectrumWeights[kVadBands] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kVadMinimumDifference[kVadBands] = {544, 544, 576, 576, 576, 576};
constexpr int16_t kVadMaximumSpeech[kVadBands] = {11392, 11392, 11520, 11520, 11520, 11520};
constexpr int16_t kVadMaximumNoise[kVadBands] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kVadFeatureOffsets[kVadBands] = {368, 368, 272, 176, 176, 176};
constexpr int16_t kVadMinimumMean[kVadGaussians] = {640, 768};

constexpr int16_t kVadNoiseMeansInit[kVadTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                       7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kVadSpeechMeansInit[kVadTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                        9473, 9571, 10879, 7581, 8180, 7483};
constexpr int16_t kVadNoiseStdsInit[kVadTableSize] = {378, 1064, 493, 582, 688, 593,
                                                      474, 697, 475, 688, 421, 455};
constexpr int16_t kVadSpeechStdsInit[kVadTableSize] = {555, 505, 567, 524, 585, 1231,
                                                       509, 828, 492, 1540, 1079, 850};

// The arrays are indexed by frame length: 80, 160, then any other. hang1 follows a short run of
// speech and hang2 a run of more than six frames.
struct VadModeThresholds {
  int16_t hang1[3];
  int16_t hang2[3];
  int16_t individual[3];
  int16_t total[3];
};
// From mode 0 to 3 the thresholds rise and the hangovers stay or shrink, so speech is reported
// less readily: the total for 80 samples goes from 57 to 1100.
constexpr VadModeThresholds kVadModes[4] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},
};

constexpr int16_t kVadMinEnergy = 10;
constexpr int16_t kVadMinStd = 384;
constexpr int16_t kVadUpperAllPass = 20972;
constexpr int16_t kVadLowerAllPass = 5571;
constexpr int32_t kVadLogConst = 24660;
constexpr int32_t kVadLog2Exp = 5909;
constexpr int32_t kVadCompVar = 22005;
constexpr int16_t kVadSmoothDown = 6553;
constexpr int16_t kVadSmoothUp = 32439;
constexpr int16_t kVadMaxSpeechFrames = 6;

int16_t vadLow16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Wrapping 32-bit arithmetic without undefined behaviour.
int32_t vadWrap(uint32_t v) { return static_cast<int32_t>(v); }

// First-order all-pass with Q15 coefficient over every second input sample.
void vadAllPass(const int16_t* in, size_t n, int16_t coefficient, int16_t* state, int16_t* out) {
  uint32_t state32 = static_cast<uint32_t>(static_cast<int32_t>(*state)) << 16;
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = in[i * 2];
    // The shift by 16 on a Q15 sum halves the output, which leaves headroom when vadSplitFilter
    // adds the two branches.
    const int32_t sum = vadWrap(state32 + static_cast<uint32_t>(coefficient * x));
    const int16_t y = vadLow16(sum >> 16);
    out[i] = y;
    const uint32_t s = static_cast<uint32_t>(x * 16384) - static_cast<uint32_t>(coefficient * y);
    state32 = s << 1;
  }
  *state = vadLow16(vadWrap(state32) >> 16);
}

// Splits `n` samples into a high and a low half band of n / 2 samples each.
void vadSplitFilter(const int16_t* in, size_t n, int16_t* upper_state, int16_t* lower_state,
                    int16_t* high, int16_t* low) {
  const size_t half = n / 2;
  // Even samples go through one all-pass and odd samples through the other, so filtering also
  // halves the rate. Their difference is the high band, their sum the low band.
  vadAllPass(in, half, kVadUpperAllPass, upper_state, high);
  vadAllPass(in + 1, half, kVadLowerAllPass, lower_state, low);
  for (size_t i = 0; i < half; ++i) {
    const int16_t up = high[i];
    const int16_t down = low[i];
    high[i] = vadLow16(up - down);
    low[i] = vadLow16(up + down);
  }
}

// 80 Hz high-pass on the lowest branch; state holds x[n-1], x[n-2], y[n-1], y[n-2].
void vadHighPass(const int16_t* in, size_t n, int16_t* state, int16_t* out) {
  for (size_t i = 0; i < n; ++i) {
    int32_t acc = 6631 * in[i] - 13262 * state[0] + 6631 * state[1];
    state[1] = state[0];
    state[0] = in[i];
    acc += 7756 * state[2] - 5620 * state[3];
    state[3] = state[2];
    state[2] = vadLow16(acc >> 14);
    out[i] = state[2];
  }
}

// Q4 log energy of a band plus its offset, and the total-energy indicator.
void vadLogOfEnergy(int16_t* data, size_t n, int16_t offset, int16_t* total_energy,
                    int16_t* feature) {
  int shifts = 0;
  uint32_t energy = static_cast<uint32_t>(WebRtcSpl_Energy(data, n, &shifts));
  if (energy == 0) {
    *feature = offset;
    return;
  }
  // Moves the leading one to bit 14, and needs energy above zero because the clz of 0 is
  // undefined. An energy of 65536 with no earlier shift gives normalizing 2 and 16384.
  const int normalizing = 17 - __builtin_clz(energy);
  shifts += normalizing;
  energy = normalizing < 0 ? energy << -normalizing : energy >> normalizing;
  // log2 in Q10: 14 << 10 for the leading bit plus the ten bits below it as a linear fraction.
  // Continuing the example, value is 674 + 96 = 770, or 48.1 dB in Q4.
  const int32_t log2_energy = 14336 + static_cast<int32_t>((energy & 0x3FFF) >> 4);
  int32_t value = ((kVadLogConst * log2_energy) >> 19) + ((shifts * kVadLogConst) >> 9);
  // Rounding can take tiny energies below zero: energy 1 ends with shifts at -14 and gives 674 -
  // 675 = -1.
  value = std::max<int32_t>(value, 0);
  *feature = vadLow16(value + offset);
  // The indicator need only show whether the frame passes kVadMinEnergy, so adding stops once it
  // does. Shifts of zero or more mean a large energy, for which 11 is enough to pass.
  if (*total_energy <= kVadMinEnergy) {
    if (shifts >= 0) {
      *total_energy = vadLow16(*total_energy + kVadMinEnergy + 1);
    } else {
      *total_energy = vadLow16(*total_energy + static_cast<int32_t>(energy >> -shifts));
    }
  }
}

// Six Q4 features, band 0 = 80-250 Hz .. band 5 = 3-4 kHz; returns the
// total-energy indicator.
int16_t vadCalculateFeatures(VadInstT* self, const int16_t* frame, size_t n, int16_t* features) {
  int16_t hp_120[120], lp_120[120];
  int16_t hp_60[60], lp_60[60];
  int16_t total = 0;
  size_t length = n / 2;
  // 0-4 kHz into 0-2 and 2-4 kHz.
  vadSplitFilter(frame, n, &self->upper_state[0], &self->lower_state[0], hp_120, lp_120);
  // 2-4 kHz into 3-4 (band 5) and 2-3 kHz (band 4).
  vadSplitFilter(hp_120, length, &self->upper_state[1], &self->lower_state[1], hp_60, lp_60);
  length /= 2;
  vadLogOfEnergy(hp_60, length, kVadFeatureOffsets[5], &total, &features[5]);
  vadLogOfEnergy(lp_60, length, kVadFeatureOffsets[4], &total, &features[4]);
  // 0-2 kHz into 1-2 (band 3) and 0-1 kHz.
  length = n / 2;
  // Overwrites hp_60 and lp_60, so bands 5 and 4 must have been measured by now.
  vadSplitFilter(lp_120, length, &self->upper_state[2], &self->lower_state[2], hp_60, lp_60);
  length /= 2;
  vadLogOfEnergy(hp_60, length, kVadFeatureOffsets[3], &total, &features[3]);
  // 0-1 kHz into 0.5-1 (band 2) and 0-0.5 kHz.
  vadSplitFilter(lp_60, length, &self->upper_state[3], &self->lower_state[3], hp_120, lp_120);
  length /= 2;
  vadLogOfEnergy(hp_120, length, kVadFeatureOffsets[2], &total, &features[2]);
  // 0-0.5 kHz into 250-500 Hz (band 1) and 0-250 Hz.
  vadSplitFilter(lp_120, length, &self->upper_state[4], &self->lower_state[4], hp_60, lp_60);
  length /= 2;
  vadLogOfEnergy(hp_60, length, kVadFeatureOffsets[1], &total, &features[1]);
  // 80-250 Hz (band 0).
  vadHighPass(lp_60, length, self->hp_filter_state, hp_120);
  vadLogOfEnergy(hp_120, length, kVadFeatureOffsets[0], &total, &features[0]);
  return total;
}

// Q20 probability of Q4 feature `x` under a Q7 Gaussian; `delta` (Q11) is
// kept for the model update.
int32_t vadGaussianProbability(int16_t x, int16_t mean, int16_t std, int16_t* delta) {
  const int16_t inv_std = vadLow16(WebRtcSpl_DivW32W16(131072 + (std >> 1), std));
  const int32_t quarter = inv_std >> 2;
  const int16_t inv_std2 = vadLow16((quarter * quarter) >> 2);
  const int16_t d = vadLow16(x * 8 - mean);
  *delta = vadLow16((inv_std2 * d) >> 10);
  // (x - mean)^2 / (2 std^2) in Q10; the extra bit in the shift does the halving.
  const int32_t e = (*delta * d) >> 9;
  int32_t value = 0;
  // The cutoff keeps the shift below within 31: e = 22004 gives scaled 31743 and a shift of 31,
  // while 22005 would give 32. Beyond it the probability is taken as zero.
  if (e < kVadCompVar) {
    const int32_t scaled = vadLow16((kVadLog2Exp * e) >> 12);
    const int32_t t = -scaled;
    // 2^-scaled from a linear mantissa and a whole shift. For e = 1024, scaled is 1477, the
    // mantissa 1595 and the shift 2, so value is 398 where exp(-1) in Q10 is 377.
    value = (0x400 | (t & 0x3FF)) >> ((scaled + 1023) >> 10);
  }
  return inv_std * value;
}

// Sum over both Gaussians of (data + offset) x weight, after moving the
// means by `offset`.
int32_t vadWeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
  int32_t sum = 0;
  for (int k = 0; k < kVadGaussians; ++k) {
    data[k * kVadBands] = vadLow16(data[k * kVadBands] + offset);
    sum += data[k * kVadBands] * weights[k * kVadBands];
  }
  return sum;
}

// Tracks the 16 smallest recent values of a band and returns its smoothed
// minimum.
int16_t vadFindMinimum(VadInstT* self, int16_t feature, int band) {
  int16_t* age = &self->index_vector[band * kVadMinimumValues];
  int16_t* smallest = &self->low_value_vector[band * kVadMinimumValues];
  for (int i = 0; i < kVadMinimumValues; ++i) {
    // An entry starts at age 1 and leaves once its age has reached 100; larger ones move up so
    // that the list stays sorted.
    if (age[i] != 100) {
      age[i] = vadLow16(age[i] + 1);
    } else {
      for (int j = i; j < kVadMinimumValues - 1; ++j) {
        smallest[j] = smallest[j + 1];
        age[j] = age[j + 1];
      }
      age[kVadMinimumValues - 1] = 101;
      smallest[kVadMinimumValues - 1] = 10000;
    }
  }
  // This test guarantees that the search below stops inside the list. A value equal to a stored
  // one goes behind it.
  if (feature < smallest[kVadMinimumValues - 1]) {
    int position = 0;
    while (feature >= smallest[position]) ++position;
    for (int j = kVadMinimumValues - 1; j > position; --j) {
      smallest[j] = smallest[j - 1];
      age[j] = age[j - 1];
    }
    smallest[position] = feature;
    age[position] = 1;
  }
  int16_t current = 1600;
  // From the fourth counted frame on, the third smallest value is used, which one or two stray
  // lows cannot pull down. The very first frame uses 1600.
  if (self->frame_counter > 2) {
    current = smallest[2];
  } else if (self->frame_counter > 0) {
    current = smallest[0];
  }
  int32_t alpha = 0;
  // Falls are followed fast and rises slowly. From a median of 1600, a current of 800 gives 960 at
  // once; from 800, a current of 1600 gives just 808.
  if (self->frame_counter > 0) alpha = current < self->median[band] ? kVadSmoothDown : kVadSmoothUp;
  int32_t smoothed = (alpha + 1) * self->median[band];
  smoothed += (32767 - alpha) * current;
  smoothed += 16384;
  self->median[band] = vadLow16(smoothed >> 15);
  return self->median[band];
}

int16_t vadDivSigned(int32_t num, int16_t den) {
  if (num > 0) return vadLow16(WebRtcSpl_DivW32W16(num, den));
  return vadLow16(-WebRtcSpl_DivW32W16(-num, den));
}

// Zero has to rank as the least likely value, so it gets 31, one more than h = 1.
int16_t vadNorm(int32_t h) { return h == 0 ? 31 : WebRtcSpl_NormW32(h); }

// Returns 0 for noise, 1 for speech, and 2 plus the remaining hangover for a noise frame soon
// after speech.
int vadGmmProbability(VadInstT* self, const int16_t* features, int16_t total_power,
                      size_t length) {
  const int frame_index = length == 80 ? 0 : (length == 160 ? 1 : 2);
  const int16_t overhead1 = self->over_hang_max_1[frame_index];
  const int16_t overhead2 = self->over_hang_max_2[frame_index];
  const int16_t individual = self->individual[frame_index];
  const int16_t total_test = self->total[frame_index];

  int vadflag = 0;
  // A frame of too little energy leaves the models, minimum lists and frame counter untouched and
  // counts as noise, though the hangover below still runs.
  if (total_power > kVadMinEnergy) {
    int16_t delta_noise[kVadTableSize], delta_speech[kVadTableSize];
    int16_t noise_resp[kVadTableSize] = {}, speech_resp[kVadTableSize] = {};
    int32_t sum_ratios = 0;
    for (int b = 0; b < kVadBands; ++b) {
      int32_t h0 = 0, h1 = 0;
      int32_t noise_prob[kVadGaussians], speech_prob[kVadGaussians];
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = b + k * kVadBands;
        const int32_t pn = vadGaussianProbability(features[b], self->noise_means[g],
                                                  self->noise_stds[g], &delta_noise[g]);
        noise_prob[k] = kVadNoiseWeights[g] * pn;
        h0 += noise_prob[k];
        const int32_t ps = vadGaussianProbability(features[b], self->speech_means[g],
                                                  self->speech_stds[g], &delta_speech[g]);
        speech_prob[k] = kVadSpeechWeights[g] * ps;
        h1 += speech_prob[k];
      }
      // Difference of leading-bit positions, a whole-number log2 of h1 / h0: 2^20 against 2^23
      // gives 10 - 7 = 3. In mode 0 at 80 samples a single band needs 7 to pass 24, while 1 in all
      // six bands sums to 76 and passes 57.
      const int32_t ratio = vadNorm(h0) - vadNorm(h1);
      if (ratio * 4 > individual) vadflag = 1;
      sum_ratios += ratio * kVadSpectrumWeights[b];

      const int16_t H0 = vadLow16(h0 >> 12);
      if (H0 > 0) {
        // Share of Gaussian 0 in h0, in Q14; the mask drops the same 12 bits as H0 does. With
        // parts of 3 << 20 and 1 << 20 it is 12288, and the other Gaussian gets the remaining
        // 4096.
        const int32_t scaled = vadWrap((static_cast<uint32_t>(noise_prob[0]) & 0xFFFFF000u) << 2);
        noise_resp[b] = vadLow16(WebRtcSpl_DivW32W16(scaled, H0));
        noise_resp[b + kVadBands] = vadLow16(16384 - noise_resp[b]);
      } else {
        noise_resp[b] = 16384;
      }
      const int16_t H1 = vadLow16(h1 >> 12);
      if (H1 > 0) {
        const int32_t scaled = vadWrap((static_cast<uint32_t>(speech_prob[0]) & 0xFFFFF000u) << 2);
        speech_resp[b] = vadLow16(WebRtcSpl_DivW32W16(scaled, H1));
        speech_resp[b + kVadBands] = vadLow16(16384 - speech_resp[b]);
      }
    }
    if (sum_ratios >= total_test) vadflag |= 1;

    // Speech mean cap for band 0. Each later band takes the value the previous band left here,
    // since it is reassigned after the Gaussian loop.
    int16_t max_speech = 12800;
    for (int b = 0; b < kVadBands; ++b) {
      const int16_t minimum = vadFindMinimum(self, features[b], b);
      const int32_t noise_global = vadWeightedAverage(&self->noise_means[b], 0, &kVadNoiseWeights[b]);
      const int16_t global_q8 = vadLow16(noise_global >> 6);
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = b + k * kVadBands;
        const int16_t nmk = self->noise_means[g];
        const int16_t smk = self->speech_means[g];
        const int16_t nsk = self->noise_stds[g];
        const int16_t ssk = self->speech_stds[g];

        int16_t nmk2 = nmk;
        // Noise means learn from the frame when it was judged noise. A full share with delta 2048
        // moves the mean by 2; the same values move a speech mean by 26.
        if (!vadflag) {
          const int16_t delt = vadLow16((noise_resp[g] * delta_noise[g]) >> 11);
          nmk2 = vadLow16(nmk + vadLow16((delt * 655) >> 22));
        }
        // Under either decision the noise mean is pulled towards the tracked minimum by about 60
        // percent of the gap: 512 in Q8 adds 154 in Q7.
        const int16_t ndelt = vadLow16((minimum << 4) - global_q8);
        int16_t nmk3 = vadLow16(nmk2 + vadLow16((ndelt * 154) >> 9));
        nmk3 = std::max<int16_t>(nmk3, vadLow16((k + 5) << 7));
        nmk3 = std::min<int16_t>(nmk3, vadLow16((72 + k - b) << 7));
        self->noise_means[g] = nmk3;

        if (vadflag) {
          const int16_t delt = vadLow16((speech_resp[g] * delta_speech[g]) >> 11);
          const int16_t step = vadLow16((delt * 6554) >> 21);
          int16_t smk2 = vadLow16(smk + ((step + 1) >> 1));
          const int16_t max_mean = vadLow16(max_speech + 640);
          smk2 = std::max(smk2, kVadMinimumMean[k]);
          smk2 = std::min(smk2, max_mean);
          self->speech_means[g] = smk2;

          const int16_t dev = vadLow16(features[b] - ((smk + 4) >> 3));
          // Squared distance in deviations minus 1, in Q12, so far features widen the deviation
          // and near ones narrow it. A feature 6.0 above the mean at ssk 384 and full share gives
          // t = 12152, a quotient of 810 and a new deviation of 387.
          const int32_t t = ((delta_speech[g] * dev) >> 3) - 4096;
          const int32_t weighted = vadWrap(static_cast<uint32_t>(speech_resp[g] >> 2) *
                                           static_cast<uint32_t>(t)) >> 4;
          int16_t change = vadDivSigned(weighted, vadLow16(ssk * 10));
          change = vadLow16(change + 128);
          self->speech_stds[g] = std::max<int16_t>(vadLow16(ssk + (change >> 8)), kVadMinStd);
        } else {
          const int16_t dev = vadLow16(features[b] - (nmk >> 3));
          const int32_t t = ((delta_noise[g] * dev) >> 3) - 4096;
          // The product may leave 32 bits; it wraps, as the models expect.
          const uint32_t product = static_cast<uint32_t>((noise_resp[g] + 2) >> 2) *
                                   static_cast<uint32_t>(t);
          const int32_t scaled = vadWrap(product) >> 14;
          int16_t change = vadDivSigned(scaled, nsk);
          change = vadLow16(change + 32);
          self->noise_stds[g] = std::max<int16_t>(vadLow16(nsk + (change >> 6)), kVadMinStd);
        }
      }

      int32_t noise_mean_sum = vadWeightedAverage(&self->noise_means[b], 0, &kVadNoiseWeights[b]);
      int32_t speech_mean_sum = vadWeightedAverage(&self->speech_means[b], 0, &kVadSpeechWeights[b]);
      // Q5 gap between the adapted means. At 504 in band 0, 40 is missing; speech moves up by 130
      // and noise down by 30 in Q7, together exactly the missing 160.
      const int16_t diff = vadLow16(vadLow16(speech_mean_sum >> 9) - vadLow16(noise_mean_sum >> 9));
      if (diff < kVadMinimumDifference[b]) {
        const int16_t gap = vadLow16(kVadMinimumDifference[b] - diff);
        const int16_t up = vadLow16((13 * gap) >> 2);
        const int16_t down = vadLow16((3 * gap) >> 2);
        speech_mean_sum = vadWeightedAverage(&self->speech_means[b], up, &kVadSpeechWeights[b]);
        noise_mean_sum = vadWeightedAverage(&self->noise_means[b], vadLow16(-down), &kVadNoiseWeights[b]);
      }
      max_speech = kVadMaximumSpeech[b];
      // Lowering both Gaussians by the excess brings their weighted mean back to the cap and keeps
      // the spacing between them.
      int16_t excess = vadLow16(speech_mean_sum >> 7);
      if (excess > max_speech) {
        excess = vadLow16(excess - max_speech);
        for (int k = 0; k < kVadGaussians; ++k) {
          int16_t& m = self->speech_means[b + k * kVadBands];
          m = vadLow16(m - excess);
        }
      }
      excess = vadLow16(noise_mean_sum >> 7);
      if (excess > kVadMaximumNoise[b]) {
        excess = vadLow16(excess - kVadMaximumNoise[b]);
        for (int k = 0; k < kVadGaussians; ++k) {
          int16_t& m = self->noise_means[b + k * kVadBands];
          m = vadLow16(m - excess);
        }
      }
    }
    self->frame_counter++;
  }

  if (vadflag == 0) {
    // The value is taken before the decrement: after a hangover of 14 the results run from 16 down
    // to 3, then 0.
    if (self->over_hang > 0) {
      vadflag = 2 + self->over_hang;
      self->over_hang--;
    }
    self->num_of_speech = 0;
  } else {
    self->num_of_speech++;
    // Holding the count at six keeps a long run from overflowing it, while each further speech
    // frame renews the longer hangover. In mode 0 at 80 samples the first six frames set 8 and the
    // seventh sets 14.
    if (self->num_of_speech > kVadMaxSpeechFrames) {
      self->num_of_speech = kVadMaxSpeechFrames;
      self->over_hang = overhead2;
    } else {
      self->over_hang = overhead1;
    }
  }
  return vadflag;
}

}  // namespace

int vadCoreInit(VadInstT* self) {
  if (self == nullptr) return -1;
  self->vad = 1;
  self->frame_counter = 0;
  self->over_hang = 0;
  self->num_of_speech = 0;
  std::memcpy(self->noise_means, kVadNoiseMeansInit, sizeof(kVadNoiseMeansInit));
  std::memcpy(self->speech_means, kVadSpeechMeansInit, sizeof(kVadSpeechMeansInit));
  std::memcpy(self->noise_stds, kVadNoiseStdsInit, sizeof(kVadNoiseStdsInit));
  std::memcpy(self->speech_stds, kVadSpeechStdsInit, sizeof(kVadSpeechStdsInit));
  std::fill(std::begin(self->index_vector), std::end(self->index_vector), int16_t{0});
  std::fill(std::begin(self->low_value_vector), std::end(self->low_value_vector), int16_t{10000});
  std::fill(std::begin(self->median), std::end(self->median), int16_t{1600});
  std::fill(std::begin(self->upper_state), std::end(self->upper_state), int16_t{0});
  std::fill(std::begin(self->lower_state), std::end(self->lower_state), int16_t{0});
  std::fill(std::begin(self->hp_filter_state), std::end(self->hp_filter_state), int16_t{0});
  // Gives the thresholds a valid start, and also discards a mode chosen before.
  vadCoreSetMode(self, 0);
  self->init_flag = kVadInitCheck;
  return 0;
}

// A mode outside 0..3 returns -1 and leaves the current thresholds in place.
int vadCoreSetMode(VadInstT* self, int mode) {
  if (mode < 0 || mode > 3) return -1;
  const VadModeThresholds& m = kVadModes[mode];
  std::memcpy(self->over_hang_max_1, m.hang1, sizeof(m.hang1));
  std::memcpy(self->over_hang_max_2, m.hang2, sizeof(m.hang2));
  std::memcpy(self->individual, m.individual, sizeof(m.individual));
  std::memcpy(self->total, m.total, sizeof(m.total));
  return 0;
}

// Filter states advance on each call, quiet frames included, so a frame must be passed once and in
// sequence. The feature buffers hold frames of at most 240 samples.
int vadCoreCalcVad8khz(VadInstT* self, const int16_t* frame, size_t length) {
  int16_t features[kVadBands];
  const int16_t total = vadCalculateFeatures(self, frame, length, features);
  self->vad = vadGmmProbability(self, features, total, length);
  return self->vad;
}

}  // namespace webrtc
