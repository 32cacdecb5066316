#include "webrtc/modules/audio_coding/neteq/dsp_util.h"

#include <algorithm>
#include <cstdlib>

#include "common_audio/signal_processing/signal_processing_library.h"

namespace webrtc::neteq_shared {

namespace {

constexpr int16_t kDspDownsample8kHz[3] = {1229, 1638, 1229};
constexpr int16_t kDspDownsample16kHz[5] = {614, 819, 1229, 819, 614};
constexpr int16_t kDspDownsample32kHz[7] = {584, 512, 625, 667, 625, 512, 584};
constexpr int16_t kDspDownsample48kHz[7] = {1019, 390, 427, 440, 427, 390, 1019};

// Rows of c0, c1, c2 that place a parabola's vertex between samples.
constexpr int16_t kDspParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},
    {200, 89, 107},  {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139},
    {270, 162, 144}, {280, 174, 149}, {300, 200, 160}, {320, 228, 171}, {330, 242, 176},
    {340, 257, 181}, {360, 288, 192}};

// The rows each fs_mult uses, 2 x fs_mult + 1 of them centred on row 8.
constexpr uint8_t kDspRows1[3] = {0, 8, 16};
constexpr uint8_t kDspRows2[5] = {0, 4, 8, 12, 16};
constexpr uint8_t kDspRows4[9] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
constexpr uint8_t kDspRows6[13] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

}  // namespace

DspUtil::OverlapWindow DspUtil::OverlapWindowFor(int fs_hz) {
  switch (fs_hz) {
    case 8000:
      return {27307, -5461, 5461, 5461};
    case 16000:
      return {29789, -2979, 2979, 2979};
    case 32000:
      return {31208, -1560, 1560, 1560};
    default:
      return {31711, -1057, 1057, 1057};
  }
}

bool DspUtil::DecimatorFor(int fs_hz, Decimator* decimator) {
  switch (fs_hz) {
    case 8000:
      *decimator = {kDspDownsample8kHz, 3, 2, 2};
      return true;
    case 16000:
      *decimator = {kDspDownsample16kHz, 5, 4, 3};
      return true;
    case 32000:
      *decimator = {kDspDownsample32kHz, 7, 8, 4};
      return true;
    case 48000:
      *decimator = {kDspDownsample48kHz, 7, 12, 4};
      return true;
    default:
      return false;
  }
}

int DspUtil::RampSignal(const int16_t* input, size_t length, int factor, int increment,
                        int16_t* output) {
  int factor_q20 = DspWrapAdd32(DspWrapMul32(factor, 64), 32);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>(DspWrapAdd32(DspWrapMul32(factor, input[i]), 8192) >> 14);
    factor_q20 = std::max(DspWrapAdd32(factor_q20, increment), 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspUtil::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  return RampSignal(signal, length, factor, increment, signal);
}

void DspUtil::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                            size_t* peak_index, int16_t* peak_value) {
  if (data_length == 0) {
    for (size_t i = 0; i < num_peaks; ++i) {
      peak_index[i] = 0;
      peak_value[i] = 0;
    }
    return;
  }
  const size_t search = num_peaks > 1 ? data_length - 1 : data_length;
  for (size_t i = 0; i < num_peaks; ++i) {
    size_t p = search == 0 ? 0 : WebRtcSpl_MaxIndexW16(data, search);
    peak_index[i] = p;
    if (p == 0) {
      // Also the one-sample search: nothing lies before it to fit with.
      peak_value[i] = data[0];
      peak_index[i] = 0;
    } else if (p + 1 != search) {
      ParabolicFit(&data[p - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else if (data[p] > data[p + 1]) {
      ParabolicFit(&data[p - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else {
      peak_value[i] = static_cast<int16_t>((data[p] + data[p + 1]) >> 1);
      peak_index[i] = (p * 2 + 1) * static_cast<size_t>(fs_mult);
    }
    if (i + 1 != num_peaks) {
      const size_t from = p >= 2 ? p - 2 : 0;
      const size_t to = std::min(p + 2, data_length - 1);
      std::fill(data + from, data + to + 1, int16_t{0});
    }
  }
}

void DspUtil::ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index,
                           int16_t* peak_value) {
  const uint8_t* rows;
  int mult;
  switch (fs_mult) {
    case 1:
      rows = kDspRows1;
      mult = 1;
      break;
    case 2:
      rows = kDspRows2;
      mult = 2;
      break;
    case 4:
      rows = kDspRows4;
      mult = 4;
      break;
    default:
      // Any other rate refines on the 48 kHz grid of rows.
      rows = kDspRows6;
      mult = 6;
      break;
  }
  const int32_t s0 = signal_points[0];
  const int32_t s1 = signal_points[1];
  const int32_t s2 = signal_points[2];
  const int32_t num = 4 * s1 - 3 * s0 - s2;
  const int32_t den = s0 - 2 * s1 + s2;
  const int32_t t = num * 120;
  const int32_t strt = (kDspParabolaCoefficients[rows[mult]][0] +
                        kDspParabolaCoefficients[rows[mult - 1]][0]) / 2;
  const int32_t stp = kDspParabolaCoefficients[rows[mult]][0] -
                      kDspParabolaCoefficients[rows[mult - 1]][0];
  const size_t scale = 2 * static_cast<size_t>(fs_mult);
  auto value_of_row = [&](int row) {
    const int16_t* c = kDspParabolaCoefficients[row];
    return static_cast<int16_t>((den * c[1] + num * c[2] + 256 * s0) / 256);
  };
  if (t < -den * strt) {
    int32_t lmt = strt - stp;
    for (int m = 1;; ++m) {
      if (m == mult || t > -den * lmt) {
        *peak_value = value_of_row(rows[mult - m]);
        *peak_index = *peak_index * scale - static_cast<size_t>(m);
        return;
      }
      lmt -= stp;
    }
  }
  if (t > -den * (strt + stp)) {
    int32_t lmt = strt + 2 * stp;
    for (int m = 1;; ++m) {
      if (m == mult || t < -den * lmt) {
        *peak_value = value_of_row(rows[mult + m]);
        *peak_index = *peak_index * scale + static_cast<size_t>(m);
        return;
      }
      lmt += stp;
    }
  }
  *peak_value = static_cast<int16_t>(s1);
  *peak_index = *peak_index * scale;
}

size_t DspUtil::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion) {
  size_t best_lag = 0;
  int32_t best = 0x7FFFFFFF;
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    int32_t sum = 0;
    const int16_t* lagged = signal - lag;
    for (size_t j = 0; j < length; ++j) sum += std::abs(int32_t{signal[j]} - lagged[j]);
    if (sum < best) {
      best = sum;
      best_lag = lag;
    }
  }
  *distortion = best;
  return best_lag;
}

void DspUtil::CrossFade(const int16_t* input1, const int16_t* input2, size_t length,
                        int16_t* mix_factor, int16_t factor_decrement, int16_t* output) {
  int32_t factor = *mix_factor;
  int32_t complement = 16384 - factor;
  for (size_t i = 0; i < length; ++i) {
    const int32_t sum = DspWrapAdd32(
        DspWrapAdd32(DspWrapMul32(factor, input1[i]), DspWrapMul32(complement, input2[i])), 8192);
    output[i] = static_cast<int16_t>(sum >> 14);
    factor = DspWrapAdd32(factor, -factor_decrement);
    complement = DspWrapAdd32(complement, factor_decrement);
  }
  *mix_factor = DspWrapAdd16(*mix_factor, -DspWrapMul32(factor_decrement, static_cast<int32_t>(length)));
}

void DspUtil::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                           int16_t* output) {
  *factor = static_cast<int16_t>(RampSignal(input, length, *factor, increment, output));
}

void DspUtil::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  int32_t factor = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>(
        DspWrapAdd32(DspWrapMul32(factor >> 6, signal[i]), 8192) >> 14);
    factor = DspWrapAdd32(factor, -mute_slope);
  }
}

int DspUtil::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                              int input_rate_hz, bool compensate_delay, int16_t* output) {
  Decimator d;
  if (!DecimatorFor(input_rate_hz, &d)) return -1;
  if (input_length < d.taps) return -1;
  return WebRtcSpl_DownsampleFast(input + d.taps - 1, input_length - d.taps + 1, output,
                                  output_length, d.coefficients, d.taps, d.factor,
                                  compensate_delay ? d.compensated_delay : 0);
}

int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2,
                                  size_t sequence_1_length, size_t correlation_length,
                                  int step_seq_2, int32_t* cross_correlation,
                                  bool generation1_scale) {
  if (sequence_1_length == 0 || correlation_length == 0) {
    std::fill(cross_correlation, cross_correlation + correlation_length, 0);
    return 0;
  }
  const ptrdiff_t last = static_cast<ptrdiff_t>(step_seq_2) *
                         static_cast<ptrdiff_t>(correlation_length - 1);
  const int16_t* range_start = last < 0 ? sequence_2 + last : sequence_2;
  const size_t range_length = sequence_1_length + static_cast<size_t>(last < 0 ? -last : last);
  int32_t factor;
  if (generation1_scale) {
    const int64_t a = WebRtcSpl_MaxAbsElementW16(sequence_1, sequence_1_length);
    const int64_t b = WebRtcSpl_MaxAbsElementW16(range_start, range_length);
    const int64_t product = a * b;
    factor = static_cast<int32_t>((static_cast<int64_t>(sequence_1_length) *
                                   (product < 0 ? -product : product)) >> 31);
  } else {
    const int32_t a = WebRtcSpl_MaxAbsValueW16(sequence_1, sequence_1_length);
    const int32_t b = WebRtcSpl_MaxAbsValueW16(range_start, range_length);
    factor = (a * b) / static_cast<int32_t>(2147483647 / sequence_1_length);
  }
  const int shift = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(factor);
  WebRtcSpl_CrossCorrelation(cross_correlation, sequence_1, sequence_2, sequence_1_length,
                             correlation_length, shift, step_seq_2);
  return shift;
}

}  // namespace webrtc::neteq_shared
