#include "service/event_handler_internal.h"

#include <algorithm>
#include <cstring>

#include "base/log/log.h"
#include "service/engine_event_ids.h"

namespace zorva::rtc {

namespace {

// Entries dispatched to without a heap allocation.
constexpr size_t kInlineEntries = 8;

}  // namespace

EventHandlerInternal::EventHandlerInternal(IEngineEventHandler* handler, bool rawForward) {
  if (handler != nullptr) registerEventHandler(handler, rawForward);
}

EventHandlerInternal::~EventHandlerInternal() { *alive_ = false; }

bool EventHandlerInternal::registerEventHandler(IEngineEventHandler* handler, bool rawForward) {
  registry_.push_back({handler, static_cast<uint8_t>(rawForward ? 1 : 0), nextSerial_++});
  return true;
}

bool EventHandlerInternal::unregisterEventHandler(IEngineEventHandler* handler) {
  auto it = std::find_if(registry_.begin(), registry_.end(),
                         [handler](const EventRegistryEntry& e) { return e.handler == handler; });
  if (it == registry_.end()) return false;
  registry_.erase(it);
  return true;
}

void EventHandlerInternal::notifyStopping(bool /*flag*/) {}

bool EventHandlerInternal::dispatchEvent(int id, std::span<const uint8_t> payload) {
  if (registry_.empty()) return false;
  // The registrations present now; a handler may change the registry (or end
  // this dispatcher) from inside its notification.
  const size_t n = registry_.size();
  uint64_t inlineSerials[kInlineEntries];
  std::vector<uint64_t> heapSerials;
  uint64_t* serials = inlineSerials;
  if (n > kInlineEntries) {
    heapSerials.resize(n);
    serials = heapSerials.data();
  }
  for (size_t i = 0; i < n; ++i) serials[i] = registry_[i].serial;

  const std::shared_ptr<bool> alive = alive_;
  for (size_t i = 0; i < n && *alive; ++i) {
    const uint64_t serial = serials[i];
    auto it = std::find_if(registry_.begin(), registry_.end(),
                           [serial](const EventRegistryEntry& e) { return e.serial == serial; });
    if (it == registry_.end()) continue;
    const EventRegistryEntry entry = *it;
    deliver(entry, id, payload);
  }
  return true;
}

void EventHandlerInternal::deliver(const EventRegistryEntry& entry, int id,
                                   std::span<const uint8_t> payload) {
  if (entry.rawForward != 0 && std::strcmp(entry.handler->eventHandlerTypeName(), kTypeName) == 0) {
    // The name is only a claim; a handler that makes it without being a
    // dispatcher is served through the receivers like any other.
    if (auto* internal = dynamic_cast<IEngineEventHandlerInternal*>(entry.handler)) {
      internal->dispatchEvent(id, payload);
      return;
    }
  }
  receiveEngineEvent(id, *entry.handler, payload);
}

bool EventHandlerInternal::send(int id, std::span<const uint8_t> payload) {
  if (payload.empty()) {
    base::log(base::kLogWarning, "event %d dropped: its payload does not fit a message", id);
    return false;
  }
  return dispatchEvent(id, payload);
}

// ---- producers: one payload per notification, fields in body order ----------------

void EventHandlerInternal::onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  EventPayloadWriter w;
  w.text(channel);
  w.u32(uid);
  w.u32(static_cast<uint32_t>(elapsed));
  w.u8(1);
  send(kEventJoinChannel, w.finish());
}

void EventHandlerInternal::onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  EventPayloadWriter w;
  w.text(channel);
  w.u32(uid);
  w.u32(static_cast<uint32_t>(elapsed));
  w.u8(0);
  send(kEventJoinChannel, w.finish());
}

void EventHandlerInternal::onProxyConnected(const char* channel, uid_t uid, int proxyType,
                                            const char* proxyIp, int elapsed) {
  EventPayloadWriter w;
  w.text(channel);
  w.u32(uid);
  w.u32(static_cast<uint32_t>(proxyType));
  w.text(proxyIp);
  w.u32(static_cast<uint32_t>(elapsed));
  send(kEventProxyConnected, w.finish());
}

void EventHandlerInternal::onError(int code, const char* message) {
  int translated = 0;
  if (!translateErrorCode(code, &translated)) return;
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(translated));
  w.text(message);
  send(kEventError, w.finish());
}

void EventHandlerInternal::onAudioQualityIndication(uid_t uid, int quality, uint16_t delay,
                                                    uint16_t lost) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(static_cast<uint32_t>(quality));
  w.u16(delay);
  w.u16(lost);
  send(kEventAudioQuality, w.finish());
}

void EventHandlerInternal::onLastmileProbeResult(const LastmileProbeResult& result) {
  EventPayloadWriter w;
  writeRecord(w, result);
  send(kEventLastmileProbeResult, w.finish());
}

void EventHandlerInternal::onAudioVolumeIndication(const AudioVolumeInfo* speakers,
                                                   uint32_t speakerNumber, int totalVolume) {
  if (speakers == nullptr) speakerNumber = 0;
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(totalVolume));
  w.length(speakerNumber);
  for (uint32_t i = 0; i < speakerNumber; ++i) {
    w.u32(speakers[i].uid);
    w.u32(speakers[i].volume);
    w.u32(speakers[i].vad);
    w.f64(speakers[i].voicePitch);
  }
  send(kEventAudioVolume, w.finish());
}

void EventHandlerInternal::onCallStatistics(const RtcStats& stats) {
  EventPayloadWriter w;
  writeRecord(w, stats);
  send(kEventCallStatistics, w.finish());
}

void EventHandlerInternal::onEngineEvent1105(const char* text, uint32_t a, uint32_t b) {
  EventPayloadWriter w;
  w.text(text);
  w.u32(a);
  w.u32(b);
  send(kEvent1105, w.finish());
}

void EventHandlerInternal::onEngineEvent14064(uintptr_t value) {
  EventPayloadWriter w;
  w.u64(value);
  send(kEvent14064, w.finish());
}

void EventHandlerInternal::onEngineEvent13018(uint32_t value) {
  EventPayloadWriter w;
  w.u32(value);
  send(kEvent13018, w.finish());
}

void EventHandlerInternal::onEngineEvent1107(const char* text, uint32_t a, uint32_t b) {
  EventPayloadWriter w;
  w.text(text);
  w.u32(a);
  w.u32(b);
  send(kEvent1107, w.finish());
}

void EventHandlerInternal::onQosUpdated(uid_t uid, uint32_t uplink, uint32_t downlink) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(uplink);
  w.u32(downlink);
  send(kEventQosUpdated, w.finish());
}

void EventHandlerInternal::onLastmileQuality(int quality) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(quality));
  send(kEventLastmileQuality, w.finish());
}

void EventHandlerInternal::onEngineEvent14005(uint8_t kind, uint32_t a, uint32_t b, uint32_t c) {
  EventPayloadWriter w;
  w.u8(kind);
  w.u32(a);
  w.u32(b);
  w.u32(c);
  send(kEvent14005, w.finish());
}

namespace {
std::span<const uint8_t> fourU32(EventPayloadWriter& w, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d) {
  w.u32(a);
  w.u32(b);
  w.u32(c);
  w.u32(d);
  return w.finish();
}
}  // namespace

void EventHandlerInternal::onEngineEvent14007(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  EventPayloadWriter w;
  send(kEvent14007, fourU32(w, a, b, c, d));
}

void EventHandlerInternal::onEngineEvent14013(uint8_t kind, uint32_t a, uint32_t b, uint32_t c,
                                              uint32_t d) {
  EventPayloadWriter w;
  w.u8(kind);
  send(kEvent14013, fourU32(w, a, b, c, d));
}

void EventHandlerInternal::onEngineEvent1118(uint8_t a, uint8_t b, uint8_t c) {
  EventPayloadWriter w;
  w.u8(a);
  w.u8(b);
  w.u8(c);
  send(kEvent1118, w.finish());
}

void EventHandlerInternal::onEngineEvent14021(uint32_t a, uint8_t b, uint8_t c) {
  EventPayloadWriter w;
  w.u32(a);
  w.u8(b);
  w.u8(c);
  w.u32(0);
  send(kEvent14021, w.finish());
}

void EventHandlerInternal::onEngineEvent14002(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  EventPayloadWriter w;
  send(kEvent14002, fourU32(w, a, b, c, d));
}

void EventHandlerInternal::onUserJoined(uid_t uid, int elapsed) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(static_cast<uint32_t>(elapsed));
  send(kEventUserJoined, w.finish());
}

void EventHandlerInternal::onUserOffline(uid_t uid, int reason) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(static_cast<uint32_t>(reason));
  send(kEventUserOffline, w.finish());
}

void EventHandlerInternal::onEngineEvent14030(const EngineEvent14030Info& info) {
  EventPayloadWriter w;
  writeRecord(w, info);
  send(kEvent14030, w.finish());
}

void EventHandlerInternal::onEngineEvent14041(const EngineEvent14041Info& info) {
  EventPayloadWriter w;
  writeRecord(w, info);
  send(kEvent14041, w.finish());
}

void EventHandlerInternal::onEngineEvent14003(uint8_t kind, const EngineEvent14003Info& info) {
  EventPayloadWriter w;
  w.u8(kind);
  writeRecord(w, info);
  send(kEvent14003, w.finish());
}

void EventHandlerInternal::onEngineEvent14004(const EngineEvent14004Info& info) {
  EventPayloadWriter w;
  writeRecord(w, info);
  send(kEvent14004, w.finish());
}

void EventHandlerInternal::onEngineEvent1005(int, int, int) { dispatchEvent(kEvent1005, {}); }

void EventHandlerInternal::onEngineEvent14020(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  EventPayloadWriter w;
  send(kEvent14020, fourU32(w, a, b, c, d));
}

void EventHandlerInternal::onEngineEvent14029(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  EventPayloadWriter w;
  send(kEvent14029, fourU32(w, a, b, c, d));
}

void EventHandlerInternal::onEngineEvent1007(int, int, int) { dispatchEvent(kEvent1007, {}); }

void EventHandlerInternal::onEngineEvent14043(uint32_t a, uint32_t b) {
  EventPayloadWriter w;
  w.u32(a);
  w.u32(b);
  send(kEvent14043, w.finish());
}

void EventHandlerInternal::onConnectionLost() { dispatchEvent(kEventConnectionLost, {}); }

void EventHandlerInternal::onDataStreamMessage(uid_t uid, uint16_t streamId, const char* data,
                                               size_t length, uint64_t sentTs) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(streamId);
  w.u64(sentTs);
  w.bytes(data, length);
  send(kEventDataStreamMessage, w.finish());
}

void EventHandlerInternal::onDataStreamReport(uid_t uid, uint16_t streamId, uint32_t a, uint32_t b,
                                              uint32_t c) {
  EventPayloadWriter w;
  w.u32(uid);
  w.u32(streamId);
  w.u32(a);
  w.u32(b);
  w.u32(c);
  send(kEventDataStreamReport, w.finish());
}

void EventHandlerInternal::onRequestToken() { dispatchEvent(kEventRequestToken, {}); }

void EventHandlerInternal::onTokenPrivilegeWillExpire(const char* token) {
  EventPayloadWriter w;
  w.text(token);
  send(kEventTokenWillExpire, w.finish());
}

void EventHandlerInternal::onEngineEvent14014(uint32_t value) {
  EventPayloadWriter w;
  w.u32(value);
  send(kEvent14014, w.finish());
}

void EventHandlerInternal::onEngineEvent14042(uint8_t a, uint8_t b) {
  EventPayloadWriter w;
  w.u8(a);
  w.u8(b);
  send(kEvent14042, w.finish());
}

void EventHandlerInternal::onEngineEvent14040(uint32_t a, uint8_t b, uint8_t c, uint32_t d) {
  EventPayloadWriter w;
  w.u32(a);
  w.u8(b);
  w.u8(c);
  w.u32(d);
  send(kEvent14040, w.finish());
}

void EventHandlerInternal::onEngineEvent14016(uint32_t value) {
  EventPayloadWriter w;
  w.u32(value);
  send(kEvent14016, w.finish());
}

void EventHandlerInternal::onContentInspectResult(int result) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(result));
  send(kEventContentInspect, w.finish());
}

void EventHandlerInternal::onEngineEvent14062(uint32_t uid, const char* text, uint32_t a,
                                              uint32_t b, uint32_t c) {
  EventPayloadWriter w;
  w.u32(uid);
  w.text(text);
  w.u32(a);
  w.u32(b);
  w.u32(c);
  send(kEvent14062, w.finish());
}

void EventHandlerInternal::onClientRoleChanged(int oldRole, int newRole,
                                               const ClientRoleOptions& options) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(oldRole));
  w.u32(static_cast<uint32_t>(newRole));
  w.u32(static_cast<uint32_t>(options.audienceLatencyLevel));
  send(kEventClientRoleChanged, w.finish());
}

void EventHandlerInternal::onClientRoleChangeFailed(int reason, int currentRole) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(reason));
  w.u32(static_cast<uint32_t>(currentRole));
  send(kEventClientRoleChangeFailed, w.finish());
}

void EventHandlerInternal::onEngineEvent14017(uint32_t a, uint32_t b, bool flag) {
  EventPayloadWriter w;
  w.u32(a);
  w.u32(b);
  w.u8(flag ? 1 : 0);
  send(kEvent14017, w.finish());
}

void EventHandlerInternal::onEngineEvent14032(uint32_t value) {
  EventPayloadWriter w;
  w.u32(value);
  send(kEvent14032, w.finish());
}

void EventHandlerInternal::onChannelMediaRelayStateChanged(int state, int code) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(state));
  w.u32(static_cast<uint32_t>(code));
  send(kEventMediaRelayState, w.finish());
}

void EventHandlerInternal::onEngineEvent14022(bool flag) {
  EventPayloadWriter w;
  w.u8(flag ? 1 : 0);
  send(kEvent14022, w.finish());
}

void EventHandlerInternal::onEngineEvent14023(uint32_t value, bool flag) {
  EventPayloadWriter w;
  w.u32(value);
  w.u8(flag ? 1 : 0);
  send(kEvent14023, w.finish());
}

namespace {
std::span<const uint8_t> body14024(EventPayloadWriter& w, uint8_t selector, uint32_t a, uint16_t b,
                                   uint16_t c, uint16_t d) {
  w.u8(selector);
  w.u32(a);
  w.u16(b);
  w.u16(c);
  w.u16(d);
  return w.finish();
}
}  // namespace

void EventHandlerInternal::onEngineEvent14024A(uint32_t a, uint16_t b, uint16_t c, uint16_t d) {
  EventPayloadWriter w;
  send(kEvent14024, body14024(w, 1, a, b, c, d));
}

void EventHandlerInternal::onEngineEvent14024B(uint32_t a, uint16_t b, uint16_t c, uint16_t d) {
  EventPayloadWriter w;
  send(kEvent14024, body14024(w, 0, a, b, c, d));
}

void EventHandlerInternal::onConnectionStateChanged(CONNECTION_STATE_TYPE state, int reason) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(state));
  w.u32(static_cast<uint32_t>(reason));
  send(kEventConnectionState, w.finish());
}

void EventHandlerInternal::onEngineEvent14060(uint32_t a, uint32_t b, const char* text) {
  EventPayloadWriter w;
  w.u32(a);
  w.u32(b);
  w.text(text);
  send(kEvent14060, w.finish());
}

void EventHandlerInternal::onEngineEvent14061(const EngineEvent14061Info& first,
                                              const EngineEvent14061Info& second) {
  EventPayloadWriter w;
  for (const EngineEvent14061Info* info : {&first, &second}) {
    w.u16(info->first);
    w.u16(info->second);
    w.u16(info->third);
  }
  send(kEvent14061, w.finish());
}

void EventHandlerInternal::onNetworkTypeChanged(int type) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(type));
  send(kEventNetworkType, w.finish());
}

void EventHandlerInternal::onEncryptionError(int type) {
  EventPayloadWriter w;
  w.u32(static_cast<uint32_t>(type));
  send(kEventEncryptionError, w.finish());
}

void EventHandlerInternal::onLocalUserRegistered(uid_t uid, const char* userAccount) {
  EventPayloadWriter w;
  w.u32(uid);
  w.text(userAccount);
  send(kEventLocalUserRegistered, w.finish());
}

void EventHandlerInternal::onEngineEvent14035(uint32_t value, const char* text) {
  EventPayloadWriter w;
  w.u32(value);
  w.text(text);
  send(kEvent14035, w.finish());
}

void EventHandlerInternal::onEngineEvent14068(uint32_t value) {
  EventPayloadWriter w;
  w.u32(value);
  send(kEvent14068, w.finish());
}

}  // namespace zorva::rtc
