// A channel connection of the engine as applications see it: made by the
// service object, handed out counted, driven from any thread.
//
// Codes: 0 success, -1 a task cannot be posted or bound, -2 invalid
// argument, -4 not supported, -7 not initialised.
//
// Thread: every operation may be called from any thread; the work runs on
// the engine's main queue.
#ifndef ZORVA_RTC_CONNECTION_H
#define ZORVA_RTC_CONNECTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorva/zorva_refptr.h"

namespace zorva::ap {
struct ZorvaServiceConfiguration;
}  // namespace zorva::ap

namespace zorva::rtc {

// How a connection starts. Defaults as listed.
struct RtcConnectionConfiguration {
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool enableAudioRecordingOrPlayout = true;
  int32_t maxSendBitrate = -1;
  // A port range is applied only when both are above 0.
  int32_t minPort = 0;
  int32_t maxPort = 0;
  int32_t clientRoleType = 2;
  int32_t channelProfile = 1;
  // Passed to the local user unchanged.
  bool localUserFlag = false;
  uint8_t audioRecvType = 0;
  uint8_t videoRecvType = 0;
  // Copied into the call.
  bool callFlag = false;
  // Set: the call's client type is 66.
  bool clientTypeFlag = false;
};

struct RtcConnectionConfigurationEx : RtcConnectionConfiguration {
  RtcConnectionConfigurationEx() = default;
  // Takes every field of `base`; client type 0, no connection id, no list.
  explicit RtcConnectionConfigurationEx(const RtcConnectionConfiguration& base)
      : RtcConnectionConfiguration(base) {}
  // Not 0: the call's client type.
  int32_t clientType = 0;
  // Present: the service uses it in place of the next connection id.
  std::optional<int32_t> connectionId;
  bool reservedFlag = false;
  // Media servers to use, "host:port" texts.
  std::vector<std::string> vosList;
};

// The operations below keep their slot order; the connection's further
// operations take their places among them as they are added.
class IRtcConnection : public RefCountInterface {
 public:
  // The id the service gave the connection.
  virtual uint32_t getConnId() = 0;

 protected:
  ~IRtcConnection() override = default;
};

class IRtcConnectionEx : public IRtcConnection {
 public:
  // Runs the direct form on the main queue and waits: its result, or -1
  // when the task cannot be run.
  virtual int initialize(const ap::ZorvaServiceConfiguration& serviceConfig,
                         const RtcConnectionConfiguration& config) = 0;
  // The direct form, on the calling thread (the main queue): converts the
  // configuration and calls initializeEx. -2 for a null argument.
  virtual int initialize(const ap::ZorvaServiceConfiguration* serviceConfig,
                         const RtcConnectionConfiguration* config) = 0;
  // Main queue. Always 0; only the first call does any work.
  virtual int initializeEx(const ap::ZorvaServiceConfiguration& serviceConfig,
                           const RtcConnectionConfigurationEx& config) = 0;
  virtual int getUserRole() = 0;
  // The congestion-control type.
  virtual int getCcType() = 0;
  // Set: the connection's engine events are no longer forwarded.
  virtual void setEventHandlerFlag(bool stop) = 0;
  virtual bool isPacedSenderEnabled() = 0;

 protected:
  ~IRtcConnectionEx() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_RTC_CONNECTION_H
