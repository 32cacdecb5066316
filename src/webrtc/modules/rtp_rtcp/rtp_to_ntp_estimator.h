// Maps the RTP timestamps of one stream to NTP time (ms) by a least-squares
// line through the stream's recent RTCP sender reports.
//
// No lock: its owner calls it from one queue.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_TO_NTP_ESTIMATOR_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_TO_NTP_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace webrtc {

class RtpToNtpEstimator {
 public:
  // Reports kept for the fit.
  static constexpr size_t kNumRtcpReportsToUse = 20;
  // The invalid report that makes this many in a row clears the history
  // (the stream restarted) and starts a new fit.
  static constexpr int kMaxInvalidSamples = 3;
  // A report this far after the newest one is invalid.
  static constexpr int64_t kMaxReportGapMs = 3600000;
  // A larger RTP step between consecutive reports is invalid.
  static constexpr int64_t kMaxRtpStep = int64_t{1} << 25;

  // The fitted line: RTP ticks per ms and the NTP ms at unwrapped RTP
  // timestamp 0.
  struct Parameters {
    double frequency_khz = 0.0;
    double offset_ms = 0.0;
  };

  // Adds one sender report (NTP seconds and fraction, RTP timestamp).
  // Returns true when it was stored (*new_rtcp_sr true) or is already known,
  // with the same NTP time or the same RTP timestamp (*new_rtcp_sr false).
  // Returns false, storing nothing, for a zero NTP time and for a report
  // that does not move both clocks forward, comes more than an hour after
  // the newest or steps the RTP clock by more than kMaxRtpStep; the
  // kMaxInvalidSamples-th such report in a row clears every measurement,
  // logs a warning, and is stored as the first of a new fit.
  bool UpdateMeasurements(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp, bool* new_rtcp_sr);

  // The NTP time (ms) of `rtp_timestamp` on the fitted line, rounded. False
  // without a fit (fewer than two reports) or when the result is negative,
  // not finite or beyond int64. `rtp_timestamp` is unwrapped against the
  // newest report.
  bool Estimate(uint32_t rtp_timestamp, int64_t* ntp_ms) const;

  // The current fit; empty before two reports.
  std::optional<Parameters> params() const;
  // The fit's frequency, or 0 without a fit.
  float EstimatedFrequencyKhz() const;
  // Drops the stored reports; the current fit stays until the next report.
  void clearMeasurements() { measurements_.clear(); }

  size_t measurementCountForTest() const { return measurements_.size(); }

 private:
  struct Measurement {
    uint32_t ntp_secs;
    uint32_t ntp_frac;
    int64_t ntp_ms;
    uint32_t rtp_timestamp;
    int64_t unwrapped_rtp;
  };
  struct Line {
    double slope;   // ms per RTP tick
    double offset;  // ms at the mean RTP timestamp
    double mean_rtp;
  };

  bool contains(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp) const;
  int64_t unwrapNearNewest(uint32_t rtp_timestamp) const;
  void updateParameters();

  std::deque<Measurement> measurements_;  // newest first
  std::optional<Line> params_;
  int consecutive_invalid_samples_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_TO_NTP_ESTIMATOR_H
