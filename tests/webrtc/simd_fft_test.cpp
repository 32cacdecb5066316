// The 4-lane FFT against a plain double-precision DFT, its packed layouts,
// scaling and size rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/fft/simd_fft.h"

namespace {

using webrtc::SimdFft;
// Checks which sizes SimdFft accepts, where its bins land in the output, how its round trips scale
// and how closely it follows a direct DFT. FftPtr owns each transform and AlignedFloats each
// aligned buffer, so both are released even when an ASSERT leaves a test early. The DFT test keeps
// its input in double, computes a reference spectrum from it and compares bin by bin with a
// tolerance tied to the largest bin.
constexpr double kFftTestPi = 3.14159265358979323846;

// Routes unique_ptr through SimdFft::destroy instead of delete. A refused size leaves the pointer
// null, and unique_ptr then skips the deleter.
struct FftDeleter {
  void operator()(SimdFft* f) const { SimdFft::destroy(f); }
};
using FftPtr = std::unique_ptr<SimdFft, FftDeleter>;

// Aligned float array.
struct AlignedFloats {
  explicit AlignedFloats(size_t n) : n(n), p(static_cast<float*>(webrtc::fftAlignedAlloc(n * sizeof(float)))) {}
  ~AlignedFloats() { webrtc::fftAlignedFree(p); }
  size_t n;
  float* p;
};

TEST(SimdFft, CreationFollowsTheSizeRules) {
  // The sizes accepted in these tests are multiples of 32 for kind 0 and of 16 for kind 1. So 28
  // and 44 fail, and 1 << 30 fails although it is a multiple of 32. Kind 2 is refused even with a
  // good size.
  struct Case { int n; int kind; bool ok; };
  for (Case c : {Case{512, 0, true}, Case{28, 0, false}, Case{96, 1, true}, Case{480, 0, true},
                 Case{960, 0, true}, Case{12, 0, false}, Case{20, 0, false}, Case{0, 0, false},
                 Case{-512, 1, false}, Case{1 << 30, 0, false}, Case{44, 1, false},
                 Case{16, 1, true}, Case{512, 2, false}}) {
    FftPtr f(SimdFft::create(c.n, c.kind));
    EXPECT_EQ(f != nullptr, c.ok) << c.n << " kind " << c.kind;
  }
  SimdFft::destroy(nullptr);
  EXPECT_EQ(webrtc::fftAlignedAlloc(0), nullptr);
  webrtc::fftAlignedFree(nullptr);
  void* p = webrtc::fftAlignedAlloc(100);
  ASSERT_NE(p, nullptr);
  // 100 is not a multiple of 64, so the alignment cannot come from the requested size.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  webrtc::fftAlignedFree(p);
}

TEST(SimdFft, ConstantAndCosineLandInTheirBins) {
  FftPtr f(SimdFft::create(512, SimdFft::kReal));
  AlignedFloats in(512), out(512);
  for (int i = 0; i < 512; ++i) in.p[i] = 1.f;
  f->transform(in.p, out.p, nullptr, SimdFft::kForward);
  // The forward transform is unscaled: 512 ones add up to 512 in bin 0.
  EXPECT_NEAR(out.p[0], 512.f, 1e-3);
  for (int i = 1; i < 512; ++i) ASSERT_NEAR(out.p[i], 0.f, 1e-3) << i;
  for (int i = 0; i < 512; ++i) in.p[i] = float(std::cos(2 * kFftTestPi * 3 * i / 512));
  f->transform(in.p, out.p, nullptr, SimdFft::kForward);
  // Three cycles over 512 samples split evenly between bins 3 and 509, giving 512 / 2 = 256 each.
  // Bin k has its real part at 2k and its imaginary part at 2k + 1, so bin 3 sits in slots 6 and
  // 7.
  EXPECT_NEAR(out.p[6], 256.f, 1e-3);
  EXPECT_NEAR(out.p[7], 0.f, 1e-3);
}

TEST(SimdFft, OrderedRoundTripAndAlignment) {
  FftPtr f(SimdFft::create(512, SimdFft::kReal));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  // The 16 spare floats leave room for the shifted calls below, which reach index 3 + 511 = 514.
  AlignedFloats in(512 + 16), out(512 + 16), back(512 + 16);
  for (int i = 0; i < 512 + 16; ++i) in.p[i] = u(rng);
  f->transformOrdered(in.p, out.p, SimdFft::kForward);
  f->transformOrdered(out.p, back.p, SimdFft::kBackward);
  // The ordered pair returns N / 2 times the input, 256 for N = 512, whereas the backward
  // transform in MatchesANaiveDft returns N times.
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(back.p[i], 256.f * in.p[i], 2e-3) << i;
  // Unaligned input and output (one float in) give the same spectrum.
  std::memmove(in.p + 1, in.p, 512 * sizeof(float));
  f->transformOrdered(in.p + 1, back.p + 3, SimdFft::kForward);
  // Exact equality is intended: alignment may change how samples are loaded, not the arithmetic.
  // This also needs the backward call to have left out unchanged.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(back.p[3 + i], out.p[i]) << i;
}

// Each size against a double-precision DFT, both directions.
TEST(SimdFft, MatchesANaiveDft) {
  struct Case { int n; int kind; };
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (Case c : {Case{32, 0}, Case{64, 0}, Case{96, 0}, Case{480, 0}, Case{512, 0}, Case{960, 0},
                 Case{16, 1}, Case{48, 1}, Case{96, 1}, Case{480, 1}}) {
    FftPtr f(SimdFft::create(c.n, c.kind));
    ASSERT_NE(f, nullptr) << c.n;
    const bool complex = c.kind == SimdFft::kComplex;
    // A complex transform stores real and imaginary parts interleaved, so it needs twice as many
    // floats as points.
    const size_t floats = complex ? 2 * size_t(c.n) : size_t(c.n);
    AlignedFloats in(floats), out(floats);
    std::vector<std::complex<double>> x(c.n);
    for (int i = 0; i < c.n; ++i) {
      x[i] = complex ? std::complex<double>(u(rng), u(rng)) : std::complex<double>(u(rng), 0);
      if (complex) {
        in.p[2 * i] = float(x[i].real());
        in.p[2 * i + 1] = float(x[i].imag());
      } else {
        in.p[i] = float(x[i].real());
      }
    }
    for (int dir : {0, 1}) {
      // A real transform has no time-domain input for direction 1; its backward pass is checked
      // below, starting from the spectrum.
      if (dir == 1 && !complex) break;
      f->transform(in.p, out.p, nullptr, dir);
      std::vector<std::complex<double>> X(c.n);
      double peak = 0;
      for (int k = 0; k < c.n; ++k) {
        for (int i = 0; i < c.n; ++i) {
          // The exponent is negative for forward (dir 0) and positive for backward, with no 1 / N
          // factor in either.
          X[k] += x[i] * std::polar(1.0, (dir ? 2 : -2) * kFftTestPi * double(k) * i / c.n);
        }
        peak = std::max(peak, std::abs(X[k]));
      }
      // Single-precision error grows with the largest bin, so a fixed tolerance would be too
      // strict for long transforms.
      const double tol = 1e-5 * peak;
      if (complex) {
        for (int k = 0; k < c.n; ++k) {
          ASSERT_NEAR(out.p[2 * k], X[k].real(), tol) << c.n << " dir " << dir << " bin " << k;
          ASSERT_NEAR(out.p[2 * k + 1], X[k].imag(), tol) << c.n << " dir " << dir << " bin " << k;
        }
      } else {
        ASSERT_NEAR(out.p[0], X[0].real(), tol) << c.n;
        // Bins 0 and N / 2 of a real signal have no imaginary part, so the two real values share
        // slots 0 and 1. For N = 32 the bins 1 to 15 then fill slots 2 to 31.
        ASSERT_NEAR(out.p[1], X[c.n / 2].real(), tol) << c.n;
        for (int k = 1; k < c.n / 2; ++k) {
          ASSERT_NEAR(out.p[2 * k], X[k].real(), tol) << c.n << " bin " << k;
          ASSERT_NEAR(out.p[2 * k + 1], X[k].imag(), tol) << c.n << " bin " << k;
        }
        // Backward through transform returns N times the input.
        AlignedFloats back(floats);
        f->transform(out.p, back.p, nullptr, SimdFft::kBackward);
        for (int i = 0; i < c.n; ++i) {
          ASSERT_NEAR(back.p[i], c.n * x[i].real(), 1e-5 * peak * 2) << c.n << " sample " << i;
        }
      }
    }
  }
}

}  // namespace
