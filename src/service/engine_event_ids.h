// The numbered engine events: their ids, the error code translation of the
// error event, and the writer and reader of their payloads.
//
// A payload is one message as the shared packer finishes it, length prefix
// included; it never leaves the process. Field kinds (little-endian):
//
//   | kind   | bytes                                                        |
//   |--------|--------------------------------------------------------------|
//   | u8     | 1 (a bool travels as u8, non-zero is true)                   |
//   | u16    | 2                                                            |
//   | u32    | 4 (an int travels as the u32 of its bits)                    |
//   | u64    | 8                                                            |
//   | f64    | 8, IEEE double                                               |
//   | text   | length form (2 bytes, or 3 from 0x8000) + bytes, no NUL      |
//   | list   | element count in the length form + the elements              |
//
// The body of each event, field by field, is written beside its producer in
// event_handler_internal.cpp and read back by its receiver in
// engine_event_receivers.cpp.
#ifndef ZP_SERVICE_ENGINE_EVENT_IDS_H
#define ZP_SERVICE_ENGINE_EVENT_IDS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace commons {
class packer;
}

namespace zorva::rtc {

class IEngineEventHandler;
struct EngineEvent14003Info;
struct EngineEvent14004Info;
struct EngineEvent14030Info;
struct EngineEvent14041Info;
struct LastmileProbeResult;
struct RtcStats;
class EventPayloadReader;
class EventPayloadWriter;

enum EngineEventId : int {
  kEventError = 101,
  kEvent1005 = 1005,
  kEvent1007 = 1007,
  kEventAudioQuality = 1102,
  kEvent1105 = 1105,
  kEvent1107 = 1107,
  kEventRequestToken = 1108,
  kEventClientRoleChanged = 1109,
  kEventTokenWillExpire = 1117,
  kEvent1118 = 1118,
  kEventClientRoleChangeFailed = 1121,
  kEventJoinChannel = 13001,  // join and rejoin, told apart by a flag
  kEventQosUpdated = 13007,
  kEventUserOffline = 13008,
  kEventCallStatistics = 13010,
  kEventUserJoined = 13013,
  kEventLastmileQuality = 13017,
  kEvent13018 = 13018,
  kEventLastmileProbeResult = 13020,
  kEventAudioVolume = 14001,
  kEvent14002 = 14002,
  kEvent14003 = 14003,
  kEvent14004 = 14004,
  kEvent14005 = 14005,
  kEvent14007 = 14007,
  kEventConnectionLost = 14008,
  kEventDataStreamMessage = 14009,
  kEventDataStreamReport = 14012,
  kEvent14013 = 14013,
  kEvent14014 = 14014,
  kEvent14016 = 14016,
  kEvent14017 = 14017,
  kEvent14020 = 14020,
  kEvent14021 = 14021,
  kEvent14022 = 14022,
  kEvent14023 = 14023,
  kEvent14024 = 14024,  // A and B, told apart by a selector
  kEventConnectionState = 14028,
  kEvent14029 = 14029,
  kEvent14030 = 14030,
  kEventNetworkType = 14031,
  kEvent14032 = 14032,
  kEventLocalUserRegistered = 14034,
  kEvent14035 = 14035,
  kEventMediaRelayState = 14037,
  kEvent14040 = 14040,
  kEvent14041 = 14041,
  kEvent14042 = 14042,
  kEvent14043 = 14043,
  kEventEncryptionError = 14046,
  kEvent14055 = 14055,
  kEventProxyConnected = 14059,
  kEvent14060 = 14060,
  kEvent14061 = 14061,
  kEvent14062 = 14062,
  kEventContentInspect = 14063,
  kEvent14064 = 14064,
  kEvent14068 = 14068,
};

// The code the error event carries for an engine error code; false when the
// code is not reported to handlers at all. The tables are constant.
bool translateErrorCode(int code, int* translated);

// Receives event `id` for `handler`: reads `payload` and calls the typed
// notification. False (nothing called) when the id has no receiver.
// A short or damaged payload never fails: fields that the bytes cannot hold
// arrive as zero or empty.
bool receiveEngineEvent(int id, IEngineEventHandler& handler, std::span<const uint8_t> payload);

// Writes one payload. Borrows a packer from the calling thread's pool, so a
// payload written while another is being dispatched on the same thread (a
// handler raising a further event) never disturbs the first. No allocation
// once the pool has warmed up. Stack-only.
class EventPayloadWriter {
 public:
  EventPayloadWriter();
  ~EventPayloadWriter();
  EventPayloadWriter(const EventPayloadWriter&) = delete;
  EventPayloadWriter& operator=(const EventPayloadWriter&) = delete;

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void f64(double v);
  // Null travels as empty.
  void text(const char* s);
  void bytes(const void* data, size_t size);
  void length(uint32_t v);

  // Finishes the message; the bytes stay valid until the writer ends. Empty
  // when the body does not fit the length form.
  std::span<const uint8_t> finish();

 private:
  ::commons::packer* packer_;
};

// Reads one payload with every read bounded by the bytes that remain. An
// empty payload, one shorter than its prefix, or one whose prefix names a
// length below the prefix, reads as all zero. Reads stop at the smaller of
// the prefix's length and the bytes given; once a read does not fit, it and
// every later read yield zero or empty.
class EventPayloadReader {
 public:
  explicit EventPayloadReader(std::span<const uint8_t> payload);

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  double f64();
  bool boolean() { return u8() != 0; }
  // A view into the payload; empty when it does not fit.
  std::string_view text();
  // An element count of `elementSize`-byte elements; 0 (and failed) when the
  // elements cannot all fit in what remains.
  uint32_t count(size_t elementSize);

  bool ok() const { return ok_; }
  size_t remaining() const { return end_ - pos_; }

 private:
  bool need(size_t n);
  uint32_t lengthForm();

  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ok_ = false;
};

// A NUL-terminated copy of a text read from a payload; short texts stay on
// the stack.
class TextArg {
 public:
  explicit TextArg(std::string_view text);
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  const char* c_str() const { return ptr_; }

 private:
  char small_[128];
  std::string large_;
  const char* ptr_;
};

// The record bodies, written and read in one place so that both ends agree.
//
// LastmileProbeResult: u16 state; uplink u32 lossRatePercent, u32 jitterMs,
//   u32 bandwidthBps; downlink the same three; u32 rttMs.
// RtcStats (24 fields): u32 connectionId; u32 duration, txBytes, rxBytes,
//   txAudioBytes, txVideoBytes, rxAudioBytes; u16 txKBitRate, rxKBitRate,
//   rxAudioKBitRate, txAudioKBitRate, rxVideoKBitRate, txVideoKBitRate;
//   u16 lastmileDelay; u32 userCount, gatewayRtt; u32 txPacketLossRate,
//   rxPacketLossRate, connectTimeMs; f64 cpuAppUsage, cpuTotalUsage;
//   u32 memoryAppUsageRatio, memoryTotalUsageRatio, memoryAppUsageInKbytes.
// 14030: u32 head[10]; u64 signedValues[2] sign-extended; u32 tail[7].
// 14041: u32 head[4]; u16 0; u32 tail[4].
// 14003 (after the u8 argument): u32 values[19] with values[3..8] written
//   as 0; u16 0; u32 after; u8 flag; u32 last.
// 14004: u32 head[14]; u64 0, u64 0; u32 tail[2].
void writeRecord(EventPayloadWriter& w, const LastmileProbeResult& r);
void writeRecord(EventPayloadWriter& w, const RtcStats& r);
void writeRecord(EventPayloadWriter& w, const EngineEvent14030Info& r);
void writeRecord(EventPayloadWriter& w, const EngineEvent14041Info& r);
void writeRecord(EventPayloadWriter& w, const EngineEvent14003Info& r);
void writeRecord(EventPayloadWriter& w, const EngineEvent14004Info& r);
void readRecord(EventPayloadReader& r, LastmileProbeResult& out);
void readRecord(EventPayloadReader& r, RtcStats& out);
void readRecord(EventPayloadReader& r, EngineEvent14030Info& out);
void readRecord(EventPayloadReader& r, EngineEvent14041Info& out);
void readRecord(EventPayloadReader& r, EngineEvent14003Info& out);
void readRecord(EventPayloadReader& r, EngineEvent14004Info& out);

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_ENGINE_EVENT_IDS_H
