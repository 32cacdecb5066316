// The receivers of the numbered engine events: each reads its event's body in
// order (every read bounded, see EventPayloadReader) into locals and then
// calls the typed notification, whatever the reader's state.

#include <algorithm>
#include <array>
#include <vector>

#include "service/engine_event_handler.h"
#include "service/engine_event_ids.h"

namespace zorva::rtc {

namespace {

using Receiver = void (*)(IEngineEventHandler& h, EventPayloadReader& r);

// Speaker records of event 14001: u32 uid, u32 volume, u32 vad, f64 pitch.
constexpr size_t kSpeakerRecordSize = 20;
// Speakers delivered without a heap allocation.
constexpr size_t kInlineSpeakers = 32;

// Join and rejoin share one body, and the flag that picks the notification comes last, so all
// fields are read before the choice. An empty payload therefore ends in onRejoinChannelSuccess
// with an empty channel and zeros.
void rxJoinChannel(IEngineEventHandler& h, EventPayloadReader& r) {
  // The view points into the payload, where no NUL follows the text; TextArg supplies one and must
  // live until the notification returns.
  TextArg channel(r.text());
  const uint32_t uid = r.u32();
  // The u32 holds the bits of a signed value, so 0xFFFFFFFF becomes -1.
  const int elapsed = static_cast<int>(r.u32());
  const bool join = r.u8() != 0;
  if (join) {
    h.onJoinChannelSuccess(channel.c_str(), uid, elapsed);
  } else {
    h.onRejoinChannelSuccess(channel.c_str(), uid, elapsed);
  }
}

// Both texts need their own TextArg, since both pointers are in use during the one call. The
// second text starts where the type ends, so its position depends on the length of the first.
void rxProxyConnected(IEngineEventHandler& h, EventPayloadReader& r) {
  TextArg channel(r.text());
  const uint32_t uid = r.u32();
  const int type = static_cast<int>(r.u32());
  TextArg ip(r.text());
  const int elapsed = static_cast<int>(r.u32());
  h.onProxyConnected(channel.c_str(), uid, type, ip.c_str(), elapsed);
}

// Passes the code on exactly as it travelled; translateErrorCode is not applied here, so a code
// must not be expected to change at this end.
void rxError(IEngineEventHandler& h, EventPayloadReader& r) {
  const int code = static_cast<int>(r.u32());
  TextArg message(r.text());
  h.onError(code, message.c_str());
}

// The body is 12 bytes, and the last two values are u16: reading either as u32 would run past the
// end and zero it.
void rxAudioQuality(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const int quality = static_cast<int>(r.u32());
  const uint16_t delay = r.u16();
  const uint16_t lost = r.u16();
  h.onAudioQualityIndication(uid, quality, delay, lost);
}

// readRecord resets the record and fills it from the same field order writeRecord uses. The
// handler gets a reference to this local, so it must copy what it wants to keep.
void rxLastmileProbe(IEngineEventHandler& h, EventPayloadReader& r) {
  LastmileProbeResult result;
  readRecord(r, result);
  h.onLastmileProbeResult(result);
}

// Delivers the total volume and a list of speakers. If the list is damaged, the total still
// arrives, with a null pointer and a count of 0.
void rxAudioVolume(IEngineEventHandler& h, EventPayloadReader& r) {
  const int mixVolume = static_cast<int>(r.u32());
  // count() has already checked that n whole records fit, so the loop below cannot run short and n
  // cannot demand more memory than the payload justifies. Three speakers need 60 bytes after the
  // count.
  const uint32_t n = r.count(kSpeakerRecordSize);
  std::array<AudioVolumeInfo, kInlineSpeakers> inlineSpeakers;
  // Declared outside the branch so that its storage lasts through the notification; it stays
  // unallocated for up to 32 speakers.
  std::vector<AudioVolumeInfo> heapSpeakers;
  AudioVolumeInfo* speakers = inlineSpeakers.data();
  // 32 speakers still use the inline array; the 33rd moves the whole list to the heap.
  if (n > kInlineSpeakers) {
    heapSpeakers.resize(n);
    speakers = heapSpeakers.data();
  }
  for (uint32_t i = 0; i < n; ++i) {
    // These four reads must add up to kSpeakerRecordSize, 4 + 4 + 4 + 8 = 20, because count()
    // bounds the list by that size.
    speakers[i].uid = r.u32();
    speakers[i].volume = r.u32();
    speakers[i].vad = r.u32();
    speakers[i].voicePitch = r.f64();
  }
  // An empty list is passed as null, so handlers must go by the count before touching the pointer.
  h.onAudioVolumeIndication(n > 0 ? speakers : nullptr, n, mixVolume);
}

void rxCallStatistics(IEngineEventHandler& h, EventPayloadReader& r) {
  RtcStats stats;
  readRecord(r, stats);
  h.onCallStatistics(stats);
}

// Each field goes into a local first: C++ does not fix the order in which call arguments are
// evaluated, so reads placed directly in the call could take the fields in the wrong order.
void rx1105(IEngineEventHandler& h, EventPayloadReader& r) {
  TextArg text(r.text());
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  h.onEngineEvent1105(text.c_str(), a, b);
}

// Reading inside the call is fine here because there is a single argument.
void rx13018(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent13018(r.u32()); }

void rx1107(IEngineEventHandler& h, EventPayloadReader& r) {
  TextArg text(r.text());
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  h.onEngineEvent1107(text.c_str(), a, b);
}

// Three u32 in wire order; a payload cut after 8 bytes still delivers the first two values, with 0
// for the third.
void rxQosUpdated(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const uint32_t up = r.u32();
  const uint32_t down = r.u32();
  h.onQosUpdated(uid, up, down);
}

void rxLastmileQuality(IEngineEventHandler& h, EventPayloadReader& r) {
  h.onLastmileQuality(static_cast<int>(r.u32()));
}

// The fields are packed without padding, so the u32 values start at offset 1 of the body; the
// whole body is 13 bytes.
void rx14005(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint8_t kind = r.u8();
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const uint32_t c = r.u32();
  h.onEngineEvent14005(kind, a, b, c);
}

// The events whose bodies are four u32.
template <void (IEngineEventHandler::*kNotify)(uint32_t, uint32_t, uint32_t, uint32_t)>
void rxFourU32(IEngineEventHandler& h, EventPayloadReader& r) {
  // The notification is a template argument, so each instantiation is a plain function that fits
  // the Receiver type. Calling through the member pointer still reaches the handler's override.
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const uint32_t c = r.u32();
  const uint32_t d = r.u32();
  (h.*kNotify)(a, b, c, d);
}

// Like the 14005 body with one more u32, 17 bytes in all.
void rx14013(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint8_t kind = r.u8();
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const uint32_t c = r.u32();
  const uint32_t d = r.u32();
  h.onEngineEvent14013(kind, a, b, c, d);
}

// Three single bytes, passed as numbers and not reduced to flags.
void rx1118(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint8_t a = r.u8();
  const uint8_t b = r.u8();
  const uint8_t c = r.u8();
  h.onEngineEvent1118(a, b, c);
}

void rx14021(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t a = r.u32();
  const uint8_t b = r.u8();
  const uint8_t c = r.u8();
  h.onEngineEvent14021(a, b, c);  // the trailing u32 carries nothing
}

// Joining and going offline have bodies of the same shape, u32 uid and a signed value, so only the
// event id tells them apart.
void rxUserJoined(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const int elapsed = static_cast<int>(r.u32());
  h.onUserJoined(uid, elapsed);
}

void rxUserOffline(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const int reason = static_cast<int>(r.u32());
  h.onUserOffline(uid, reason);
}

void rx14030(IEngineEventHandler& h, EventPayloadReader& r) {
  EngineEvent14030Info info;
  readRecord(r, info);
  h.onEngineEvent14030(info);
}

void rx14041(IEngineEventHandler& h, EventPayloadReader& r) {
  EngineEvent14041Info info;
  readRecord(r, info);
  h.onEngineEvent14041(info);
}

// The kind byte is not part of the record and must be read before it; starting readRecord one byte
// early would shift all its fields. Together they take 1 + 87 = 88 bytes.
void rx14003(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint8_t kind = r.u8();
  EngineEvent14003Info info;
  readRecord(r, info);
  h.onEngineEvent14003(kind, info);
}

void rx14004(IEngineEventHandler& h, EventPayloadReader& r) {
  EngineEvent14004Info info;
  readRecord(r, info);
  h.onEngineEvent14004(info);
}

void rx14043(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  h.onEngineEvent14043(a, b);
}

// Reads nothing, so the call is made for any payload, an empty one included.
void rxConnectionLost(IEngineEventHandler& h, EventPayloadReader&) { h.onConnectionLost(); }

// The wire order differs from the argument order: the timestamp comes before the data, so that the
// variable-length part is last.
void rxDataStreamMessage(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const uint32_t streamId = r.u32();
  const uint64_t sentTs = r.u64();
  // Carried as a text but may contain NUL bytes, so the size is what counts. No TextArg is made,
  // which avoids a copy but leaves the pointer tied to the payload.
  const std::string_view data = r.text();
  // The bytes are handed over in place: they stay valid during the call.
  h.onDataStreamMessage(uid, static_cast<uint16_t>(streamId), data.empty() ? "" : data.data(),
                        data.size(), sentTs);
}

// The stream id travels as u32 while the notification takes u16, so only the low 16 bits survive:
// 65537 would arrive as 1.
void rxDataStreamReport(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  const uint32_t streamId = r.u32();
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const uint32_t c = r.u32();
  h.onDataStreamReport(uid, static_cast<uint16_t>(streamId), a, b, c);
}

void rxRequestToken(IEngineEventHandler& h, EventPayloadReader&) { h.onRequestToken(); }

// The token copy ends with this function; a handler that needs it later has to keep its own.
// Tokens of 128 bytes or more take a heap allocation in TextArg.
void rxTokenWillExpire(IEngineEventHandler& h, EventPayloadReader& r) {
  TextArg token(r.text());
  h.onTokenPrivilegeWillExpire(token.c_str());
}

void rx14014(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent14014(r.u32()); }

void rx14042(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint8_t a = r.u8();
  const uint8_t b = r.u8();
  h.onEngineEvent14042(a, b);
}

// Two single bytes sit between the u32 values, so the last one starts at body offset 6, and the
// body is 10 bytes.
void rx14040(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t a = r.u32();
  const uint8_t b = r.u8();
  const uint8_t c = r.u8();
  const uint32_t d = r.u32();
  h.onEngineEvent14040(a, b, c, d);
}

void rx14016(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent14016(r.u32()); }

void rxContentInspect(IEngineEventHandler& h, EventPayloadReader& r) {
  h.onContentInspectResult(static_cast<int>(r.u32()));
}

// The text lies in the middle, so the three values after it have no fixed offset; if its length is
// damaged they all arrive as 0 while uid is kept.
void rx14062(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  TextArg text(r.text());
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const uint32_t c = r.u32();
  h.onEngineEvent14062(uid, text.c_str(), a, b, c);
}

void rxClientRoleChanged(IEngineEventHandler& h, EventPayloadReader& r) {
  const int oldRole = static_cast<int>(r.u32());
  const int newRole = static_cast<int>(r.u32());
  // audienceLatencyLevel is the one option read from the payload; the rest of the object keeps
  // what its construction gives.
  ClientRoleOptions options;
  options.audienceLatencyLevel = static_cast<int32_t>(r.u32());
  h.onClientRoleChanged(oldRole, newRole, options);
}

void rxClientRoleChangeFailed(IEngineEventHandler& h, EventPayloadReader& r) {
  const int reason = static_cast<int>(r.u32());
  const int role = static_cast<int>(r.u32());
  h.onClientRoleChangeFailed(reason, role);
}

// boolean() accepts any non-zero byte as true, so 1 and 255 both give a set flag.
void rx14017(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  const bool flag = r.boolean();
  h.onEngineEvent14017(a, b, flag);
}

void rx14032(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent14032(r.u32()); }

// Both values are passed on without a range check, so handlers must cope with numbers they do not
// know.
void rxMediaRelayState(IEngineEventHandler& h, EventPayloadReader& r) {
  const int state = static_cast<int>(r.u32());
  const int code = static_cast<int>(r.u32());
  h.onChannelMediaRelayStateChanged(state, code);
}

void rx14022(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent14022(r.boolean()); }

void rx14023(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t v = r.u32();
  const bool flag = r.boolean();
  h.onEngineEvent14023(v, flag);
}

// A and B have identical bodies behind a leading selector byte: non-zero picks A. An empty payload
// reads the selector as 0 and so calls B with zeros.
void rx14024(IEngineEventHandler& h, EventPayloadReader& r) {
  const bool selectA = r.u8() != 0;
  const uint32_t a = r.u32();
  const uint16_t b = r.u16();
  const uint16_t c = r.u16();
  const uint16_t d = r.u16();
  if (selectA) {
    h.onEngineEvent14024A(a, b, c, d);
  } else {
    h.onEngineEvent14024B(a, b, c, d);
  }
}

void rxConnectionState(IEngineEventHandler& h, EventPayloadReader& r) {
  // Goes through int32_t to restore the sign before the enum cast. The value is not checked
  // against the enumerators, so a switch over it needs a default.
  const auto state = static_cast<CONNECTION_STATE_TYPE>(static_cast<int32_t>(r.u32()));
  const int reason = static_cast<int>(r.u32());
  h.onConnectionStateChanged(state, reason);
}

void rx14060(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t a = r.u32();
  const uint32_t b = r.u32();
  TextArg text(r.text());
  h.onEngineEvent14060(a, b, text.c_str());
}

void rx14061(IEngineEventHandler& h, EventPayloadReader& r) {
  EngineEvent14061Info first;
  EngineEvent14061Info second;
  // Two records of three u16 lie back to back, 12 bytes in all, so the loop order decides which
  // record gets the first six bytes.
  for (EngineEvent14061Info* info : {&first, &second}) {
    info->first = r.u16();
    info->second = r.u16();
    info->third = r.u16();
  }
  h.onEngineEvent14061(first, second);
}

void rxNetworkType(IEngineEventHandler& h, EventPayloadReader& r) {
  h.onNetworkTypeChanged(static_cast<int>(r.u32()));
}

void rxEncryptionError(IEngineEventHandler& h, EventPayloadReader& r) {
  h.onEncryptionError(static_cast<int>(r.u32()));
}

// An account that cannot be read arrives as an empty string, not null, and the call is still made.
void rxLocalUserRegistered(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t uid = r.u32();
  TextArg account(r.text());
  h.onLocalUserRegistered(uid, account.c_str());
}

void rx14035(IEngineEventHandler& h, EventPayloadReader& r) {
  const uint32_t v = r.u32();
  TextArg text(r.text());
  h.onEngineEvent14035(v, text.c_str());
}

// The fixed fields follow the text, the reverse of 14035; a text that does not fit also turns the
// flag false and the value 0.
void rx14055(IEngineEventHandler& h, EventPayloadReader& r) {
  TextArg text(r.text());
  const bool flag = r.boolean();
  const uint32_t v = r.u32();
  h.onEngineEvent14055(text.c_str(), flag, v);
}

void rx14068(IEngineEventHandler& h, EventPayloadReader& r) { h.onEngineEvent14068(r.u32()); }

// Pairs an event id with the function that unpacks it. A new event needs a row in its sorted
// place, otherwise receiveEngineEvent reports it as having no receiver.
struct ReceiverRow {
  int id;
  Receiver receive;
};

// Sorted by id. Events 14064, 1005 and 1007 have no receiver: only handlers
// that take raw payloads see them.
constexpr ReceiverRow kReceivers[] = {
    {kEventError, rxError},
    {kEventAudioQuality, rxAudioQuality},
    {kEvent1105, rx1105},
    {kEvent1107, rx1107},
    {kEventRequestToken, rxRequestToken},
    {kEventClientRoleChanged, rxClientRoleChanged},
    {kEventTokenWillExpire, rxTokenWillExpire},
    {kEvent1118, rx1118},
    {kEventClientRoleChangeFailed, rxClientRoleChangeFailed},
    {kEventJoinChannel, rxJoinChannel},
    {kEventQosUpdated, rxQosUpdated},
    {kEventUserOffline, rxUserOffline},
    {kEventCallStatistics, rxCallStatistics},
    {kEventUserJoined, rxUserJoined},
    {kEventLastmileQuality, rxLastmileQuality},
    {kEvent13018, rx13018},
    {kEventLastmileProbeResult, rxLastmileProbe},
    {kEventAudioVolume, rxAudioVolume},
    {kEvent14002, rxFourU32<&IEngineEventHandler::onEngineEvent14002>},
    {kEvent14003, rx14003},
    {kEvent14004, rx14004},
    {kEvent14005, rx14005},
    {kEvent14007, rxFourU32<&IEngineEventHandler::onEngineEvent14007>},
    {kEventConnectionLost, rxConnectionLost},
    {kEventDataStreamMessage, rxDataStreamMessage},
    {kEventDataStreamReport, rxDataStreamReport},
    {kEvent14013, rx14013},
    {kEvent14014, rx14014},
    {kEvent14016, rx14016},
    {kEvent14017, rx14017},
    {kEvent14020, rxFourU32<&IEngineEventHandler::onEngineEvent14020>},
    {kEvent14021, rx14021},
    {kEvent14022, rx14022},
    {kEvent14023, rx14023},
    {kEvent14024, rx14024},
    {kEventConnectionState, rxConnectionState},
    {kEvent14029, rxFourU32<&IEngineEventHandler::onEngineEvent14029>},
    {kEvent14030, rx14030},
    {kEventNetworkType, rxNetworkType},
    {kEvent14032, rx14032},
    {kEventLocalUserRegistered, rxLocalUserRegistered},
    {kEvent14035, rx14035},
    {kEventMediaRelayState, rxMediaRelayState},
    {kEvent14040, rx14040},
    {kEvent14041, rx14041},
    {kEvent14042, rx14042},
    {kEvent14043, rx14043},
    {kEventEncryptionError, rxEncryptionError},
    {kEvent14055, rx14055},
    {kEventProxyConnected, rxProxyConnected},
    {kEvent14060, rx14060},
    {kEvent14061, rx14061},
    {kEvent14062, rx14062},
    {kEventContentInspect, rxContentInspect},
    {kEvent14068, rx14068},
};

// Evaluated at compile time, because an unsorted table would make the binary search miss rows at
// run time.
constexpr bool sortedById() {
  for (size_t i = 1; i < std::size(kReceivers); ++i) {
    // Equal ids are rejected as well as descending ones, so no event can have two rows.
    if (kReceivers[i - 1].id >= kReceivers[i].id) return false;
  }
  return true;
}
static_assert(sortedById(), "receiver rows must be sorted by id");

}  // namespace

// Finds the row by binary search and runs its receiver. The result tells only whether a receiver
// exists; it says nothing about whether the payload was complete.
bool receiveEngineEvent(int id, IEngineEventHandler& handler, std::span<const uint8_t> payload) {
  const ReceiverRow* end = std::end(kReceivers);
  const ReceiverRow* row = std::lower_bound(
      std::begin(kReceivers), end, id, [](const ReceiverRow& r, int key) { return r.id < key; });
  // lower_bound returns the first row whose id is not below the key, so a missing id lands on a
  // neighbour: 14064 finds the row of 14068 and must be refused by the comparison. The end test
  // comes first because ids above 14068 yield no row to read.
  if (row == end || row->id != id) return false;
  // A fresh reader starts at the first field on each call, so one payload can be delivered to
  // several handlers in turn. Bytes a receiver leaves unread are dropped with the reader.
  EventPayloadReader reader(payload);
  row->receive(handler, reader);
  return true;
}

}  // namespace zorva::rtc
