#include "webrtc/api/audio_codecs/sdp_audio_format.h"

#include <cstring>
#include <utility>

#include "webrtc/rtc_base/string_utils.h"

namespace webrtc {

namespace {

// A moved temporary, not a literal: GCC 12 at -O2 warns falsely about the
// literal assignment's inlined replace.
void markStereo(SdpAudioFormat::Parameters& parameters) { parameters["stereo"] = std::string("1"); }

}  // namespace

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels)
    : name(std::move(name)), clockrate_hz(clockrate_hz), num_channels(num_channels) {
  if (num_channels == 2) markStereo(parameters);
}

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels,
                               uint64_t bitrate)
    : SdpAudioFormat(std::move(name), clockrate_hz, num_channels) {
  this->bitrate = bitrate;
  parameters["maxaveragebitrate"] = std::to_string(bitrate);
}

SdpAudioFormat::SdpAudioFormat(std::string name, int clockrate_hz, size_t num_channels,
                               Parameters param)
    : name(std::move(name)),
      clockrate_hz(clockrate_hz),
      num_channels(num_channels),
      parameters(std::move(param)) {
  if (num_channels == 2) markStereo(parameters);
}

bool SdpAudioFormat::operator==(const SdpAudioFormat& other) const {
  // As C texts: an embedded NUL ends the name.
  const char* a = name.c_str();
  const char* b = other.name.c_str();
  return rtc::equalsIgnoreCase(a, std::strlen(a), b, std::strlen(b)) &&
         clockrate_hz == other.clockrate_hz && num_channels == other.num_channels &&
         parameters == other.parameters;
}

std::string SdpAudioFormat::ToString() const {
  std::string out = "{name: " + name + ", clockrate_hz: " + std::to_string(clockrate_hz) +
                    ", num_channels: " + std::to_string(num_channels) + ", parameters: {";
  const char* separator = "";
  for (const auto& [key, value] : parameters) {
    out += separator;
    out += key + ": " + value;
    separator = ", ";
  }
  out += "}}";
  return out;
}

}  // namespace webrtc
