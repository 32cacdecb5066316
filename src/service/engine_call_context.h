// What the engine event path needs of a connection's call context: its
// signals, the few facts it reads, and the two places errors are counted and
// reported. The call management's call context implements it; the connection
// engine context (RtcContext) owns one per call.
//
// Threading: main queue only.
#ifndef ZP_SERVICE_ENGINE_CALL_CONTEXT_H
#define ZP_SERVICE_ENGINE_CALL_CONTEXT_H

#include <cstdint>
#include <string>

#include "base/signal.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc {

class ICallContextOperations;

// An event of the edge-service clients; only its error code is read here.
struct VocsEventInfo {
  uint32_t errorCode = 0;
};
struct VosEventInfo {
  uint32_t errorCode = 0;
};

// Audio quality of one remote user.
struct AudioQualityInfo {
  uid_t uid = 0;
  uint16_t delayA = 0;  // the two parts of the delay, in ms
  uint16_t delayB = 0;
  uint16_t lost = 0;  // loss value
};

struct DataStreamReportInfo {
  uid_t uid = 0;
  uint16_t streamId = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};

// The signals of one call, emitted on the main queue.
struct CallContextSignals {
  base::Signal<int> lastmileQuality;
  base::Signal<const VocsEventInfo&> vocsEvent;
  base::Signal<const VosEventInfo&> vosEvent;
  base::Signal<const AudioQualityInfo&> audioQuality;
  base::Signal<uid_t, int> userJoined;   // (uid, elapsed ms)
  base::Signal<uid_t, int> userOffline;  // (uid, reason)
  base::Signal<const DataStreamReportInfo&> dataStreamReport;
};

// The call's statistics collector.
class ICallStats {
 public:
  virtual ~ICallStats() = default;
  virtual void countError(int code) = 0;
};

class IEngineCallContext {
 public:
  virtual ~IEngineCallContext() = default;

  virtual CallContextSignals& signals() = 0;

  // The call's id text; empty before a call exists.
  virtual std::string callId() const = 0;
  virtual std::string channelName() const = 0;
  // Set while the call's media-server connection is up.
  virtual bool connected() const = 0;
  // Set while the call runs through the local access point's proxy.
  virtual bool usesLocalApProxy() const = 0;
  // Milliseconds since the join started, never negative.
  virtual int elapsedSinceJoin() const = 0;
  virtual uid_t getLocalUid() const = 0;
  virtual std::string getLocalUserAccount() const = 0;
  // The user id text of a uid (the local account for 0 or the local uid).
  virtual std::string getUserAccountByUid(uid_t uid) const = 0;

  // The statistics collector, or null (no call manager yet).
  virtual ICallStats* getCallStats() = 0;
  // Tells each of the call's error observers the code and its text.
  virtual void notifyErrorObservers(int code, const std::string& description) = 0;
  // Fills `stats` from the call's statistics collector and returns the number
  // of users in the call; leaves `stats` alone and returns a negative value
  // when there is no collector.
  virtual int fillCallStatistics(RtcStats& stats) = 0;
  // Loads the optional "zorvasdk.json" of the directory and applies it.
  virtual void loadConfigFile(const std::string& directory) = 0;
  // What the connection and its parameter directory change on the call;
  // null while the call context carries none.
  virtual ICallContextOperations* operations() { return nullptr; }
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_ENGINE_CALL_CONTEXT_H
