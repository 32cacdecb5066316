// The media engine's log sink that hands every engine line to the central
// log call, so that engine lines reach the same log files as the rest. The
// service object registers one at start-up.
#ifndef ZP_AUDIO_RTC_LOG_FORWARDING_SINK_H
#define ZP_AUDIO_RTC_LOG_FORWARDING_SINK_H

#include "webrtc/rtc_base/logging.h"

namespace zorva::audio {

class RtcLogForwardingSink final : public ::rtc::RtcLogSink {
 public:
  // The central log level of an engine severity: verbose debug, info info,
  // warning warning, error error; 0 (written nowhere) for the "none"
  // threshold and for 0; debug for any other value.
  static int levelOf(::rtc::RtcLogSeverity severity);

  using ::rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, ::rtc::RtcLogSeverity severity) override;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_RTC_LOG_FORWARDING_SINK_H
