// The engine's event log interface and the log that records nothing, which
// is the one the voice engine runs with.
#ifndef ZP_WEBRTC_RTC_BASE_EVENT_LOG_H
#define ZP_WEBRTC_RTC_BASE_EVENT_LOG_H

#include <cstdint>
#include <memory>

namespace webrtc {

// One recorded engine event; concrete events derive from it.
class RtcEvent {
 public:
  virtual ~RtcEvent() = default;
};

// Where a started log writes its records.
class RtcEventLogOutput {
 public:
  virtual ~RtcEventLogOutput() = default;
};

class RtcEventLog {
 public:
  virtual ~RtcEventLog() = default;
  // Starts writing to `output` every `output_period_ms`; true when started.
  virtual bool StartLogging(std::unique_ptr<RtcEventLogOutput> output,
                            int64_t output_period_ms) = 0;
  virtual void StopLogging() = 0;
  // Takes the event.
  virtual void Log(std::unique_ptr<RtcEvent> event) = 0;
};

class NullEventLog final : public RtcEventLog {
 public:
  // Never starts; the output is dropped.
  bool StartLogging(std::unique_ptr<RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<RtcEvent>) override {}
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_EVENT_LOG_H
