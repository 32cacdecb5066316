/*
 * Holds the portable vector, correlation and filter routines. Nine of them are reached through
 * global pointers that stay null until WebRtcSpl_Init has run; the other functions call the static
 * versions directly and do not depend on it. Sums of products are kept in range in one of three
 * ways: by a right shift chosen from the peak and the length, by a 64-bit sum that is clamped, or
 * by letting 32 bits wrap. The filters read earlier samples from before the start of a buffer or
 * from a state array, so callers must provide that history.
 */
#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common_audio/signal_processing/signal_processing_library.h"

namespace {

// 32-bit sums and products that wrap instead of overflowing.
inline int32_t splVecAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int16_t splVecLow16(int32_t v) { return static_cast<int16_t>(v); }
inline int16_t splVecSat16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

int16_t splMaxAbsValueW16C(const int16_t* vector, size_t length) {
  // The largest and smallest samples in 16 bits, combined once; eight lanes
  // at a time where the target has them (every level meter runs this per
  // frame).
  int16_t largest = 0;
  // Starting both extremes at 0 makes an empty vector return 0, and leaves one of them at 0 when
  // all samples share a sign.
  int16_t smallest = 0;
  size_t i = 0;
#ifdef __SSE2__
  __m128i hi = _mm_setzero_si128();
  __m128i lo = _mm_setzero_si128();
  for (; i + 8 <= length; i += 8) {
    // An unaligned load, since callers may pass any int16 address; the aligned stores below rely
    // on the alignas(16) arrays.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vector + i));
    hi = _mm_max_epi16(hi, v);
    lo = _mm_min_epi16(lo, v);
  }
  alignas(16) int16_t his[8];
  alignas(16) int16_t los[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(his), hi);
  _mm_store_si128(reinterpret_cast<__m128i*>(los), lo);
  for (int k = 0; k < 8; ++k) {
    largest = std::max(largest, his[k]);
    smallest = std::min(smallest, los[k]);
  }
#endif
  // Takes what the eight-lane loop left, such as the last 3 of 19 samples, or the whole vector
  // without SSE2.
  for (; i < length; ++i) {
    largest = std::max(largest, vector[i]);
    smallest = std::min(smallest, vector[i]);
  }
  // Negating in int lets -32768 become 32768, which the cap then brings to 32767.
  return static_cast<int16_t>(std::min(std::max(int{largest}, -int{smallest}), 32767));
}

int32_t splMaxAbsValueW32C(const int32_t* vector, size_t length) {
  uint32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    // Widened because INT32_MIN has no positive counterpart in 32 bits; its magnitude still fits
    // uint32_t and is capped on return.
    const int64_t v = vector[i];
    maximum = std::max(maximum, static_cast<uint32_t>(v < 0 ? -v : v));
  }
  return static_cast<int32_t>(std::min<uint32_t>(maximum, 0x7FFFFFFF));
}

int16_t splMaxValueW16C(const int16_t* vector, size_t length) {
  // The lowest int16 loses to any element, so a vector of negative samples still gives its true
  // maximum.
  int16_t maximum = -32768;
  for (size_t i = 0; i < length; ++i) maximum = std::max(maximum, vector[i]);
  return maximum;
}

int32_t splMaxValueW32C(const int32_t* vector, size_t length) {
  int32_t maximum = INT32_MIN;
  for (size_t i = 0; i < length; ++i) maximum = std::max(maximum, vector[i]);
  return maximum;
}

int16_t splMinValueW16C(const int16_t* vector, size_t length) {
  int16_t minimum = 32767;
  for (size_t i = 0; i < length; ++i) minimum = std::min(minimum, vector[i]);
  return minimum;
}

int32_t splMinValueW32C(const int32_t* vector, size_t length) {
  int32_t minimum = INT32_MAX;
  for (size_t i = 0; i < length; ++i) minimum = std::min(minimum, vector[i]);
  return minimum;
}

void splCrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                          size_t dim_seq, size_t dim_cross_correlation, int right_shifts,
                          int step_seq2) {
  // Shifting a 32-bit value by 32 or more is undefined, so only the low five bits of the count are
  // used.
  const int shift = right_shifts & 31;
  for (size_t i = 0; i < dim_cross_correlation; ++i) {
    // The offset is signed because step_seq2 may be negative: with -1, lag 2 starts two samples
    // before seq2, which must then be readable.
    const int16_t* s2 = seq2 + static_cast<ptrdiff_t>(i) * step_seq2;
    int32_t corr = 0;
    // Shifting each product leaves room for the sum but drops low bits every time: products 3 and
    // 3 with a shift of 1 add up to 2, not 3.
    for (size_t j = 0; j < dim_seq; ++j) corr = splVecAdd(corr, (seq1[j] * s2[j]) >> shift);
    cross_correlation[i] = corr;
  }
}

int splDownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                       size_t data_out_length, const int16_t* coefficients,
                       size_t coefficients_length, int factor, size_t delay) {
  if (data_out_length == 0 || coefficients_length == 0 || factor <= 0) return -1;
  const size_t step = static_cast<size_t>(factor);
  // One past the last input position used: delay 2, factor 4 and three outputs read around 2, 6
  // and 10, so the end is 11.
  const size_t endpos = delay + step * (data_out_length - 1) + 1;
  if (data_in_length < endpos) return -1;
  for (size_t i = delay; i < endpos; i += step) {
    // Half of 4096, the Q12 unit, so that the shift below rounds to nearest instead of down.
    int32_t out = 2048;
    for (size_t j = 0; j < coefficients_length; ++j) {
      // The index is signed since j can exceed i. A delay of at least coefficients_length - 1
      // keeps every read inside data_in.
      out = splVecAdd(out, coefficients[j] * data_in[static_cast<ptrdiff_t>(i) -
                                                     static_cast<ptrdiff_t>(j)]);
    }
    *data_out++ = splVecSat16(out >> 12);
  }
  return 0;
}

int splScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                    const int16_t* in_vector2, int16_t in_vector2_scale,
                                    int right_shifts, int16_t* out_vector, size_t length) {
  if (in_vector1 == nullptr || in_vector2 == nullptr || out_vector == nullptr || length == 0 ||
      right_shifts < 0) {
    return -1;
  }
  const int shift = right_shifts & 31;
  // Half of the divisor, and 0 for a shift of 0: a shift of 4 adds 8. Shifting up and back avoids
  // a negative count.
  const int32_t round_value = static_cast<int32_t>((uint32_t{1} << shift) >> 1);
  for (size_t i = 0; i < length; ++i) {
    const int32_t sum = splVecAdd(splVecAdd(in_vector1[i] * in_vector1_scale,
                                            in_vector2[i] * in_vector2_scale),
                                  round_value);
    out_vector[i] = splVecLow16(sum >> shift);
  }
  return 0;
}

// Runs under pthread_once; a new dispatched operation needs an assignment here as well as its null
// definition below.
void splInitPointers() {
  WebRtcSpl_MaxAbsValueW16 = splMaxAbsValueW16C;
  WebRtcSpl_MaxAbsValueW32 = splMaxAbsValueW32C;
  WebRtcSpl_MaxValueW16 = splMaxValueW16C;
  WebRtcSpl_MaxValueW32 = splMaxValueW32C;
  WebRtcSpl_MinValueW16 = splMinValueW16C;
  WebRtcSpl_MinValueW32 = splMinValueW32C;
  WebRtcSpl_CrossCorrelation = splCrossCorrelationC;
  WebRtcSpl_DownsampleFast = splDownsampleFastC;
  WebRtcSpl_ScaleAndAddVectorsWithRound = splScaleAndAddVectorsWithRoundC;
}

pthread_once_t g_spl_once = PTHREAD_ONCE_INIT;

// Bit length of a non-negative value.
int splBitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

}  // namespace

// Calling through any of these before WebRtcSpl_Init is a call through a null pointer.
MaxAbsValueW16 WebRtcSpl_MaxAbsValueW16 = nullptr;
MaxAbsValueW32 WebRtcSpl_MaxAbsValueW32 = nullptr;
MaxValueW16 WebRtcSpl_MaxValueW16 = nullptr;
MaxValueW32 WebRtcSpl_MaxValueW32 = nullptr;
MinValueW16 WebRtcSpl_MinValueW16 = nullptr;
MinValueW32 WebRtcSpl_MinValueW32 = nullptr;
CrossCorrelation WebRtcSpl_CrossCorrelation = nullptr;
DownsampleFast WebRtcSpl_DownsampleFast = nullptr;
ScaleAndAddVectorsWithRound WebRtcSpl_ScaleAndAddVectorsWithRound = nullptr;

// Threads that arrive during the first call wait until the pointers are set; later calls do
// nothing.
void WebRtcSpl_Init() { pthread_once(&g_spl_once, splInitPointers); }

int16_t WebRtcSpl_NormW32(int32_t a) {
  if (a == 0) return 0;
  // Complementing a negative value turns its sign bits into leading zeros, so both signs are
  // counted alike: 1 gives 30, and -32768 gives 16, which shifts it exactly to INT32_MIN.
  const uint32_t v = static_cast<uint32_t>(a < 0 ? ~a : a);
  return static_cast<int16_t>(__builtin_clz(v) - 1);
}

int16_t WebRtcSpl_MaxAbsElementW16(const int16_t* vector, size_t length) {
  const int minimum = splMinValueW16C(vector, length);
  const int maximum = splMaxValueW16C(vector, length);
  // Both extremes are int, so -maximum cannot overflow. For -5 and 5 the positive one wins. An
  // empty vector gives 32767 and -32768, and 32767 is below 32768, so the result is 32767.
  return static_cast<int16_t>(minimum == maximum || minimum < -maximum ? minimum : maximum);
}

size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i) {
    // The strict comparison keeps the first of equal maxima: 4, 9, 9 gives index 1.
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i) {
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t value, size_t length) {
  std::fill(vector, vector + length, value);
}

void WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_length, size_t samples,
                              int16_t* out_vector) {
  // samples must not exceed in_length, or the unsigned difference wraps. Length 5 with 2 samples
  // copies elements 3 and 4.
  std::copy(in_vector + (in_length - samples), in_vector + in_length, out_vector);
}

void WebRtcSpl_VectorBitShiftW16(int16_t* out_vector, size_t length, const int16_t* in_vector,
                                 int16_t right_shifts) {
  if (right_shifts > 0) {
    const int shift = right_shifts & 31;
    for (size_t i = 0; i < length; ++i) out_vector[i] = static_cast<int16_t>(in_vector[i] >> shift);
  } else {
    // A shift of 0 also comes here and copies the vector unchanged.
    const int shift = (-right_shifts) & 31;
    for (size_t i = 0; i < length; ++i) {
      // Shifted as unsigned so that negative samples are well defined. Nothing saturates: 20000
      // shifted left by 1 is stored as -25536.
      out_vector[i] = static_cast<int16_t>(static_cast<uint32_t>(in_vector[i]) << shift);
    }
  }
}

void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, size_t length,
                                      const int32_t* in_vector, int right_shifts) {
  for (size_t i = 0; i < length; ++i) {
    int32_t v;
    if (right_shifts >= 0) {
      v = in_vector[i] >> (right_shifts & 31);
    } else {
      v = static_cast<int32_t>(static_cast<uint32_t>(in_vector[i]) << ((-right_shifts) & 31));
    }
    // Saturation sees the value after the 32-bit shift, so bits already pushed out on the left do
    // not count: 0x40000000 shifted left by 2 becomes 0, not 32767.
    out_vector[i] = splVecSat16(v);
  }
}

void WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                           size_t in_vector_length, int16_t right_shifts) {
  const int shift = right_shifts & 31;
  for (size_t i = 0; i < in_vector_length; ++i) {
    // The arithmetic shift rounds down: with gain 8192 and a shift of 14, 1000 becomes 500 but -3
    // becomes -2.
    out_vector[i] = splVecLow16((in_vector[i] * gain) >> shift);
  }
}

void WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                     const int16_t* window, size_t vector_length,
                                     int16_t right_shifts) {
  const int shift = right_shifts & 31;
  for (size_t i = 0; i < vector_length; ++i) {
    out_vector[i] = splVecLow16((in_vector[i] * window[i]) >> shift);
  }
}

void WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                     int32_t add_constant, int16_t right_shifts,
                                     size_t vector_length) {
  const int shift = right_shifts & 31;
  for (size_t i = 0; i < vector_length; ++i) {
    // The constant is added before the shift, so it is in the scale of the product; 8 with a shift
    // of 4 rounds to nearest.
    out_vector[i] = splVecLow16(splVecAdd(in_vector[i] * gain, add_constant) >> shift);
  }
}

int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2,
                                      size_t length, int scaling) {
  const int shift = scaling & 31;
  int64_t sum = 0;
  // The products are shifted one by one even though the sum has 64 bits, so low bits are lost per
  // element.
  for (size_t i = 0; i < length; ++i) sum += (vector1[i] * vector2[i]) >> shift;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

int16_t WebRtcSpl_GetScalingSquare(int16_t* in_vector, size_t in_vector_length, size_t times) {
  int maximum = 0;
  for (size_t i = 0; i < in_vector_length; ++i) {
    // Taken in int so that -32768 counts as 32768, whose square, 2^30, still fits.
    maximum = std::max(maximum, std::abs(int{in_vector[i]}));
  }
  // Silence needs no shift. WebRtcSpl_NormW32 returns 0 for 0, which would read as no headroom and
  // give a shift.
  if (maximum == 0) return 0;
  const int t = WebRtcSpl_NormW32(maximum * maximum);
  const int bits = splBitLength(static_cast<uint32_t>(times));
  // Compares the headroom of the largest square with the bits that adding up `times` terms can
  // need. A peak of 32767 and 160 terms give 1 and 8, so the shift is 7; a peak of 1000 gives 11
  // and 8, so it is 0.
  return static_cast<int16_t>(t > bits ? 0 : bits - t);
}

int32_t WebRtcSpl_Energy(int16_t* vector, size_t vector_length, int* scale_factor) {
  // The length is also the number of squares added, so the shift covers the whole sum.
  const int scaling = WebRtcSpl_GetScalingSquare(vector, vector_length, vector_length);
  int32_t energy = 0;
  for (size_t i = 0; i < vector_length; ++i) {
    energy = splVecAdd(energy, (vector[i] * vector[i]) >> scaling);
  }
  *scale_factor = scaling;
  return energy;
}

size_t WebRtcSpl_AutoCorrelation(const int16_t* in_vector, size_t in_vector_length, size_t order,
                                 int32_t* result, int* scale) {
  // Peak magnitude, with -32768 counted as 32767.
  const int16_t maximum = splMaxAbsValueW16C(in_vector, in_vector_length);
  int scaling = 0;
  if (maximum != 0) {
    const int bits = splBitLength(static_cast<uint32_t>(in_vector_length));
    // Same rule as WebRtcSpl_GetScalingSquare: 240 samples with a peak of 8000 have headroom 5
    // against 8 bits, so the shift is 3. One shift serves all lags, which keeps their ratios
    // meaningful.
    scaling = std::max(0, bits - WebRtcSpl_NormW32(maximum * maximum));
  }
  const int shift = scaling & 31;
  for (size_t i = 0; i <= order; ++i) {
    int32_t sum = 0;
    // Written as a sum because in_vector_length - i would wrap for lags beyond the input; those
    // lags give 0.
    for (size_t j = 0; j + i < in_vector_length; ++j) {
      sum = splVecAdd(sum, (in_vector[j] * in_vector[j + i]) >> shift);
    }
    result[i] = sum;
  }
  *scale = scaling;
  return order + 1;
}

namespace {
// The clamp of the fast Q12 filters before rounding.
inline int32_t splClampQ12Sum(int64_t v) {
  // The bounds are chosen so that adding 2048 and shifting by 12 lands exactly in int16: the upper
  // one gives 32767, the lower one -32768.
  return static_cast<int32_t>(std::clamp<int64_t>(v, -134217728, 134215679));
}
}  // namespace

void WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B,
                               size_t B_length, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t sum = 0;
    for (size_t j = 0; j < B_length; ++j) {
      // Earlier inputs are read again for later outputs, so with more than one coefficient out_ptr
      // must not overwrite in_ptr.
      sum += B[j] * in_ptr[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)];
    }
    out_ptr[i] = static_cast<int16_t>((splClampQ12Sum(sum) + 2048) >> 12);
  }
}

void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t data_length) {
  for (size_t i = 0; i < data_length; ++i) {
    // The first coefficient only scales the input, with 4096 meaning 1.0, and is read
    // unconditionally, so at least one must be present.
    int64_t sum = static_cast<int64_t>(coefficients[0]) * data_in[i];
    for (size_t j = 1; j < coefficients_length; ++j) {
      // Feeds back outputs that are already rounded and clamped, so samples must be computed in
      // order. Coefficients 4096 and -2048 turn the input 1000, 0 into 1000, 500.
      sum -= coefficients[j] * data_out[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(j)];
    }
    data_out[i] = static_cast<int16_t>((splClampQ12Sum(sum) + 2048) >> 12);
  }
}

size_t WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                          int16_t* state, size_t state_length, int16_t* state_low,
                          size_t /*state_low_length*/, int16_t* filtered, int16_t* filtered_low,
                          size_t /*filtered_low_length*/) {
  for (size_t i = 0; i < x_length; ++i) {
    // The input enters in Q12 and a[0] is never read, so the coefficients must be scaled for a
    // leading 4096.
    int32_t o = static_cast<int32_t>(static_cast<uint32_t>(x[i]) << 12);
    int32_t o_low = 0;
    for (size_t j = 1; j < a_length; ++j) {
      int16_t previous;
      int16_t previous_low;
      // Outputs of this call come from filtered, older ones from state, whose newest entry is
      // last: for i = 1 and j = 3 the read is state[state_length - 2].
      if (j <= i) {
        previous = filtered[i - j];
        previous_low = filtered_low[i - j];
      } else {
        previous = state[state_length - (j - i)];
        previous_low = state_low[state_length - (j - i)];
      }
      o = splVecAdd(o, -(a[j] * previous));
      o_low = splVecAdd(o_low, -(a[j] * previous_low));
    }
    // The low parts are the Q12 fractions of past outputs, so their products carry 12 more
    // fraction bits and are summed apart until this shift.
    o = splVecAdd(o, o_low >> 12);
    filtered[i] = splVecLow16(splVecAdd(o, 2048) >> 12);
    // Keeps what rounding removed: 10000 is output as 2 with 1808 left over, 7000 as 2 with -1192.
    // Feeding this back keeps rounding errors from building up in the recursion.
    filtered_low[i] =
        splVecLow16(static_cast<int32_t>(static_cast<uint32_t>(o) -
                                         (static_cast<uint32_t>(filtered[i]) << 12)));
  }
  if (x_length >= state_length) {
    // The copy fills state from its front, while the filter loop counts back from state_length;
    // the two agree when state_length is a_length - 1.
    const size_t keep = a_length - 1;
    WebRtcSpl_CopyFromEndW16(filtered, x_length, keep, state);
    WebRtcSpl_CopyFromEndW16(filtered_low, x_length, keep, state_low);
  } else {
    // A block shorter than the state keeps some old history: with 10 entries and 4 new samples,
    // entries 4 to 9 move to 0 to 5 and the new ones fill 6 to 9. Going upwards reads each entry
    // before it is overwritten.
    for (size_t i = 0; i < state_length - x_length; ++i) {
      state[i] = state[i + x_length];
      state_low[i] = state_low[i + x_length];
    }
    for (size_t i = 0; i < x_length; ++i) {
      state[state_length - x_length + i] = filtered[i];
      state_low[state_length - x_length + i] = filtered_low[i];
    }
  }
  return x_length;
}
