// Watches the bytes the pacer sends against a share of the estimated
// bandwidth and decides whether the sender is in an application-limited
// region (ALR): sending clearly less than the link allows. Not thread-safe:
// the pacer's lock guards it.
#ifndef ZP_WEBRTC_MODULES_PACING_ALR_DETECTOR_H
#define ZP_WEBRTC_MODULES_PACING_ALR_DETECTOR_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/modules/pacing/interval_budget.h"
#include "webrtc/rtc_base/event_log.h"

namespace webrtc {

// Logged on every change of the ALR state.
class RtcEventAlrState final : public RtcEvent {
 public:
  explicit RtcEventAlrState(bool in_alr) : in_alr_(in_alr) {}
  Type GetType() const override { return Type::kAlrState; }
  bool IsConfigEvent() const override { return false; }
  std::unique_ptr<RtcEvent> Copy() const override;
  bool in_alr() const { return in_alr_; }

 private:
  RtcEventAlrState(const RtcEventAlrState&) = default;
  const bool in_alr_;
};

class AlrDetector {
 public:
  // Without an event log, the state changes are not logged.
  AlrDetector();
  // `event_log` may be null; when set, the caller keeps it alive for the
  // detector's life.
  explicit AlrDetector(RtcEventLog* event_log);

  // Bytes the pacer sent at `send_time_ms`; the first call only sets the
  // time base.
  void OnBytesSent(int32_t bytes_sent, int64_t send_time_ms);
  // The estimate the usage share is taken of.
  void SetEstimatedBitrate(int32_t bitrate_bps);
  // When the current region started (engine milliseconds), none outside one.
  std::optional<int64_t> GetApplicationLimitedRegionStartTime() const;

 private:
  int32_t bandwidth_usage_percent_ = 65;
  int32_t alr_start_budget_level_percent_ = 80;
  int32_t alr_stop_budget_level_percent_ = 50;
  std::optional<int64_t> last_send_time_ms_;
  IntervalBudget alr_budget_{0, true};
  std::optional<int64_t> alr_started_time_ms_;
  RtcEventLog* const event_log_;  // not owned, may be null
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_ALR_DETECTOR_H
