/*
 * Turns packet arrivals into a smoothed bitrate in kbps. Each packet with a send time goes through
 * Update, where UpdateWindow sums bytes until a window closes and yields a sample; the first
 * sample becomes the estimate and later ones are blended in by variance.
 */
#include "nyt/congestion/webrtc/acknowledged_bitrate_estimator.h"

#include <algorithm>
#include <cmath>

namespace zorva::nyt::webrtc {

void BitrateEstimator::Update(int64_t now_ms, uint64_t bytes) {
  const int64_t window = bitrate_estimate_ < 0.f ? kInitialWindowMs : kRateWindowMs;
  const float sample = UpdateWindow(now_ms, bytes, window);
  if (sample < 0.f) return;
  if (bitrate_estimate_ < 0.f) {
    bitrate_estimate_ = sample;
    return;
  }
  // The uncertainty divides by the estimate: a zero estimate (a window of
  // empty packets) takes no sample rather than turning NaN.
  if (bitrate_estimate_ == 0.f) return;
  // The relative distance of the sample sets its variance, so outliers pull less. At 1000 kbps
  // with variance 50, a sample of 1100 has variance 1 against 55 and gives about 1098; a sample of
  // 2000 has variance 100 and gives about 1355.
  const float uncertainty = 10.f * std::fabs(bitrate_estimate_ - sample) / bitrate_estimate_;
  const float sample_var = uncertainty * uncertainty;
  const float pred_var = bitrate_estimate_var_ + 5.f;
  bitrate_estimate_ = (sample_var * bitrate_estimate_ + pred_var * sample) / (sample_var + pred_var);
  bitrate_estimate_var_ = sample_var * pred_var / (sample_var + pred_var);
}

float BitrateEstimator::UpdateWindow(int64_t now_ms, uint64_t bytes, int64_t rate_window_ms) {
  if (now_ms < prev_time_ms_) {
    sum_ = 0;
    current_window_ms_ = 0;
  } else if (prev_time_ms_ >= 0) {
    const int64_t delta = now_ms - prev_time_ms_;
    if (delta > rate_window_ms) {
      // (window + delta) mod rate window, without overflowing on a jump.
      sum_ = 0;
      current_window_ms_ = (current_window_ms_ + delta % rate_window_ms) % rate_window_ms;
    } else {
      current_window_ms_ += delta;
    }
  }
  prev_time_ms_ = now_ms;
  const int64_t size = static_cast<int64_t>(std::min<uint64_t>(bytes, 0x7FFFFFFF));
  if (current_window_ms_ < rate_window_ms) {
    sum_ += size;
    return -1.f;
  }
  // Bytes times 8 over ms is kbps: 31250 bytes in 250 ms give 1000. The packet that closes the
  // window is not in this sample; it opens the next sum.
  const float sample = 8.f * static_cast<float>(sum_) / static_cast<float>(rate_window_ms);
  current_window_ms_ -= rate_window_ms;
  sum_ = size;
  return sample;
}

std::optional<int32_t> BitrateEstimator::bitrate() const {
  if (bitrate_estimate_ < 0.f) return std::nullopt;
  const double bps = static_cast<double>(bitrate_estimate_) * 1000.0;
  return bps >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(bps);
}

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(std::span<const PacketFeedback> packets) {
  for (const PacketFeedback& p : packets) {
    if (p.send_time_ms != -1) estimator_.Update(p.arrival_time_ms, p.payload_size);
  }
}

}  // namespace zorva::nyt::webrtc
