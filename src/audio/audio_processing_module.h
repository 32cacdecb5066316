// The audio processing module as the engine adapter drives it, the no-op
// module the audio engine creates, and the application of the apm_* audio
// options onto a module's configuration.
#ifndef ZP_AUDIO_AUDIO_PROCESSING_MODULE_H
#define ZP_AUDIO_AUDIO_PROCESSING_MODULE_H

#include <cstdint>
#include <optional>

#include "audio/audio_processing_config.h"

namespace zorva::audio {

class AudioProcessingModule {
 public:
  virtual ~AudioProcessingModule() = default;
  // Keeps a copy of `config`.
  virtual void ApplyConfig(const AudioProcessingConfig& config) = 0;
  // A copy of the last applied configuration; the default one before any.
  virtual AudioProcessingConfig GetConfig() const = 0;
  virtual AudioProcessingStats GetStatistics() const = 0;
  // The same, for a caller that knows whether a remote track is playing.
  virtual AudioProcessingStats GetStatistics(bool has_remote_tracks) const = 0;
};

// Processes nothing: keeps the configuration it is given and reports default
// statistics. Not thread-safe; its owner serialises calls.
class NoopAudioProcessingModule final : public AudioProcessingModule {
 public:
  void ApplyConfig(const AudioProcessingConfig& config) override { config_ = config; }
  AudioProcessingConfig GetConfig() const override { return config_; }
  AudioProcessingStats GetStatistics() const override { return {}; }
  AudioProcessingStats GetStatistics(bool /*has_remote_tracks*/) const override { return {}; }

 private:
  AudioProcessingConfig config_;
};

// The apm_* fields of the audio options: each absent field expresses no
// opinion.
struct ApmAudioOptions {
  std::optional<bool> apm_bypass_apm;
  std::optional<bool> apm_print_config_detail;
  std::optional<bool> apm_enable_aec;
  std::optional<int32_t> apm_aec_fixed_delay;
  std::optional<int32_t> apm_aec_extra_delay_bias;
  std::optional<int32_t> apm_aec_delay_search_range_ms;
  std::optional<int32_t> apm_aec_delay_search_method;
  std::optional<int32_t> apm_aec_linear_filter_type;
  std::optional<int32_t> apm_aec_complexity;
  std::optional<int32_t> apm_aec_nlp_aggressiveness;
  std::optional<int32_t> apm_aec_nlp_size;
  std::optional<int32_t> apm_aec_nlp_hop_size;
  std::optional<int32_t> apm_aec_nlp_plan;
  std::optional<int32_t> apm_aec_ainlp_profile_method;
  std::optional<int32_t> apm_aec_ainlp_reset_period;
  std::optional<int32_t> apm_aec_ainlp_reset_ratio;
  std::optional<int32_t> apm_aec_ainlp_fallback_period;
  std::optional<int32_t> apm_aec_ainlp_postprocessing_method;
  std::optional<bool> apm_enable_ns;
  std::optional<int32_t> apm_ns_complexity;
  std::optional<int32_t> apm_ns_noiseGateThres;
  std::optional<int32_t> apm_ains_mode;
  std::optional<bool> apm_enable_agc;
  std::optional<uint32_t> apm_agc_mode;
  std::optional<uint32_t> apm_agc_target_level_dbfs;
  std::optional<uint32_t> apm_agc_compression_gain_db;
  std::optional<uint32_t> apm_agc_curve_slope;
  std::optional<bool> apm_enable_md;
  std::optional<int32_t> apm_aec_specify_suppression_step;
  std::optional<int32_t> apm_splitband_algroute;
};

// Which custom AI extension providers were found and installed into the
// module: the AI modes take effect only with them.
struct ApmAiProviders {
  bool noise_suppression = false;
  bool echo_cancellation = false;
};

// Reads the module's configuration, writes every present option that
// differs from its field (for an optional field: that is absent or differs),
// and applies the result only when something changed. The echo canceller's
// working mode follows apm_aec_nlp_plan only with the AI echo canceller
// installed; the AI noise suppressor's FFT size becomes 1024 for modes 1 and
// 2 with its provider installed and 512 for mode 0. Returns whether
// ApplyConfig was called.
bool applyApmOptions(AudioProcessingModule& module, const ApmAudioOptions& options,
                     const ApmAiProviders& providers = {});

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_PROCESSING_MODULE_H
