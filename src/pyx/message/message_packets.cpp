/*
 * Writes and reads the bodies of the message, acknowledgement and history packets, and recovers a
 * request id from a history key. Fields carry no names or tags, so each marshall and unmarshall
 * pair must keep the same order and widths.
 */
#include "pyx/message/message_packets.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zorva::pyx {

using ::commons::packer;
using ::commons::unpacker;

namespace {

// Smallest encoded history entry: two empty strings, two u64, empty map.
constexpr uint32_t kMinHistoryEntryBytes = 2 + 2 + 8 + 8 + 2;

}  // namespace

// The four numbers are the 32 bytes of kFixedBytes and must stay in step with marshallFixed, since
// both paths produce the same layout.
void PyxMessagePacket::marshallBody(packer& pk) const {
  pk.pushUint64(instanceId);
  pk.pushUint64(dialogId);
  pk.pushUint64(seq);
  pk.pushUint64(flags);
  marshallRest(pk);
}

void PyxMessagePacket::unmarshallBody(unpacker& up) {
  instanceId = up.popUint64();
  dialogId = up.popUint64();
  seq = up.popUint64();
  flags = up.popUint64();
  unmarshallRest(up);
}

// Shared tail of the message, kept apart so that it can follow a fixed part written either way.
void PyxMessagePacket::marshallRest(packer& pk) const {
  pk.pushString(publisher);
  pk.pushString(target);
  pk.pushString(payload);
  pushStringMap(pk, properties);
  pk.pushUint64(timestamp);
}

void PyxMessagePacket::unmarshallRest(unpacker& up) {
  publisher = up.popString();
  target = up.popString();
  payload = up.popString();
  properties = popStringMap(up);
  timestamp = up.popUint64();
}

// Three u64 and one u32 make the 28 bytes that the fixed path also writes.
void PyxMessageAckPacket::marshallBody(packer& pk) const {
  pk.pushUint64(instanceId);
  pk.pushUint64(dialogId);
  pk.pushUint64(seq);
  pk.pushUint32(code);
}

void PyxMessageAckPacket::unmarshallBody(unpacker& up) {
  instanceId = up.popUint64();
  dialogId = up.popUint64();
  seq = up.popUint64();
  code = up.popUint32();
}

void PyxHistoryRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(requestKey);
  pk.pushUint64(start);
  pk.pushUint64(end);
  pk.pushString(channel);
  pk.pushUint32(count);
  pk.pushUint64(channelKind);
}

void PyxHistoryRequestPacket::unmarshallBody(unpacker& up) {
  requestKey = up.popString();
  start = up.popUint64();
  end = up.popUint64();
  channel = up.popString();
  count = up.popUint32();
  channelKind = up.popUint64();
}

void PyxHistoryResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(requestKey);
  // Reserved fields are written even though unused here, because the fields after them are found
  // by position alone.
  pk.pushUint64(reserved1);
  pk.pushUint64(reserved2);
  pk.pushString(channel);
  pk.pushLength(static_cast<uint32_t>(entries.size()));
  for (const PyxHistoryEntry& e : entries) {
    pk.pushString(e.publisher);
    pk.pushString(e.payload);
    pk.pushUint64(e.flags);
    pk.pushUint64(e.timestamp);
    pushStringMap(pk, e.properties);
  }
  pk.pushUint64(reserved3);
  pk.pushUint32(code);
  pk.pushUint8(hasMore);
  pk.pushUint64(reserved4);
  pk.pushUint64(newStart);
}

void PyxHistoryResponsePacket::unmarshallBody(unpacker& up) {
  requestKey = up.popString();
  reserved1 = up.popUint64();
  reserved2 = up.popUint64();
  channel = up.popString();
  // Clears what an earlier read into the same packet left behind.
  entries.clear();
  // Nothing is reserved for the count: each entry read takes at least
  // kMinHistoryEntryBytes, so a count the bytes cannot hold ends in a failed
  // read after at most remaining / kMinHistoryEntryBytes entries.
  const uint32_t n = up.popLength();
  // Limits the allocation to what the bytes could hold: a claimed count of 1000000 with 220 bytes
  // left reserves 10 entries, 220 / 22.
  if (up.ok()) entries.reserve(std::min(n, up.remaining() / kMinHistoryEntryBytes));
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    PyxHistoryEntry e;
    e.publisher = up.popString();
    e.payload = up.popString();
    e.flags = up.popUint64();
    e.timestamp = up.popUint64();
    e.properties = popStringMap(up);
    // A half-read entry is never added.
    if (!up.ok()) break;
    entries.push_back(std::move(e));
  }
  // A failed list leaves no entries at all; the caller learns of the failure from the unpacker's
  // state.
  if (!up.ok()) entries.clear();
  reserved3 = up.popUint64();
  code = up.popUint32();
  hasMore = up.popUint8();
  reserved4 = up.popUint64();
  newStart = up.popUint64();
}

uint64_t requestIdFromKey(std::string_view requestKey) {
  uint64_t id = 0;
  for (const char c : requestKey) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so id cannot wrap. At 1844674407370955161 a next digit of 5 still
    // fits and gives the largest 64-bit value; a 6 returns 0.
    if (id > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace zorva::pyx
