#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common_audio/signal_processing/signal_processing_library.h"

namespace webrtc {

namespace {

constexpr size_t kCngLevelCount = 93;

// Entry i is the energy of a level i dB below full scale.
const std::array<int32_t, kCngLevelCount>& cngLevelTable() {
  static const std::array<int32_t, kCngLevelCount> table = [] {
    std::array<int32_t, kCngLevelCount> t{};
    for (size_t i = 0; i < kCngLevelCount; ++i) {
      t[i] = static_cast<int32_t>(std::llround(1081109975.0 * std::pow(10.0, -static_cast<double>(i) / 10.0)));
    }
    return t;
  }();
  return table;
}

int16_t cngSaturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// Step-up recursion from reflection coefficients (Q15) to the direct-form
// polynomial (Q12, a[0] = 4096).
void cngReflectionToLpc(const int16_t* k, size_t order, int16_t* a) {
  int16_t previous[ComfortNoiseDecoder::kMaxLpcOrder + 1];
  a[0] = 4096;
  for (size_t m = 1; m <= order; ++m) {
    std::memcpy(previous, a, m * sizeof(int16_t));
    a[m] = static_cast<int16_t>(k[m - 1] >> 3);
    for (size_t i = 1; i < m; ++i) {
      a[i] = static_cast<int16_t>(previous[i] + ((k[m - 1] * previous[m - i]) >> 15));
    }
  }
}

}  // namespace

ComfortNoiseDecoder::ComfortNoiseDecoder() {
  WebRtcSpl_Init();
  std::memset(filter_state_, 0, sizeof(filter_state_));
  std::memset(filter_state_low_, 0, sizeof(filter_state_low_));
  used_scale_factor_ = 0;
  Reset();
}

void ComfortNoiseDecoder::Reset() {
  seed_ = 7777;
  target_energy_ = 0;
  used_energy_ = 0;
  std::memset(target_refl_, 0, sizeof(target_refl_));
  std::memset(used_refl_, 0, sizeof(used_refl_));
  std::memset(filter_state_, 0, sizeof(filter_state_));
  std::memset(filter_state_low_, 0, sizeof(filter_state_low_));
  order_ = 5;
  target_scale_factor_ = 0;
}

void ComfortNoiseDecoder::UpdateSid(std::span<const uint8_t> sid) {
  if (sid.empty()) return;
  const size_t length = std::min(sid.size(), kMaxLpcOrder + 1);
  order_ = length - 1;
  const size_t level = std::min<size_t>(sid[0], kCngLevelCount - 1);
  const int32_t t = cngLevelTable()[level];
  target_energy_ = (t >> 1) + (t >> 3);
  for (size_t i = 0; i < kMaxLpcOrder; ++i) {
    if (i >= order_) {
      target_refl_[i] = 0;
    } else if (order_ == kMaxLpcOrder) {
      target_refl_[i] = static_cast<int16_t>(static_cast<uint16_t>(sid[i + 1] << 8));
    } else {
      target_refl_[i] = static_cast<int16_t>((sid[i + 1] - 127) * 256);
    }
  }
}

bool ComfortNoiseDecoder::Generate(std::span<int16_t> out, bool new_period) {
  const size_t n = out.size();
  if (n > kMaxOutputSamples) return false;
  int16_t weight_old = 26214;  // 0.8 in Q15
  int16_t weight_new = 6553;   // 0.2
  if (new_period) {
    used_scale_factor_ = target_scale_factor_;
    weight_old = 19661;  // 0.6
    weight_new = 13107;  // 0.4
  }
  used_energy_ = (used_energy_ >> 1) + (target_energy_ >> 1);
  for (size_t i = 0; i < kMaxLpcOrder; ++i) {
    used_refl_[i] = static_cast<int16_t>(((weight_old * used_refl_[i]) >> 15) +
                                         ((weight_new * target_refl_[i]) >> 15));
  }
  int16_t lpc[kMaxLpcOrder + 1];
  cngReflectionToLpc(used_refl_, kMaxLpcOrder, lpc);

  // Prediction gain of the filter: the product of (1 - k^2), Q13.
  int32_t gain = 8192;
  for (size_t i = 0; i < kMaxLpcOrder; ++i) {
    const int32_t k2 = (used_refl_[i] * used_refl_[i]) >> 15;
    gain = (gain * (32767 - k2)) >> 15;
  }
  // sqrt(gain) x 64 x 1.5 (1.5 stands in for sqrt(2)). A loud SID with a
  // flat spectrum exceeds 16 bits here; the factor saturates rather than
  // wrapping to a negative gain.
  const int32_t shaped = (WebRtcSpl_Sqrt(gain) << 6) * 3 >> 1;
  const int64_t scale = (static_cast<int64_t>(shaped) * WebRtcSpl_Sqrt(used_energy_)) >> 12;
  used_scale_factor_ = cngSaturate16(static_cast<int32_t>(std::min<int64_t>(scale, INT16_MAX)));

  int16_t excitation[kMaxOutputSamples];
  int16_t low[kMaxOutputSamples];
  for (size_t i = 0; i < n; ++i) {
    const int32_t e = WebRtcSpl_RandN(&seed_) >> 1;
    excitation[i] = cngSaturate16((e * used_scale_factor_) >> 13);
  }
  WebRtcSpl_FilterAR(lpc, kMaxLpcOrder + 1, excitation, n, filter_state_, kMaxLpcOrder,
                     filter_state_low_, kMaxLpcOrder, out.data(), low, n);
  return true;
}

}  // namespace webrtc
