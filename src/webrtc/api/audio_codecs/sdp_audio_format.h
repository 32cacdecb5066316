// A codec format as SDP names it: name, clock rate, channels and format
// parameters.
#ifndef ZP_WEBRTC_API_AUDIO_CODECS_SDP_AUDIO_FORMAT_H
#define ZP_WEBRTC_API_AUDIO_CODECS_SDP_AUDIO_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace webrtc {

struct SdpAudioFormat {
  using Parameters = std::map<std::string, std::string>;

  // Two channels add "stereo" = "1".
  SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels);
  // Also stores the bitrate and adds "maxaveragebitrate" in decimal.
  SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels, uint64_t bitrate);
  // Takes the parameters; two channels then set "stereo" = "1" over any given value.
  SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels, Parameters param);

  // Names equal ignoring ASCII case (up to a NUL), equal rate and channels,
  // and exactly the same parameters; the bitrate is not compared.
  bool operator==(const SdpAudioFormat& other) const;
  bool operator!=(const SdpAudioFormat& other) const { return !(*this == other); }

  // "{name: opus, clockrate_hz: 48000, num_channels: 2, parameters: {stereo: 1}}"
  std::string ToString() const;

  std::string name;
  int clockrate_hz;
  size_t num_channels;
  uint64_t bitrate = 0;  // 0 unless given
  Parameters parameters;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_CODECS_SDP_AUDIO_FORMAT_H
