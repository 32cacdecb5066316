// Fixed-point vector and filter operations on int16 and int32 samples. Qn is
// a value with n fraction bits. Unless an operation says otherwise, shifts
// are arithmetic, results stored in int16 keep the low 16 bits, and 32-bit
// sums wrap. Lengths and pointers are trusted: only WebRtcSpl_DownsampleFast
// and WebRtcSpl_ScaleAndAddVectorsWithRound report bad arguments (-1).
//
// Nine operations are called through process-wide pointers that
// WebRtcSpl_Init fills, once, before any caller proceeds; call it before
// using them. Every operation is re-entrant.
#ifndef ZP_COMMON_AUDIO_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H
#define ZP_COMMON_AUDIO_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H

#include <cstddef>
#include <cstdint>

void WebRtcSpl_Init();

// ---- through the pointers --------------------------------------------------

// Largest |x|; 32768 is reported as 32767; 0 for an empty vector.
typedef int16_t (*MaxAbsValueW16)(const int16_t* vector, size_t length);
extern MaxAbsValueW16 WebRtcSpl_MaxAbsValueW16;
// Largest |x|, at most 0x7FFFFFFF; 0 for an empty vector.
typedef int32_t (*MaxAbsValueW32)(const int32_t* vector, size_t length);
extern MaxAbsValueW32 WebRtcSpl_MaxAbsValueW32;
// Largest / smallest element; the opposite extreme for an empty vector.
typedef int16_t (*MaxValueW16)(const int16_t* vector, size_t length);
extern MaxValueW16 WebRtcSpl_MaxValueW16;
typedef int32_t (*MaxValueW32)(const int32_t* vector, size_t length);
extern MaxValueW32 WebRtcSpl_MaxValueW32;
typedef int16_t (*MinValueW16)(const int16_t* vector, size_t length);
extern MinValueW16 WebRtcSpl_MinValueW16;
typedef int32_t (*MinValueW32)(const int32_t* vector, size_t length);
extern MinValueW32 WebRtcSpl_MinValueW32;
// out[i] = sum_j (seq1[j] * seq2[i * step + j]) >> right_shifts, each product
// shifted, the sum wrapping in 32 bits.
typedef void (*CrossCorrelation)(int32_t* cross_correlation, const int16_t* seq1,
                                 const int16_t* seq2, size_t dim_seq,
                                 size_t dim_cross_correlation, int right_shifts,
                                 int step_seq2);
extern CrossCorrelation WebRtcSpl_CrossCorrelation;
// Filters with Q12 coefficients and keeps every factor-th output starting at
// `delay`: -1 (nothing written) when the output or coefficient count is 0 or
// the input is shorter than delay + factor * (out_length - 1) + 1; else 0.
// in[i - j] may reach coefficients_length - 1 samples before `data_in`.
typedef int (*DownsampleFast)(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                              size_t data_out_length, const int16_t* coefficients,
                              size_t coefficients_length, int factor, size_t delay);
extern DownsampleFast WebRtcSpl_DownsampleFast;
// out = (in1 * scale1 + in2 * scale2 + rounding) >> shift; -1 for a null
// vector, a length of 0 or a negative shift, else 0.
typedef int (*ScaleAndAddVectorsWithRound)(const int16_t* in_vector1, int16_t in_vector1_scale,
                                           const int16_t* in_vector2, int16_t in_vector2_scale,
                                           int right_shifts, int16_t* out_vector, size_t length);
extern ScaleAndAddVectorsWithRound WebRtcSpl_ScaleAndAddVectorsWithRound;

// ---- extremes -------------------------------------------------------------

// The element of largest magnitude, with its sign; 32767 for an empty vector.
int16_t WebRtcSpl_MaxAbsElementW16(const int16_t* vector, size_t length);
// Index of the first maximum; 0 for an empty vector.
size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length);

// ---- vectors --------------------------------------------------------------

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t value, size_t length);
// The last `samples` of the input.
void WebRtcSpl_CopyFromEndW16(const int16_t* in_vector, size_t in_length, size_t samples,
                              int16_t* out_vector);
// shift > 0: in >> shift; else in << -shift.
void WebRtcSpl_VectorBitShiftW16(int16_t* out_vector, size_t length, const int16_t* in_vector,
                                 int16_t right_shifts);
// As above from int32, saturated to int16.
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, size_t length,
                                      const int32_t* in_vector, int right_shifts);
void WebRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                           size_t in_vector_length, int16_t right_shifts);
void WebRtcSpl_ElementwiseVectorMult(int16_t* out_vector, const int16_t* in_vector,
                                     const int16_t* window, size_t vector_length,
                                     int16_t right_shifts);
void WebRtcSpl_AffineTransformVector(int16_t* out_vector, const int16_t* in_vector, int16_t gain,
                                     int32_t add_constant, int16_t right_shifts,
                                     size_t vector_length);
// sum (a * b) >> scaling in 64 bits, saturated to int32.
int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2,
                                      size_t length, int scaling);
// The right shift that keeps `times` squares of the largest value in 32 bits.
int16_t WebRtcSpl_GetScalingSquare(int16_t* in_vector, size_t in_vector_length, size_t times);
// sum (x * x) >> *scale_factor, with the shift of WebRtcSpl_GetScalingSquare.
int32_t WebRtcSpl_Energy(int16_t* vector, size_t vector_length, int* scale_factor);

// ---- correlation and filters ------------------------------------------------

// result[0..order] with a common right shift in *scale; returns order + 1.
size_t WebRtcSpl_AutoCorrelation(const int16_t* in_vector, size_t in_vector_length, size_t order,
                                 int32_t* result, int* scale);
// MA filter; the input holds coefficients_length - 1 samples of history
// before its start.
void WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B,
                               size_t B_length, size_t length);
// AR filter; the output holds coefficients_length - 1 samples of history
// before its start.
void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                               const int16_t* coefficients, size_t coefficients_length,
                               size_t data_length);
// High-precision AR filter with separate low parts; updates the state with
// the last outputs. Returns x_length.
size_t WebRtcSpl_FilterAR(const int16_t* a, size_t a_length, const int16_t* x, size_t x_length,
                          int16_t* state, size_t state_length, int16_t* state_low,
                          size_t state_low_length, int16_t* filtered, int16_t* filtered_low,
                          size_t filtered_low_length);

// Autocorrelation R[0..order] to LPC coefficients A[0..order] (Q12, A[0] =
// 4096) and reflection coefficients K[0..order-1] (Q15). 1 when stable; 0
// when a reflection coefficient from the second on exceeds 32750 in
// magnitude (A and K then hold what was computed so far) or the order is
// above the supported 32.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order);

// ---- arithmetic -------------------------------------------------------------

// Truncated quotient; 0x7FFFFFFF for a zero denominator and for INT32_MIN / -1.
int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);
// num / den in Q31 for den = den_hi * 65536 + den_low * 2 (normalised).
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);
// floor(sqrt(value)) for value >= 0.
int32_t WebRtcSpl_SqrtFloor(int32_t value);
// Approximate sqrt(|value|) by a fifth-order series.
int32_t WebRtcSpl_Sqrt(int32_t value);
// Advances *seed and returns a normally distributed Q13 value.
int16_t WebRtcSpl_RandN(uint32_t* seed);
// A Hanning window of `size` samples from its 256-entry half table (Q14).
void WebRtcSpl_GetHanningWindow(int16_t* window, size_t size);

// Leading zeros of a 32-bit value minus one (0 for 0): the left shift that
// normalises it.
int16_t WebRtcSpl_NormW32(int32_t a);

extern const int16_t kWebRtcSplRandNTable[256];

#endif  // ZP_COMMON_AUDIO_SIGNAL_PROCESSING_SIGNAL_PROCESSING_LIBRARY_H
