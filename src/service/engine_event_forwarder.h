// The single point through which one connection's engine events reach its
// event handlers: it listens to the call context's signals and the network
// monitor, is called directly by the engine parts that produce other events,
// turns connected states into join and rejoin success, posts errors to the
// main queue, and forwards each event to its EventHandlerInternal.
//
// Owned by the connection's RtcContext. Threading: main queue only; signals,
// direct calls and posted tasks all run there, so nothing here locks. A
// handler may end the connection (and with it this forwarder) from inside a
// forwarded notification; the forwarder then stops at once.
#ifndef ZP_SERVICE_ENGINE_EVENT_FORWARDER_H
#define ZP_SERVICE_ENGINE_EVENT_FORWARDER_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "service/engine_event_handler.h"

namespace zorva::rtc {

class EventHandlerInternal;
class RtcContext;
struct AudioQualityInfo;
struct DataStreamReportInfo;
struct ParameterVfsId;
struct VocsEventInfo;
struct VosEventInfo;

// The connection's event-handler configuration.
struct EventHandlerConfiguration {
  IEngineEventHandler* eventHandler = nullptr;  // not owned; none: no events
  bool rawForward = false;
};

class EngineEventHandler : public base::SignalReceiver {
 public:
  // Join states.
  static constexpr uint32_t kNotJoined = 0;
  static constexpr uint32_t kJoined = 1;
  static constexpr uint32_t kRejoined = 2;
  static constexpr uint32_t kReconnecting = 3;

  // `context` owns this forwarder and outlives it.
  EngineEventHandler(RtcContext& context, const EventHandlerConfiguration& configuration);
  ~EngineEventHandler() override;
  EngineEventHandler(const EngineEventHandler&) = delete;
  EngineEventHandler& operator=(const EngineEventHandler&) = delete;

  // The call context's signals: the ones that exist as soon as the call
  // context does, those of the call manager (connected when the call begins;
  // connecting them again replaces the earlier connections, so a handler
  // never hears an event twice) and all of them (when the call ends).
  // Nothing without a call context.
  void connectCallSignals();
  void connectCallManagerSignals();
  void disconnectCallSignals();

  // ---- direct forwarders; each drops the event without an EventHandlerInternal.
  void onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason);
  void forwardQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink);
  void forwardAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t speakerNumber,
                                    int totalVolume);
  void forwardClientRoleChanged(int oldRole, int newRole, const ClientRoleOptions& options);
  void forwardCallStatistics(const RtcStats& stats);
  void forwardDataStreamMessage(uid_t uid, uint16_t streamId, const char* data, size_t length,
                                uint64_t sentTs);
  // The two entry points of the media-server clients' notification.
  void onTokenPrivilegeWillExpire(const char* token);
  void onTokenPrivilegeWillExpire(const std::string& token);
  void forwardLocalUserRegistered(uid_t uid, const char* userAccount);
  // The local audio uplink stopped (true) or resumed (false): the engine's
  // one-flag event 14022.
  void forwardAudioUplinkStopped(bool stopped);
  // Posts task "onError" to the main queue (see handleError).
  void onError(int code, const char* message);
  // The same without a message (the call's own checks report only codes).
  void onError(int code) { onError(code, nullptr); }
  // Posts task "onEncryptionError" to the main queue.
  void onEncryptionError(int type);
  // True mutes the forwarder: from then on no event reaches the handlers,
  // the errors already posted included, until a false flag unmutes it.
  void notifyStopping(bool flag);
  // 0 without an EventHandlerInternal, else its result (1 removed, 0 not).
  int unregisterEventHandler(IEngineEventHandler* handler);

  // The call context's edge-service events.
  void onVocsEvent(const VocsEventInfo& event);
  void onVosEvent(const VosEventInfo& event);

  uint32_t joinState() const { return joinState_; }
  // The dispatcher, for the engine parts that deliver through it directly;
  // null while stopped, like every forward.
  EventHandlerInternal* eventHandlerInternal() const { return target(); }

 private:
  void forwardLastmileQuality(int quality);
  void forwardNetworkTypeChanged(int type);
  void onAudioQuality(const AudioQualityInfo& info);
  void onUserJoined(uid_t uid, int elapsed);
  void onUserOffline(uid_t uid, int reason);
  void onDataStreamReport(const DataStreamReportInfo& report);
  void notifyJoinSuccess();
  void notifyProxyConnected();
  void handleError(int code, const std::string& message);
  int64_t vfsId() const;
  // The dispatcher events go to: none while stopped.
  EventHandlerInternal* target() const { return stopped_ ? nullptr : internal_.get(); }

  RtcContext& context_;
  std::shared_ptr<ParameterVfsId> vfsId_;
  std::unique_ptr<EventHandlerInternal> internal_;
  uint32_t joinState_ = kNotJoined;
  bool stopped_ = false;
  // The reference the posted tasks carry; gone first on destruction, so a
  // task still queued runs free-only.
  base::XpalRefPtr<base::XpalRefObject> ref_;
  // Cleared by the destructor; a forward in progress holds a copy.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_ENGINE_EVENT_FORWARDER_H
