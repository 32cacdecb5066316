// The dispatcher between the engine and a connection's event handlers: every
// notification it receives is packed into a numbered event and dispatched to
// the registered handlers, raw to dispatchers that asked for it, else through
// the event's receiver as the same typed notification.
//
// Threading: main queue only; nothing here locks. A handler may register or
// unregister handlers, or destroy this dispatcher, from inside a
// notification: dispatch then goes on only to the entries registered when it
// began that are still registered, and stops when the dispatcher is gone.
#ifndef ZP_SERVICE_EVENT_HANDLER_INTERNAL_H
#define ZP_SERVICE_EVENT_HANDLER_INTERNAL_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "service/engine_event_handler.h"

namespace zorva::rtc {

struct EventRegistryEntry {
  IEngineEventHandler* handler = nullptr;  // not owned
  uint8_t rawForward = 0;
  // Unique per registration; tells a live entry from one removed meanwhile.
  uint64_t serial = 0;
};

class EventHandlerInternal : public IEngineEventHandlerInternal {
 public:
  static constexpr const char* kTypeName = "event_handler_internal";

  // Registers `handler` (when not null) with `rawForward`.
  EventHandlerInternal(IEngineEventHandler* handler, bool rawForward);
  ~EventHandlerInternal() override;
  EventHandlerInternal(const EventHandlerInternal&) = delete;
  EventHandlerInternal& operator=(const EventHandlerInternal&) = delete;

  size_t registryCountForTest() const { return registry_.size(); }

  // IEngineEventHandlerInternal
  bool dispatchEvent(int id, std::span<const uint8_t> payload) override;
  void notifyStopping(bool flag) override;
  int queryStatus() override { return 0; }
  bool registerEventHandler(IEngineEventHandler* handler, bool rawForward) override;
  bool unregisterEventHandler(IEngineEventHandler* handler) override;

  // IEngineEventHandler
  const char* eventHandlerTypeName() const override { return kTypeName; }
  void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override;
  void onProxyConnected(const char* channel, uid_t uid, int proxyType, const char* proxyIp,
                        int elapsed) override;
  void onError(int code, const char* message) override;
  void onAudioQualityIndication(uid_t uid, int quality, uint16_t delay, uint16_t lost) override;
  void onLastmileProbeResult(const LastmileProbeResult& result) override;
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t speakerNumber,
                               int totalVolume) override;
  void onCallStatistics(const RtcStats& stats) override;
  void onEngineEvent1105(const char* text, uint32_t a, uint32_t b) override;
  void onEngineEvent14064(uintptr_t value) override;
  void onEngineEvent13018(uint32_t value) override;
  void onEngineEvent1107(const char* text, uint32_t a, uint32_t b) override;
  void onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) override;
  void onLastmileQuality(int quality) override;
  void onEngineEvent14005(uint8_t kind, uint32_t a, uint32_t b, uint32_t c) override;
  void onEngineEvent14007(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void onEngineEvent14013(uint8_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void onEngineEvent1118(uint8_t a, uint8_t b, uint8_t c) override;
  void onEngineEvent14021(uint32_t a, uint8_t b, uint8_t c) override;
  void onEngineEvent14002(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void onUserJoined(uid_t uid, int elapsed) override;
  void onUserOffline(uid_t uid, int reason) override;
  void onEngineEvent14030(const EngineEvent14030Info& info) override;
  void onEngineEvent14041(const EngineEvent14041Info& info) override;
  void onEngineEvent14003(uint8_t kind, const EngineEvent14003Info& info) override;
  void onEngineEvent14004(const EngineEvent14004Info& info) override;
  void onEngineEvent1005(int a, int b, int c) override;
  void onEngineEvent14020(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void onEngineEvent14029(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void onEngineEvent1007(int a, int b, int c) override;
  void onEngineEvent14043(uint32_t a, uint32_t b) override;
  void onConnectionLost() override;
  void onDataStreamMessage(uid_t uid, uint16_t streamId, const char* data, size_t length,
                           uint64_t sentTs) override;
  void onDataStreamReport(uid_t uid, uint16_t streamId, uint32_t a, uint32_t b,
                          uint32_t c) override;
  void onRequestToken() override;
  void onTokenPrivilegeWillExpire(const char* token) override;
  void onEngineEvent14014(uint32_t value) override;
  void onEngineEvent14042(uint8_t a, uint8_t b) override;
  void onEngineEvent14040(uint32_t a, uint8_t b, uint8_t c, uint32_t d) override;
  void onEngineEvent14016(uint32_t value) override;
  void onContentInspectResult(int result) override;
  void onEngineEvent14062(uint32_t uid, const char* text, uint32_t a, uint32_t b,
                          uint32_t c) override;
  void onClientRoleChanged(int oldRole, int newRole, const ClientRoleOptions& options) override;
  void onClientRoleChangeFailed(int reason, int currentRole) override;
  void onEngineEvent14017(uint32_t a, uint32_t b, bool flag) override;
  void onEngineEvent14032(uint32_t value) override;
  void onChannelMediaRelayStateChanged(int state, int code) override;
  void onEngineEvent14022(bool flag) override;
  void onEngineEvent14023(uint32_t value, bool flag) override;
  void onEngineEvent14024A(uint32_t a, uint16_t b, uint16_t c, uint16_t d) override;
  void onEngineEvent14024B(uint32_t a, uint16_t b, uint16_t c, uint16_t d) override;
  void onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason) override;
  void onEngineEvent14060(uint32_t a, uint32_t b, const char* text) override;
  void onEngineEvent14061(const EngineEvent14061Info& first,
                          const EngineEvent14061Info& second) override;
  void onNetworkTypeChanged(int type) override;
  void onEncryptionError(int type) override;
  void onLocalUserRegistered(uid_t uid, const char* userAccount) override;
  void onEngineEvent14035(uint32_t value, const char* text) override;
  void onEngineEvent14068(uint32_t value) override;

 private:
  // Dispatches the finished payload of a writer (see event_handler_internal.cpp).
  bool send(int id, std::span<const uint8_t> payload);
  void deliver(const EventRegistryEntry& entry, int id, std::span<const uint8_t> payload);

  std::vector<EventRegistryEntry> registry_;
  uint64_t nextSerial_ = 1;
  // Cleared by the destructor; a dispatch in progress holds a copy.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_EVENT_HANDLER_INTERNAL_H
