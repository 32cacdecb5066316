// The engine's event log interface, the base of its events, and the log that
// records nothing, which is the one the voice engine runs with.
#ifndef ZP_WEBRTC_RTC_BASE_EVENT_LOG_H
#define ZP_WEBRTC_RTC_BASE_EVENT_LOG_H

#include <cstdint>
#include <memory>

#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

// One loggable engine event; concrete events derive from it and are handed
// to the event log, which takes them.
class RtcEvent {
 public:
  // Which event class an event is; fixed per class. The numbers are the
  // ones the records carry.
  enum class Type : int32_t {
    kAlrState = 0,
    kAudioPlayout = 2,
    kAudioReceiveStreamConfig = 3,
    kAudioSendStreamConfig = 4,
    kProbeClusterCreated = 9,
    kRtcpPacketIncoming = 12,
    kRtcpPacketOutgoing = 13,
    kRtpPacketIncoming = 14,
  };

  // Stamps the creation time from the engine's monotonic clock.
  RtcEvent() : timestamp_us_(rtc::TimeMicros()) {}
  virtual ~RtcEvent() = default;

  virtual Type GetType() const = 0;
  // Whether the event records a stream's configuration rather than traffic.
  virtual bool IsConfigEvent() const { return false; }
  // A new heap copy of the event, owned by the caller.
  virtual std::unique_ptr<RtcEvent> Copy() const = 0;

  int64_t timestamp_us() const { return timestamp_us_; }

 protected:
  RtcEvent(const RtcEvent&) = default;
  RtcEvent& operator=(const RtcEvent&) = delete;

 private:
  const int64_t timestamp_us_;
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

// Keeps nothing, so it needs no lock: any thread.
class NullEventLog final : public RtcEventLog {
 public:
  // Never starts; the output is dropped.
  bool StartLogging(std::unique_ptr<RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  // The event is destroyed before the call returns.
  void Log(std::unique_ptr<RtcEvent>) override {}
};
using RtcEventLogNull = NullEventLog;

// The event log of the engine: a new null log, owned by the caller.
std::unique_ptr<RtcEventLog> createRtcEventLog();

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_EVENT_LOG_H
