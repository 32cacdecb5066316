#include "webrtc/modules/rtp_rtcp/timestamp_extrapolator.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {

// Wrap-arounds are counted in steps of 2^32 - 1, not 2^32: an unwrapped
// timestamp drifts by one tick per wrap. Receivers and senders of the same
// system agree on it, and the fit absorbs the drift.
constexpr int64_t kExtrapolatorWrapStep = 4294967295LL;

}  // namespace

MediaTimeExtrapolator::MediaTimeExtrapolator(int64_t start_ms) : lock_(RwLockObject::Create()) {
  Reset(start_ms);
}

void MediaTimeExtrapolator::Reset(int64_t start_ms) {
  WriteLockScoped lock(*lock_);
  resetLocked(start_ms);
}

void MediaTimeExtrapolator::resetLocked(int64_t start_ms) {
  start_ms_ = start_ms;
  prev_ms_ = start_ms;
  first_timestamp_ = 0;
  wrap_arounds_ = 0;
  w_[0] = 90.0;
  w_[1] = 0.0;
  p_[0][0] = 1.0;
  p_[0][1] = 0.0;
  p_[1][0] = 0.0;
  p_[1][1] = kP11;
  first_after_reset_ = true;
  prev_unwrapped_timestamp_ = -1;
  prev_wrap_timestamp_ = -1;
  packet_count_ = 0;
  detector_accumulator_pos_ = 0.0;
  detector_accumulator_neg_ = 0.0;
}

void MediaTimeExtrapolator::countWrapArounds(uint32_t ts90k) {
  if (prev_wrap_timestamp_ == -1) {
    prev_wrap_timestamp_ = ts90k;
    return;
  }
  const uint32_t prev = static_cast<uint32_t>(prev_wrap_timestamp_);
  if (ts90k < prev) {
    // Forward across the wrap: the difference is small and positive modulo 2^32.
    if (static_cast<int32_t>(ts90k - prev) > 0) ++wrap_arounds_;
  } else if (static_cast<int32_t>(prev - ts90k) > 0) {
    // Backward across the wrap: a late timestamp from before it.
    --wrap_arounds_;
  }
  prev_wrap_timestamp_ = ts90k;
}

void MediaTimeExtrapolator::Update(int64_t now_ms, uint32_t ts90k) {
  WriteLockScoped lock(*lock_);
  if (now_ms - prev_ms_ > 10000) {
    resetLocked(now_ms);
  } else {
    prev_ms_ = now_ms;
  }
  const double t = static_cast<double>(now_ms - start_ms_);
  countWrapArounds(ts90k);
  const int64_t unwrapped = static_cast<int64_t>(ts90k) + wrap_arounds_ * kExtrapolatorWrapStep;
  if (first_after_reset_) {
    w_[1] = -w_[0] * t;
    first_timestamp_ = static_cast<uint32_t>(unwrapped);
    first_after_reset_ = false;
  }
  const double residual =
      static_cast<double>(unwrapped - first_timestamp_) - w_[0] * t - w_[1];
  if (delayChangeDetection(residual) && packet_count_ >= kStartUpDelay) {
    // A lasting shift of the arrival delay: let the offset move freely again.
    p_[1][1] = kP11;
  }
  if (prev_unwrapped_timestamp_ >= 0 && unwrapped < prev_unwrapped_timestamp_) {
    return;  // reordered: it must not pull the line backwards
  }
  // Recursive least squares with forgetting factor kLambda on h = [t, 1].
  double k[2] = {p_[0][0] * t + p_[0][1], p_[1][0] * t + p_[1][1]};
  const double tpt = kLambda + t * k[0] + k[1];
  k[0] /= tpt;
  k[1] /= tpt;
  w_[0] += k[0] * residual;
  w_[1] += k[1] * residual;
  const double p00 = p_[0][0], p01 = p_[0][1], p10 = p_[1][0], p11 = p_[1][1];
  p_[0][0] = (p00 - k[0] * (t * p00 + p10)) / kLambda;
  p_[0][1] = (p01 - k[0] * (t * p01 + p11)) / kLambda;
  p_[1][0] = (p10 - k[1] * (t * p00 + p10)) / kLambda;
  p_[1][1] = (p11 - k[1] * (t * p01 + p11)) / kLambda;
  prev_unwrapped_timestamp_ = unwrapped;
  if (packet_count_ < kStartUpDelay) ++packet_count_;
}

int64_t MediaTimeExtrapolator::LocalTimeOf(uint32_t ts90k) {
  // Exclusive: counting wrap-arounds moves state even on this read path.
  WriteLockScoped lock(*lock_);
  countWrapArounds(ts90k);
  const int64_t unwrapped = static_cast<int64_t>(ts90k) + wrap_arounds_ * kExtrapolatorWrapStep;
  if (packet_count_ == 0) return -1;
  if (packet_count_ < kStartUpDelay) {
    return prev_ms_ +
           static_cast<int64_t>(static_cast<double>(unwrapped - prev_unwrapped_timestamp_) / 90.0 + 0.5);
  }
  if (w_[0] < 1e-3) return start_ms_;
  const double local =
      (static_cast<double>(unwrapped - first_timestamp_) - w_[1]) / w_[0] + static_cast<double>(start_ms_) + 0.5;
  // A fit driven far off by hostile timestamps must not overflow the cast.
  if (!(std::fabs(local) < 9.0e18)) return start_ms_;
  return static_cast<int64_t>(local);
}

bool MediaTimeExtrapolator::delayChangeDetection(double residual) {
  residual = std::clamp(residual, -kAccMaxError, kAccMaxError);
  detector_accumulator_pos_ = std::max(detector_accumulator_pos_ + residual - kAccDrift, 0.0);
  detector_accumulator_neg_ = std::min(detector_accumulator_neg_ + residual + kAccDrift, 0.0);
  if (detector_accumulator_pos_ > kAlarmThreshold || detector_accumulator_neg_ < -kAlarmThreshold) {
    detector_accumulator_pos_ = 0.0;
    detector_accumulator_neg_ = 0.0;
    return true;
  }
  return false;
}

double MediaTimeExtrapolator::slopeForTest() {
  ReadLockScoped lock(*lock_);
  return w_[0];
}

double MediaTimeExtrapolator::offsetForTest() {
  ReadLockScoped lock(*lock_);
  return w_[1];
}

double MediaTimeExtrapolator::p11ForTest() {
  ReadLockScoped lock(*lock_);
  return p_[1][1];
}

bool MediaTimeExtrapolator::delayChangeDetectionForTest(double residual) {
  WriteLockScoped lock(*lock_);
  return delayChangeDetection(residual);
}

}  // namespace webrtc
