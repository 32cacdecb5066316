// The per-connection engine event interface: every notification the engine
// reports about one channel connection. The connection's LegacyEventProxy
// implements it for the application's observers; EventHandlerInternal
// implements its extended form and dispatches each notification to the
// registered handlers as a numbered event (engine_event_ids.h).
//
// Every notification has an empty default, so a handler overrides what it
// needs. Texts are NUL-terminated, never null, and valid during the call
// only; records are passed by reference and valid during the call only.
//
// Threading: notifications arrive on the engine's main queue.
#ifndef ZP_SERVICE_ENGINE_EVENT_HANDLER_H
#define ZP_SERVICE_ENGINE_EVENT_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc {

// Records of the notifications named after their event ids. Their members
// travel by width and position only; members marked "not carried" arrive as
// zero at the receiving end.
struct EngineEvent14030Info {
  uint32_t head[10] = {};
  int32_t signedValues[2] = {};  // carried sign-extended to 64 bits
  uint32_t tail[7] = {};
};

struct EngineEvent14041Info {
  uint32_t head[4] = {};
  uint16_t notCarried = 0;
  uint32_t tail[4] = {};
};

struct EngineEvent14003Info {
  uint32_t values[19] = {};  // values[3] to values[8] are not carried
  uint16_t notCarried = 0;
  uint32_t after = 0;
  bool flag = false;
  uint32_t last = 0;
};

struct EngineEvent14004Info {
  uint32_t head[14] = {};
  uint64_t notCarried[2] = {};
  uint32_t tail[2] = {};
};

class IEngineEventHandler {
 public:
  virtual ~IEngineEventHandler() = default;

  // A constant text naming the kind of handler: "event_handler_internal" for
  // the dispatcher, "event_handler" for the connection's proxy.
  virtual const char* eventHandlerTypeName() const = 0;

  virtual void onJoinChannelSuccess(const char* /*channel*/, uid_t /*uid*/, int /*elapsed*/) {}
  virtual void onRejoinChannelSuccess(const char* /*channel*/, uid_t /*uid*/, int /*elapsed*/) {}
  virtual void onProxyConnected(const char* /*channel*/, uid_t /*uid*/, int /*proxyType*/,
                                const char* /*proxyIp*/, int /*elapsed*/) {}
  virtual void onError(int /*code*/, const char* /*message*/) {}
  virtual void onAudioQualityIndication(uid_t /*uid*/, int /*quality*/, uint16_t /*delay*/,
                                        uint16_t /*lost*/) {}
  virtual void onLastmileProbeResult(const LastmileProbeResult& /*result*/) {}
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* /*speakers*/,
                                       uint32_t /*speakerNumber*/, int /*totalVolume*/) {}
  virtual void onCallStatistics(const RtcStats& /*stats*/) {}
  virtual void onEngineEvent1105(const char* /*text*/, uint32_t /*a*/, uint32_t /*b*/) {}
  virtual void onEngineEvent14064(uintptr_t /*value*/) {}
  virtual void onEngineEvent13018(uint32_t /*value*/) {}
  virtual void onEngineEvent1107(const char* /*text*/, uint32_t /*a*/, uint32_t /*b*/) {}
  virtual void onQosUpdated(uid_t /*uid*/, uint32_t /*uplink*/, uint32_t /*downlink*/) {}
  virtual void onLastmileQuality(int /*quality*/) {}
  virtual void onEngineEvent14005(uint8_t /*kind*/, uint32_t /*a*/, uint32_t /*b*/,
                                  uint32_t /*c*/) {}
  virtual void onEngineEvent14007(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/, uint32_t /*d*/) {}
  virtual void onEngineEvent14013(uint8_t /*kind*/, uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/,
                                  uint32_t /*d*/) {}
  virtual void onEngineEvent1118(uint8_t /*a*/, uint8_t /*b*/, uint8_t /*c*/) {}
  virtual void onEngineEvent14021(uint32_t /*a*/, uint8_t /*b*/, uint8_t /*c*/) {}
  virtual void onEngineEvent14002(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/, uint32_t /*d*/) {}
  virtual void onUserJoined(uid_t /*uid*/, int /*elapsed*/) {}
  virtual void onUserOffline(uid_t /*uid*/, int /*reason*/) {}
  virtual void onEngineEvent14030(const EngineEvent14030Info& /*info*/) {}
  virtual void onEngineEvent14041(const EngineEvent14041Info& /*info*/) {}
  virtual void onEngineEvent14003(uint8_t /*kind*/, const EngineEvent14003Info& /*info*/) {}
  virtual void onEngineEvent14004(const EngineEvent14004Info& /*info*/) {}
  virtual void onEngineEvent1005(int /*a*/, int /*b*/, int /*c*/) {}
  virtual void onEngineEvent14020(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/, uint32_t /*d*/) {}
  virtual void onEngineEvent14029(uint32_t /*a*/, uint32_t /*b*/, uint32_t /*c*/, uint32_t /*d*/) {}
  virtual void onEngineEvent1007(int /*a*/, int /*b*/, int /*c*/) {}
  virtual void onEngineEvent14043(uint32_t /*a*/, uint32_t /*b*/) {}
  virtual void onConnectionLost() {}
  // `data` points at `length` bytes, not NUL-terminated.
  virtual void onDataStreamMessage(uid_t /*uid*/, uint16_t /*streamId*/, const char* /*data*/,
                                   size_t /*length*/, uint64_t /*sentTs*/) {}
  virtual void onDataStreamReport(uid_t /*uid*/, uint16_t /*streamId*/, uint32_t /*a*/,
                                  uint32_t /*b*/, uint32_t /*c*/) {}
  virtual void onRequestToken() {}
  virtual void onTokenPrivilegeWillExpire(const char* /*token*/) {}
  virtual void onEngineEvent14014(uint32_t /*value*/) {}
  virtual void onEngineEvent14042(uint8_t /*a*/, uint8_t /*b*/) {}
  virtual void onEngineEvent14040(uint32_t /*a*/, uint8_t /*b*/, uint8_t /*c*/, uint32_t /*d*/) {}
  virtual void onEngineEvent14016(uint32_t /*value*/) {}
  virtual void onContentInspectResult(int /*result*/) {}
  virtual void onEngineEvent14062(uint32_t /*uid*/, const char* /*text*/, uint32_t /*a*/,
                                  uint32_t /*b*/, uint32_t /*c*/) {}
  virtual void onClientRoleChanged(int /*oldRole*/, int /*newRole*/,
                                   const ClientRoleOptions& /*options*/) {}
  virtual void onClientRoleChangeFailed(int /*reason*/, int /*currentRole*/) {}
  virtual void onEngineEvent14017(uint32_t /*a*/, uint32_t /*b*/, bool /*flag*/) {}
  virtual void onEngineEvent14032(uint32_t /*value*/) {}
  virtual void onChannelMediaRelayStateChanged(int /*state*/, int /*code*/) {}
  virtual void onEngineEvent14022(bool /*flag*/) {}
  virtual void onEngineEvent14023(uint32_t /*value*/, bool /*flag*/) {}
  virtual void onEngineEvent14024A(uint32_t /*a*/, uint16_t /*b*/, uint16_t /*c*/, uint16_t /*d*/) {
  }
  virtual void onEngineEvent14024B(uint32_t /*a*/, uint16_t /*b*/, uint16_t /*c*/, uint16_t /*d*/) {
  }
  virtual void onConnectionStateChanged(CONNECTION_STATE_TYPE /*state*/, int /*reason*/) {}
  virtual void onEngineEvent14060(uint32_t /*a*/, uint32_t /*b*/, const char* /*text*/) {}
  virtual void onEngineEvent14061(const EngineEvent14061Info& /*first*/,
                                  const EngineEvent14061Info& /*second*/) {}
  virtual void onNetworkTypeChanged(int /*type*/) {}
  virtual void onEncryptionError(int /*type*/) {}
  virtual void onLocalUserRegistered(uid_t /*uid*/, const char* /*userAccount*/) {}
  virtual void onEngineEvent14035(uint32_t /*value*/, const char* /*text*/) {}
  virtual void onEngineEvent14055(const char* /*text*/, bool /*flag*/, uint32_t /*value*/) {}
  virtual void onEngineEvent14068(uint32_t /*value*/) {}
};

// The dispatcher's extension of the interface.
class IEngineEventHandlerInternal : public IEngineEventHandler {
 public:
  // Delivers event `id` with its packed payload (length prefix included) to
  // every registered handler. False when no handler is registered.
  virtual bool dispatchEvent(int id, std::span<const uint8_t> payload) = 0;
  // Told when the connection stops waiting for all of its work.
  virtual void notifyStopping(bool flag) = 0;
  // Reserved query; 0.
  virtual int queryStatus() = 0;
  // Appends the handler (not owned) to the registry; a handler registered
  // twice gets every event twice. With `rawForward` set, a handler that is
  // itself a dispatcher gets the event id and payload unchanged. True.
  virtual bool registerEventHandler(IEngineEventHandler* handler, bool rawForward) = 0;
  // Removes the first registration of the handler; false when none.
  virtual bool unregisterEventHandler(IEngineEventHandler* handler) = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_ENGINE_EVENT_HANDLER_H
