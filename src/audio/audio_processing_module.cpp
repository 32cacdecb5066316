#include "audio/audio_processing_module.h"

#include "base/log/log.h"

namespace zorva::audio {

namespace {

constexpr const char* kApmOptionsTag = "[ASM]";

// Plain field from an option of the same or a convertible type.
template <typename Field, typename Option>
void takeOption(Field& field, const std::optional<Option>& option, bool& changed) {
  if (!option.has_value()) return;
  const Field value = static_cast<Field>(*option);
  if (field == value) return;
  field = value;
  changed = true;
}

template <typename Field, typename Option>
void takeOption(ApmOptional<Field>& field, const std::optional<Option>& option, bool& changed) {
  if (!option.has_value()) return;
  const Field value = static_cast<Field>(*option);
  if (field.has_value() && field.value() == value) return;
  field = value;
  changed = true;
}

}  // namespace

bool applyApmOptions(AudioProcessingModule& module, const AudioOptions& o,
                     const ApmAiProviders& providers) {
  AudioProcessingConfig config = module.GetConfig();
  bool changed = false;
  takeOption(config.bypass_apm, o.apm_bypass_apm, changed);
  takeOption(config.print_config_detail, o.apm_print_config_detail, changed);
  takeOption(config.enable_aec, o.apm_enable_aec, changed);
  takeOption(config.aec_fixed_delay, o.apm_aec_fixed_delay, changed);
  takeOption(config.aec_extra_delay_bias, o.apm_aec_extra_delay_bias, changed);
  takeOption(config.aec_delay_search_range_ms, o.apm_aec_delay_search_range_ms, changed);
  takeOption(config.aec_delay_search_method, o.apm_aec_delay_search_method, changed);
  takeOption(config.aec_linear_filter_type, o.apm_aec_linear_filter_type, changed);
  takeOption(config.aec_complexity, o.apm_aec_complexity, changed);
  takeOption(config.aec_nlp_aggressiveness, o.apm_aec_nlp_aggressiveness, changed);
  takeOption(config.aec_nlp_size, o.apm_aec_nlp_size, changed);
  takeOption(config.aec_nlp_hop_size, o.apm_aec_nlp_hop_size, changed);
  if (providers.echo_cancellation && o.apm_aec_nlp_plan.has_value() &&
      config.echo_cancellation.nlp_working_mode != *o.apm_aec_nlp_plan) {
    config.echo_cancellation.nlp_working_mode = *o.apm_aec_nlp_plan;
    changed = true;
    base::log(base::kLogInfo, "%s: config.echo_cancellation.nlp_working_mode = %d", kApmOptionsTag,
              config.echo_cancellation.nlp_working_mode);
  }
  takeOption(config.aec_ainlp_profile_method, o.apm_aec_ainlp_profile_method, changed);
  takeOption(config.aec_ainlp_reset_period, o.apm_aec_ainlp_reset_period, changed);
  takeOption(config.aec_ainlp_reset_ratio, o.apm_aec_ainlp_reset_ratio, changed);
  takeOption(config.aec_ainlp_fallback_period, o.apm_aec_ainlp_fallback_period, changed);
  takeOption(config.aec_ainlp_postprocessing_method, o.apm_aec_ainlp_postprocessing_method,
             changed);
  takeOption(config.enable_ns, o.apm_enable_ns, changed);
  takeOption(config.ns_complexity, o.apm_ns_complexity, changed);
  takeOption(config.ns_noiseGateThres, o.apm_ns_noiseGateThres, changed);
  if (o.apm_ains_mode.has_value() && config.ains_mode != *o.apm_ains_mode) {
    config.ains_mode = *o.apm_ains_mode;
    changed = true;
    const int32_t mode = config.ains_mode;
    if ((mode == 1 || mode == 2) && providers.noise_suppression) {
      config.ains_fft_size = 1024;
    } else if (mode == 0) {
      config.ains_fft_size = 512;
    }
  }
  takeOption(config.enable_agc, o.apm_enable_agc, changed);
  takeOption(config.agc_mode, o.apm_agc_mode, changed);
  takeOption(config.agc_target_level_dbfs, o.apm_agc_target_level_dbfs, changed);
  takeOption(config.agc_compression_gain_db, o.apm_agc_compression_gain_db, changed);
  takeOption(config.agc_curve_slope, o.apm_agc_curve_slope, changed);
  takeOption(config.enable_md, o.apm_enable_md, changed);
  takeOption(config.aec_specify_suppression_step, o.apm_aec_specify_suppression_step, changed);
  takeOption(config.aec_specify_suppression_step_2, o.apm_aec_specify_suppression_step, changed);
  takeOption(config.splitband_algroute, o.apm_splitband_algroute, changed);
  if (changed) module.ApplyConfig(config);
  return changed;
}

}  // namespace zorva::audio
