#include "audio/rtc_log_forwarding_sink.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>

#include "base/log/log.h"

namespace zorva::audio {

int RtcLogForwardingSink::levelOf(::rtc::RtcLogSeverity severity) {
  // Engine severity -> central level. Level 0 matches no filter bit, so 0
  // and the "none" threshold are never written; a severity the table does
  // not know is kept as debug rather than lost.
  static constexpr int kLevels[] = {
      0,                   // 0
      base::kLogDebug,     // verbose
      base::kLogInfo,      // info
      base::kLogWarning,   // warning
      base::kLogError,     // error
      0,                   // none
  };
  const auto index = static_cast<int32_t>(severity);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kLevels))) return base::kLogDebug;
  return kLevels[index];
}

void RtcLogForwardingSink::OnLogMessage(std::string_view message, ::rtc::RtcLogSeverity severity) {
  // Exactly the view's bytes: a view need not end in a NUL.
  const int length = static_cast<int>(std::min<size_t>(message.size(), INT_MAX));
  base::log(levelOf(severity), "%.*s", length, message.data());
}

}  // namespace zorva::audio
