/*
 * Turns each lock packet's fields into the bytes of its body and back. Every marshallBody pushes
 * the fields in wire order and its unmarshallBody pops them in the same order, so the two must be
 * changed together: nothing in a body names or tags a field. Packets with the same layout inherit
 * one of the shared bodies, and the two with lock lists go through pushLockList and popLockList.
 * The unmarshallBody methods return nothing and do not stop at a failed pop, so the unpacker's ok
 * flag must be checked before any field is used.
 */
#include "pyx/lock/lock_packets.h"

#include <algorithm>
#include <utility>

namespace zorva::pyx {

using ::commons::packer;
using ::commons::unpacker;

namespace {

// Smallest encoded element: two empty strings.
constexpr uint32_t kMinLockElementBytes = 2 + 2;

void pushLockList(packer& pk, const PyxLockList& locks) {
  pk.pushLength(static_cast<uint32_t>(locks.size()));
  for (const PyxLockListElement& e : locks) {
    pk.pushString(e.lockName);
    pk.pushString(e.detail);
  }
}

// Nothing is reserved beyond what the remaining bytes can hold; a count they
// cannot hold ends in a failed read, and the list comes back empty.
PyxLockList popLockList(unpacker& up) {
  PyxLockList locks;
  const uint32_t n = up.popLength();
  // With 40 bytes left and a count of 1000000, this reserves room for 10 elements, so a corrupt
  // count cannot force a huge allocation.
  if (up.ok()) locks.reserve(std::min(n, up.remaining() / kMinLockElementBytes));
  // Testing the flag on each round ends the loop at the first failed read instead of running
  // through the whole claimed count.
  for (uint32_t i = 0; i < n && up.ok(); ++i) {
    PyxLockListElement e;
    e.lockName = up.popString();
    e.detail = up.popString();
    if (!up.ok()) break;
    locks.push_back(std::move(e));
  }
  // Drops the elements read before the failure too, so a truncated list is never taken for a
  // shorter one.
  if (!up.ok()) locks.clear();
  return locks;
}

}  // namespace

void PyxLockNameRequestBody::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushString(reqUuid);
  pk.pushUint64(flags);
}

void PyxLockNameRequestBody::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  reqUuid = up.popString();
  flags = up.popUint64();
}

void PyxLockUuidResponseBody::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushString(reqUuid);
  pk.pushUint64(unused);
  pk.pushUint32(code);
}

void PyxLockUuidResponseBody::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  reqUuid = up.popString();
  // Popped only to move past it; without this the code would be read from the wrong bytes.
  unused = up.popUint64();
  code = up.popUint32();
}

// The id travels as a number here, not as the reqUuid text of the bodies that name a lock.
void PyxLockChannelRequestBody::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushUint64(requestId);
  pk.pushUint64(flags);
}

void PyxLockChannelRequestBody::unmarshallBody(unpacker& up) {
  channel = up.popString();
  requestId = up.popUint64();
  flags = up.popUint64();
}

// Same fields as PyxLockUuidResponseBody, but the code comes before reqUuid, so the two bodies
// cannot stand in for each other.
void PyxLockCodeResponseBody::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushUint32(code);
  pk.pushString(reqUuid);
  pk.pushUint64(unused);
}

void PyxLockCodeResponseBody::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  code = up.popUint32();
  reqUuid = up.popString();
  unused = up.popUint64();
}

void PyxLockAcquireRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushString(reqUuid);
  pk.pushUint64(flags);
  pk.pushUint64(reserved);
}

void PyxLockAcquireRequestPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  reqUuid = up.popString();
  flags = up.popUint64();
  reserved = up.popUint64();
}

void PyxLockAcquireResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushString(reqUuid);
  pk.pushUint64(unused);
  // Signed in the class, unsigned on the wire; the cast back in unmarshallBody restores the value,
  // so -1 survives the round trip.
  pk.pushUint64(static_cast<uint64_t>(revision));
  pk.pushUint32(code);
  pk.pushString(errorDetails);
}

void PyxLockAcquireResponsePacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  reqUuid = up.popString();
  unused = up.popUint64();
  revision = static_cast<int64_t>(up.popUint64());
  code = up.popUint32();
  errorDetails = up.popString();
}

// Carries no request id, so a receiver can match it to a lock only by channel and lock name.
void PyxLockNoticePacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushUint64(unused);
  pk.pushUint32(code);
}

void PyxLockNoticePacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  unused = up.popUint64();
  code = up.popUint32();
}

void PyxLockRevokeRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  // The owner sits between the lock name and reqUuid; all three are strings, so swapping them
  // would still read without an error.
  pk.pushString(owner);
  pk.pushString(reqUuid);
  pk.pushUint64(flags);
}

void PyxLockRevokeRequestPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  owner = up.popString();
  reqUuid = up.popString();
  flags = up.popUint64();
}

void PyxLockSubscribeResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushUint64(requestId);
  pk.pushUint32(code);
  pk.pushUint64(unused);
}

void PyxLockSubscribeResponsePacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  requestId = up.popUint64();
  code = up.popUint32();
  unused = up.popUint64();
}

void PyxLockEventPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pushLockList(pk, locks);
  pk.pushUint8(type);
  pk.pushUint64(unused);
}

void PyxLockEventPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  locks = popLockList(up);
  // Its position depends on the length of the list, and it is popped even after the list has
  // failed.
  type = up.popUint8();
  unused = up.popUint64();
}

void PyxLockSetRequestPacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushString(lockName);
  pk.pushUint64(ttl);
  pk.pushString(reqUuid);
  pk.pushUint64(flags);
}

void PyxLockSetRequestPacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  lockName = up.popString();
  ttl = up.popUint64();
  reqUuid = up.popString();
  flags = up.popUint64();
}

void PyxGetLocksResponsePacket::marshallBody(packer& pk) const {
  pk.pushString(channel);
  pk.pushUint64(requestId);
  pk.pushUint32(code);
  pushLockList(pk, locks);
  pk.pushUint64(unused);
}

void PyxGetLocksResponsePacket::unmarshallBody(unpacker& up) {
  channel = up.popString();
  requestId = up.popUint64();
  code = up.popUint32();
  // The code is already set when the list fails, so a cut message can look like a success with no
  // locks; only the ok flag tells them apart.
  locks = popLockList(up);
  unused = up.popUint64();
}

}  // namespace zorva::pyx
