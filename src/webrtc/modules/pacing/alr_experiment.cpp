#include "webrtc/modules/pacing/alr_experiment.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/voice_engine/field_trial.h"

namespace webrtc {

namespace {
constexpr std::string_view kIgnoredGroupSuffix = "_Dogfood";
}  // namespace

bool AlrExperimentSettings::MaxOneFieldTrialEnabled() {
  return FieldTrial::FindFullName(kScreenshareProbingBweExperimentName).empty() ||
         FieldTrial::FindFullName(kStrictPacingAndProbingExperimentName).empty();
}

std::optional<AlrExperimentSettings> AlrExperimentSettings::CreateFromFieldTrial(
    std::string_view experiment_name) {
  return CreateFromGroup(experiment_name, FieldTrial::FindFullName(experiment_name));
}

std::optional<AlrExperimentSettings> AlrExperimentSettings::CreateFromGroup(
    std::string_view experiment_name, std::string_view group) {
  if (group.ends_with(kIgnoredGroupSuffix)) group.remove_suffix(kIgnoredGroupSuffix.size());
  if (experiment_name == kScreenshareProbingBweExperimentName && group != "Disabled") {
    group = kDefaultProbingScreenshareBweSettings;
  }
  if (group.empty()) return std::nullopt;

  // sscanf needs a terminated text.
  const std::string text(group);
  AlrExperimentSettings settings;
  int64_t max_queue_time = 0;
  if (std::sscanf(text.c_str(), "%f,%" SCNd64 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32,
                  &settings.pacing_factor, &max_queue_time,
                  &settings.alr_bandwidth_usage_percent, &settings.alr_start_budget_level_percent,
                  &settings.alr_stop_budget_level_percent, &settings.group_id) != 6) {
    RTC_LOG(Info, "Failed to parse ALR experiment: ", std::string(experiment_name));
    return std::nullopt;
  }
  settings.max_paced_queue_time = max_queue_time;
  RTC_LOG(Info, "Using ALR experiment settings: pacing factor: ", settings.pacing_factor,
          ", max pacer queue length: ", settings.max_paced_queue_time,
          ", ALR bandwidth usage percent: ", settings.alr_bandwidth_usage_percent,
          ", ALR start budget level percent: ", settings.alr_start_budget_level_percent,
          ", ALR end budget level percent: ", settings.alr_stop_budget_level_percent,
          ", ALR experiment group ID: ", settings.group_id);
  return settings;
}

}  // namespace webrtc
