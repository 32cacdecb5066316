#include "webrtc/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "webrtc/modules/congestion_controller/goog_cc/rate_math.h"

namespace webrtc {

namespace {
constexpr int kRateWindowMs = 150;
}  // namespace

void BitrateEstimator::Update(int64_t now_ms, int bytes) {
  const int rate_window_ms = bitrate_estimate_ >= 0 ? kRateWindowMs : static_cast<int>(initial_window_ms_);
  const float bitrate_sample = UpdateWindow(now_ms, bytes, rate_window_ms);
  if (bitrate_sample < 0.0f) return;
  if (bitrate_estimate_ < 0.0f) {
    bitrate_estimate_ = bitrate_sample;
    return;
  }
  // An estimate of 0 (a window with nothing acknowledged) has no relative
  // error to weigh the sample by; dividing would make NaN that would reach
  // the rate control. Take the sample as it is.
  if (bitrate_estimate_ == 0.0f) {
    bitrate_estimate_ = bitrate_sample;
    return;
  }
  const float scale = 10.0f;
  const float sample_uncertainty = scale * std::abs(bitrate_estimate_ - bitrate_sample) / bitrate_estimate_;
  const float sample_var = sample_uncertainty * sample_uncertainty;
  const float pred_bitrate_estimate_var = bitrate_estimate_var_ + 5.f;
  bitrate_estimate_ = (sample_var * bitrate_estimate_ + pred_bitrate_estimate_var * bitrate_sample) /
                      (sample_var + pred_bitrate_estimate_var);
  bitrate_estimate_var_ = sample_var * pred_bitrate_estimate_var / (sample_var + pred_bitrate_estimate_var);
}

float BitrateEstimator::UpdateWindow(int64_t now_ms, int bytes, int rate_window_ms) {
  // Time going backwards starts the window again.
  if (now_ms < prev_time_ms_) {
    prev_time_ms_ = -1;
    sum_ = 0;
    current_window_ms_ = 0;
  }
  if (prev_time_ms_ >= 0) {
    current_window_ms_ += now_ms - prev_time_ms_;
    // A gap longer than a window: what was summed before it is no rate.
    if (now_ms - prev_time_ms_ > rate_window_ms) {
      sum_ = 0;
      current_window_ms_ %= rate_window_ms;
    }
  }
  prev_time_ms_ = now_ms;
  float bitrate_sample = -1.0f;
  if (current_window_ms_ >= rate_window_ms) {
    bitrate_sample = 8.0f * static_cast<float>(sum_) / static_cast<float>(rate_window_ms);
    current_window_ms_ -= rate_window_ms;
    sum_ = 0;
  }
  // Saturates: one window of tainted sizes must not overflow.
  sum_ = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(sum_) + std::max(bytes, 0), INT_MAX));
  return bitrate_sample;
}

std::optional<uint32_t> BitrateEstimator::bitrate_bps() const {
  if (bitrate_estimate_ < 0.f) return std::nullopt;
  return goog_cc_internal::saturatedCast<uint32_t>(static_cast<double>(bitrate_estimate_) * 1000);
}

void BitrateEstimator::ExpectFastRateChange() {
  // By raising the uncertainty the next samples are trusted more.
  bitrate_estimate_var_ += 200;
}

AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator()
    : AcknowledgedBitrateEstimator(std::make_unique<BitrateEstimator>()) {}

AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator(std::unique_ptr<BitrateEstimator> bitrate_estimator)
    : bitrate_estimator_(std::move(bitrate_estimator)) {}

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(
    const std::vector<PacketFeedback>& packet_feedback_vector) {
  for (const PacketFeedback& packet : packet_feedback_vector) {
    if (packet.send_time_ms == -1) continue;
    if (alr_ended_time_ms_ && packet.send_time_ms > *alr_ended_time_ms_) {
      bitrate_estimator_->ExpectFastRateChange();
      alr_ended_time_ms_.reset();
    }
    bitrate_estimator_->Update(packet.arrival_time_ms,
                               static_cast<int>(std::min<size_t>(packet.payload_size, INT_MAX)));
  }
}

}  // namespace webrtc
