// The jitter buffer's fixed-point helpers and its random excitation.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/neteq-new/dsp_util.h"
#include "webrtc/modules/audio_coding/neteq-new/random_vector.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"

namespace {

using DspUnderTest = webrtc::neteq_shared::DspUtil;

// Fixture for the fixed-point tests. The table test at the end of the file uses plain TEST because
// it only reads and steps through a table.
class DspUtil : public ::testing::Test {
 protected:
  // WebRtcSpl_Init fills in the function pointers through which the signal processing library
  // calls its CPU-specific routines, so it has to run before a helper that uses them.
  void SetUp() override { WebRtcSpl_Init(); }
};

TEST_F(DspUtil, RampAtUnityKeepsTheSignalAndNegativeIncrementsStopAtZero) {
  std::vector<int16_t> in(100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 300 - 15000);
  std::vector<int16_t> out(in.size());
  // The factor is Q14, so 16384 is a gain of 1.0. The positive increment would push it higher, and
  // the expected return value shows it is clamped there.
  EXPECT_EQ(DspUnderTest::RampSignal(in.data(), in.size(), 16384, 100, out.data()), 16384);
  EXPECT_EQ(out, in);
  // A steep fall reaches 0 and stays there.
  const int end = DspUnderTest::RampSignal(in.data(), in.size(), 16384, -(1 << 20) / 10, out.data());
  EXPECT_EQ(end, 0);
  // The increment counts in 1/64 of a factor unit (Q20). Ten steps of -104857 take 1048576 down to
  // 6, which is less than one Q14 unit, so the gain is 0 from index 10 on.
  for (size_t i = 10; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
  // In place, the same result.
  std::vector<int16_t> copy = in;
  // An increment of 64 adds one Q14 unit per sample, hence 100 over the 100 samples.
  EXPECT_EQ(DspUnderTest::RampSignal(copy.data(), copy.size(), 8192, 64), 8192 + 100);
  // The first sample uses the starting factor, before any increment. Adding 8192, half of 1 << 14,
  // rounds the shift to nearest.
  EXPECT_EQ(copy[0], (8192 * in[0] + 8192) >> 14);
}

TEST_F(DspUtil, CrossFadeEndsNearTheSecondSignal) {
  for (size_t n : {8u, 60u, 360u}) {
    std::vector<int16_t> a(n, 20000), b(n, -20000), out(n);
    // Dividing by n + 1 keeps the factor from reaching 0 within the fade. For n = 8 the step is
    // 1820, the start 14564, and 4 remains after eight steps.
    const int16_t decrement = static_cast<int16_t>(16384 / (n + 1));
    int16_t factor = static_cast<int16_t>(16384 - decrement);
    DspUnderTest::CrossFade(a.data(), b.data(), n, &factor, decrement, out.data());
    EXPECT_GT(out[0], 15000) << n;
    // What is left is the rounding of the step: below n + 1.
    EXPECT_GE(factor, 0) << n;
    EXPECT_LE(factor, int(n)) << n;
    // The last weight left on the first signal is about one step.
    EXPECT_LT(out[n - 1], -20000 + 40000 * (decrement + int(n) + 1) / 16384 + 2) << n;
    for (size_t i = 1; i < n; ++i) EXPECT_LE(out[i], out[i - 1]) << n;
  }
}

TEST_F(DspUtil, PeakDetectionOnZerosAndParabolicFitOnSymmetricNeighbours) {
  std::vector<int16_t> zeros(52, 0);
  size_t index[3];
  int16_t value[3];
  DspUnderTest::PeakDetection(zeros.data(), 51, 3, 2, index, value);
  for (int i = 0; i < 3; ++i) {
    // Silence has no real peak, yet each of the three slots must be written, since the arrays
    // start uninitialised.
    EXPECT_EQ(index[i], 0u);
    EXPECT_EQ(value[i], 0);
  }
  for (int fs_mult : {1, 2, 4, 6}) {
    const int16_t points[3] = {1000, 3000, 1000};
    // The index is both input and output: it enters on the coarse grid and leaves on one 2 *
    // fs_mult times finer, so 7 becomes 28 for fs_mult 2.
    size_t idx = 7;
    int16_t val = 0;
    DspUnderTest::ParabolicFit(points, fs_mult, &idx, &val);
    EXPECT_EQ(val, 3000) << fs_mult;
    EXPECT_EQ(idx, 14u * fs_mult) << fs_mult;
    // A peak leaning right refines to the right of the grid point.
    const int16_t right[3] = {1000, 3000, 2900};
    // The previous call overwrote the index with its fine-grid value, so the coarse one is set
    // again.
    idx = 7;
    DspUnderTest::ParabolicFit(right, fs_mult, &idx, &val);
    EXPECT_GT(idx, 14u * fs_mult) << fs_mult;
    // The middle point is the highest, so the vertex lies at most half a coarse step away, which
    // is fs_mult fine steps.
    EXPECT_LE(idx, 14u * fs_mult + fs_mult) << fs_mult;
    EXPECT_GE(val, 3000) << fs_mult;
  }
}

TEST_F(DspUtil, PeakDetectionFindsSeparatePeaks) {
  std::vector<int16_t> data(52, 0);
  data[10] = 5000;
  // These neighbours exceed the second peak's 3000, so the surroundings of a found peak must be
  // excluded before the next search.
  data[9] = data[11] = 4000;
  data[30] = 3000;
  data[29] = data[31] = 1000;
  size_t index[2];
  int16_t value[2];
  DspUnderTest::PeakDetection(data.data(), 51, 2, 1, index, value);
  EXPECT_EQ(index[0], 20u);
  EXPECT_EQ(value[0], 5000);
  EXPECT_EQ(index[1], 60u);
  EXPECT_EQ(value[1], 3000);
}

TEST_F(DspUtil, MinDistortionFindsThePeriod) {
  std::vector<int16_t> x(400);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * i / 57.0));
  int32_t distortion = 0;
  // Lags 40 to 70 reach back to x[230], which is why the pointer starts well inside the buffer.
  const size_t lag = DspUnderTest::MinDistortion(&x[300], 40, 70, 40, &distortion);
  EXPECT_EQ(lag, 57u);
  EXPECT_LT(distortion, 400);
  // With the minimum lag above the maximum there is no candidate, so the lag is 0 and the
  // distortion stays at the largest int32_t.
  EXPECT_EQ(DspUnderTest::MinDistortion(&x[300], 50, 40, 40, &distortion), 0u);
  EXPECT_EQ(distortion, 0x7FFFFFFF);
}

TEST_F(DspUtil, MuteAndUnmute) {
  std::vector<int16_t> x(100, 10000);
  DspUnderTest::MuteSignal(x.data(), 1 << 14, x.size());  // 1/64 per sample
  EXPECT_EQ(x[0], 10000);
  // After 64 steps of 1/64 the gain has reached 0.
  EXPECT_NEAR(x[64], 0, 200);
  std::vector<int16_t> in(100, 10000), out(100);
  int16_t factor = 0;
  DspUnderTest::UnmuteSignal(in.data(), in.size(), &factor, 1 << 14, out.data());
  // The factor rises from 0 by 256 per sample, reaches 16384 after 64 samples and is held there,
  // so the last sample passes unchanged.
  EXPECT_EQ(factor, 16384);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[99], 10000);
}

TEST_F(DspUtil, DownsampleTo4kHzRefusesOtherRatesAndShortInput) {
  std::vector<int16_t> in(480, 1000), out(40, 7);
  EXPECT_EQ(DspUnderTest::DownsampleTo4kHz(in.data(), in.size(), 40, 44100, true, out.data()), -1);
  // The preset 7 shows that a refused call leaves the output untouched.
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(DspUnderTest::DownsampleTo4kHz(in.data(), 3, 40, 48000, true, out.data()), -1);
  for (int rate : {8000, 16000, 32000, 48000}) {
    // This is 10 ms of input, 480 samples at 48000, which corresponds to 40 samples at 4 kHz.
    const size_t n = static_cast<size_t>(rate / 100);
    ASSERT_EQ(DspUnderTest::DownsampleTo4kHz(in.data(), n, 40 - 4, rate, false, out.data()), 0);
    // A DC input keeps roughly its level (the filters' gains are near 1).
    EXPECT_NEAR(out[20], 1000, 120) << rate;
  }
}

TEST_F(DspUtil, CrossCorrelationScaleRules) {
  std::vector<int16_t> x(200, 30000);
  std::vector<int32_t> c(10);
  // Generation 0: 30000^2 / (2^31 / 100) = 41 -> 6 bits.
  const int shift0 = webrtc::neteq0::CrossCorrelationWithAutoShift(&x[100], &x[100], 100, 10, -1,
                                                                   c.data());
  EXPECT_EQ(shift0, 6);
  // Each product is shifted before it is added: 14062500 * 100 = 1406250000 fits in int32_t, while
  // a shift of 5 would give 2812500000 and overflow.
  EXPECT_EQ(c[0], 100 * ((30000 * 30000) >> 6));
  // Generation 1: (100 x 30000^2) >> 31 = 41 -> 6 bits as well; with a
  // negative extreme the sign is ignored.
  x[150] = -32768;
  // Taking 32768 as the magnitude gives (100 * 2^30) >> 31 = 50, which also needs 6 bits.
  const int shift1 = webrtc::neteq1::CrossCorrelationWithAutoShift(&x[100], &x[100], 100, 10, -1,
                                                                   c.data());
  EXPECT_EQ(shift1, 6);
  // A silent input needs no shift.
  std::vector<int16_t> z(100, 0);
  EXPECT_EQ(webrtc::neteq1::CrossCorrelationWithAutoShift(z.data(), z.data(), 50, 1, 1, c.data()), 0);
  EXPECT_EQ(c[0], 0);
}

TEST(RandomVector, TableAndSequence) {
  const auto& t = webrtc::neteq1::RandomVector::kRandomTable;
  const int16_t head[8] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], head[i]);
  double sum2 = 0;
  int lo = 0, hi = 0;
  for (int16_t v : t) {
    sum2 += double(v) * v;
    lo = std::min<int>(lo, v);
    hi = std::max<int>(hi, v);
  }
  // The RMS is taken over 256 entries, the table size that the & 255 masks below depend on.
  EXPECT_NEAR(std::sqrt(sum2 / 256), 8192, 1);
  EXPECT_EQ(lo, -22969);
  EXPECT_EQ(hi, 24340);
  webrtc::neteq1::RandomVector rv;
  int16_t out[4];
  rv.Generate(2, out);
  // 778 & 255 is 10, so the first two values are entries 10 and 11.
  EXPECT_EQ(out[0], t[778 & 255]);
  EXPECT_EQ(out[1], t[779 & 255]);
  rv.IncreaseSeedIncrement(300);  // (1 + 300) & 255 = 45
  EXPECT_EQ(rv.seed_increment(), 45);
  rv.Generate(1, out);
  // The seed carries over between calls and advances before the read: (779 + 45) & 255 is 56.
  EXPECT_EQ(out[0], t[(779 + 45) & 255]);
  rv.Reset();
  rv.Generate(1, out);
  // Reset has to restore the increment as well as the seed. With 45 still in place the first index
  // would be 822 & 255 = 54.
  EXPECT_EQ(out[0], t[778 & 255]);
}

}  // namespace
