#include <cmath>
#include <cstdlib>

#include "common_audio/signal_processing/signal_processing_library.h"

namespace {

inline int32_t splMathAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t splMathSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t splMathShl(int32_t a, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << (n & 31));
}
inline int32_t splMathAbs(int32_t a) {
  return a == INT32_MIN ? INT32_MAX : (a < 0 ? -a : a);
}
// A 32-bit value in hi/low form: hi the upper 16 bits, low the next 15.
inline int16_t splHi(int32_t v) { return static_cast<int16_t>(v >> 16); }
inline int16_t splLow(int32_t v) {
  return static_cast<int16_t>(splMathSub(v, splMathShl(splHi(v), 16)) >> 1);
}
inline int32_t splFromHiLow(int16_t hi, int16_t low) {
  return splMathAdd(splMathShl(hi, 16), splMathShl(low, 1));
}
// (a_hi, a_low) x (b_hi, b_low): hi x hi plus the two cross terms, doubled.
inline int32_t splMulHiLow(int16_t a_hi, int16_t a_low, int16_t b_hi, int16_t b_low) {
  return splMathShl(splMathAdd(splMathAdd(a_hi * b_hi, (a_hi * b_low) >> 15), (a_low * b_hi) >> 15),
                    1);
}

}  // namespace

int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  if (num == INT32_MIN && den == -1) return 0x7FFFFFFF;
  return num / den;
}

int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // First guess of 1 / den in Q14, then one Newton step: 1/den = a (2 - den a).
  const int16_t approx = static_cast<int16_t>(WebRtcSpl_DivW32W16(0x1FFFFFFF, den_hi));
  int32_t t = splMathAdd(splMathShl(den_hi * approx, 1), splMathShl((den_low * approx) >> 15, 1));
  t = splMathSub(0x7FFFFFFF, t);  // 2 - den a, Q30
  int16_t t_hi = splHi(t);
  int16_t t_low = splLow(t);
  t = splMathShl(splMathAdd(t_hi * approx, (t_low * approx) >> 15), 1);  // 1/den, Q29
  t_hi = splHi(t);
  t_low = splLow(t);
  const int16_t num_hi = splHi(num);
  const int16_t num_low = splLow(num);
  // num / den in Q28, then Q31.
  const int32_t q = splMathAdd(splMathAdd(num_hi * t_hi, (num_hi * t_low) >> 15),
                               (num_low * t_hi) >> 15);
  return splMathShl(q, 3);
}

int32_t WebRtcSpl_SqrtFloor(int32_t value) {
  uint32_t remainder = static_cast<uint32_t>(value);
  uint32_t root = 0;
  for (int n = 15; n >= 0; --n) {
    const uint32_t trial = (root + (uint32_t{1} << n)) << n;
    if (remainder >= trial) {
      remainder -= trial;
      root |= uint32_t{2} << n;
    }
  }
  return static_cast<int32_t>(root >> 1);
}

namespace {

// sqrt(1 + x) for x in Q31 (x in -0.5..0): 1 + x/2 - x^2/8 + x^3/16
// - 5x^4/128 + 7x^5/256, in Q31 with rounding.
int32_t splSqrtSeries(int32_t x) {
  const int64_t q31 = int64_t{1} << 31;
  const int64_t x1 = x;
  const int64_t x2 = (x1 * x1 + (int64_t{1} << 30)) >> 31;
  const int64_t x3 = (x2 * x1 + (int64_t{1} << 30)) >> 31;
  const int64_t x4 = (x3 * x1 + (int64_t{1} << 30)) >> 31;
  const int64_t x5 = (x4 * x1 + (int64_t{1} << 30)) >> 31;
  int64_t s = q31 + x1 / 2 - x2 / 8 + x3 / 16 - 5 * x4 / 128 + 7 * x5 / 256;
  s = std::min<int64_t>(s + 32768, INT32_MAX);  // rounding, kept in range
  return static_cast<int32_t>(s);
}

}  // namespace

int32_t WebRtcSpl_Sqrt(int32_t value) {
  if (value == 0) return 0;
  int32_t a = splMathAbs(value);
  const int sh = WebRtcSpl_NormW32(a);
  a = splMathShl(a, sh);  // in [2^30, 2^31)
  // Rounded to its top 16 bits, unless that would pass the maximum.
  a = a < 0x7FFFFFFF - 32767 ? a + 32768 : 0x7FFFFFFF;
  const int32_t top = (a >> 16) << 16;  // v in Q31, 0.5 <= v < 1
  const int32_t s = splSqrtSeries(splMathAdd(top, INT32_MIN));  // sqrt(v), Q31
  // sqrt(value) = sqrt(v) * 2^((31 - sh) / 2). For an even shift the power
  // is a half-integer: take sqrt(v) / sqrt(2) and one more power.
  int64_t root;
  int exponent;
  if ((sh & 1) == 0) {
    const int64_t scaled = ((static_cast<int64_t>(s >> 16) * 23170 * 2 + 32768) & ~int64_t{1});
    root = scaled;  // Q31 (Q16 x Q15)
    exponent = (32 - sh) / 2;
  } else {
    root = s;
    exponent = (31 - sh) / 2;
  }
  // root is Q31; scale by 2^exponent and drop the 31 fraction bits, rounded.
  const int drop = 31 - exponent;
  return static_cast<int32_t>((root + (int64_t{1} << (drop - 1))) >> drop);
}

int16_t WebRtcSpl_RandN(uint32_t* seed) {
  *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
  return kWebRtcSplRandNTable[*seed >> 23];
}

namespace {

const int16_t* splHanningTable() {
  static const int16_t* const table = [] {
    auto* t = new int16_t[256];  // lives for the process
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i < 256; ++i) {
      t[i] = static_cast<int16_t>(std::lround(16384.0 * (1.0 - std::cos(kPi * (i + 1) / 256)) / 2));
    }
    return t;
  }();
  return table;
}

}  // namespace

void WebRtcSpl_GetHanningWindow(int16_t* window, size_t size) {
  const int16_t* table = splHanningTable();
  // Sizes beyond int16 make no window the table can give.
  const int16_t den = size > 32767 ? int16_t{32767} : static_cast<int16_t>(size);
  const int32_t factor = WebRtcSpl_DivW32W16(0x40000000, den);
  int32_t index = size <= 512 ? -0x200000 : -0x100000;
  for (size_t k = 0; k < size; ++k) {
    index = splMathAdd(index, factor);
    const int32_t entry = index >> 22;
    window[k] = table[entry < 0 ? 0 : (entry > 255 ? 255 : entry)];
  }
}

int16_t WebRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, size_t order) {
  constexpr size_t kMaxOrder = 32;
  if (order > kMaxOrder) return 0;
  int16_t r_hi[kMaxOrder + 1];
  int16_t r_low[kMaxOrder + 1];
  int16_t a_hi[kMaxOrder + 1] = {};
  int16_t a_low[kMaxOrder + 1] = {};
  int16_t up_hi[kMaxOrder + 1] = {};
  int16_t up_low[kMaxOrder + 1] = {};

  const int norm = WebRtcSpl_NormW32(R[0]);
  for (size_t i = 0; i <= order; ++i) {
    const int32_t v = splMathShl(R[i], norm);
    r_hi[i] = splHi(v);
    r_low[i] = splLow(v);
  }
  if (order == 0) {
    A[0] = 4096;
    return 1;
  }

  // K1 = -R[1] / R[0], Q31.
  const int32_t r1 = splFromHiLow(r_hi[1], r_low[1]);
  int32_t k = WebRtcSpl_DivW32HiLow(splMathAbs(r1), r_hi[0], r_low[0]);
  if (r1 > 0) k = -k;
  int16_t k_hi = splHi(k);
  int16_t k_low = splLow(k);
  K[0] = k_hi;
  k >>= 4;  // A[1] in Q27
  a_hi[1] = splHi(k);
  a_low[1] = splLow(k);

  // alpha = R[0] (1 - K^2), normalised.
  auto one_minus_k2 = [&](int16_t hi, int16_t low) {
    int32_t k2 = splMathShl(splMathAdd((hi * low) >> 14, hi * hi), 1);
    return splMathSub(0x7FFFFFFF, splMathAbs(k2));
  };
  int32_t t = one_minus_k2(k_hi, k_low);
  int32_t alpha = splMulHiLow(r_hi[0], r_low[0], splHi(t), splLow(t));
  int alpha_exp = WebRtcSpl_NormW32(alpha);
  alpha = splMathShl(alpha, alpha_exp);
  int16_t alpha_hi = splHi(alpha);
  int16_t alpha_low = splLow(alpha);

  for (size_t i = 2; i <= order; ++i) {
    int32_t sum = 0;
    for (size_t j = 1; j < i; ++j) {
      sum = splMathAdd(sum, splMulHiLow(r_hi[j], r_low[j], a_hi[i - j], a_low[i - j]));
    }
    sum = splMathShl(sum, 4);
    sum = splMathAdd(sum, splFromHiLow(r_hi[i], r_low[i]));

    int32_t kq = WebRtcSpl_DivW32HiLow(splMathAbs(sum), alpha_hi, alpha_low);
    if (sum > 0) kq = -kq;
    const int knorm = WebRtcSpl_NormW32(kq);
    if (alpha_exp <= knorm || kq == 0) {
      kq = splMathShl(kq, alpha_exp);
    } else {
      kq = kq > 0 ? INT32_MAX : INT32_MIN;
    }
    k_hi = splHi(kq);
    k_low = splLow(kq);
    K[i - 1] = k_hi;
    if (std::abs(int{k_hi}) > 32750) return 0;

    for (size_t j = 1; j < i; ++j) {
      int32_t v = splFromHiLow(a_hi[j], a_low[j]);
      v = splMathAdd(v, splMulHiLow(k_hi, k_low, a_hi[i - j], a_low[i - j]));
      up_hi[j] = splHi(v);
      up_low[j] = splLow(v);
    }
    kq >>= 4;
    up_hi[i] = splHi(kq);
    up_low[i] = splLow(kq);

    t = one_minus_k2(k_hi, k_low);
    alpha = splMulHiLow(alpha_hi, alpha_low, splHi(t), splLow(t));
    const int anorm = WebRtcSpl_NormW32(alpha);
    alpha = splMathShl(alpha, anorm);
    alpha_hi = splHi(alpha);
    alpha_low = splLow(alpha);
    alpha_exp += anorm;

    for (size_t j = 1; j <= i; ++j) {
      a_hi[j] = up_hi[j];
      a_low[j] = up_low[j];
    }
  }

  A[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    const int32_t v = splFromHiLow(a_hi[i], a_low[i]);
    A[i] = static_cast<int16_t>(splMathAdd(splMathShl(v, 1), 32768) >> 16);
  }
  return 1;
}
