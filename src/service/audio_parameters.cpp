// The "che.audio." configuration keys that fill the media engine's audio
// options, in their reading order.
#include <cstring>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "service/zorva_service_impl.h"

namespace zorva::service {
namespace {

enum class Reader { kBool, kInt, kInt32 };

struct AudioKey {
  const char* name;
  Reader reader;
  // The option the key sets; null: the key's own name.
  const char* option = nullptr;
};

constexpr Reader B = Reader::kBool;
constexpr Reader I = Reader::kInt;
constexpr Reader W = Reader::kInt32;

// Keys that set one option share it; the later key wins.
constexpr AudioKey kAudioKeys[] = {
    {"scenario", I},
    {"downlink_gain", I},
    {"uplink_gain", I},
    {"ios_adm.separate_audio_unit", B},
    {"bypass.hwAPM", B},
    {"uplink_apm_async_process", B},
    {"downlink_async_process", B},
    {"downlink_async_max_frame_number", I},
    {"only_report_micvolume", B},
    {"enable_multi_drive_apparatus", W},
    {"enable_stereo_playout", B},
    {"enable_concurrent_downlink_processing", B},
    {"mute_playout_signal", B},
    {"onmix_callback_with_external_source", B},
    {"enable_muted_talker_detection", B},
    {"enable_receiver_apm", B},
    {"aec.enable", B},
    {"aec.aggressiveness", W},
    {"aec.specify_suppression_step", W},
    {"aec.complexity", W},
    {"downlink_peq.enable", B},
    {"aec.nlpEnable", B},
    {"aed.enable", W},
    {"uplink_voice_over.enable", B},
    {"downlink_voice_over.enable", B},
    {"aec.filter.length.ms", W},
    {"aec.split_srate_for_32k", W},
    {"aec.split_srate_for_48k", W},
    {"aec.nlp_size", W},
    {"aec.nlp_hop_size", W},
    {"aec.delay_search_range.ms", W},
    {"aec.delay_search_method", W},
    {"aec.fixed_delay", W},
    {"aec.delay_offset", W},
    {"aec.external_recording_source_delay", W},
    {"aiaec.main_switch", W},
    {"aiaec.working_mode", W},
    {"aiaec.perf_profile_method", W},
    {"aiaec.reset_period", W},
    {"aiaec.reset_ratio", W},
    {"aiaec.fallback_period", W},
    {"aiaec.postprocessing_strategy", W},
    {"agc.targetlevelBov", I},
    {"agc.compressionGain", I},
    {"agc.curveSlope", I},
    {"agc.mode", I},
    {"bypassAPM", B},
    {"audiolab.log", B},
    {"splitband.algroute", W},
    {"aec.linear_filter_type", W},
    {"farend_gain_threshold", W},
    {"aec.alignRefDelay", B},
    {"sf.enabled", B},
    {"sf.procIONSample", W},
    {"sf.delayMode", W},
    {"sf.stftType", W},
    {"sf.procChainMode", W},
    {"sf.nlpEnable", W},
    {"sf.nsEnable", W},
    {"sf.biquadEnable", W},
    {"sf.ainlpToLoadFlag", W},
    {"sf.ainlpMonitorLen", W},
    {"sf.ainsToLoadFlag", W},
    {"sf.ainsMonitorLen", W},
    {"sf.ainsLowLatencyFlag", W},
    {"sf.nlpAlgRoute", W},
    {"sf.nsngAlgRoute", W},
    {"sf.ainlpFrmRmvThr", W},
    {"sf.trdnlpFrmRmvThr", W},
    {"sf.nlpHbandAgg", W},
    {"sf.ainsKillHEBandFlag", W},
    {"sf.ainlpLowLatencyFlag", W},
    {"sf.fallBackThrRatio", W},
    {"sf.fallBackRefMode", W},
    {"sf.fallBackPref", W},
    {"sf.nlpNoiseAddThr", W},
    {"sf.nlpNoiseAddGain", W},
    {"sf.nlpAggressiveness", W},
    {"sf.nlpHeadsetAgg", W},
    {"sf.nlpSpkrAgg", W},
    {"sf.nlpDynamicMode", W},
    {"sf.ainlpHotResetFrq", W},
    {"sf.ainlpHotResetFactor", W},
    {"sf.ainlpMonitorQuantile", W},
    {"sf.nsngPredefAgg", W},
    {"sf.nsngMusicProbThr", W},
    {"sf.nsngMusicModeBackoffDB", W},
    {"sf.statNsEnhFactor", W},
    {"sf.statNsNoiseOverEst", W},
    {"sf.statNsOverDrive", W},
    {"sf.statNsLowerBound", W},
    {"sf.statNsSpchUpdateRadix", W},
    {"sf.statNsNoiseUpdateRadix", W},
    {"sf.statNsEndStartupShort", W},
    {"sf.statNsEndStartupLong", W},
    {"sf.statNsNoiseUpdateQuantile", W},
    {"sf.nsngMapInMaskMin", W},
    {"sf.nsngMapOutMaskMin", W},
    {"sf.nsngFinalMaskLowerBound", W},
    {"sf.nsngPfMargin", W},
    {"sf.ainsHotResetFrq", W},
    {"sf.ainsMonitorQuantile", W},
    {"sf.nsngAuxToolsMode", W},
    {"vsc.enabled", W},
    {"vsc.self_config", W},
    {"releaseMicrophoneWhenMute", B},
    {"aggregate.playout.device.volume.control", B},
    {"microphone_volume_init", B},
    {"agc.enable", B},
    {"ans.enable", B},
    {"ans.complexity", W},
    {"ans.aggressiveness", W},
    {"md.enable", B},
    {"tone_remover.enable", B},
    {"livehc.enable", B},
    {"ps.enable", B},
    {"ans.noise_gate", I},
    {"agc.recordboost", B},
    {"builtin3a.enable", B},
    {"extra_playout_latency", W},
    {"extra_record_latency", W},
    {"audiorouting_version", W},
    {"opensl.outputBufs", W},
    {"opensl.inputBufs", W},
    {"opensl.async_downlink_process", B},
    {"adm.ears_monitor_channels", W},
    {"ains_mode", W},
    {"ains_gain_control", W},
    {"ains_speech_enhance", W},
    {"vad.threshold", W},
    {"md.threshold", W},
    {"nsng.ains_reset_frame", W},
    {"nsng.ains_kill_highband", W},
    {"nsng.anasize", W},
    {"nsng.fftsize", W, "nsng.anasize"},
    {"nsng.maxtime", W},
    {"nsng.attackfactor", W},
    {"nsng.releasefactor", W},
    {"nsng.upperbound", W},
    {"nsng.uppermask", W},
    {"nsng.lowerBound", W},
    {"nsng.lowerMask", W},
    {"ns.end_startup_long", W},
    {"ns.end_startup_short", W},
    {"ns.quantile", W},
    {"ns.noise_update_factor", W},
    {"ns.speech_update_factor", W},
    {"ns.overdrive", W},
    {"ns.noise_ref_protect", W},
    {"nsng.triangle_1", W},
    {"nsng.triangle_2", W},
    {"nsng.triangle_3", W},
    {"nsng.thresholdai", W},
    {"nsng.thresholdstastical", W},
    {"nsng.enhfactorai", W},
    {"nsng.enhfactorstastical", W},
    {"nsng.noiseoverestimate", W},
    {"nsng.statisticalbound", W},
    {"nsng.gainboostfreq1", W},
    {"nsng.gainboostval1", W},
    {"nsng.gainboostfreq2", W},
    {"nsng.gainboostval2", W},
    {"nsng.gainboostfreq3", W},
    {"nsng.gainboostval3", W},
    {"nsng.finallowermask", W},
    {"nsng.noisepowfloor", W},
    {"nsng.pinkfactor", W},
    {"nsng.cngbasemagnitude", W, "nsng.pinkfactor"},
    {"nsng.strategy", W},
    {"nsng.postfiltermargin", W},
    {"nsng.delaymode", W},
    {"nsng.aggressive", W},
    {"agc.bg_mode", I},
    {"opus_celt_only", B},
    {"opus_max_encoded_bytes", W},
    {"opus_voice_threshold", W},
    {"opus_enable_volume_based_bitrate_reduction", B},
    {"opus_voice_up_coef", W},
    {"opus_voice_down_coef", W},
    {"opus_voice_hold_window_ms", W},
    {"opus_silence_bitrate", W},
    {"opus_hw_decode", B},
    {"opus_hw_encode", B},
    {"acm_ptime", I},
    {"adm_source", I},
    {"input_channels", I},
    {"input_sample_rate", I},
    {"output_channels", I},
    {"force_bluetooth_a2dp", B},
    {"playbufsize_factor", I},
    {"record_devbuf_duration_ms", W},
    {"windows.audio.platform", W},
    {"windows.bypass_render_apo", B},
    {"duck.others", B},
    {"mix_with_others", B},
    {"record_audio_session_call_stack", B},
    {"allow_haptics_during_record", B},
    {"restartWhenInterrupted", B},
    {"estimate_device_loopback_delay_with_aec", B},
    {"enable_lowlatency_capture", B},
    {"enable_lowlatency_playout", B},
    {"enable_mic_selection", B},
    {"preset_microphone_preference", W},
    {"preset_speaker_balance", W},
    {"use_media_volume_in_bluetooth", W},
    {"use_media_volume_in_headset", W},
    {"use_media_volume_in_audience", W},
    {"use_media_volume_in_solo", W},
    {"force_use_media_volume", B},
    {"mac_adm.use_audio_unit_hal", B},
    {"win_enable_microphone_boost", B},
    {"allowVirtualRecordingDevice", B},
    {"allowVirtualPlayoutDevice", B},
};
static_assert(sizeof(kAudioKeys) / sizeof(kAudioKeys[0]) == 213);

constexpr char kAudioKeyPrefix[] = "che.audio.";

}  // namespace

void readAudioParameters(AudioStartOptions& options) {
  for (const AudioKey& key : kAudioKeys) {
    const std::string full = std::string(kAudioKeyPrefix) + key.name;
    std::optional<int64_t> value;
    switch (key.reader) {
      case Reader::kBool:
        if (auto v = commons::getConfigBool(full)) value = *v ? 1 : 0;
        break;
      case Reader::kInt:
        if (auto v = commons::getConfigInt(full)) value = *v;
        break;
      case Reader::kInt32:
        if (auto v = commons::getConfigInt32(full)) value = *v;
        break;
    }
    if (!value) continue;
    const char* option = key.option ? key.option : key.name;
    if (std::strcmp(key.name, "force_use_media_volume") == 0) {
      options.values[option] = *value ? 0 : 1;
      continue;
    }
    options.values[option] = *value;
    base::log(base::kLogInfo, "%s: TDS value found for %s : %d", "[WQJ]", full.c_str(),
              static_cast<int>(*value));
  }
}

}  // namespace zorva::service
