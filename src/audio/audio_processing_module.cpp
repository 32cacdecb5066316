#include "audio/audio_processing_module.h"

#include "audio/builtin/ai_extension_factories.h"
#include "audio/dumper/audio_frame_dumper.h"
#include "base/log/log.h"

namespace zorva::audio {

void AiExtensionFactoryDeleter::operator()(AiExtensionFactory* factory) const {
  if (factory != nullptr) factory->destroy();
}

void AudioProcessingModule::SetDumpHook(std::unique_ptr<AudioDumpHook> /*hook*/) {}

void NoopAudioProcessing::SetDumpHook(std::unique_ptr<AudioDumpHook> hook) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  dump_hook_ = std::move(hook);
}

AudioDumpHook* NoopAudioProcessing::dumpHook() const {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  return dump_hook_.get();
}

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

// Whether the provider of one AI extension is there; a lookup's factory goes
// to the module through `install`.
bool providerFound(const std::function<AiExtensionFactoryPtr()>& lookup, bool installed,
                   const std::function<void(AiExtensionFactoryPtr)>& install) {
  if (!lookup) return installed;
  AiExtensionFactoryPtr factory = lookup();
  if (!factory) return false;
  install(std::move(factory));
  return true;
}

}  // namespace

bool applyApmOptions(AudioProcessingModule& module, const AudioOptions& o,
                     const ApmAiProviders& providers) {
  if (o.apm_process_channels.has_value() &&
      static_cast<int64_t>(*o.apm_process_channels) != module.ProcessingChannels()) {
    module.SetProcessingChannels(static_cast<int>(*o.apm_process_channels));
  }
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
  takeOption(config.aec_filter_length_ms, o.apm_aec_filter_length_ms, changed);
  takeOption(config.enable_ns, o.apm_enable_ns, changed);
  takeOption(config.ns_complexity, o.apm_ns_complexity, changed);
  takeOption(config.ns_noiseGateThres, o.apm_ns_noiseGateThres, changed);
  takeOption(config.enable_agc, o.apm_enable_agc, changed);
  takeOption(config.agc_mode, o.apm_agc_mode, changed);
  takeOption(config.agc_target_level_dbfs, o.apm_agc_target_level_dbfs, changed);
  takeOption(config.agc_compression_gain_db, o.apm_agc_compression_gain_db, changed);
  takeOption(config.agc_curve_slope, o.apm_agc_curve_slope, changed);
  takeOption(config.enable_md, o.apm_enable_md, changed);
  takeOption(config.aec_specify_suppression_step, o.apm_aec_specify_suppression_step, changed);
  takeOption(config.aec_specify_suppression_step_2, o.apm_aec_specify_suppression_step, changed);
  takeOption(config.splitband_algroute, o.apm_splitband_algroute, changed);
  takeOption(config.aec_ainlp_profile_method, o.apm_aec_ainlp_profile_method, changed);
  takeOption(config.aec_ainlp_reset_period, o.apm_aec_ainlp_reset_period, changed);
  takeOption(config.aec_ainlp_reset_ratio, o.apm_aec_ainlp_reset_ratio, changed);
  takeOption(config.aec_ainlp_fallback_period, o.apm_aec_ainlp_fallback_period, changed);
  takeOption(config.aec_ainlp_postprocessing_method, o.apm_aec_ainlp_postprocessing_method,
             changed);
  // The AI extensions last, echo canceller first: their provider lookups
  // and logs follow every plain item.
  if (o.apm_aec_nlp_plan.has_value() &&
      config.echo_cancellation.nlp_working_mode != *o.apm_aec_nlp_plan &&
      providerFound(
          providers.echo_canceller, providers.echo_cancellation,
          [&module](AiExtensionFactoryPtr f) { module.SetAiEchoCancellerFactory(std::move(f)); })) {
    config.echo_cancellation.nlp_working_mode = *o.apm_aec_nlp_plan;
    changed = true;
    base::log(base::kLogInfo, "%s: config.echo_cancellation.nlp_working_mode = %d", kApmOptionsTag,
              config.echo_cancellation.nlp_working_mode);
  }
  if (o.apm_ains_mode.has_value() && config.ains_mode != *o.apm_ains_mode) {
    const int32_t mode = *o.apm_ains_mode;
    if (mode == 1 || mode == 2) {
      if (providerFound(providers.noise_suppressor, providers.noise_suppression,
                        [&module](AiExtensionFactoryPtr f) {
                          module.SetAiNoiseSuppressorFactory(std::move(f));
                        })) {
        config.ains_fft_size = 1024;
      }
    } else if (mode == 0) {
      config.ains_fft_size = 512;
    }
    // Recorded with or without the provider.
    config.ains_mode = mode;
    changed = true;
  }
  if (changed) module.ApplyConfig(config);
  return changed;
}

}  // namespace zorva::audio
