/*
 * Turns the two peer-message records into payload bytes and back, and copies a received broadcast
 * into the record the call takes. Each record has a marshall and an unmarshall that must name the
 * same fields in the same order and widths, since nothing in the bytes identifies a field. The
 * encode and decode functions wrap these through encodeRecord and decodeRecord, which drop the
 * framing's length prefix on writing and expect none on reading. No state is kept between calls.
 */
#include "rtc/media_transport/vos_edge_media_messages.h"

#include "base/leave_resender.h"
#include "base/packer.h"

namespace zorva::rtc {
namespace {

// Counted (u8 key, value) pairs, ascending; `Push` writes one value.
template <class V, class Push>
void pushByteMap(::commons::packer& pk, const std::map<uint8_t, V>& m, Push push) {
  pk.pushLength(static_cast<uint32_t>(m.size()));
  for (const auto& [key, value] : m) {
    pk.pushUint8(key);
    push(pk, value);
  }
}

// Reads counted (u8 key, value) pairs of `valueSize` bytes each; a failed
// read empties the map. The count is checked against the bytes left before
// anything is stored.
template <class V, class Pop>
void popByteMap(::commons::unpacker& up, std::map<uint8_t, V>& out, uint32_t valueSize, Pop pop) {
  out.clear();
  // A pair takes one key byte plus valueSize bytes, so the size given here must match what `pop`
  // reads. For u16 values that is 3 bytes: a stated count of 3 needs 9 bytes and cannot be met
  // with 8 left.
  const uint32_t n = up.popCount(1 + valueSize);
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    const uint8_t key = up.popUint8();
    const V value = pop(up);
    // Leaves before the store, so a value from a failed read never enters the map.
    if (!up.ok()) break;
    out.emplace(key, value);
  }
  if (!up.ok()) out.clear();
}

void popMap16(::commons::unpacker& up, std::map<uint8_t, uint16_t>& out) {
  popByteMap(up, out, 2, [](::commons::unpacker& u) { return u.popUint16(); });
}

void pushMap16(::commons::packer& pk, const std::map<uint8_t, uint16_t>& m) {
  pushByteMap(pk, m, [](::commons::packer& p, uint16_t v) { p.pushUint16(v); });
}

template <class Record>
std::string encodeRecord(const Record& record) {
  ::commons::packer pk;
  record.marshall(pk);
  if (!pk.pack()) return {};
  // The packed message starts with its length prefix; the payload is the
  // body alone.
  const uint32_t prefix = pk.length() > ::commons::kMaxShortLength ? 3 : 2;
  // A default VosPeerRecord8 has 12 bytes of fixed fields and three empty counts of 2 bytes, an
  // 18-byte body. Packed it is 20 bytes, and the 2-byte prefix is skipped here.
  return std::string(reinterpret_cast<const char*>(pk.message()) + prefix, pk.length() - prefix);
}

template <class Record>
bool decodeRecord(std::string_view payload, Record& out) {
  ::commons::unpacker up(payload.data(), payload.size());
  // Reads straight into `out`, so a failure midway leaves the earlier fields already overwritten.
  // Callers must look at the result before they use the record.
  out.unmarshall(up);
  return up.ok();
}

}  // namespace

void VosPeerFeedback::marshall(::commons::packer& pk) const {
  for (const uint16_t f : figures) pk.pushUint16(f);
  pk.pushLength(static_cast<uint32_t>(streams.size()));
  for (const VosPeerFeedbackStream& s : streams) {
    pk.pushUint16(s.value);
    pk.pushUint8(s.kind);
    pk.pushUint8(s.subKind);
    pushMap16(pk, s.values);
  }
  pushMap16(pk, values16);
  pushByteMap(pk, values64, [](::commons::packer& p, uint64_t v) { p.pushUint64(v); });
}

void VosPeerFeedback::unmarshall(::commons::unpacker& up) {
  for (uint16_t& f : figures) f = up.popUint16();
  streams.clear();
  // With at least 6 bytes per entry, 20 bytes left hold no more than 3 streams, so a larger stated
  // count cannot lead to a large reservation.
  const uint32_t n = up.popCount(kMinStreamSize);
  // Bounded by the bytes left, so the reservation is too.
  streams.reserve(n);
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    VosPeerFeedbackStream s;
    s.value = up.popUint16();
    s.kind = up.popUint8();
    s.subKind = up.popUint8();
    popMap16(up, s.values);
    // An entry whose map was cut short is dropped whole; the streams read before it stay in the
    // vector, and the decode still reports failure.
    if (!up.ok()) break;
    streams.push_back(std::move(s));
  }
  popMap16(up, values16);
  popByteMap(up, values64, 8, [](::commons::unpacker& u) { return u.popUint64(); });
}

void VosPeerRecord8::marshall(::commons::packer& pk) const {
  pk.pushUint16(word1);
  pk.pushUint16(word2);
  pk.pushUint8(byte1);
  pk.pushUint8(byte2);
  pk.pushUint16(word3);
  pk.pushUint32(word4);
  pk.pushLength(static_cast<uint32_t>(keys.size()));
  for (const uint8_t k : keys) pk.pushUint8(k);
  pushMap16(pk, values16);
  pushByteMap(pk, values32, [](::commons::packer& p, uint32_t v) { p.pushUint32(v); });
}

void VosPeerRecord8::unmarshall(::commons::unpacker& up) {
  word1 = up.popUint16();
  word2 = up.popUint16();
  byte1 = up.popUint8();
  byte2 = up.popUint8();
  word3 = up.popUint16();
  word4 = up.popUint32();
  keys.clear();
  const uint32_t n = up.popCount(1);
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    const uint8_t k = up.popUint8();
    // Checked after the read, so that the result of a failed read is not taken for a key.
    if (up.ok()) keys.insert(k);
  }
  popMap16(up, values16);
  popByteMap(up, values32, 4, [](::commons::unpacker& u) { return u.popUint32(); });
}

std::string encodePeerPayload(const VosPeerFeedback& record) { return encodeRecord(record); }
std::string encodePeerPayload(const VosPeerRecord8& record) { return encodeRecord(record); }
bool decodePeerPayload(std::string_view payload, VosPeerFeedback& out) { return decodeRecord(payload, out); }
bool decodePeerPayload(std::string_view payload, VosPeerRecord8& out) { return decodeRecord(payload, out); }

// The payload is copied, so the packet stays intact for the caller and the record can outlive it.
void broadcastToRecord(const base::VosBroadcastPacket& packet, uint64_t receiveTick, uint32_t channelIndex,
                       RelayPacketRecord& out) {
  out.uid = packet.userId;
  out.seq = packet.sequence;
  out.sentTime = packet.timestamp;
  out.payload = packet.payload;
  out.length = static_cast<uint16_t>(out.payload.size());
  out.receiveTs = receiveTick;
  out.channelIndex = channelIndex;
  out.source = 2;
}

}  // namespace zorva::rtc
