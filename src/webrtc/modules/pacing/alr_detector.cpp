#include "webrtc/modules/pacing/alr_detector.h"

#include "webrtc/modules/pacing/alr_experiment.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

std::unique_ptr<RtcEvent> RtcEventAlrState::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventAlrState(*this));
}

AlrDetector::AlrDetector() : AlrDetector(nullptr) {}

AlrDetector::AlrDetector(RtcEventLog* event_log) : event_log_(event_log) {
  RTC_CHECK(AlrExperimentSettings::MaxOneFieldTrialEnabled());
  std::optional<AlrExperimentSettings> settings = AlrExperimentSettings::CreateFromFieldTrial(
      AlrExperimentSettings::kScreenshareProbingBweExperimentName);
  if (!settings) {
    settings = AlrExperimentSettings::CreateFromFieldTrial(
        AlrExperimentSettings::kStrictPacingAndProbingExperimentName);
  }
  if (settings) {
    bandwidth_usage_percent_ = settings->alr_bandwidth_usage_percent;
    alr_start_budget_level_percent_ = settings->alr_start_budget_level_percent;
    alr_stop_budget_level_percent_ = settings->alr_stop_budget_level_percent;
  }
}

void AlrDetector::OnBytesSent(int32_t bytes_sent, int64_t send_time_ms) {
  if (!last_send_time_ms_) {
    last_send_time_ms_ = send_time_ms;
    return;
  }
  const int64_t delta_ms = send_time_ms - *last_send_time_ms_;
  last_send_time_ms_ = send_time_ms;

  alr_budget_.UseBudget(bytes_sent);
  alr_budget_.IncreaseBudget(delta_ms);
  const int32_t level = alr_budget_.budget_level_percent();
  bool in_alr = false;
  if (level > alr_start_budget_level_percent_ && !alr_started_time_ms_) {
    // The region's start is read against the engine's clock, not the
    // caller's send time.
    alr_started_time_ms_ = rtc::TimeMillis();
    in_alr = true;
  } else if (level < alr_stop_budget_level_percent_ && alr_started_time_ms_) {
    alr_started_time_ms_.reset();
    in_alr = false;
  } else {
    return;
  }
  if (event_log_) event_log_->Log(std::make_unique<RtcEventAlrState>(in_alr));
}

void AlrDetector::SetEstimatedBitrate(int32_t bitrate_bps) {
  const int64_t target_rate_kbps =
      static_cast<int64_t>(bitrate_bps) * bandwidth_usage_percent_ / 100000;
  alr_budget_.set_target_rate_kbps(static_cast<int32_t>(target_rate_kbps));
}

std::optional<int64_t> AlrDetector::GetApplicationLimitedRegionStartTime() const {
  return alr_started_time_ms_;
}

}  // namespace webrtc
