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
  // Invalid reports in a row that are refused before the estimator decides
  // that the stream restarted and starts over from the next one.
  static constexpr int kMaxInvalidSamples = 3;

  // Adds one sender report (NTP seconds and fraction, RTP timestamp).
  // Returns true when it was stored (*new_rtcp_sr true) or is already known,
  // with the same NTP time or the same RTP timestamp (*new_rtcp_sr false).
  // Returns false, storing nothing, for a zero NTP time and for a report
  // that does not move both clocks forward; after kMaxInvalidSamples such
  // reports in a row the next invalid one clears every measurement, logs a
  // warning, and is stored as the first of a new fit.
  bool UpdateMeasurements(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp, bool* new_rtcp_sr);

  // The NTP time (ms) of `rtp_timestamp` on the fitted line, rounded. False
  // without a fit (fewer than two reports) or when the result is negative.
  // `rtp_timestamp` is unwrapped against the newest report.
  bool Estimate(uint32_t rtp_timestamp, int64_t* ntp_ms) const;

  size_t measurementCountForTest() const { return measurements_.size(); }

 private:
  struct Measurement {
    uint32_t ntp_secs;
    uint32_t ntp_frac;
    int64_t ntp_ms;
    uint32_t rtp_timestamp;
    int64_t unwrapped_rtp;
  };
  struct Parameters {
    double slope;   // ms per RTP tick
    double offset;  // ms at the mean RTP timestamp
    double mean_rtp;
  };

  bool contains(uint32_t ntp_secs, uint32_t ntp_frac, uint32_t rtp_timestamp) const;
  int64_t unwrapNearNewest(uint32_t rtp_timestamp) const;
  void updateParameters();

  std::deque<Measurement> measurements_;  // newest first
  std::optional<Parameters> params_;
  int consecutive_invalid_samples_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_TO_NTP_ESTIMATOR_H
