// Merges the rate limits negotiated in SDP with the application's
// preferences into the constraints the congestion control runs under.
// Not thread-safe: the transport controller calls it from one thread.
#ifndef ZP_WEBRTC_CALL_RTP_BITRATE_CONFIGURATOR_H
#define ZP_WEBRTC_CALL_RTP_BITRATE_CONFIGURATOR_H

#include <cstdint>
#include <optional>

namespace webrtc {

// Rates in bps; -1 for a start or max that is not set.
struct BitrateConstraints {
  bool operator==(const BitrateConstraints&) const = default;
  int32_t min_bitrate_bps = 0;
  int32_t start_bitrate_bps = -1;
  int32_t max_bitrate_bps = -1;
};

// The application's preferences; each may be absent.
struct BitrateSettings {
  std::optional<int32_t> min_bitrate_bps;
  std::optional<int32_t> start_bitrate_bps;
  std::optional<int32_t> max_bitrate_bps;
};

class RtpBitrateConfigurator {
 public:
  explicit RtpBitrateConfigurator(const BitrateConstraints& constraints);

  // The constraints to hand the congestion control when they changed, with
  // start -1 when no new start applies; absent when nothing changed.
  std::optional<BitrateConstraints> UpdateWithSdpParameters(const BitrateConstraints& sdp);
  std::optional<BitrateConstraints> UpdateWithClientPreferences(const BitrateSettings& preferences);
  // The constraints in force.
  BitrateConstraints GetConfig() const { return bitrate_config_; }

 private:
  std::optional<BitrateConstraints> UpdateConstraints(std::optional<int32_t> new_start);

  BitrateConstraints bitrate_config_;
  BitrateSettings mask_;
  BitrateConstraints base_config_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RTP_BITRATE_CONFIGURATOR_H
