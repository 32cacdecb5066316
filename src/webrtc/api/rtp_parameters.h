// The description of one RTP header extension.
#ifndef ZP_WEBRTC_API_RTP_PARAMETERS_H
#define ZP_WEBRTC_API_RTP_PARAMETERS_H

#include <cstdint>
#include <string>
#include <utility>

namespace webrtc {

struct RtpExtensionDescription {
  RtpExtensionDescription(std::string uri, int id) : uri(std::move(uri)), id(id) {}

  // "{uri: <uri>, id: <id>[, encrypt]}", at most 255 characters.
  std::string ToString() const;

  std::string uri;
  int id;
  bool encrypt = false;

  bool operator==(const RtpExtensionDescription&) const = default;
};

// The stream configurations' name for the same record.
using RtpExtension = RtpExtensionDescription;

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_RTP_PARAMETERS_H
