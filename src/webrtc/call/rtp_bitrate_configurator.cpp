#include "webrtc/call/rtp_bitrate_configurator.h"

#include <algorithm>

namespace webrtc {

namespace {

// The smaller of two limits where 0 or less means "none".
int32_t rtpBitrateMinPositive(int32_t a, int32_t b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

}  // namespace

RtpBitrateConfigurator::RtpBitrateConfigurator(const BitrateConstraints& constraints)
    : bitrate_config_(constraints), base_config_(constraints) {}

std::optional<BitrateConstraints> RtpBitrateConfigurator::UpdateWithSdpParameters(const BitrateConstraints& sdp) {
  std::optional<int32_t> new_start;
  if (sdp.start_bitrate_bps != -1 && sdp.start_bitrate_bps != base_config_.start_bitrate_bps)
    new_start = sdp.start_bitrate_bps;
  base_config_ = sdp;
  return UpdateConstraints(new_start);
}

std::optional<BitrateConstraints> RtpBitrateConfigurator::UpdateWithClientPreferences(
    const BitrateSettings& preferences) {
  mask_ = preferences;
  return UpdateConstraints(mask_.start_bitrate_bps);
}

std::optional<BitrateConstraints> RtpBitrateConfigurator::UpdateConstraints(std::optional<int32_t> new_start) {
  int32_t min = std::max(mask_.min_bitrate_bps.value_or(0), base_config_.min_bitrate_bps);
  // A negative minimum means none.
  min = std::max(min, 0);
  const int32_t max = rtpBitrateMinPositive(mask_.max_bitrate_bps.value_or(-1), base_config_.max_bitrate_bps);
  if (max > 0 && min > max) min = max;
  if (min == bitrate_config_.min_bitrate_bps && max == bitrate_config_.max_bitrate_bps && !new_start)
    return std::nullopt;
  BitrateConstraints updated;
  updated.min_bitrate_bps = min;
  updated.max_bitrate_bps = max;
  if (new_start) {
    updated.start_bitrate_bps = rtpBitrateMinPositive(std::max(*new_start, min), max);
    bitrate_config_.start_bitrate_bps = updated.start_bitrate_bps;
  } else {
    updated.start_bitrate_bps = -1;
  }
  bitrate_config_.min_bitrate_bps = min;
  bitrate_config_.max_bitrate_bps = max;
  return updated;
}

}  // namespace webrtc
