/*
 * Each sender report is checked against the newest stored one, unwrapped to 64 bits and put at the
 * front of a bounded history, after which the line is fitted again over all stored reports.
 * Estimate unwraps its timestamp against the same newest report, so its result depends on the
 * history as well as on the fit. The fit is kept relative to the mean timestamp, and params()
 * converts it to an offset at timestamp 0.
 */
#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"

#include <cmath>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

// The fraction counts units of 2^-32 s, so 0x80000000 gives 500 ms. Rounding can carry: 0xFFFFFFFF
// gives 1000 ms, which is the next full second.
int64_t srNtpToMs(uint32_t secs, uint32_t frac) {
  const double frac_ms = static_cast<double>(frac) * 1000.0 / 4294967296.0;
  return static_cast<int64_t>(secs) * 1000 + static_cast<int64_t>(frac_ms + 0.5);
}

}  // namespace

bool RtpToNtpEstimator::contains(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp) const {
  for (const Measurement& m : measurements_) {
    if ((m.ntp_secs == ntp_secs && m.ntp_frac == ntp_frac) || m.rtp_timestamp == rtp_timestamp) return true;
  }
  return false;
}

int64_t RtpToNtpEstimator::unwrapNearNewest(uint32_t rtp_timestamp) const {
  if (measurements_.empty()) return rtp_timestamp;
  const Measurement& newest = measurements_.front();
  // The value nearest to the newest report: a step below half the range
  // goes forward, anything else backward.
  const int32_t step = static_cast<int32_t>(rtp_timestamp - newest.rtp_timestamp);
  // If the newest report has 4294967290 and the new timestamp is 10, the step is 16 and the count
  // runs on past 2^32.
  return newest.unwrapped_rtp + step;
}

bool RtpToNtpEstimator::UpdateMeasurements(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp,
                                           bool* new_rtcp_sr) {
  *new_rtcp_sr = false;
  // A repeated report, like a zero NTP time, leaves the count of consecutive invalid samples as it
  // was.
  if (contains(ntp_secs, ntp_frac, rtp_timestamp)) return true;
  if (ntp_secs == 0 && ntp_frac == 0) return false;  // never a real sender report

  const Measurement next{ntp_secs, ntp_frac, srNtpToMs(ntp_secs, ntp_frac), rtp_timestamp,
                         unwrapNearNewest(rtp_timestamp)};
  bool valid = true;
  if (!measurements_.empty()) {
    const Measurement& newest = measurements_.front();
    // Both clocks must move forward; the RTP clock of a newer report may
    // not stand still or run back.
    if (next.ntp_ms <= newest.ntp_ms || next.ntp_ms > newest.ntp_ms + kMaxReportGapMs) {
      valid = false;
    } else if (next.unwrapped_rtp <= newest.unwrapped_rtp) {
      RTC_LOG(Warning, "Newer RTCP SR report with older RTP timestamp, dropping");
      valid = false;
    } else if (next.unwrapped_rtp - newest.unwrapped_rtp > kMaxRtpStep) {
      // 2^25 ticks last about 373 s at 90 kHz, so at that rate this limit is reached long before
      // the one-hour gap.
      valid = false;
    }
  }
  if (!valid) {
    if (++consecutive_invalid_samples_ < kMaxInvalidSamples) return false;
    RTC_LOG(Warning, "Multiple consecutively invalid RTCP SR reports, clearing measurements.");
    measurements_.clear();
    params_.reset();
  }
  consecutive_invalid_samples_ = 0;
  Measurement stored = next;
  // `next` was unwrapped against the history that may just have been cleared; a new history starts
  // from the raw timestamp.
  if (measurements_.empty()) stored.unwrapped_rtp = rtp_timestamp;
  if (measurements_.size() == kNumRtcpReportsToUse) measurements_.pop_back();
  measurements_.push_front(stored);
  *new_rtcp_sr = true;
  updateParameters();
  return true;
}

void RtpToNtpEstimator::updateParameters() {
  // Fewer than two reports or a degenerate spread keep the previous fit.
  if (measurements_.size() < 2) return;
  // Centred sums keep the precision of timestamps near 2^32.
  const double n = static_cast<double>(measurements_.size());
  double mean_x = 0.0, mean_y = 0.0;
  for (const Measurement& m : measurements_) {
    mean_x += static_cast<double>(m.unwrapped_rtp);
    mean_y += static_cast<double>(m.ntp_ms);
  }
  mean_x /= n;
  mean_y /= n;
  double sxx = 0.0, sxy = 0.0;
  for (const Measurement& m : measurements_) {
    const double dx = static_cast<double>(m.unwrapped_rtp) - mean_x;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(m.ntp_ms) - mean_y);
  }
  if (!(std::fabs(sxx) >= 1e-8)) return;
  if (!params_) RTC_LOG(Info, "Newer RTCP SR report explain sucess");
  // Two reports 90000 ticks and 1000 ms apart give deviations of 45000 and 500 on either side of
  // the means, hence a slope of 1/90 ms per tick.
  params_ = Line{sxy / sxx, mean_y, mean_x};
}

bool RtpToNtpEstimator::Estimate(uint32_t rtp_timestamp, int64_t* ntp_ms) const {
  if (!params_) return false;
  const double x = static_cast<double>(unwrapNearNewest(rtp_timestamp)) - params_->mean_rtp;
  const double estimate = params_->slope * x + params_->offset;
  // The upper bound lies below the int64 maximum, so llround cannot overflow. `*ntp_ms` is left
  // untouched on failure.
  if (!std::isfinite(estimate) || estimate < 0.0 || estimate > 9.0e18) return false;
  const int64_t rounded = std::llround(estimate);
  if (rounded < 0) return false;
  *ntp_ms = rounded;
  return true;
}

std::optional<RtpToNtpEstimator::Parameters> RtpToNtpEstimator::params() const {
  if (!params_ || params_->slope == 0.0) return std::nullopt;
  // NTP ms = slope * x + (offset - slope * mean): frequency is 1 / slope.
  return Parameters{1.0 / params_->slope, params_->offset - params_->slope * params_->mean_rtp};
}

float RtpToNtpEstimator::EstimatedFrequencyKhz() const {
  const std::optional<Parameters> p = params();
  return p ? static_cast<float>(p->frequency_khz) : 0.0f;
}

}  // namespace webrtc
