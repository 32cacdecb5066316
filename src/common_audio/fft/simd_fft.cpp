/*
 * Computes FFTs with SSE, four lanes at a time. SimdFft::create checks the size, splits it into
 * radices and fills the twiddle tables, which the transforms then only read. complexTransform does
 * the core work: it spreads the input over four lanes, runs one pass per radix while swapping two
 * buffers, and joins the lanes with a radix-4 step. Real data is treated as half as many complex
 * values, with a split step after the forward core and a merge step before the backward one.
 * transformOrdered wraps transform with alignment handling and scratch buffers.
 */
#include "common_audio/fft/simd_fft.h"

#include <xmmintrin.h>

#include <alloca.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace webrtc {

namespace {

// The 4-lane float type all butterflies run on.
struct FftV4 {
  __m128 v;
};
inline FftV4 operator+(FftV4 a, FftV4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline FftV4 operator-(FftV4 a, FftV4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline FftV4 operator*(FftV4 a, FftV4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline FftV4 fftSplat(float x) { return {_mm_set1_ps(x)}; }
// An aligned load, like the store below: p must be a multiple of 16 bytes, or the access can
// fault.
inline FftV4 fftLoad(const float* p) { return {_mm_load_ps(p)}; }
inline void fftStore(float* p, FftV4 a) { _mm_store_ps(p, a.v); }

struct FftCx {
  FftV4 re, im;
};
inline FftCx operator+(FftCx a, FftCx b) { return {a.re + b.re, a.im + b.im}; }
inline FftCx operator-(FftCx a, FftCx b) { return {a.re - b.re, a.im - b.im}; }
inline FftCx fftScale(FftCx a, FftV4 s) { return {a.re * s, a.im * s}; }
inline FftCx fftMul(FftCx a, FftV4 wr, FftV4 wi) {
  return {a.re * wr - a.im * wi, a.re * wi + a.im * wr};
}
// Times the conjugate of w.
inline FftCx fftMulConj(FftCx a, FftV4 wr, FftV4 wi) {
  return {a.re * wr + a.im * wi, a.im * wr - a.re * wi};
}
// Multiplies by -i (forward) or +i (backward).
inline FftCx fftRot(FftCx a, bool backward) {
  // 3 + 4i becomes 4 - 3i forward and -4 + 3i backward, with no multiplication.
  const FftV4 zero{_mm_setzero_ps()};
  return backward ? FftCx{zero - a.im, a.re} : FftCx{a.im, zero - a.re};
}

constexpr double kFftTwoPi = 6.283185307179586476925286766559;

// Always inlined with the radix fixed: out of line, the values would pass
// through memory and the radix would be a run-time switch.
template <int R, bool backward>
__attribute__((always_inline)) inline void fftButterfly(FftCx* v) {
  switch (R) {
    case 2: {
      const FftCx a = v[0], b = v[1];
      v[0] = a + b;
      v[1] = a - b;
      break;
    }
    case 3: {
      const FftCx t1 = v[1] + v[2];
      // Uses the old v[0], so it has to come before v[0] is replaced. The factors 0.5 and
      // 0.8660254 come from the cosine and sine of 120 degrees, the cosine's minus sign being in
      // the subtraction.
      const FftCx t2 = v[0] - fftScale(t1, fftSplat(0.5f));
      const FftCx t3 = fftRot(fftScale(v[1] - v[2], fftSplat(0.8660254f)), backward);
      v[0] = v[0] + t1;
      v[1] = t2 + t3;
      v[2] = t2 - t3;
      break;
    }
    case 4: {
      // Inputs 1, 2, 3, 4 give s0 = 4, d0 = -2, s1 = 6 and, forward, d1 = 2i, hence outputs 10, -2
      // + 2i, -2, -2 - 2i.
      const FftCx s0 = v[0] + v[2], d0 = v[0] - v[2];
      const FftCx s1 = v[1] + v[3], d1 = fftRot(v[1] - v[3], backward);
      v[0] = s0 + s1;
      v[2] = s0 - s1;
      v[1] = d0 + d1;
      v[3] = d0 - d1;
      break;
    }
    case 5: {
      const FftV4 c1 = fftSplat(0.309017f), c2 = fftSplat(-0.809017f);
      const FftV4 s1 = fftSplat(0.95105654f), s2 = fftSplat(0.58778524f);
      // Inputs r and 5 - r have conjugate twiddles, so their sums need only the cosines and their
      // differences only the sines of 72 and 144 degrees. v[0] is rewritten only after a1 and a2
      // have used it.
      const FftCx t1 = v[1] + v[4], t2 = v[2] + v[3];
      const FftCx t3 = v[1] - v[4], t4 = v[2] - v[3];
      const FftCx a1 = v[0] + fftScale(t1, c1) + fftScale(t2, c2);
      const FftCx a2 = v[0] + fftScale(t1, c2) + fftScale(t2, c1);
      const FftCx b1 = fftRot(fftScale(t3, s1) + fftScale(t4, s2), backward);
      const FftCx b2 = fftRot(fftScale(t3, s2) - fftScale(t4, s1), backward);
      v[0] = v[0] + t1 + t2;
      v[1] = a1 + b1;
      v[4] = a1 - b1;
      v[2] = a2 + b2;
      v[3] = a2 - b2;
      break;
    }
    default:
      break;
  }
}

inline FftCx fftLoadCx(const float* buffer, int index) {
  return {fftLoad(buffer + 8 * index), fftLoad(buffer + 8 * index + 4)};
}
inline void fftStoreCx(float* buffer, int index, FftCx c) {
  fftStore(buffer + 8 * index, c.re);
  fftStore(buffer + 8 * index + 4, c.im);
}

// One Stockham pass of radix R over `m` vectors: butterfly j = block x span
// + k reads j + r m / R and writes block x span x R + k + r span. The
// twiddles of butterfly k lie together, each splat over the four lanes
// (cosines, then sines), so they load as whole vectors.
template <int R, bool kBackward, bool kFirst>
void fftStageIn(const float* in, float* out, const float* tw, int m, int span) {
  // With m = 8 the radices are 4 and 2. In the first pass stride is 2, and butterfly 1 reads
  // vectors 1, 3, 5, 7 and writes 4 to 7. In the second, span is 4 and butterfly k reads and
  // writes k and k + 4. The two buffers must be distinct: in the first pass butterfly 0 writes
  // vectors 0 to 3 before butterfly 1 has read 1 and 3.
  const int stride = m / R;
  for (int block = 0; block * span < stride; ++block) {
    for (int k = 0; k < span; ++k) {
      const int j = block * span + k;
      FftCx v[5];
      v[0] = fftLoadCx(in, j);
      if constexpr (kFirst) {
        // The first pass's twiddles are all 1.
        for (int r = 1; r < R; ++r) v[r] = fftLoadCx(in, j + r * stride);
      } else {
        const float* w = tw + 8 * (R - 1) * k;
        for (int r = 1; r < R; ++r) {
          const FftCx x = fftLoadCx(in, j + r * stride);
          const FftV4 wr = fftLoad(w + 8 * (r - 1)), wi = fftLoad(w + 8 * (r - 1) + 4);
          v[r] = kBackward ? fftMulConj(x, wr, wi) : fftMul(x, wr, wi);
        }
      }
      fftButterfly<R, kBackward>(v);
      const int base = block * span * R + k;
      for (int r = 0; r < R; ++r) fftStoreCx(out, base + r * span, v[r]);
    }
  }
}

template <int R>
void fftStage(const float* in, float* out, const float* tw, int m, int span, bool backward) {
  // Turns the run-time direction and pass position into template arguments once per pass, outside
  // the inner loops. span is 1 just in the first pass, since each radix is at least 2.
  if (span == 1) {
    if (backward) {
      fftStageIn<R, true, true>(in, out, tw, m, span);
    } else {
      fftStageIn<R, false, true>(in, out, tw, m, span);
    }
  } else if (backward) {
    fftStageIn<R, true, false>(in, out, tw, m, span);
  } else {
    fftStageIn<R, false, false>(in, out, tw, m, span);
  }
}

// Moves up by at most 63 bytes, which the caller has to reserve: address 100 becomes 128, and 128
// stays.
float* fftAlignUp(void* p) {
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63};
  return reinterpret_cast<float*>(a);
}

bool fftAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

}  // namespace

void* fftAlignedAlloc(size_t size) {
  if (size == 0 || size > SIZE_MAX - 64) return nullptr;
  void* raw = std::malloc(size + 64);
  if (raw == nullptr) return nullptr;
  // Always advance, so the raw address fits in the 8 bytes before the block.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 64) & ~uintptr_t{63};
  void* block = reinterpret_cast<void*>(aligned);
  // malloc returns a multiple of at least 8, so the gap below the block is 8 to 64 bytes: raw
  // addresses 128 and 184 both lead to 192. fftAlignedFree reads the raw address back from there.
  std::memcpy(static_cast<char*>(block) - sizeof(void*), &raw, sizeof(void*));
  return block;
}

// The block must come from fftAlignedAlloc, because the bytes just below it are taken as the
// address to free.
void fftAlignedFree(void* block) {
  if (block == nullptr) return;
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

SimdFft* SimdFft::create(int n, int kind) {
  if (n <= 0 || n > kMaxSize || (kind != kReal && kind != kComplex)) return nullptr;
  const int lanes_total = kind == kComplex ? n : n / 2;  // complex values transformed
  if ((kind == kComplex && n % 4 != 0) || (kind == kReal && n % 8 != 0)) return nullptr;
  const int m = lanes_total / 4;
  int factors[kMaxFactors];
  int count = 0;
  int rest = m;
  // Trying 4 first leaves at most one radix 2. Real N = 480 has 240 complex values and m = 60,
  // which splits into 4, 3, 5. Real N = 56 has m = 7, which no radix divides, and is refused.
  for (int radix : {4, 2, 3, 5}) {
    while (rest % radix == 0 && count < kMaxFactors) {
      factors[count++] = radix;
      rest /= radix;
    }
  }
  if (rest != 1) return nullptr;

  auto* fft = new SimdFft();
  fft->n_ = n;
  fft->kind_ = kind;
  fft->n_vectors_ = m;
  fft->factors_[0] = m;
  fft->factors_[1] = count;
  for (int i = 0; i < count; ++i) fft->factors_[2 + i] = factors[i];

  // Join twiddles: 8 floats per vector; real split twiddles: 2 per bin up to
  // N / 4; stage twiddles: 8 per (radix - 1) x span.
  size_t stage_floats = 0;
  int span = 1;
  for (int i = 0; i < count; ++i) {
    // For radices 4, 3, 5 the spans are 1, 4, 12, giving 8 x (3 + 8 + 48) = 472 floats.
    stage_floats += size_t(8) * size_t(factors[i] - 1) * size_t(span);
    span *= factors[i];
  }
  const size_t e_floats = size_t(8) * size_t(m) + (kind == kReal ? size_t(n) / 2 + 2 : 0);
  const size_t buffer_floats = kind == kComplex ? size_t(2) * size_t(n) : size_t(n);
  // The 16 extra floats are 64 bytes of room for fftAlignUp to move the stage twiddles. For real N
  // = 480, e_floats is 722 and the stage table starts at float 736.
  fft->data_ = static_cast<float*>(fftAlignedAlloc((e_floats + stage_floats + 16) * sizeof(float)));
  fft->scratch_in_ = static_cast<float*>(fftAlignedAlloc(buffer_floats * sizeof(float)));
  fft->scratch_out_ = static_cast<float*>(fftAlignedAlloc(buffer_floats * sizeof(float)));
  fft->scratch_work_ = static_cast<float*>(fftAlignedAlloc(buffer_floats * sizeof(float)));
  // The pointers start out null and fftAlignedFree ignores null, so destroy can also release a
  // partly built object.
  if (!fft->data_ || !fft->scratch_in_ || !fft->scratch_out_ || !fft->scratch_work_) {
    destroy(fft);
    return nullptr;
  }
  std::memset(fft->scratch_in_, 0, buffer_floats * sizeof(float));
  std::memset(fft->scratch_out_, 0, buffer_floats * sizeof(float));
  std::memset(fft->scratch_work_, 0, buffer_floats * sizeof(float));
  fft->e_ = fft->data_;
  fft->twiddles_ = fftAlignUp(fft->data_ + e_floats);

  const int total = 4 * m;
  for (int k = 0; k < m; ++k) {
    for (int j = 0; j < 4; ++j) {
      const double angle = -kFftTwoPi * double(j) * double(k) / double(total);
      fft->e_[8 * k + j] = float(std::cos(angle));
      fft->e_[8 * k + 4 + j] = float(std::sin(angle));
    }
  }
  if (kind == kReal) {
    float* split = fft->e_ + 8 * m;
    // Cosines of k = 0 .. N/4, then the sines.
    for (int k = 0; k <= n / 4; ++k) {
      const double angle = -kFftTwoPi * double(k) / double(n);
      split[k] = float(std::cos(angle));
      split[n / 4 + 1 + k] = float(std::sin(angle));
    }
  }
  float* tw = fft->twiddles_;
  span = 1;
  for (int i = 0; i < count; ++i) {
    const int radix = factors[i];
    // This order, k outside and r inside with 8 floats each, is the one fftStageIn reads in, and
    // complexTransform steps over a stage by the same count. The lanes share one value because
    // they run separate transforms in lockstep. The first stage's entries are not loaded but still
    // take up room.
    for (int k = 0; k < span; ++k) {
      for (int r = 1; r < radix; ++r) {
        const double angle = -kFftTwoPi * double(r) * double(k) / double(span * radix);
        for (int lane = 0; lane < 4; ++lane) {
          tw[lane] = float(std::cos(angle));
          tw[4 + lane] = float(std::sin(angle));
        }
        tw += 8;
      }
    }
    span *= radix;
  }
  return fft;
}

void SimdFft::destroy(SimdFft* fft) {
  if (fft == nullptr) return;
  fftAlignedFree(fft->data_);
  fftAlignedFree(fft->scratch_in_);
  fftAlignedFree(fft->scratch_out_);
  fftAlignedFree(fft->scratch_work_);
  delete fft;
}

void SimdFft::complexTransform(const float* src, float* dst, float* a, float* b,
                               bool backward) const {
  const int m = n_vectors_;
  // Lane j of vector q holds value 4q + j: four interleaved sub-transforms.
  for (int q = 0; q < m; ++q) {
    const __m128 lo = _mm_loadu_ps(src + 8 * q);
    const __m128 hi = _mm_loadu_ps(src + 8 * q + 4);
    fftStoreCx(a, q, {{_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))},
                      {_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))}});
  }
  // Stockham passes, each reading one buffer and writing the other.
  const float* tw = twiddles_;
  int span = 1;
  float* in = a;
  float* out = b;
  // The join uses fftMul in both directions, so going backward flips the sign of the sines
  // instead.
  const float sign = backward ? -1.f : 1.f;
  for (int s = 0; s < factors_[1]; ++s) {
    const int radix = factors_[2 + s];
    switch (radix) {
      case 2:
        fftStage<2>(in, out, tw, m, span, backward);
        break;
      case 3:
        fftStage<3>(in, out, tw, m, span, backward);
        break;
      case 4:
        fftStage<4>(in, out, tw, m, span, backward);
        break;
      default:
        fftStage<5>(in, out, tw, m, span, backward);
        break;
    }
    tw += 8 * (radix - 1) * span;
    span *= radix;
    // After the swap, in names the buffer just written, so the join reads the right one whatever
    // the number of passes. With m = 1 there are no passes and it still names a.
    float* t = in;
    in = out;
    out = t;
  }
  // Join the four lanes: X[k + q m] = sum_j W^(j k) Y_j[k] W4^(j q).
  const FftV4 wsign = fftSplat(sign);
  const int vector_end = m - m % 4;
  for (int k0 = 0; k0 < vector_end; k0 += 4) {
    // Four consecutive k at once: transpose so lanes run over k.
    FftCx v[4];
    for (int i = 0; i < 4; ++i) {
      v[i] = fftMul(fftLoadCx(in, k0 + i), fftLoad(e_ + 8 * (k0 + i)),
                    fftLoad(e_ + 8 * (k0 + i) + 4) * wsign);
    }
    // Before this, v[i] holds bin k0 + i of all four lanes; after it, v[j] holds lane j for four
    // bins, so that the butterfly can combine lanes.
    _MM_TRANSPOSE4_PS(v[0].re.v, v[1].re.v, v[2].re.v, v[3].re.v);
    _MM_TRANSPOSE4_PS(v[0].im.v, v[1].im.v, v[2].im.v, v[3].im.v);
    if (backward) {
      fftButterfly<4, true>(v);
    } else {
      fftButterfly<4, false>(v);
    }
    for (int q = 0; q < 4; ++q) {
      float* x = dst + 2 * (k0 + q * m);
      _mm_storeu_ps(x, _mm_unpacklo_ps(v[q].re.v, v[q].im.v));
      _mm_storeu_ps(x + 4, _mm_unpackhi_ps(v[q].re.v, v[q].im.v));
    }
  }
  alignas(16) float re[4], im[4];
  for (int k = vector_end; k < m; ++k) {
    const FftCx y = fftMul(fftLoadCx(in, k), fftLoad(e_ + 8 * k), fftLoad(e_ + 8 * k + 4) * wsign);
    fftStore(re, y.re);
    fftStore(im, y.im);
    const float s0r = re[0] + re[2], s0i = im[0] + im[2];
    const float d0r = re[0] - re[2], d0i = im[0] - im[2];
    const float s1r = re[1] + re[3], s1i = im[1] + im[3];
    float d1r = re[1] - re[3], d1i = im[1] - im[3];
    // times -i forward, +i backward
    const float rr = backward ? -d1i : d1i;
    const float ri = backward ? d1r : -d1r;
    d1r = rr;
    d1i = ri;
    float* x0 = dst + 2 * k;
    x0[0] = s0r + s1r;
    x0[1] = s0i + s1i;
    x0[2 * m] = d0r + d1r;
    x0[2 * m + 1] = d0i + d1i;
    x0[4 * m] = s0r - s1r;
    x0[4 * m + 1] = s0i - s1i;
    x0[6 * m] = d0r - d1r;
    x0[6 * m + 1] = d0i - d1i;
  }
}

void SimdFft::transform(const float* input, float* output, float* work, int direction) {
  const bool backward = direction == kBackward;
  const size_t floats = kind_ == kComplex ? size_t(2) * size_t(n_) : size_t(n_);
  // alloca memory lasts until transform returns, so it has to be taken here and not in a helper.
  // At the largest complex size each block is 131072 + 64 bytes of the calling thread's stack.
  if (work == nullptr) {
    work = fftAlignUp(alloca(floats * sizeof(float) + 64));
  }
  float* extra = fftAlignUp(alloca(floats * sizeof(float) + 64));
  if (kind_ == kComplex) {
    complexTransform(input, output, work, extra, backward);
    return;
  }
  const int half = n_ / 2;
  const float* split = e_ + 8 * n_vectors_;
  // Twiddle W^k for k up to N / 2, from the table to N / 4 by symmetry.
  const float* split_sin = split + n_ / 4 + 1;
  // For N = 16, k = 6 reads entry 2, (0.7071, -0.7071), and gives (-0.7071, -0.7071), which is
  // W^6. The forward split stays within N / 4; the backward loop goes beyond it.
  auto twiddle = [&](int k, float& wr, float& wi) {
    if (k <= n_ / 4) {
      wr = split[k];
      wi = split_sin[k];
    } else {
      // W^k = -conj(W^(N/2 - k))
      wr = -split[half - k];
      wi = split_sin[half - k];
    }
  };
  if (!backward) {
    complexTransform(input, output, work, extra, false);
    // Z[0] has the sum of the even samples as its real part and that of the odd ones as its
    // imaginary part. Adding them gives bin 0, subtracting them bin N / 2.
    const float z0r = output[0], z0i = output[1];
    output[0] = z0r + z0i;
    output[1] = z0r - z0i;
    // Bins k .. k+3 with their mirrors half-k-3 .. half-k, four at a time
    // while the two groups stay apart.
    const __m128 v_half = _mm_set1_ps(0.5f);
    int k = 1;
    // For N = 32, half is 16: k = 1 handles bins 1 to 4 and 12 to 15, k = 5 fails the test, and
    // the scalar loop takes 5 to 8 with their mirrors. The work is in place, so both groups are
    // loaded before either is stored. k + 3 stays under N / 4, so the split table is read
    // directly.
    for (; 2 * k + 6 < half; k += 4) {
      const int c = half - k - 3;
      const __m128 a_lo = _mm_loadu_ps(output + 2 * k), a_hi = _mm_loadu_ps(output + 2 * k + 4);
      const __m128 ar = _mm_shuffle_ps(a_lo, a_hi, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 ai = _mm_shuffle_ps(a_lo, a_hi, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 b_lo = _mm_loadu_ps(output + 2 * c), b_hi = _mm_loadu_ps(output + 2 * c + 4);
      // Reversed so lane i holds bin half - k - i; conjugated.
      const __m128 br = _mm_shuffle_ps(b_hi, b_lo, _MM_SHUFFLE(0, 2, 0, 2));
      const __m128 bi = _mm_sub_ps(_mm_setzero_ps(), _mm_shuffle_ps(b_hi, b_lo, _MM_SHUFFLE(1, 3, 1, 3)));
      // er and ei are the spectrum of the even samples, o_r and o_i that of the odd ones. Bin k is
      // E + W^k O and bin half - k is the conjugate of E - W^k O, so one pair of inputs yields
      // both outputs.
      const __m128 er = _mm_mul_ps(v_half, _mm_add_ps(ar, br));
      const __m128 ei = _mm_mul_ps(v_half, _mm_add_ps(ai, bi));
      const __m128 o_r = _mm_mul_ps(v_half, _mm_sub_ps(ai, bi));
      const __m128 o_i = _mm_mul_ps(v_half, _mm_sub_ps(br, ar));
      const __m128 wr = _mm_loadu_ps(split + k), wi = _mm_loadu_ps(split_sin + k);
      const __m128 tr = _mm_sub_ps(_mm_mul_ps(wr, o_r), _mm_mul_ps(wi, o_i));
      const __m128 ti = _mm_add_ps(_mm_mul_ps(wr, o_i), _mm_mul_ps(wi, o_r));
      const __m128 xr = _mm_add_ps(er, tr), xi = _mm_add_ps(ei, ti);
      _mm_storeu_ps(output + 2 * k, _mm_unpacklo_ps(xr, xi));
      _mm_storeu_ps(output + 2 * k + 4, _mm_unpackhi_ps(xr, xi));
      const __m128 yr = _mm_sub_ps(er, tr), yi = _mm_sub_ps(ti, ei);
      // Back to ascending order for the mirror group.
      const __m128 yr_rev = _mm_shuffle_ps(yr, yr, _MM_SHUFFLE(0, 1, 2, 3));
      const __m128 yi_rev = _mm_shuffle_ps(yi, yi, _MM_SHUFFLE(0, 1, 2, 3));
      _mm_storeu_ps(output + 2 * c, _mm_unpacklo_ps(yr_rev, yi_rev));
      _mm_storeu_ps(output + 2 * c + 4, _mm_unpackhi_ps(yr_rev, yi_rev));
    }
    for (; k <= half / 2; ++k) {
      const int c = half - k;
      const float ar = output[2 * k], ai = output[2 * k + 1];
      const float br = output[2 * c], bi = -output[2 * c + 1];  // conj(Z[half - k])
      const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
      // O = -i (Z - conj) / 2
      const float or_ = 0.5f * (ai - bi), oi = -0.5f * (ar - br);
      float wr, wi;
      twiddle(k, wr, wi);
      const float tr = wr * or_ - wi * oi, ti = wr * oi + wi * or_;
      output[2 * k] = er + tr;
      output[2 * k + 1] = ei + ti;
      if (c != k) {
        output[2 * c] = er - tr;
        output[2 * c + 1] = -(ei - ti);
      }
    }
    return;
  }
  // Backward: rebuild the half-length complex spectrum, then invert it.
  output[0] = input[0] + input[1];
  output[1] = input[0] - input[1];
  // Each step reads bins k and half - k of the input, so output must be another array, or later
  // steps would read replaced values.
  for (int k = 1; k < half; ++k) {
    const int c = half - k;
    const float ar = input[2 * k], ai = input[2 * k + 1];
    const float br = input[2 * c], bi = -input[2 * c + 1];
    const float er = ar + br, ei = ai + bi;
    const float dr = ar - br, di = ai - bi;
    float wr, wi;
    twiddle(k, wr, wi);
    wi = -wi;
    const float or_ = dr * wr - di * wi, oi = dr * wi + di * wr;
    output[2 * k] = er - oi;
    output[2 * k + 1] = ei + or_;
  }
  // complexTransform wants its source apart from its destination, so the spectrum moves to extra.
  // That uses up extra as scratch, hence the third buffer.
  std::memcpy(extra, output, floats * sizeof(float));
  float* spare = fftAlignUp(alloca(floats * sizeof(float) + 64));
  complexTransform(extra, output, work, spare, true);
}

void SimdFft::transformOrdered(const float* input, float* output, int direction) {
  const size_t floats = kind_ == kComplex ? size_t(2) * size_t(n_) : size_t(n_);
  const float* in = input;
  // An in-place call is diverted to the scratch copy as well, because transform needs distinct
  // arrays.
  if (!fftAligned(input) || input == output) {
    std::memcpy(scratch_in_, input, floats * sizeof(float));
    in = scratch_in_;
  }
  float* out = fftAligned(output) ? output : scratch_out_;
  transform(in, out, scratch_work_, direction);
  if (kind_ == kReal && direction == kBackward) {
    // With real N = 480 this makes a round trip multiply the data by 240 instead of 480.
    for (size_t i = 0; i < floats; ++i) out[i] *= 0.5f;
  }
  if (out != output) std::memcpy(output, out, floats * sizeof(float));
}

}  // namespace webrtc
