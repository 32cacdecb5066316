// Turns a remote stream's RTP timestamps into times on other clocks.
//
// RemoteNtpTimeEstimator: the capture time of an RTP timestamp on the local
// NTP clock, from the sender's reports (RTP-to-NTP fit) and the median
// offset between the sender's clock and ours.
//
// RemotePtsTimeEstimator: the sender's presentation time (ms) of an RTP
// timestamp, from (pts, RTP timestamp) pairs the sender reports; the slope
// is the stream's sample rate and only the offset is fitted. Estimates
// handed out by EstimatePts never run backwards by less than the backoff
// window.
//
// No lock in either: the owner serialises the calls.
#ifndef ZP_WEBRTC_SYSTEM_WRAPPERS_REMOTE_NTP_TIME_ESTIMATOR_H
#define ZP_WEBRTC_SYSTEM_WRAPPERS_REMOTE_NTP_TIME_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"
#include "webrtc/system_wrappers/moving_median_filter.h"

namespace webrtc {

class Clock;

class RemoteNtpTimeEstimator {
 public:
  static constexpr size_t kClocksOffsetSmoothingWindow = 100;
  static constexpr int64_t kTimingLogIntervalMs = 10000;

  // The clock is not owned and outlives the estimator.
  explicit RemoteNtpTimeEstimator(Clock* clock);

  // One sender report received with round-trip time `rtt_ms`. False when
  // the RTP-to-NTP estimator refuses it; true (changing nothing) when it is
  // already known.
  bool UpdateRtcpTimestamp(int64_t rtt_ms, uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp);
  // The capture time of `rtp_timestamp` on the local NTP clock, in ms; -1
  // without a fit or when the result does not fit int64.
  int64_t Estimate(uint32_t rtp_timestamp);

 private:
  Clock* const clock_;
  MovingMedianFilter ntp_clocks_offset_estimator_;
  RtpToNtpEstimator rtp_to_ntp_;
  int64_t last_timing_log_ms_ = -1;
};

class RemotePtsTimeEstimator {
 public:
  static constexpr size_t kPtsHistory = 5;
  // A pair this far from the newest pts (ms) is invalid.
  static constexpr int64_t kPtsWindowMs = 5000;
  // An RTP step of this many ticks or more between pairs is invalid.
  static constexpr int64_t kMaxRtpStep = (int64_t{1} << 25) + 1;
  // The invalid pair that makes this many in a row clears the history.
  static constexpr int kMaxInvalidSamples = 5;
  static constexpr int32_t kDefaultRateKhz = 48;
  // A new estimate up to this much behind the last one is held just after
  // it; a larger drop starts a new timeline.
  static constexpr int64_t kBackoffWindowMs = 3000;

  // The clock is not owned and outlives the estimator.
  explicit RemotePtsTimeEstimator(Clock* clock);

  void clearMeasurements() { measurements_.clear(); }
  // One (pts ms, RTP timestamp) pair of a stream sampled at
  // `sample_rate_hz`. True when stored or already known, and for a pts of 0
  // (accepted, not stored); false for a refused pair.
  bool UpdateMeasurements(int64_t pts_ms, uint32_t rtp_timestamp, int32_t sample_rate_hz);
  // The pts of `rtp_timestamp`; false without a fit, or for a result that
  // is not positive, not finite or beyond int64. Advances the unwrapper.
  bool Estimate(uint32_t rtp_timestamp, int64_t* pts_ms);
  // Estimate, made strictly increasing within the backoff window; 0 when
  // Estimate fails.
  int64_t EstimatePts(uint32_t rtp_timestamp);

 private:
  struct Pair {
    int64_t pts_ms;
    int64_t unwrapped_rtp;
  };
  struct Params {
    bool valid = false;
    double frequency_khz = 0.0;
    double offset_ms = 0.0;
  };
  int64_t Unwrap(uint32_t rtp_timestamp);

  uint32_t last_rtp_timestamp_ = 0;
  int64_t last_estimated_pts_ms_ = 0;
  Clock* const clock_;
  std::deque<Pair> measurements_;  // newest first
  Params params_;
  std::optional<int64_t> last_unwrapped_;
  int32_t rate_khz_ = 0;
  int consecutive_invalid_samples_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_SYSTEM_WRAPPERS_REMOTE_NTP_TIME_ESTIMATOR_H
