// A connection's engine event handler for the application: turns the
// engine's notifications into the connection observer callbacks, updating the
// connection where a notification says so, logging and tracing each one.
// Audio volume indications and data-stream messages go to the connection
// itself; notifications not handled here keep their empty defaults.
//
// Owned by its connection, which outlives it. Threading: the engine calls it
// on the main queue, so observer callbacks run there, inside the
// notification, under the observer set's read lock. An observer may release
// the connection (and with it this proxy) from inside a callback: the proxy
// then stops at once.
#ifndef ZP_SERVICE_LEGACY_EVENT_PROXY_H
#define ZP_SERVICE_LEGACY_EVENT_PROXY_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/safe_observer_set.h"
#include "service/engine_event_handler.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::commons {
class IDiagConnection;
}

namespace zorva::rtc {

class IEngineCallContext;

// A connection's current information, owning its texts.
struct ConnectionInfoData {
  int32_t id = -1;
  std::string channelId;
  CONNECTION_STATE_TYPE state = kConnectionStateDisconnected;
  std::string localUserId;
  int32_t localUid = 0;
  int32_t proxyType = 0;
  std::string joinedVos;
};

// The public record of `data`, with handles on copies of its texts.
ConnectionInfo toConnectionInfo(const ConnectionInfoData& data);

// What the proxy needs of its connection; the channel connection implements
// it. Main queue.
class IEventProxyConnection {
 public:
  virtual ~IEventProxyConnection() = default;
  virtual void setConnectionState(CONNECTION_STATE_TYPE state) = 0;
  virtual void setLocalUserId(const char* userId) = 0;
  virtual ConnectionInfoData getConnectionInfoInternal() = 0;
  virtual void setTransportStats(const RtcStats& stats) = 0;
  virtual void setLastFailureTick(uint64_t tick) = 0;
  virtual void didStreamMessageSync(uid_t uid, uint16_t streamId, const char* data, size_t length,
                                    uint64_t sentTs) = 0;
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t speakerNumber,
                                       int totalVolume) = 0;
  // Null before the connection is initialised.
  virtual IEngineCallContext* getCallContext() = 0;
  // The connection as the diagnostics service registers it.
  virtual commons::IDiagConnection* diagConnection() = 0;
};

using ConnectionObserverSet = SafeObserverSet<IRtcConnectionObserver>;

class LegacyEventProxy : public IEngineEventHandler {
 public:
  explicit LegacyEventProxy(IEventProxyConnection* connection);
  // Drops the observer set; the release functions of the observers still
  // registered run when its last holder lets go.
  ~LegacyEventProxy() override;
  LegacyEventProxy(const LegacyEventProxy&) = delete;
  LegacyEventProxy& operator=(const LegacyEventProxy&) = delete;

  // The connection's observers; the connection registers into it.
  const std::shared_ptr<ConnectionObserverSet>& observers() const { return observers_; }

  // IEngineEventHandler
  const char* eventHandlerTypeName() const override { return "event_handler"; }
  void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onError(int code, const char* message) override;
  void onLastmileProbeResult(const LastmileProbeResult& result) override;
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t speakerNumber,
                               int totalVolume) override;
  void onCallStatistics(const RtcStats& stats) override;
  void onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) override;
  void onLastmileQuality(int quality) override;
  void onUserJoined(uid_t uid, int elapsed) override;
  void onUserOffline(uid_t uid, int reason) override;
  void onConnectionLost() override;
  void onDataStreamMessage(uid_t uid, uint16_t streamId, const char* data, size_t length,
                           uint64_t sentTs) override;
  void onDataStreamReport(uid_t uid, uint16_t streamId, uint32_t a, uint32_t b,
                          uint32_t c) override;
  void onRequestToken() override;
  void onTokenPrivilegeWillExpire(const char* token) override;
  void onContentInspectResult(int result) override;
  void onEngineEvent14062(uint32_t uid, const char* text, uint32_t a, uint32_t b,
                          uint32_t c) override;
  void onClientRoleChanged(int oldRole, int newRole, const ClientRoleOptions& options) override;
  void onClientRoleChangeFailed(int reason, int currentRole) override;
  void onChannelMediaRelayStateChanged(int state, int code) override;
  void onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason) override;
  void onEngineEvent14060(uint32_t a, uint32_t b, const char* text) override;
  void onEngineEvent14061(const EngineEvent14061Info& first,
                          const EngineEvent14061Info& second) override;
  void onNetworkTypeChanged(int type) override;
  void onEncryptionError(int type) override;
  void onLocalUserRegistered(uid_t uid, const char* userAccount) override;
  void onEngineEvent14035(uint32_t value, const char* text) override;
  void onEngineEvent14055(const char* text, bool flag, uint32_t value) override;
  void onEngineEvent14068(uint32_t value) override;

 private:
  // Calls `call(observer)` on every observer through a local hold on the set.
  template <typename F>
  void notify(F&& call);
  // The user id text of a uid; false (no observer is told) without a call
  // context.
  bool userIdOf(uid_t uid, std::string& out);
  // Observers of the connection-lost notification, with its trace and log.
  void notifyConnectionLost();

  IEventProxyConnection* connection_;  // not owned; outlives the proxy
  std::shared_ptr<ConnectionObserverSet> observers_;
  // Cleared by the destructor; a notification in progress holds a copy.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_LEGACY_EVENT_PROXY_H
