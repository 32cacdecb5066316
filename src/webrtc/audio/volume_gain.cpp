/*
 * Scales 16-bit audio frames in place by a gain held between 0 and 4. SetGain stores the factor
 * and Apply uses it on the samples. Reductions are multiplied through directly, while boosts pass
 * through a soft-clip curve that is built once from a few knots and then only read.
 */
#include "webrtc/audio/volume_gain.h"

#include <algorithm>
#include <cmath>

#include "common_audio/audio_util.h"

namespace webrtc {

namespace {

// The reduction at every 16th entry; the curve between them is the
// monotone cubic through these points, so the clipper bends smoothly.
constexpr std::array<float, 9> kSoftClipKnots = {0.0577f, 0.0996f, 0.2116f, 0.3590f, 0.5000f,
                                                 0.6050f, 0.6702f, 0.7158f, 0.7512f};
// Apply looks up 32 entries per unit of amplitude, so one knot interval spans 0.5 of full scale.
constexpr int kKnotSpacing = 16;

std::array<float, VolumeGain::kSoftClipEntries> makeSoftClipTable() {
  constexpr size_t n = kSoftClipKnots.size();
  std::array<double, n - 1> secant{};
  for (size_t k = 0; k + 1 < n; ++k) {
    secant[k] = (static_cast<double>(kSoftClipKnots[k + 1]) - kSoftClipKnots[k]) / kKnotSpacing;
  }
  // Fritsch-Carlson slopes: harmonic mean of neighbouring secants keeps the
  // rising knots rising between them.
  std::array<double, n> slope{};
  slope[0] = secant[0];
  slope[n - 1] = secant[n - 2];
  for (size_t k = 1; k + 1 < n; ++k) {
    const double a = secant[k - 1];
    const double b = secant[k];
    // A flat or falling neighbour forces a zero slope, which also avoids dividing by zero when
    // both secants are zero.
    slope[k] = (a <= 0 || b <= 0) ? 0.0 : 2.0 * a * b / (a + b);
  }
  std::array<float, VolumeGain::kSoftClipEntries> table{};
  for (int i = 0; i < VolumeGain::kSoftClipEntries; ++i) {
    // The cap keeps k + 1 inside the knots: entry 128 uses segment 7 with t = 1, not a segment 8
    // that has no end.
    const size_t k = std::min<size_t>(static_cast<size_t>(i / kKnotSpacing), n - 2);
    const double t = (i - static_cast<double>(k) * kKnotSpacing) / kKnotSpacing;
    const double h = kKnotSpacing;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double v = (2 * t3 - 3 * t2 + 1) * kSoftClipKnots[k] + (t3 - 2 * t2 + t) * h * slope[k] +
                     (-2 * t3 + 3 * t2) * kSoftClipKnots[k + 1] + (t3 - t2) * h * slope[k + 1];
    table[static_cast<size_t>(i)] = static_cast<float>(v);
  }
  for (size_t k = 0; k < n; ++k) table[k * kKnotSpacing] = kSoftClipKnots[k];
  return table;
}

}  // namespace

const std::array<float, VolumeGain::kSoftClipEntries>& VolumeGain::softClipTable() {
  static const std::array<float, kSoftClipEntries> table = makeSoftClipTable();
  return table;
}

void VolumeGain::SetGain(float factor) {
  // NaN stays out as well: it compares false with both bounds.
  if (!(factor >= 0.f)) factor = 0.f;
  gain_ = std::min(factor, 4.0f);
}

void VolumeGain::Apply(AudioFrame& frame) {
  if (std::fabs(gain_ - 1.0f) < 0.02f || frame.muted()) return;
  const size_t length = frame.samples_per_channel_ * frame.num_channels_;
  if (length == 0 || length > AudioFrame::kMaxDataSizeSamples) return;
  int16_t* data = frame.mutable_data();
  // A factor below 1 cannot push a sample out of range, so no clipping curve is needed.
  if (gain_ >= 0.f && gain_ < 1.f) {
    S16ToFloatS16(data, length, work_.data());
    for (size_t i = 0; i < length; ++i) work_[i] *= gain_;
    FloatS16ToS16(work_.data(), length, data);
    return;
  }
  const auto& table = softClipTable();
  // The extra 1.1 roughly offsets the curve's reduction near silence: 1.1 * (1 - 0.0577) is about
  // 1.04.
  const float b = std::clamp(gain_ * 1.1f / 32768.f, 0.f, 4.f);
  for (size_t i = 0; i < length; ++i) {
    float c = data[i] * b;
    const float d = 32.f * std::fabs(c);
    // At gain 4 a full-scale sample gives d near 140.8, so both indices are capped at the last
    // entry and its reduction holds beyond it.
    const int lower = std::min(static_cast<int>(d), kSoftClipEntries - 1);
    const int upper = std::min(lower + 1, kSoftClipEntries - 1);
    const float reduction =
        table[static_cast<size_t>(lower)] +
        (table[static_cast<size_t>(upper)] - table[static_cast<size_t>(lower)]) *
            (d - static_cast<float>(lower));
    // For c = 2.0, d is 64, the reduction is 0.5 and the result is 1.0, just full scale.
    c *= 1.f - reduction;
    data[i] = FloatToS16(c);
  }
}

}  // namespace webrtc
