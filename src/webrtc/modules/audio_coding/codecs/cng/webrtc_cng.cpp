#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/rtc_base/checks.h"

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

// Bandwidth expansion of the autocorrelation, Q15, one entry per lag.
constexpr int16_t kCngLagWindow[12] = {32702, 32636, 32570, 32505, 32439, 32374,
                                       32309, 32244, 32179, 32114, 32049, 31985};

}  // namespace

ComfortNoiseEncoder::ComfortNoiseEncoder(int sample_rate_hz, int sid_interval_ms,
                                         int coefficients) {
  WebRtcSpl_Init();
  Reset(sample_rate_hz, sid_interval_ms, coefficients);
}

void ComfortNoiseEncoder::Reset(int sample_rate_hz, int sid_interval_ms, int coefficients) {
  RTC_CHECK_GT(coefficients, 0, "quality > 0");
  RTC_CHECK_LE(coefficients, static_cast<int>(kMaxCoefficients), "quality <= 12");
  RTC_CHECK_GT(sample_rate_hz, 0);
  sample_rate_hz_ = sample_rate_hz;
  sid_interval_ms_ = sid_interval_ms;
  coefficients_ = static_cast<size_t>(coefficients);
  ms_since_sid_ = 0;
  energy_ = 0;
  std::memset(reflection_, 0, sizeof(reflection_));
}

size_t ComfortNoiseEncoder::Encode(std::span<const int16_t> speech, bool force_sid,
                                   rtc::Buffer* output) {
  const size_t n = speech.size();
  RTC_CHECK_LE(n, kMaxSamples, "num_samples <= kCngMaxOutsizeOrder");
  int16_t block[kMaxSamples];
  if (n > 0) std::memcpy(block, speech.data(), n * sizeof(int16_t));

  // Block energy per sample. The energy comes with a right shift; up to 5
  // of it is undone by halving the divisor, the rest by shifting the energy
  // back, which saturates rather than wrapping for a block near full scale.
  int shift = 0;
  int64_t energy = WebRtcSpl_Energy(block, n, &shift);
  int32_t factor = static_cast<int32_t>(n);
  while (shift > 0) {
    if (shift > 5) {
      energy = std::min<int64_t>(energy << (shift - 5), INT32_MAX);
      shift = 5;
    } else {
      factor /= 2;
      --shift;
    }
  }
  // An empty or tiny block has no energy to speak of.
  const int32_t block_energy =
      factor > 0 ? WebRtcSpl_DivW32W16(static_cast<int32_t>(energy), static_cast<int16_t>(factor))
                 : 0;

  int16_t reflection[kMaxCoefficients] = {};
  if (block_energy > 1) {
    // Blocks keep one length in practice: the window is built once per
    // length.
    if (window_size_ != n) {
      std::memset(window_, 0, sizeof(window_));
      WebRtcSpl_GetHanningWindow(window_, n / 2);
      for (size_t i = 0; i < n / 2; ++i) window_[n - i - 1] = window_[i];
      window_size_ = n;
    }
    int16_t windowed[kMaxSamples];
    WebRtcSpl_ElementwiseVectorMult(windowed, block, window_, n, 14);
    int32_t correlation[kMaxCoefficients + 1] = {};
    int correlation_scale = 0;
    WebRtcSpl_AutoCorrelation(windowed, n, coefficients_, correlation, &correlation_scale);
    if (correlation[0] == 0) correlation[0] = INT16_MAX;
    for (size_t lag = 0; lag < coefficients_; ++lag) {
      const int64_t magnitude = std::abs(static_cast<int64_t>(correlation[lag]));
      const int64_t windowed_lag = (magnitude * kCngLagWindow[lag]) >> 15;
      correlation[lag] = static_cast<int32_t>(correlation[lag] < 0 ? -windowed_lag : windowed_lag);
    }
    int16_t lpc[kMaxCoefficients + 1];
    if (WebRtcSpl_LevinsonDurbin(correlation, lpc, reflection, coefficients_) == 0) return 0;
  }

  int32_t smoothed_energy = block_energy;
  if (force_sid) {
    std::memcpy(reflection_, reflection, sizeof(reflection_));
  } else {
    for (size_t i = 0; i < coefficients_; ++i) {
      reflection_[i] = static_cast<int16_t>(((reflection_[i] * 19661) >> 15) +
                                            ((reflection[i] * 26214) >> 16));
    }
    smoothed_energy = (block_energy >> 2) + (energy_ >> 1) + (energy_ >> 2);
  }
  energy_ = std::max<int32_t>(smoothed_energy, 1);

  const uint16_t block_ms = static_cast<uint16_t>(1000 * n / static_cast<size_t>(sample_rate_hz_));
  if (ms_since_sid_ < sid_interval_ms_ && !force_sid) {
    ms_since_sid_ = static_cast<uint16_t>(ms_since_sid_ + block_ms);
    return 0;
  }

  uint8_t sid[kMaxCoefficients + 1];
  const auto& levels = cngLevelTable();
  size_t level = 1;
  while (level < kCngLevelCount && levels[level] >= energy_) ++level;
  // Quieter than the table's last entry: the level past it.
  sid[0] = static_cast<uint8_t>(level == kCngLevelCount ? 94 : level);
  for (size_t i = 0; i < coefficients_; ++i) {
    // Q15 to Q7 with rounding; below 12 coefficients offset to unsigned.
    const int q7 = (reflection_[i] + 128) >> 8;
    sid[i + 1] = static_cast<uint8_t>(coefficients_ == kMaxCoefficients ? q7 : q7 + 127);
  }
  output->AppendData(sid, coefficients_ + 1);
  ms_since_sid_ = block_ms;
  return coefficients_ + 1;
}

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
