/*
 * Two estimators map RTP timestamps to other clocks. The NTP one feeds each new sender report into
 * an RTP-to-NTP fit and a median clock offset, then adds both up in Estimate. The pts one unwraps
 * 32-bit timestamps to 64 bits, checks pairs against a short history and fits an offset, which
 * Estimate applies and EstimatePts smooths against its previous answer. Reports and estimates
 * share one unwrapper, so the order of calls affects the results.
 */
#include "webrtc/system_wrappers/remote_ntp_time_estimator.h"

#include <cmath>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

// The fraction counts units of 2^-32 s, so dividing by 2^32 / 1000 gives ms: 2147483648 becomes
// 500. A fraction close to 2^32 rounds to 1000 and carries into the next second.
int64_t remoteNtpMs(uint32_t secs, uint32_t frac) {
  return static_cast<int64_t>(secs) * 1000 +
         static_cast<int64_t>(std::llround(static_cast<double>(frac) / 4294967.296));
}

// Whether `pts` lies in (newest - window, newest + window]; pts values come
// from the peer and may sit at either end of the int64 range.
bool PtsWithinWindow(int64_t pts, int64_t newest) {
  // A bound that overflows lies outside int64, so that side needs no test. With newest = 10000,
  // 5001 to 15000 pass and 5000 does not.
  int64_t low = 0, high = 0;
  const bool low_ok = !__builtin_sub_overflow(newest, RemotePtsTimeEstimator::kPtsWindowMs, &low);
  const bool high_ok = !__builtin_add_overflow(newest, RemotePtsTimeEstimator::kPtsWindowMs, &high);
  return (!low_ok || pts > low) && (!high_ok || pts <= high);
}

// Doubles at or beyond 2^63 do not convert to int64.
constexpr double kInt64Limit = 9223372036854775808.0;

}  // namespace

RemoteNtpTimeEstimator::RemoteNtpTimeEstimator(Clock* clock)
    : clock_(clock), ntp_clocks_offset_estimator_(kClocksOffsetSmoothingWindow) {}

bool RemoteNtpTimeEstimator::UpdateRtcpTimestamp(int64_t rtt_ms, uint32_t ntp_secs, uint32_t ntp_frac,
                                                 uint32_t rtp_timestamp) {
  bool new_rtcp_sr = false;
  if (!rtp_to_ntp_.UpdateMeasurements(ntp_secs, ntp_frac, rtp_timestamp, &new_rtcp_sr)) return false;
  // A repeated report must not enter the median a second time.
  if (!new_rtcp_sr) return true;
  // The report left the sender half a round trip ago.
  const int64_t sender_send_ms = remoteNtpMs(ntp_secs, ntp_frac);
  // What the sender's clock showed on arrival. Sent at 1000 with a round trip of 80 gives 1040; if
  // the local clock reads 5040, the offset inserted is 4000.
  const int64_t sender_arrival_ms = sender_send_ms + rtt_ms / 2;
  ntp_clocks_offset_estimator_.Insert(clock_->TimeInMilliseconds() - sender_arrival_ms);
  return true;
}

int64_t RemoteNtpTimeEstimator::Estimate(uint32_t rtp_timestamp) {
  int64_t sender_capture_ntp_ms = 0;
  if (!rtp_to_ntp_.Estimate(rtp_timestamp, &sender_capture_ntp_ms)) return -1;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Two steps: the offset moves the capture time to the local millisecond clock, then the gap
  // between local NTP and that clock moves it to NTP. With offset 4000, local clock 14500 and NTP
  // 914500, a capture at 10000 becomes 14000, then 914000.
  int64_t receiver_capture_ms = 0;
  int64_t result = 0;
  // Offsets come from the peer's reports: a far-off one must not overflow.
  if (__builtin_add_overflow(sender_capture_ntp_ms, ntp_clocks_offset_estimator_.GetFilteredValue(),
                             &receiver_capture_ms) ||
      __builtin_add_overflow(receiver_capture_ms, clock_->CurrentNtpInMilliseconds() - now_ms, &result)) {
    return -1;
  }
  if (now_ms - last_timing_log_ms_ > kTimingLogIntervalMs) {
    RTC_LOG(Info, "RTP timestamp: ", rtp_timestamp, " in NTP clock: ", sender_capture_ntp_ms,
            " estimated time in receiver clock: ", receiver_capture_ms, " converted to NTP clock: ", result);
    last_timing_log_ms_ = now_ms;
  }
  return result;
}

RemotePtsTimeEstimator::RemotePtsTimeEstimator(Clock* clock) : clock_(clock) {}

// Extends a 32-bit timestamp to 64 bits by taking the nearer direction from the previous value.
// The result is never negative, and it becomes the reference for the next call even when it went
// backwards.
int64_t RemotePtsTimeEstimator::Unwrap(uint32_t value) {
  if (!last_unwrapped_) {
    last_unwrapped_ = value;
    return value;
  }
  const int64_t last = *last_unwrapped_;
  const uint32_t last_low = static_cast<uint32_t>(last);
  // Modulo 2^32, so a wrap counts as a small step: from 4294967290 to 5 is 11, giving 4294967301.
  const uint32_t d = value - last_low;
  int64_t next = last;
  // At exactly half the range both directions are equally near; the larger raw value then counts
  // as newer.
  const bool newer = (d > 0 && d < 0x80000000u) || (d == 0x80000000u && value > last_low);
  if (newer) {
    next = last + d;
  } else if (d != 0) {
    // From 100 to 90, d is 4294967286 and back is 10, giving 90. From 5 to 4294967290, going back
    // 11 would fall below zero, so the value is placed ahead instead.
    const int64_t back = (int64_t{1} << 32) - d;
    next = last - back >= 0 ? last - back : last + d;
  }
  last_unwrapped_ = next;
  return next;
}

bool RemotePtsTimeEstimator::UpdateMeasurements(int64_t pts_ms, uint32_t rtp_timestamp, int32_t sample_rate_hz) {
  rate_khz_ = static_cast<int32_t>(sample_rate_hz / 1000.0);
  // Runs before the checks, so known and refused pairs move the unwrapper too.
  const int64_t unwrapped = Unwrap(rtp_timestamp);
  for (const Pair& p : measurements_) {
    if (p.pts_ms == pts_ms || p.unwrapped_rtp == unwrapped) return true;
  }
  bool valid = true;
  if (measurements_.empty()) {
    consecutive_invalid_samples_ = 0;
  } else {
    const Pair& newest = measurements_.front();
    // A pts of 0 means "no pts" and must not count as a regression, although it may lie far
    // outside the window.
    if (pts_ms == 0 && newest.pts_ms > 0) {
      valid = true;
    } else if (!PtsWithinWindow(pts_ms, newest.pts_ms)) {
      RTC_LOG(Warning, "[pts debug] pts: ", pts_ms, "regression with old pts", newest.pts_ms);
      valid = false;
    } else {
      // Only forward steps are limited: 33554432 ticks pass, 33554433 do not, and a step backwards
      // is negative and passes.
      valid = pts_ms >= 0 && unwrapped - newest.unwrapped_rtp < kMaxRtpStep;
    }
  }
  if (!valid) {
    // Four invalid pairs in a row are refused. The fifth drops the history and goes on like an
    // accepted pair, while the old fit stays in use until two pairs are stored again.
    if (++consecutive_invalid_samples_ < kMaxInvalidSamples) return false;
    RTC_LOG(Warning, "[pts debug] Multiple consecutively invalid RTCP SR reports, clearing measurements.");
    measurements_.clear();
  }
  consecutive_invalid_samples_ = 0;
  if (measurements_.size() == kPtsHistory) measurements_.pop_back();
  if (pts_ms != 0) measurements_.push_front(Pair{pts_ms, unwrapped});
  if (measurements_.size() >= 2) {
    double mean_rtp = 0.0, mean_pts = 0.0;
    for (const Pair& p : measurements_) {
      mean_rtp += static_cast<double>(p.unwrapped_rtp);
      mean_pts += static_cast<double>(p.pts_ms);
    }
    mean_rtp /= static_cast<double>(measurements_.size());
    mean_pts /= static_cast<double>(measurements_.size());
    params_.frequency_khz = rate_khz_ != 0 ? rate_khz_ : kDefaultRateKhz;
    // With the slope fixed, the best offset is the difference of the means. Pairs (5000 ms, 48000)
    // and (5020 ms, 48960) at 48 ticks per ms give 5010 - 48480 / 48 = 4000.
    params_.offset_ms = mean_pts - mean_rtp / params_.frequency_khz;
    params_.valid = true;
  }
  return true;
}

bool RemotePtsTimeEstimator::Estimate(uint32_t rtp_timestamp, int64_t* pts_ms) {
  if (!params_.valid) return false;
  // The added 0.5 makes the later truncation round to nearest. With offset 4000 at 48 ticks per
  // ms, 49920 gives 1040 + 4000 = 5040.
  const double t = static_cast<double>(Unwrap(rtp_timestamp)) / params_.frequency_khz + params_.offset_ms + 0.5;
  // A rate from a hostile or broken stream can make t anything. Below 1 the
  // estimate truncates to 0, which is "no pts" everywhere else.
  if (!std::isfinite(t) || t < 1.0 || t >= kInt64Limit) return false;
  *pts_ms = static_cast<int64_t>(t);
  return true;
}

int64_t RemotePtsTimeEstimator::EstimatePts(uint32_t rtp_timestamp) {
  int64_t value = 0;
  if (!Estimate(rtp_timestamp, &value)) return 0;
  // A timestamp that is not larger than the last one, or an estimate at most 3000 ms behind,
  // yields the last estimate plus 1. After 10000, a larger timestamp estimated at 7000 returns
  // 10001, but one at 6999 is returned as it is.
  if (last_rtp_timestamp_ >= rtp_timestamp ||
      (value >= last_estimated_pts_ms_ - kBackoffWindowMs && value <= last_estimated_pts_ms_)) {
    // Needed for the log line only; the upper 32 bits are seconds, the lower ones the fraction.
    const uint64_t source_ntp = clock_->CurrentSourceNtpTime();
    const uint32_t source_ntp_ms =
        static_cast<uint32_t>(remoteNtpMs(static_cast<uint32_t>(source_ntp >> 32), static_cast<uint32_t>(source_ntp)));
    RTC_LOG(Info, "[pts debug] rtp ts or pts ts backoff, last rtp:", last_rtp_timestamp_, ", rtp:", rtp_timestamp,
            ",last estimate pts: ", last_estimated_pts_ms_, ", sender pts:", value, ",ntp:", source_ntp_ms);
    value = last_estimated_pts_ms_ + 1;
  }
  last_rtp_timestamp_ = rtp_timestamp;
  // Stores the held value, so repeated timestamps keep counting up by 1.
  last_estimated_pts_ms_ = value;
  return value;
}

}  // namespace webrtc
