#include "webrtc/api/rtp_parameters.h"

#include "webrtc/rtc_base/string_utils.h"

namespace webrtc {

std::string RtpExtensionDescription::ToString() const {
  char buffer[256];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  sb << "{uri: " << uri << ", id: " << id;
  if (encrypt) sb << ", encrypt";
  sb << "}";
  return std::string(sb.str(), sb.size());
}

}  // namespace webrtc
