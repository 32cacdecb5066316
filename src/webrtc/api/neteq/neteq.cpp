#include "webrtc/api/neteq/neteq.h"

#include <sstream>

#include "commons/json_value.h"

namespace webrtc {

NetEq::Config::Config() = default;
NetEq::Config::Config(const Config&) = default;
NetEq::Config& NetEq::Config::operator=(const Config&) = default;
NetEq::Config::~Config() = default;

NetEq::~NetEq() = default;

std::string NetEq::Config::ToString() const {
  auto tf = [](bool value) { return value ? "true" : "false"; };
  std::ostringstream out;
  out << "sample_rate_hz=" << sample_rate_hz
      << ", enable_post_decode_vad=" << tf(enable_post_decode_vad)
      << ", max_packets_in_buffer=" << max_packets_in_buffer << ", max_delay_ms=" << max_delay_ms
      << ", enable_fast_accelerate=" << tf(enable_fast_accelerate)
      << ", enable_muted_state=" << tf(enable_muted_state)
      << ", enable_rtx_handling=" << tf(enable_rtx_handling)
      << ", target_level_optimization=" << tf(target_level_optimization)
      << ", aqm_voice_threshold=" << aqm_voice_threshold
      << ", max_target_delay_ms=" << max_target_delay_ms
      << ", limit_probability=" << limit_probability
      << ", lower_limit_probability=" << lower_limit_probability
      << ", filter_target_loss=" << filter_target_loss
      << ", max_filter_window=" << max_filter_window
      << ", enable_expired_peak_detector=" << static_cast<int>(enable_expired_peak_detector)
      << ", max_mute_duration_ms=" << max_mute_duration_ms
      << ", acceleration_percent=" << acceleration_percent
      << ", deceleration_percent=" << deceleration_percent
      << ", enable_peak_detector=" << static_cast<int>(enable_peak_detector)
      << ", max_exceed_time_ms=" << max_exceed_time_ms
      << ", max_filter_dup_num=" << max_filter_dup_num
      << ", neteq_version=" << (neteq_version == 0 ? "M78" : "M95")
      << ", enable_voice_volume_level=" << static_cast<int>(enable_voice_volume_level)
      << ", enable_individuality_delay=" << static_cast<int>(enable_individuality_delay)
      << ", enable_improve_burst=" << static_cast<int>(enable_improve_burst)
      << ", prebuffer=" << static_cast<int>(prebuffer)
      << ", prebuffer_max_delay=" << prebuffer_max_delay << ", plc_mode=" << plc_mode
      << ", targetlevel_offset_ms=" << targetlevel_offset_ms << ", pre_dump=" << pre_dump
      << ", outlier_detector=" << outlier_detector;
  return out.str();
}

std::string NetEq::Config::ToJson() const {
  zorva::commons::JsonValue json;
  json.setObject();
  json.setInt("sample_rate_hz", sample_rate_hz);
  json.setBool("enable_post_decode_vad", enable_post_decode_vad);
  json.setInt("max_packets_in_buffer", static_cast<int>(max_packets_in_buffer));
  json.setInt("max_delay_ms", max_delay_ms);
  json.setInt("min_delay_ms", min_delay_ms);
  json.setBool("enable_fast_accelerate", enable_fast_accelerate);
  json.setInt("acceleration_percent", acceleration_percent);
  json.setInt("deceleration_percent", deceleration_percent);
  json.setBool("enable_muted_state", enable_muted_state);
  json.setBool("enable_rtx_handling", enable_rtx_handling);
  json.setBool("for_test_no_time_stretching", for_test_no_time_stretching);
  json.setBool("target_level_optimization", target_level_optimization);
  json.setInt("aqm_voice_threshold", aqm_voice_threshold);
  json.setInt("max_target_delay_ms", static_cast<int>(max_target_delay_ms));
  json.setInt("neteq_version", neteq_version);
  return json.toString(false);
}

}  // namespace webrtc
