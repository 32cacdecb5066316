// The fixed-point signal-processing library against plain 64-bit and
// double-precision references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"

namespace {

// Runs the fixed-point routines on seeded or hand-picked input and compares them with references
// in 64-bit integers or double. The fixture calls WebRtcSpl_Init before each test, because some
// routines are reached through function pointers. The three helpers model how a wide result is
// narrowed: splRefLow16 keeps the low 16 bits (40000 becomes -25536), while the others saturate or
// wrap to 32 bits. Routines with an exact reference mostly sit in kSplOpCases, which SplOps runs
// for several rounds; the recursive and approximate ones have tests with tolerances.
int16_t splRefLow16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Saturates instead of wrapping: 40000 becomes 32767.
int16_t splRefSat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }
// Models a 32-bit accumulator that overflows. Going through uint32_t avoids signed overflow:
// 2147483648 becomes INT32_MIN.
int32_t splRefWrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

class SignalProcessingLibraryTest : public ::testing::Test {
 public:
  void SetUp() override { WebRtcSpl_Init(); }
  // Both bounds are inclusive, so the defaults can produce -32768, the value whose negation does
  // not fit in 16 bits.
  std::vector<int16_t> randomVector(size_t n, int16_t lo = -32768, int16_t hi = 32767) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int16_t> v(n);
    for (auto& x : v) x = static_cast<int16_t>(d(rng_));
    return v;
  }
  // Googletest builds a new fixture for each test, so the sequence restarts at this seed and does
  // not depend on test order. It is public because the lambdas in kSplOpCases draw from it.
  std::mt19937 rng_{12345};
};
using SignalProcessingLibrary = SignalProcessingLibraryTest;

TEST_F(SignalProcessingLibrary, InitFillsThePointersOnce) {
  const auto first = WebRtcSpl_MaxAbsValueW16;
  ASSERT_NE(first, nullptr);
  // SetUp has already run Init once; a second call must leave the chosen routine in place.
  WebRtcSpl_Init();
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16, first);
  for (void* p : {reinterpret_cast<void*>(WebRtcSpl_MaxAbsValueW32),
                  reinterpret_cast<void*>(WebRtcSpl_MaxValueW16),
                  reinterpret_cast<void*>(WebRtcSpl_MaxValueW32),
                  reinterpret_cast<void*>(WebRtcSpl_MinValueW16),
                  reinterpret_cast<void*>(WebRtcSpl_MinValueW32),
                  reinterpret_cast<void*>(WebRtcSpl_CrossCorrelation),
                  reinterpret_cast<void*>(WebRtcSpl_DownsampleFast),
                  reinterpret_cast<void*>(WebRtcSpl_ScaleAndAddVectorsWithRound)}) {
    EXPECT_NE(p, nullptr);
  }
}

TEST_F(SignalProcessingLibrary, Extremes) {
  const int16_t v[] = {3, -32768, 7, 7};
  // The magnitude of -32768 is 32768, one more than int16_t holds, so the result saturates. The
  // 32-bit case with INT32_MIN behaves the same way.
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v, 4), 32767);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW16(v, 0), 0);
  const int32_t w[] = {5, INT32_MIN, -9};
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW32(w, 3), 0x7FFFFFFF);
  EXPECT_EQ(WebRtcSpl_MaxAbsValueW32(w + 2, 1), 9);
  // An empty input yields the starting value of the search: the lowest value for a maximum, the
  // highest for a minimum.
  EXPECT_EQ(WebRtcSpl_MaxValueW16(v, 0), -32768);
  EXPECT_EQ(WebRtcSpl_MinValueW16(v, 0), 32767);
  EXPECT_EQ(WebRtcSpl_MaxValueW32(w, 0), INT32_MIN);
  EXPECT_EQ(WebRtcSpl_MinValueW32(w, 0), INT32_MAX);
  EXPECT_EQ(WebRtcSpl_MaxValueW16(v, 4), 7);
  EXPECT_EQ(WebRtcSpl_MinValueW32(w, 3), INT32_MIN);
  // The value 7 stands at indices 2 and 3; the first one is reported.
  EXPECT_EQ(WebRtcSpl_MaxIndexW16(v, 4), 2u);
  EXPECT_EQ(WebRtcSpl_MaxIndexW32(w, 3), 0u);
  EXPECT_EQ(WebRtcSpl_MaxIndexW16(v, 0), 0u);
  // Unlike MaxAbsValueW16, this search returns the element with its sign, so -32768 comes back as
  // it is. The pair 5 and -5 gives 5, and an empty input gives 32767.
  const struct {
    std::vector<int16_t> in;
    int16_t out;
  } abs_cases[] = {{{-5, 3}, -5},
                   {{5, -5}, 5},
                   {{-32768, 32767}, -32768},
                   {{4, 4}, 4},
                   {{}, 32767}};
  for (const auto& c : abs_cases) {
    EXPECT_EQ(WebRtcSpl_MaxAbsElementW16(c.in.data(), c.in.size()), c.out);
  }
}

// The peak search takes eight samples at a time and the rest one by one:
// the peak is found in a lane of any block and in the tail, by sign.
TEST_F(SignalProcessingLibrary, MaxAbsFindsThePeakInEveryLaneAndTheTail) {
  // Length 7 has no full block, and 9 has one block plus a tail holding the peak at index 8. In
  // the 960 cases, 517 = 64 * 8 + 5 is lane 5 of an inner block and 959 is the last lane of the
  // last block.
  const struct {
    size_t length;
    size_t at;
    int16_t peak;
    int16_t expected;
  } cases[] = {{7, 6, -300, 300},      {8, 7, 300, 300},       {9, 8, -301, 301},
               {17, 3, -32768, 32767}, {17, 16, 32767, 32767}, {960, 517, -1234, 1234},
               {960, 959, 999, 999},   {1, 0, -1, 1}};
  for (const auto& c : cases) {
    std::vector<int16_t> v(c.length);
    // The alternating background makes the peak compete with both signs in its block.
    for (size_t i = 0; i < c.length; ++i) v[i] = static_cast<int16_t>(i % 2 == 0 ? 100 : -100);
    v[c.at] = c.peak;
    EXPECT_EQ(c.expected, WebRtcSpl_MaxAbsValueW16(v.data(), c.length)) << c.length << " " << c.at;
  }
}

TEST_F(SignalProcessingLibrary, Division) {
  // A zero denominator returns the largest int32_t instead of trapping.
  EXPECT_EQ(WebRtcSpl_DivW32W16(100, 0), 2147483647);
  // Division truncates toward zero, so -3.5 becomes -3.
  EXPECT_EQ(WebRtcSpl_DivW32W16(-7, 2), -3);
  // The true quotient is 2147483648, which does not fit, so the result saturates.
  EXPECT_EQ(WebRtcSpl_DivW32W16(INT32_MIN, -1), 2147483647);
  EXPECT_EQ(WebRtcSpl_DivW32W16(INT32_MIN, 1), INT32_MIN);
  // num / den in Q31 for a normalised denominator.
  for (const auto& [num, den] : std::vector<std::pair<int32_t, int32_t>>{
           {1 << 29, 1 << 30}, {300000000, 1500000000}, {7, 0x7FFF0000}, {1000000000, 1073741824}}) {
    // The denominator is passed as its upper 16 bits and the next 15 bits, because a signed 16-bit
    // low half has no room for a 16th. For 1500000000, hi is 22888, the remainder is 12032 and low
    // is 6016.
    const int16_t hi = static_cast<int16_t>(den >> 16);
    const int16_t low = static_cast<int16_t>((den - (int32_t{hi} << 16)) >> 1);
    const double want = static_cast<double>(num) / den * 2147483648.0;
    // The fixed 64 covers tiny quotients: 7 / 0x7FFF0000 is about 7 in Q31, where the relative
    // part allows next to nothing.
    EXPECT_NEAR(WebRtcSpl_DivW32HiLow(num, hi, low), want, std::abs(want) * 1e-4 + 64)
        << num << " / " << den;
  }
}

TEST_F(SignalProcessingLibrary, SquareRoots) {
  // The counter is 64-bit because the last step goes past INT32_MAX.
  for (int64_t v = 0; v <= INT32_MAX; v += 9973) {
    const int32_t x = static_cast<int32_t>(v);
    // A double holds any int32_t exactly, so the floor is a dependable reference for an exact
    // match. WebRtcSpl_Sqrt is only held to a tolerance.
    const int64_t floor_root = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(x))));
    ASSERT_EQ(WebRtcSpl_SqrtFloor(x), floor_root) << x;
    const double root = std::sqrt(static_cast<double>(x));
    ASSERT_NEAR(WebRtcSpl_Sqrt(x), root, 1 + root * 1e-3) << x;
  }
  // 46340 squared is 2147395600, and 46341 squared already exceeds INT32_MAX.
  EXPECT_EQ(WebRtcSpl_SqrtFloor(INT32_MAX), 46340);
  EXPECT_EQ(WebRtcSpl_Sqrt(0), 0);
  // The root is taken of the magnitude. That includes INT32_MIN below, whose magnitude 2147483648
  // has a root of about 46340.95.
  EXPECT_EQ(WebRtcSpl_Sqrt(-4), WebRtcSpl_Sqrt(4));
  EXPECT_NEAR(WebRtcSpl_Sqrt(INT32_MIN), 46341, 46341e-3);
}

TEST_F(SignalProcessingLibrary, HanningAndRandN) {
  std::vector<int16_t> w256(256);
  WebRtcSpl_GetHanningWindow(w256.data(), 256);
  EXPECT_EQ(w256.front(), 1);
  // The window is only the rising half, ending at 16384, which is 1.0 in Q14.
  EXPECT_EQ(w256.back(), 16384);
  for (size_t i = 1; i < 256; ++i) ASSERT_GT(w256[i], w256[i - 1]);
  std::vector<int16_t> w1024(1024);
  WebRtcSpl_GetHanningWindow(w1024.data(), 1024);
  // The longer window has no finer steps: each entry of the 256-point one is repeated four times,
  // so index 1023 equals entry 255.
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(w1024[i], w256[i / 4]) << i;

  uint32_t seed = 0;
  // From seed 0 the state moves on to 1, and the returned value equals entry 0 of the table.
  EXPECT_EQ(WebRtcSpl_RandN(&seed), 9178);
  EXPECT_EQ(seed, 1u);
  const int16_t first[] = {9178, -7260, 40, 10189, 4894, -3531, -13779, 14764};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kWebRtcSplRandNTable[i], first[i]);
  double sum = 0;
  double sq = 0;
  for (int16_t v : kWebRtcSplRandNTable) {
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  const double mean = sum / 256;
  EXPECT_LT(std::abs(mean), 200);
  // The variance is the mean square minus the squared mean. The sums are kept in double because
  // the squares of a whole table would overflow 32 bits.
  EXPECT_NEAR(std::sqrt(sq / 256 - mean * mean), 7880, 150);
}

TEST_F(SignalProcessingLibrary, DownsampleFastChecksItsInput) {
  const int16_t coefficients[] = {1024, 2048, 1024};
  std::vector<int16_t> in(2 + 19, 4000);  // two samples of history, then the block
  // The 77s are a marker: a refused call must leave the output untouched.
  std::vector<int16_t> out(10, 77);
  // delay 0 and factor 2 over 10 outputs need 19 samples; 18 are one short.
  EXPECT_EQ(WebRtcSpl_DownsampleFast(in.data() + 2, 18, out.data(), 10, coefficients, 3, 2, 0),
            -1);
  for (int16_t v : out) EXPECT_EQ(v, 77);
  EXPECT_EQ(WebRtcSpl_DownsampleFast(in.data() + 2, 19, out.data(), 0, coefficients, 3, 2, 0), -1);
  EXPECT_EQ(WebRtcSpl_DownsampleFast(in.data() + 2, 19, out.data(), 10, coefficients, 0, 2, 0),
            -1);
  // The coefficients add up to 4096, which is 1.0 in Q12, so a constant 4000 passes through
  // unchanged. The first output also reads the two history samples before the block, one fewer
  // than the three taps.
  EXPECT_EQ(WebRtcSpl_DownsampleFast(in.data() + 2, 19, out.data(), 10, coefficients, 3, 2, 0), 0);
  for (int16_t v : out) EXPECT_EQ(v, 4000);
  const int16_t one[] = {1};
  // Each of these three calls has one bad argument: a null input, a negative shift, then a zero
  // length.
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRound(nullptr, 1, one, 1, 0, out.data(), 1), -1);
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRound(one, 1, one, 1, -1, out.data(), 1), -1);
  EXPECT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRound(one, 1, one, 1, 0, out.data(), 0), -1);
}

// One operation checked against a plain 64-bit reference on seeded vectors.
struct SplOpCase {
  // Also used as the test name suffix, so it must be unique and contain only letters and digits.
  const char* name;
  std::function<void(SignalProcessingLibraryTest&)> check;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplOpCase. It makes a failure show the name instead of raw bytes.
void PrintTo(const SplOpCase& c, std::ostream* os) { *os << c.name; }

// The checks take the base fixture, since SplOpCase is declared before this class. Their downcast
// to SplOps is valid because MatchesReference passes itself.
class SplOps : public SignalProcessingLibraryTest,
               public ::testing::WithParamInterface<SplOpCase> {
 public:
  std::vector<int16_t> vec(size_t n, int16_t lo = -32768, int16_t hi = 32767) {
    return randomVector(n, lo, hi);
  }
};

TEST_P(SplOps, MatchesReference) {
  // The generator runs on between rounds, so each round sees new vectors. A failed ASSERT returns
  // only from the lambda, and the remaining rounds still run.
  for (int round = 0; round < 20; ++round) GetParam().check(*this);
}

// 97 is 12 * 8 + 1, so code that works in blocks of 2, 4 or 8 is left with a tail.
constexpr size_t kSplN = 97;

const SplOpCase kSplOpCases[] = {
    {"VectorBitShiftW16",
     [](SignalProcessingLibraryTest& t) {
       auto in = static_cast<SplOps&>(t).vec(kSplN);
       for (int16_t shift : {int16_t{3}, int16_t{0}, int16_t{-2}}) {
         std::vector<int16_t> out(kSplN);
         WebRtcSpl_VectorBitShiftW16(out.data(), kSplN, in.data(), shift);
         for (size_t i = 0; i < kSplN; ++i) {
           // A positive shift goes right, a negative one left. The left shift is written as a
           // multiplication so it is defined for negative samples. With shift -2, 32767 becomes
           // 131068, whose low 16 bits are -4.
           const int64_t want = shift > 0 ? in[i] >> shift : int64_t{in[i]} * (1 << -shift);
           ASSERT_EQ(out[i], splRefLow16(want));
         }
       }
     }},
    {"VectorBitShiftW32ToW16",
     [](SignalProcessingLibraryTest& t) {
       std::vector<int32_t> in(kSplN);
       // At shift 8 the largest input gives 19531 and fits; at 0 and -3 most values lie outside 16
       // bits and exercise the saturation.
       std::uniform_int_distribution<int32_t> d(-5000000, 5000000);
       for (auto& x : in) x = d(t.rng_);
       for (int shift : {8, 0, -3}) {
         std::vector<int16_t> out(kSplN);
         WebRtcSpl_VectorBitShiftW32ToW16(out.data(), kSplN, in.data(), shift);
         for (size_t i = 0; i < kSplN; ++i) {
           const int64_t want = shift >= 0 ? in[i] >> shift : int64_t{in[i]} * (1 << -shift);
           ASSERT_EQ(out[i], splRefSat16(want));
         }
       }
     }},
    {"ScaleVector",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto in = s.vec(kSplN);
       std::vector<int16_t> out(kSplN);
       WebRtcSpl_ScaleVector(in.data(), out.data(), -12345, kSplN, 13);
       for (size_t i = 0; i < kSplN; ++i) {
         // The result wraps instead of saturating: 32767 * -12345 >> 13 is -49379, stored as
         // 16157.
         ASSERT_EQ(out[i], splRefLow16((int64_t{in[i]} * -12345) >> 13));
       }
     }},
    {"ElementwiseVectorMult",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto in = s.vec(kSplN);
       // Window values stay within 0 to 1.0 in Q14, so a product shifted by 14 is no larger in
       // magnitude than its sample.
       auto win = s.vec(kSplN, 0, 16384);
       std::vector<int16_t> out(kSplN);
       WebRtcSpl_ElementwiseVectorMult(out.data(), in.data(), win.data(), kSplN, 14);
       for (size_t i = 0; i < kSplN; ++i) {
         ASSERT_EQ(out[i], splRefLow16((int64_t{in[i]} * win[i]) >> 14));
       }
     }},
    {"AffineTransformVector",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto in = s.vec(kSplN);
       std::vector<int16_t> out(kSplN);
       // The offset is added before the shift, so 1 << 20 raises each output by 32.
       WebRtcSpl_AffineTransformVector(out.data(), in.data(), 30000, 1 << 20, 15, kSplN);
       for (size_t i = 0; i < kSplN; ++i) {
         ASSERT_EQ(out[i], splRefLow16(splRefWrap32(int64_t{in[i]} * 30000 + (1 << 20)) >> 15));
       }
     }},
    {"ScaleAndAddVectorsWithRound",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto a = s.vec(kSplN);
       auto b = s.vec(kSplN);
       std::vector<int16_t> out(kSplN);
       ASSERT_EQ(WebRtcSpl_ScaleAndAddVectorsWithRound(a.data(), 16384, b.data(), 16383, 15,
                                                       out.data(), kSplN),
                 0);
       for (size_t i = 0; i < kSplN; ++i) {
         // 16384 is half of 1 << 15 and rounds to nearest. The weights add up to 32767, just under
         // 1.0 in Q15, so the sum fits in 16 bits.
         ASSERT_EQ(out[i], splRefLow16((int64_t{a[i]} * 16384 + int64_t{b[i]} * 16383 + 16384) >> 15));
       }
     }},
    {"DotProductWithScale",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto a = s.vec(kSplN);
       auto b = s.vec(kSplN);
       for (int shift : {0, 4}) {
         int64_t want = 0;
         // Each product is shifted before it is added. Two products of 15 at shift 4 give 0 + 0,
         // whereas shifting their sum would give 1.
         for (size_t i = 0; i < kSplN; ++i) want += (int64_t{a[i]} * b[i]) >> shift;
         ASSERT_EQ(WebRtcSpl_DotProductWithScale(a.data(), b.data(), kSplN, shift),
                   std::clamp<int64_t>(want, INT32_MIN, INT32_MAX));
       }
       // 4000 * 32767 * 32767 is about 4.3e12, far above INT32_MAX.
       std::vector<int16_t> loud(4000, 32767);  // saturates
       ASSERT_EQ(WebRtcSpl_DotProductWithScale(loud.data(), loud.data(), loud.size(), 0), INT32_MAX);
     }},
    {"EnergyAndAutoCorrelation",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto in = s.vec(kSplN);
       int scale = -1;
       const int32_t energy = WebRtcSpl_Energy(in.data(), kSplN, &scale);
       int64_t want = 0;
       // The routine chooses the scale itself and returns it through the pointer. The reference
       // has to shift each product by that same amount to match exactly.
       for (int16_t x : in) want += (int64_t{x} * x) >> scale;
       ASSERT_EQ(energy, want);  // the scale keeps it in 32 bits
       ASSERT_LE(want, INT32_MAX);
       int32_t corr[5];
       // Order 4 means lags 0 to 4, hence five results. The call overwrites scale, so the sums
       // below use the new shift and not the one from the energy.
       ASSERT_EQ(WebRtcSpl_AutoCorrelation(in.data(), kSplN, 4, corr, &scale), 5u);
       for (size_t lag = 0; lag <= 4; ++lag) {
         int64_t c = 0;
         // Lag 0 has 97 products and lag 4 only 93, because no sample past the end is read.
         for (size_t j = 0; j + lag < kSplN; ++j) c += (int64_t{in[j]} * in[j + lag]) >> scale;
         ASSERT_EQ(corr[lag], c);
       }
       std::vector<int16_t> zeros(10, 0);
       ASSERT_EQ(WebRtcSpl_Energy(zeros.data(), 10, &scale), 0);
       ASSERT_EQ(scale, 0);
     }},
    {"CrossCorrelation",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       // With samples up to 4000, 40 products add up to at most 640000000, which fits in 32 bits
       // even in the unshifted call.
       auto a = s.vec(40, -4000, 4000);
       auto b = s.vec(80, -4000, 4000);
       int32_t out[20];
       WebRtcSpl_CrossCorrelation(out, a.data(), b.data(), 40, 20, 2, 2);
       for (size_t i = 0; i < 20; ++i) {
         int64_t c = 0;
         for (size_t j = 0; j < 40; ++j) c += (int64_t{a[j]} * b[2 * i + j]) >> 2;
         ASSERT_EQ(out[i], c);
       }
       // A step of -1 walks backwards through b, so the pointer starts in the middle. The reads
       // cover b[21] to b[79].
       WebRtcSpl_CrossCorrelation(out, a.data(), b.data() + 40, 40, 20, 0, -1);
       for (size_t i = 0; i < 20; ++i) {
         int64_t c = 0;
         for (size_t j = 0; j < 40; ++j) c += int64_t{a[j]} * b[40 - i + j];
         ASSERT_EQ(out[i], c);
       }
     }},
    {"FastQ12Filters",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       // Five taps look back four samples, so the first four entries serve as history and the
       // block starts at index 4.
       auto in = s.vec(kSplN + 4);
       const int16_t b[] = {1200, -800, 2500, 400, -300};
       std::vector<int16_t> out(kSplN);
       WebRtcSpl_FilterMAFastQ12(in.data() + 4, out.data(), b, 5, kSplN);
       for (size_t i = 0; i < kSplN; ++i) {
         int64_t sum = 0;
         for (size_t j = 0; j < 5; ++j) sum += int64_t{b[j]} * in[i + 4 - j];
         // The bounds are the 16-bit limits in Q12. 134215679 is 32767 * 4096 + 2047, so after
         // adding 2048 and shifting by 12 it gives exactly 32767.
         ASSERT_EQ(out[i], splRefLow16((std::clamp<int64_t>(sum, -134217728, 134215679) + 2048) >> 12));
       }
       const int16_t a[] = {4096, -2000, 900};
       // The first two entries are the past outputs that the recursion reads. The filter writes
       // from index 2 on and finds them just before its output pointer.
       std::vector<int16_t> ar(kSplN + 2, 0);
       ar[0] = 100;
       ar[1] = -50;
       WebRtcSpl_FilterARFastQ12(in.data(), ar.data() + 2, a, 3, kSplN);
       for (size_t i = 0; i < kSplN; ++i) {
         // The reference feeds back the routine's own rounded outputs, so rounding errors do not
         // pile up and the match can be exact.
         const int64_t sum = int64_t{a[0]} * in[i] - int64_t{a[1]} * ar[i + 1] - int64_t{a[2]} * ar[i];
         ASSERT_EQ(ar[i + 2], splRefLow16((std::clamp<int64_t>(sum, -134217728, 134215679) + 2048) >> 12));
       }
     }},
    {"DownsampleFast",
     [](SignalProcessingLibraryTest& t) {
       auto& s = static_cast<SplOps&>(t);
       auto in = s.vec(3 + 160);
       const int16_t coef[] = {-200, 1100, 2300, 1100};
       std::vector<int16_t> out(80);
       ASSERT_EQ(WebRtcSpl_DownsampleFast(in.data() + 3, 160, out.data(), 80, coef, 4, 2, 1), 0);
       for (size_t k = 0; k < 80; ++k) {
         // Delay 1 and factor 2 make the last output use sample 1 + 2 * 79 = 159, the final one of
         // the block.
         const size_t i = 1 + 2 * k;
         int64_t sum = 2048;
         for (size_t j = 0; j < 4; ++j) sum += int64_t{coef[j]} * in[3 + i - j];
         // Here the result saturates: the coefficient magnitudes add up to 4700, more than 4096,
         // so loud input can exceed 16 bits after the shift.
         ASSERT_EQ(out[k], splRefSat16(splRefWrap32(sum) >> 12));
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Ops, SplOps, ::testing::ValuesIn(kSplOpCases),
                         [](const ::testing::TestParamInfo<SplOpCase>& info) {
                           return std::string(info.param.name);
                         });

// Autocorrelation of a seeded AR(p) process, the same recursion in double.
std::vector<double> splLevinsonDouble(const std::vector<double>& r, size_t order) {
  std::vector<double> a(order + 1, 0.0);
  a[0] = 1;
  // The error starts at r[0], which must not be zero because each step divides by it.
  double err = r[0];
  for (size_t i = 1; i <= order; ++i) {
    double acc = r[i];
    for (size_t j = 1; j < i; ++j) acc += a[j] * r[i - j];
    // For r = {1000, 500} the first step gives k = -0.5, so a becomes {1, -0.5} and the error
    // falls to 750.
    const double k = -acc / err;
    // Each new coefficient needs the old values at j and i - j, so the update goes into a copy.
    // Working in place would mix old and new ones.
    std::vector<double> next = a;
    for (size_t j = 1; j < i; ++j) next[j] = a[j] + k * a[i - j];
    next[i] = k;
    a = next;
    err *= 1 - k * k;
  }
  return a;
}

TEST_F(SignalProcessingLibrary, LevinsonDurbinFollowsTheDoubleRecursion) {
  for (size_t order : {size_t{1}, size_t{4}, size_t{10}}) {
    // A stable all-pole process driven by seeded noise.
    std::normal_distribution<double> noise(0, 1000);
    std::vector<double> x(4000, 0.0);
    const double poles[] = {1.2, -0.6, 0.1};
    // Starts at 3 because the recursion reads three earlier samples; those stay zero.
    for (size_t n = 3; n < x.size(); ++n) {
      x[n] = noise(rng_) + poles[0] * x[n - 1] + poles[1] * x[n - 2] + poles[2] * x[n - 3];
    }
    std::vector<int16_t> pcm(x.size());
    for (size_t n = 0; n < x.size(); ++n) pcm[n] = splRefSat16(std::lround(x[n]));
    std::vector<int32_t> r(order + 1);
    int scale = 0;
    WebRtcSpl_AutoCorrelation(pcm.data(), pcm.size(), order, r.data(), &scale);
    std::vector<int16_t> a(order + 1);
    std::vector<int16_t> k(order);
    ASSERT_EQ(WebRtcSpl_LevinsonDurbin(r.data(), a.data(), k.data(), order), 1) << order;
    std::vector<double> rd(r.begin(), r.end());
    // The reference uses the integer autocorrelation, so only the recursion is compared. The scale
    // does not matter, since the coefficients depend on ratios of r.
    const std::vector<double> want = splLevinsonDouble(rd, order);
    EXPECT_EQ(a[0], 4096);
    for (size_t i = 1; i <= order; ++i) {
      // Coefficients are in Q12, so the allowed difference of 6 is about 0.0015.
      EXPECT_NEAR(a[i], want[i] * 4096, 6) << "order " << order << " coefficient " << i;
    }
  }
  // Order 1 is always stable: the first reflection coefficient is not tested.
  const int32_t edge[] = {1000, 1000};
  int16_t a1[2];
  int16_t k1[1];
  // These values give k = -1, right on the limit, and the result is still 1.
  EXPECT_EQ(WebRtcSpl_LevinsonDurbin(edge, a1, k1, 1), 1);
  // An impossible autocorrelation is reported as unstable.
  const int32_t bad[] = {1000, 0, 1000};
  int16_t a2[3];
  int16_t k2[2];
  // The first step gives k = 0 and leaves the error at 1000; the second gives k = -1, and this
  // time the result is 0.
  EXPECT_EQ(WebRtcSpl_LevinsonDurbin(bad, a2, k2, 2), 0);
}

TEST_F(SignalProcessingLibrary, FilterARFollowsADoubleFilterAcrossCalls) {
  const int16_t a[] = {4096, -4915, 2048};  // 1 - 1.2 z^-1 + 0.5 z^-2
  // The absolute impulse response of this filter adds up to about 4.5, so inputs up to 3000 keep
  // the output under 15000, clear of saturation.
  auto x = randomVector(200, -3000, 3000);
  // Both state vectors hold two entries, one per past output that the filter needs, and start at
  // zero like the reference.
  std::vector<int16_t> state(2, 0);
  std::vector<int16_t> state_low(2, 0);
  std::vector<int16_t> y(200);
  std::vector<int16_t> y_low(200);
  // Two calls of 100 continue through the state.
  WebRtcSpl_FilterAR(a, 3, x.data(), 100, state.data(), 2, state_low.data(), 2, y.data(),
                     y_low.data(), 100);
  WebRtcSpl_FilterAR(a, 3, x.data() + 100, 100, state.data(), 2, state_low.data(), 2,
                     y.data() + 100, y_low.data() + 100, 100);
  // The reference runs over the 200 samples in one pass, so state lost between the two calls would
  // show up from sample 100 on.
  std::vector<double> yd(200);
  for (size_t n = 0; n < 200; ++n) {
    double v = x[n];
    if (n >= 1) v -= a[1] / 4096.0 * yd[n - 1];
    if (n >= 2) v -= a[2] / 4096.0 * yd[n - 2];
    yd[n] = v;
  }
  for (size_t n = 0; n < 200; ++n) EXPECT_NEAR(y[n], yd[n], 1.0) << n;
}

}  // namespace
