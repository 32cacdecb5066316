#include "nyt/media/client_target_bandwidth_algorithm.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"

namespace zorva::nyt {
namespace {

constexpr int64_t kCtbDefaultFloor = 300000;
constexpr int64_t kCtbStartupUs = 100000;
constexpr int64_t kCtbShortQueueUs = 10000;
constexpr int64_t kCtbShortQueueRunMs = 500;
constexpr int64_t kCtbIdleRestartMs = 1000;
constexpr int64_t kCtbQueueChangeUs = 10000;
constexpr int64_t kCtbDefaultToleranceUs = 50000;
constexpr int64_t kCtbSlowSmoothingMs = 21;
constexpr int64_t kCtbSlowSmoothingMaxQueueUs = 26000;

// Halves away from zero.
int64_t ctbRound(double v) { return static_cast<int64_t>(std::llround(v)); }

int64_t ctbBlend(int64_t target, int64_t smoothed) {
  return std::max<int64_t>(0, ctbRound(target * 0.3) + ctbRound(smoothed * 0.7));
}

}  // namespace

int64_t ClientTargetBandwidthAlgorithm::Floor() const {
  if (fixed_floor_ != 0) return fixed_floor_;
  int64_t floor = kCtbDefaultFloor;
  if (max_bitrate_ != kNoLimit) floor = std::min(floor, std::max<int64_t>(0, max_bitrate_ / 2));
  if (min_bitrate_ != kNoLimit) floor = std::max(floor, min_bitrate_);
  return floor;
}

void ClientTargetBandwidthAlgorithm::RestartSmoothing() {
  last_estimate_ = 0;
  target_ = 0;
  smoothed_target_ = 0;
  last_qtime_ = 0;
  smoothed_qtime_ = 0;
  last_smoothing_ = -1;
  short_queue_since_ = -1;
}

int64_t ClientTargetBandwidthAlgorithm::Update(int64_t now_ms, int64_t bwe, int64_t pacing_rate,
                                               uint32_t queued_bytes) {
  const int64_t floor = Floor();
  if (bwe == 0 || pacing_rate == 0) return floor;

  if (start_time_us_ == 0) start_time_us_ = now_ms * 1000;
  const int64_t estimate = now_ms * 1000 - start_time_us_ < kCtbStartupUs ? std::max(bwe, floor) : bwe;
  const int64_t qtime = static_cast<int64_t>(static_cast<uint32_t>(queued_bytes * 8u)) * 1000000 / pacing_rate;

  if (qtime <= kCtbShortQueueUs) {
    if (short_queue_since_ == -1) short_queue_since_ = now_ms;
  } else {
    short_queue_since_ = -1;
  }
  if ((last_update_ != -1 && now_ms - last_update_ > kCtbIdleRestartMs) ||
      (short_queue_since_ != -1 && now_ms - short_queue_since_ > kCtbShortQueueRunMs)) {
    RestartSmoothing();
  }
  last_update_ = now_ms;

  // Rises fast, falls slowly.
  if (smoothed_qtime_ < qtime) {
    smoothed_qtime_ = ctbRound(smoothed_qtime_ * 0.5) + ctbRound(qtime * 0.5);
  } else {
    smoothed_qtime_ = ctbRound(smoothed_qtime_ * 0.98) + ctbRound(qtime * 0.02);
  }

  if (estimate != last_estimate_ || std::llabs(smoothed_qtime_ - last_qtime_) >= kCtbQueueChangeUs) {
    last_estimate_ = estimate;
    last_qtime_ = smoothed_qtime_;
    double scale = 1.0;
    const int64_t tolerance = tolerance_us_ >= 0 ? tolerance_us_ : kCtbDefaultToleranceUs;
    if (smoothed_qtime_ > tolerance) {
      scale = 1.0 - (static_cast<double>(smoothed_qtime_ / 1000) / 1000.0) * scaling_factor_;
      scale = std::clamp(scale, 0.0, 1.0);
    }
    target_ = std::max<int64_t>(0, ctbRound(static_cast<double>(estimate) * scale));
    smoothed_target_ = smoothed_target_ == 0 ? target_ : ctbBlend(target_, smoothed_target_);
    last_smoothing_ = now_ms;
    if (now_ms * 1000 - last_log_us_ >= 1000000) {
      last_log_us_ = now_ms * 1000;
      NYT_LOG(1) << "AA_ts:" << now_ms << ": AA_qlen bwe " << bwe / 1000 << ", pr " << pacing_rate / 1000
                 << ", qlen " << queued_bytes << ", qtime " << qtime / 1000 << ", q2time " << smoothed_qtime_ / 1000
                 << ", target " << target_ / 1000 << ", star " << smoothed_target_ / 1000 << ", final_target "
                 << std::max<int64_t>(0, target_ - other_rate_) / 1000;
    }
  } else if (now_ms >= last_smoothing_ + kCtbSlowSmoothingMs && smoothed_qtime_ <= kCtbSlowSmoothingMaxQueueUs) {
    smoothed_target_ = ctbBlend(target_, smoothed_target_);
    last_smoothing_ = now_ms;
  }

  return target_ > other_rate_ ? target_ - other_rate_ : target_;
}

void ClientTargetBandwidthAlgorithm::Reset() {
  RestartSmoothing();
  last_update_ = -1;
}

void ClientTargetBandwidthAlgorithm::ResetAll() {
  Reset();
  start_time_us_ = 0;
  meter_time_ = -1;
  meter_bytes_ = 0;
  other_rate_ = 0;
}

void ClientTargetBandwidthAlgorithm::SetBitrateLimits(int64_t fixed_floor, int64_t min_bitrate,
                                                      int64_t max_bitrate) {
  fixed_floor_ = fixed_floor;
  min_bitrate_ = min_bitrate;
  max_bitrate_ = max_bitrate;
}

void ClientTargetBandwidthAlgorithm::UpdateByteCounter(int64_t now_ms, uint32_t bytes) {
  if (meter_time_ == -1) {
    meter_time_ = now_ms;
    meter_bytes_ = bytes;
    return;
  }
  if (now_ms - meter_time_ < 901) return;
  const uint32_t delta = bytes - meter_bytes_;
  const int64_t rate = std::max<int64_t>(0, static_cast<int64_t>(delta) * 8000000 / ((now_ms - meter_time_) * 1000));
  if (rate < other_rate_) {
    other_rate_ = std::max<int64_t>(0, static_cast<int64_t>(other_rate_ * 0.6) + static_cast<int64_t>(rate * 0.4));
  } else {
    other_rate_ = std::max<int64_t>(0, static_cast<int64_t>(other_rate_ * 0.9) + static_cast<int64_t>(rate * 0.1));
  }
  meter_time_ = now_ms;
  meter_bytes_ = bytes;
}

void ClientTargetBandwidthAlgorithm::SetToleranceQueueTime(TimeDelta tolerance) {
  tolerance_us_ = tolerance.ToMicroseconds();
  NYT_LOG(1) << "Tolerance queue time set to " << tolerance.ToMilliseconds() << " ms";
}

void ClientTargetBandwidthAlgorithm::SetQueuingTimeScalingFactor(double factor) {
  if (!(factor >= 0)) return;
  scaling_factor_ = factor;
  NYT_LOG(1) << "Queuing time scaling factor set to " << factor;
}

}  // namespace zorva::nyt
