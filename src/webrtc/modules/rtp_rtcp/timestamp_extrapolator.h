// Maps 90 kHz capture timestamps to local arrival times (ms) with a
// recursive least-squares line fit, and restarts the fit when the arrival
// delay shifts for good (a cumulative-sum change detector on the residual).
//
// Thread-safe: every operation takes the object's own reader-writer lock
// exclusively (the extrapolation too, since counting wrap-arounds moves state).
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_TIMESTAMP_EXTRAPOLATOR_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_TIMESTAMP_EXTRAPOLATOR_H

#include <cstdint>
#include <memory>

#include "webrtc/system_wrappers/rw_lock.h"

namespace webrtc {

class MediaTimeExtrapolator {
 public:
  explicit MediaTimeExtrapolator(int64_t start_ms);
  MediaTimeExtrapolator(const MediaTimeExtrapolator&) = delete;
  MediaTimeExtrapolator& operator=(const MediaTimeExtrapolator&) = delete;

  // Forgets the fit; `start_ms` becomes the origin of the time axis.
  void Reset(int64_t start_ms);
  // Adds one (arrival time, timestamp) pair. An arrival 10001 ms or more
  // after the previous one restarts the fit there. A timestamp older than
  // the last one fitted feeds the change detector only.
  void Update(int64_t now_ms, uint32_t ts90k);
  // The local time at which `ts90k` is expected to arrive; -1 before any
  // update. Counts wrap-arounds of `ts90k` as update does.
  int64_t LocalTimeOf(uint32_t ts90k);

  // Test hooks.
  double slopeForTest();
  double offsetForTest();
  double p11ForTest();
  // Runs the change detector on `residual`; true when it fired.
  bool delayChangeDetectionForTest(double residual);

 private:
  void resetLocked(int64_t start_ms);
  void countWrapArounds(uint32_t ts90k);
  bool delayChangeDetection(double residual);

  static constexpr double kLambda = 1.0;
  static constexpr uint32_t kStartUpDelay = 2;
  static constexpr double kAlarmThreshold = 60000.0;
  static constexpr double kAccDrift = 6600.0;
  static constexpr double kAccMaxError = 7000.0;
  static constexpr double kP11 = 1e10;

  const std::unique_ptr<RwLockObject> lock_;
  // Guarded by lock_.
  double w_[2] = {90.0, 0.0};
  double p_[2][2] = {{1.0, 0.0}, {0.0, kP11}};
  int64_t start_ms_ = 0;
  int64_t prev_ms_ = 0;
  uint32_t first_timestamp_ = 0;
  int32_t wrap_arounds_ = 0;
  int64_t prev_unwrapped_timestamp_ = -1;
  int64_t prev_wrap_timestamp_ = -1;
  bool first_after_reset_ = true;
  uint32_t packet_count_ = 0;
  double detector_accumulator_pos_ = 0.0;
  double detector_accumulator_neg_ = 0.0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_TIMESTAMP_EXTRAPOLATOR_H
