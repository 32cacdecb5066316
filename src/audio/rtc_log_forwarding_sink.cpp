#include "audio/rtc_log_forwarding_sink.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "base/log/log.h"

namespace zorva::audio {

int RtcLogForwardingSink::levelOf(::rtc::RtcLogSeverity severity) {
  switch (severity) {
    case ::rtc::kRtcLogVerbose:
      return base::kLogDebug;
    case ::rtc::kRtcLogInfo:
      return base::kLogInfo;
    case ::rtc::kRtcLogWarning:
      return base::kLogWarning;
    case ::rtc::kRtcLogError:
      return base::kLogError;
    default:
      return base::kLogDebug;
  }
}

void RtcLogForwardingSink::OnLogMessage(std::string_view message, ::rtc::RtcLogSeverity severity) {
  // Exactly the view's bytes: a view need not end in a NUL.
  const int length = static_cast<int>(std::min<size_t>(message.size(), INT_MAX));
  base::log(levelOf(severity), "%.*s", length, message.data());
}

}  // namespace zorva::audio
