// Optional tuning of the application-limited-region detector and the pacer,
// read from two field trials. The screenshare probing trial is on unless it
// is set to "Disabled", so with no trial configured every detector gets the
// built-in settings.
#ifndef ZP_WEBRTC_MODULES_PACING_ALR_EXPERIMENT_H
#define ZP_WEBRTC_MODULES_PACING_ALR_EXPERIMENT_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace webrtc {

struct AlrExperimentSettings {
  static constexpr std::string_view kScreenshareProbingBweExperimentName =
      "WebRTC-ProbingScreenshareBwe";
  static constexpr std::string_view kStrictPacingAndProbingExperimentName =
      "WebRTC-StrictPacingAndProbing";
  // The settings the screenshare probing trial stands for unless disabled.
  static constexpr std::string_view kDefaultProbingScreenshareBweSettings =
      "1.0,2875,80,40,-60,3";

  // True when at least one of the two trials has no value.
  static bool MaxOneFieldTrialEnabled();
  // The settings of the named trial, or none when it is off or its value
  // does not parse (logged at info level).
  static std::optional<AlrExperimentSettings> CreateFromFieldTrial(std::string_view experiment_name);
  // As CreateFromFieldTrial with `group` standing for the trial's value.
  static std::optional<AlrExperimentSettings> CreateFromGroup(std::string_view experiment_name,
                                                              std::string_view group);

  float pacing_factor = 0;
  int64_t max_paced_queue_time = 0;
  int32_t alr_bandwidth_usage_percent = 0;
  int32_t alr_start_budget_level_percent = 0;
  int32_t alr_stop_budget_level_percent = 0;
  int32_t group_id = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_ALR_EXPERIMENT_H
