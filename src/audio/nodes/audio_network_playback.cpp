#include "audio/nodes/audio_network_playback.h"

#include <optional>
#include <string>
#include <utility>

#include "audio/audio_state.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/stats/stats_source_registry.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/call/call.h"

namespace zorva::audio {

namespace {

constexpr int kRemoteKeyLayer = 90;
constexpr const char* kMinDelayStepKey = "rtc.video.min_delay_step_enable";
constexpr const char* kDumpPathKey = "che.audio.neteq.dump_path";

// One remote key and the audio option it sets; read in table order.
struct IntKey {
  const char* key;
  std::optional<int32_t> AudioOptions::*signedField;
  std::optional<uint32_t> AudioOptions::*unsignedField;
};
struct BoolKey {
  const char* key;
  std::optional<bool> AudioOptions::*field;
};

#define ZP_SIGNED(key, field) IntKey{key, &AudioOptions::field, nullptr}
#define ZP_UNSIGNED(key, field) IntKey{key, nullptr, &AudioOptions::field}

const IntKey kIntKeys[] = {
    ZP_UNSIGNED("che.audio.neteq.dump_level", neteq_dump_level),
    ZP_UNSIGNED("che.audio.neteq.filter_target_loss", neteq_filter_target_loss),
    ZP_UNSIGNED("che.audio.neteq.filter_max_window", neteq_max_filter_window),
    ZP_UNSIGNED("che.audio.neteq.acceleration_percent_internal", neteq_acceleration_percent),
    ZP_UNSIGNED("che.audio.neteq.deceleration_percent_internal", neteq_deceleration_percent),
    ZP_UNSIGNED("che.audio.neteq.max_exceed_time_ms", neteq_max_exceed_time_ms),
    ZP_UNSIGNED("che.audio.neteq.filter_max_duplicte_num", neteq_max_filter_dup_num),
    ZP_UNSIGNED("che.audio.neteq.max_mute_duration_ms", neteq_max_mute_duration_ms),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_control_window_ms",
                neteq_low_latency_burst_control_window_ms),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_control_platform_ms",
                neteq_low_latency_burst_control_platform_ms),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_peak_num_threshold",
                neteq_low_latency_burst_peak_num_threshold),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_trend_threshold",
                neteq_low_latency_burst_trend_threshold),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_peak_trend_increased_threshold",
                neteq_low_latency_burst_peak_trend_increased_threshold),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_overuse_limited_quantile",
                neteq_low_latency_burst_overuse_limited_quantile),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_comb_window_second",
                neteq_low_latency_burst_comb_window_second),
    ZP_UNSIGNED("che.audio.neteq.low_latency_burst_max_jitter_limit_ms",
                neteq_low_latency_burst_max_jitter_limit_ms),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_control_window_ms",
                neteq_high_latency_burst_control_window_ms),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_control_platform_ms",
                neteq_high_latency_burst_control_platform_ms),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_peak_num_threshold",
                neteq_high_latency_burst_peak_num_threshold),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_trend_threshold",
                neteq_high_latency_burst_trend_threshold),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_peak_trend_increased_threshold",
                neteq_high_latency_burst_peak_trend_increased_threshold),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_overuse_limited_quantile",
                neteq_high_latency_burst_overuse_limited_quantile),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_comb_window_second",
                neteq_high_latency_burst_comb_window_second),
    ZP_UNSIGNED("che.audio.neteq.high_latency_burst_max_jitter_limit_ms",
                neteq_high_latency_burst_max_jitter_limit_ms),
    ZP_SIGNED("che.audio.neteq.targetlevel_offset", neteq_targetlevel_offset),
    ZP_SIGNED("che.audio.neteq.drop_window_threshold", neteq_drop_window_threshold_ms),
    ZP_SIGNED("che.audio.neteq.drop_distance_threshold", neteq_drop_distance_threshold_ms),
    ZP_SIGNED("che.audio.neteq.prebuffer_window_threshold", neteq_prebuffer_window_threshold_ms),
    ZP_SIGNED("che.audio.neteq.prebuffer_distance_threshold", neteq_prebuffer_distance_threshold_ms),
    ZP_SIGNED("che.audio.neteq.max_packets_stable_playout", neteq_max_packets_stable_playout),
    ZP_SIGNED("che.audio.neteq.normal_recv_rate_ratio_threshold",
              neteq_normal_recv_rate_ratio_threshold),
    ZP_UNSIGNED("che.audio.neteq.max_packets", neteq_jitter_buffer_max_packets),
    ZP_UNSIGNED("che.audio.max_target_delay", neteq_jitter_max_target_delay),
    ZP_UNSIGNED("che.audio.aqm_threshold", neteq_aqm_voice_threshold),
    ZP_SIGNED("che.audio.neteq.limit_probability", neteq_limit_prob),
    ZP_SIGNED("che.audio.neteq.predump", neteq_pre_dump),
    ZP_SIGNED("che.audio.neteq.lower_limit_probability", neteq_lower_limit_probability),
    ZP_SIGNED("che.audio.neteq.plc_mode", neteq_plc_mode),
    ZP_SIGNED("che.audio.neteq.outlier_detector", neteq_outlier_detector),
};

#undef ZP_SIGNED
#undef ZP_UNSIGNED

const BoolKey kBoolKeys[] = {
    {"che.audio.neteq.enable_expired_peak_detector", &AudioOptions::neteq_enable_expired_peak_detector},
    {"che.audio.neteq.enable_peak_detector", &AudioOptions::neteq_enable_peak_detector},
    {"che.audio.neteq.enable_voice_volume_level", &AudioOptions::neteq_enable_voice_volume_level},
    {"che.audio.neteq.enable_individuality_delay", &AudioOptions::neteq_enable_individuality_delay},
    {"che.audio.neteq.enable_improve_burst", &AudioOptions::neteq_enable_improve_burst},
    {"che.audio.neteq.enable_stable_playout", &AudioOptions::neteq_enable_stable_playout},
};

template <typename T, typename F>
void overwrite(const std::optional<T>& option, F& field) {
  if (option) field = static_cast<F>(*option);
}

std::string replayFile(const std::string& directory, uint32_t uid, uint32_t remote_ssrc) {
  return directory + "/" + std::to_string(uid) + "_" + std::to_string(remote_ssrc) + ".replay";
}

}  // namespace

AudioNetworkPlayback::AudioNetworkPlayback(Handles handles) : handles_(std::move(handles)) {}

AudioNetworkPlayback::~AudioNetworkPlayback() {
  released_ = true;
  while (!sources_.empty()) forgetStreamSource(sources_.begin()->first);
}

void AudioNetworkPlayback::publishRemoteKeys() {
  if (!handles_.options || !handles_.service) return;
  AudioOptions found;
  for (const IntKey& k : kIntKeys) {
    const std::optional<int> value = commons::getConfigInt(k.key);
    if (!value) continue;
    base::log(base::kLogInfo, "%s: TDS value found for %s: %d", kTag, k.key, *value);
    if (k.signedField != nullptr) {
      found.*(k.signedField) = *value;
    } else {
      found.*(k.unsignedField) = static_cast<uint32_t>(*value);
    }
  }
  for (const BoolKey& k : kBoolKeys) {
    const std::optional<bool> value = commons::getConfigBool(k.key);
    if (!value) continue;
    base::log(base::kLogInfo, "%s: TDS value found for %s: %d", kTag, k.key, *value ? 1 : 0);
    found.*(k.field) = *value;
  }
  const std::string path = commons::readConfigValue(kDumpPathKey, commons::kConfigString);
  if (!path.empty()) {
    base::log(base::kLogInfo, "%s: TDS value found for %s: %s", kTag, kDumpPathKey, path.c_str());
    found.neteq_dump_path = path;
  }
  // Freeze m and n reach the configuration only as a pair.
  const std::optional<int> freeze_m = commons::getConfigInt("che.audio.neteq.freeze_m");
  const std::optional<int> freeze_n = commons::getConfigInt("che.audio.neteq.freeze_n");
  if (freeze_m) {
    base::log(base::kLogInfo, "%s: TDS value found for che.audio.neteq.freeze_m: %d", kTag, *freeze_m);
    found.neteq_freeze_m = *freeze_m;
  }
  if (freeze_n) {
    base::log(base::kLogInfo, "%s: TDS value found for che.audio.neteq.freeze_n: %d", kTag, *freeze_n);
    found.neteq_freeze_n = *freeze_n;
  }
  handles_.options->setLayer(kRemoteKeyLayer, found);
}

webrtc::AudioReceiveStream::Config AudioNetworkPlayback::buildConfig(const ReceiveParams& p) {
  publishRemoteKeys();
  webrtc::AudioReceiveStream::Config config;
  config.rtp.remote_ssrc = p.remoteSsrc;
  config.rtp.local_ssrc = p.localSsrc;
  config.rtcp_send_transport = p.rtcpTransport;
  config.sync_group = p.syncGroup;
  if (handles_.state) {
    config.decoder_factory = handles_.state->decoder_factory();
    config.audio_state = handles_.state->internal_audio_state();
  }
  config.decoder_map = webrtc::decoderFormatMap();
  webrtc::AudioReceiveStream::Config::JitterBuffer& jb = config.jitter_buffer;
  jb.creator_value_1 = p.neteqVersion;
  jb.creator_flag = p.neteqPrebuffer;
  jb.creator_value_2 = p.neteqPrebufferMaxDelay;
  jb.pre_dump = static_cast<int8_t>(p.neteqPredump & 0xFF);

  if (handles_.options) {
    const AudioOptions o = handles_.options->getAudioOptions();
    overwrite(o.neteq_jitter_buffer_max_packets, jb.max_packets);
    overwrite(o.neteq_jitter_max_target_delay, jb.max_target_delay_ms);
    overwrite(o.neteq_limit_prob, jb.limit_probability);
    overwrite(o.neteq_lower_limit_probability, jb.lower_limit_probability);
    overwrite(o.neteq_filter_target_loss, jb.filter_target_loss);
    overwrite(o.neteq_max_filter_window, jb.max_filter_window);
    overwrite(o.neteq_enable_expired_peak_detector, jb.expired_peak_detector);
    overwrite(o.neteq_enable_peak_detector, jb.peak_detector);
    overwrite(o.neteq_enable_voice_volume_level, jb.voice_volume_level);
    overwrite(o.neteq_enable_individuality_delay, jb.individuality_delay);
    overwrite(o.neteq_enable_improve_burst, jb.improve_burst);
    overwrite(o.neteq_max_mute_duration_ms, jb.max_mute_duration_ms);
    overwrite(o.neteq_low_latency_burst_control_window_ms, jb.low_burst_control_window_ms);
    overwrite(o.neteq_low_latency_burst_control_platform_ms, jb.low_burst_control_platform_ms);
    overwrite(o.neteq_low_latency_burst_peak_num_threshold, jb.low_burst_peak_num_threshold);
    overwrite(o.neteq_low_latency_burst_trend_threshold, jb.low_burst_trend_threshold);
    overwrite(o.neteq_low_latency_burst_peak_trend_increased_threshold,
              jb.low_burst_peak_trend_increased_threshold);
    overwrite(o.neteq_low_latency_burst_overuse_limited_quantile,
              jb.low_burst_overuse_limited_quantile);
    overwrite(o.neteq_low_latency_burst_comb_window_second, jb.low_burst_comb_window_s);
    overwrite(o.neteq_low_latency_burst_max_jitter_limit_ms, jb.low_burst_max_jitter_limit_ms);
    overwrite(o.neteq_high_latency_burst_control_window_ms, jb.high_burst_control_window_ms);
    overwrite(o.neteq_high_latency_burst_control_platform_ms, jb.high_burst_control_platform_ms);
    overwrite(o.neteq_high_latency_burst_peak_num_threshold, jb.high_burst_peak_num_threshold);
    overwrite(o.neteq_high_latency_burst_trend_threshold, jb.high_burst_trend_threshold);
    overwrite(o.neteq_high_latency_burst_peak_trend_increased_threshold,
              jb.high_burst_peak_trend_increased_threshold);
    overwrite(o.neteq_high_latency_burst_overuse_limited_quantile,
              jb.high_burst_overuse_limited_quantile);
    overwrite(o.neteq_high_latency_burst_comb_window_second, jb.high_burst_comb_window_s);
    overwrite(o.neteq_high_latency_burst_max_jitter_limit_ms, jb.high_burst_max_jitter_limit_ms);
    overwrite(o.neteq_acceleration_percent, jb.acceleration_percent);
    overwrite(o.neteq_deceleration_percent, jb.deceleration_percent);
    overwrite(o.neteq_max_exceed_time_ms, jb.max_exceed_time_ms);
    overwrite(o.neteq_max_filter_dup_num, jb.max_filter_dup_num);
    overwrite(o.neteq_jitter_buffer_fast_accelerate, jb.fast_accelerate);
    overwrite(o.neteq_target_level_optimization, jb.target_level_optimization);
    overwrite(o.neteq_aqm_voice_threshold, jb.aqm_voice_threshold);
    overwrite(o.neteq_targetlevel_offset, jb.target_level_offset_ms);
    overwrite(o.neteq_enable_stable_playout, jb.stable_playout);
    overwrite(o.neteq_drop_window_threshold_ms, jb.drop_window_threshold_ms);
    overwrite(o.neteq_drop_distance_threshold_ms, jb.drop_distance_threshold_ms);
    overwrite(o.neteq_prebuffer_window_threshold_ms, jb.prebuffer_window_threshold_ms);
    overwrite(o.neteq_prebuffer_distance_threshold_ms, jb.prebuffer_distance_threshold_ms);
    overwrite(o.neteq_max_packets_stable_playout, jb.max_packets_stable_playout);
    overwrite(o.neteq_normal_recv_rate_ratio_threshold, jb.normal_recv_rate_ratio_threshold);
    overwrite(o.neteq_plc_mode, jb.plc_mode);
    overwrite(o.neteq_outlier_detector, jb.outlier_detector);
    if (o.neteq_freeze_m && o.neteq_freeze_n) {
      jb.freeze_m = *o.neteq_freeze_m;
      jb.freeze_n = *o.neteq_freeze_n;
    }
    if (o.neteq_dump_level) {
      jb.dump_level = static_cast<int>(*o.neteq_dump_level);
      jb.dump_file_name = replayFile(p.dumpDirectory, p.uid, p.remoteSsrc);
    }
    if (o.neteq_pre_dump) {
      jb.pre_dump = *o.neteq_pre_dump;
      if (*o.neteq_pre_dump > 0) {
        jb.dump_level = 1;
        jb.dump_file_name = replayFile(base::getLogDirectory(), p.uid, p.remoteSsrc);
      }
    }
    if (o.neteq_dump_path) jb.dump_file_name = replayFile(*o.neteq_dump_path, p.uid, p.remoteSsrc);
    if (o.acm_hw_decode_opus) {
      for (auto& [payload_type, format] : config.decoder_map) {
        if (format.name.rfind("OPUS", 0) != 0) continue;
        format.parameters.emplace("hw_accelerate", std::to_string(*o.acm_hw_decode_opus ? 1 : 0));
      }
    }
    if (const std::optional<bool> step = commons::getConfigBool(kMinDelayStepKey)) {
      base::log(base::kLogInfo, "Config min_delay_step_enable to %d.", *step ? 1 : 0);
      jb.min_delay_step = *step;
    }
  }
  if (p.audioCc) {
    config.rtp.extensions.emplace_back(kTransportCcUri, kTransportCcId);
    config.rtp.transport_cc = true;
    base::log(base::kLogInfo, "%s: audio_cc enabled.", kTag);
  }
  return config;
}

webrtc::AudioReceiveStream* AudioNetworkPlayback::createReceiveStream(const ReceiveParams& params) {
  const std::shared_ptr<webrtc::Call> call = handles_.call.lock();
  if (!call) return nullptr;
  webrtc::AudioReceiveStream* stream = call->CreateAudioReceiveStream(buildConfig(params));
  if (stream != nullptr) {
    forgetStreamSource(stream);  // an address a stream of a gone call had
    auto source = std::make_unique<ReceiveStreamSource>(handles_.call, stream);
    ReceiveStreamSource* registered = source.get();
    sources_[stream] = std::move(source);
    stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.addAudioReceiveStream(registered); });
  }
  return stream;
}

void AudioNetworkPlayback::forgetStreamSource(webrtc::AudioReceiveStream* stream) {
  auto it = sources_.find(stream);
  if (it == sources_.end()) return;
  stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.removeAudioReceiveStream(it->second.get()); });
  sources_.erase(it);
}

void AudioNetworkPlayback::destroyReceiveStream(webrtc::AudioReceiveStream* stream) {
  if (stream == nullptr) return;
  forgetStreamSource(stream);
  const std::shared_ptr<webrtc::Call> call = handles_.call.lock();
  if (!call) return;
  call->DestroyAudioReceiveStream(stream);
}

stats::AudioReceiveStreamReading AudioNetworkPlayback::receiveStreamReadingOf(
    const webrtc::AudioReceiveStream::Stats& s) {
  stats::AudioReceiveStreamReading r;
  r.remote_ssrc = s.remote_ssrc;
  r.bytes_rcvd = s.bytes_rcvd;
  r.packets_rcvd = s.packets_rcvd;
  r.packets_lost = s.packets_lost;
  r.fraction_lost = s.fraction_lost;
  r.ext_seqnum = static_cast<int32_t>(s.ext_seqnum);
  r.jitter_ms = s.jitter_ms;
  r.jitter_buffer_ms = static_cast<int32_t>(s.jitter_buffer_ms);
  r.jitter_buffer_preferred_ms = static_cast<int32_t>(s.jitter_buffer_preferred_ms);
  r.further = {s.network.jitter_peaks_found, s.network.calculated_buffer_size_ms,
               s.network.mean_waiting_time_ms, s.network.max_waiting_time_ms};
  r.delay_estimate_ms = static_cast<int32_t>(s.delay_estimate_ms);
  r.audio_level = s.audio_level;
  r.total_output_energy = s.total_output_energy;
  r.total_output_duration = s.total_output_duration;
  r.concealed_samples = static_cast<int64_t>(s.network.expanded_speech_samples + s.network.expanded_noise_samples);
  r.rates = {s.expand_rate,           s.speech_expand_rate, s.secondary_decoded_rate,
             s.secondary_discarded_rate, s.accelerate_rate,  s.preemptive_rate};
  // The jitter buffer's decoder counters; the silence generator is not
  // counted apart.
  r.decoding = {0,
                s.decoding.calls_to_neteq,
                s.decoding.decoded_normal,
                s.decoding.decoded_plc,
                s.decoding.decoded_cng,
                s.decoding.decoded_plc_cng,
                s.decoding.decoded_muted_output};
  r.e2e_delay_ms = s.end_to_end_delay_ms;
  return r;
}

stats::AudioReceiveStreamReading AudioNetworkPlayback::ReceiveStreamSource::readAudioReceiveStreamStats() {
  // A peek: the jitter buffer's report intervals belong to the stream's
  // remote track, whose conversion adds up each interval's freezes.
  if (!call_.expired()) last_ = stream_->PeekStats();
  return receiveStreamReadingOf(last_);
}

}  // namespace zorva::audio
