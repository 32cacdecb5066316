/*
 * Converts the link packets' bodies to and from bytes. Each marshallBody pushes its fields in wire
 * order and the matching unmarshallBody pops the same types in the same order, so the two must
 * change together, and in step with the peer. Fields carry no tags: a swapped pair of equal width
 * still parses, but lands in the wrong members. Nothing here checks a value or writes the service
 * and uri; codes and strings go through as they are.
 */
#include "pyx/link/link_packets.h"

namespace zorva::pyx {

using ::commons::packer;
using ::commons::unpacker;

void PyxPingPacket::marshallBody(packer& pk) const {
  pk.pushUint64(first);
  pk.pushUint64(clientTime);
  pk.pushUint64(third);
}

void PyxPingPacket::unmarshallBody(unpacker& up) {
  first = up.popUint64();
  clientTime = up.popUint64();
  third = up.popUint64();
}

// Same three-u64 shape as the ping, but the clock value sits in the third slot here and in the
// second slot there.
void PyxPongPacket::marshallBody(packer& pk) const {
  pk.pushUint64(first);
  pk.pushUint64(second);
  pk.pushUint64(serverTime);
}

void PyxPongPacket::unmarshallBody(unpacker& up) {
  first = up.popUint64();
  second = up.popUint64();
  serverTime = up.popUint64();
}

void PyxLoginRequestPacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushUint64(flags);
  pk.pushUint64(instanceId);
  pk.pushString(userId);
  pk.pushString(ticket);
}

void PyxLoginRequestPacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  flags = up.popUint64();
  instanceId = up.popUint64();
  userId = up.popString();
  ticket = up.popString();
}

void PyxLoginResponsePacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushString(text);
  pk.pushUint32(code);
}

// The code follows a string of variable length, so the text must be popped even by a reader that
// only wants the code.
void PyxLoginResponsePacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  text = up.popString();
  code = up.popUint32();
}

void PyxTicketWillExpirePacket::marshallBody(packer& pk) const {
  pk.pushUint64(expireTimestamp);
  pk.pushString(ticket);
}

void PyxTicketWillExpirePacket::unmarshallBody(unpacker& up) {
  expireTimestamp = up.popUint64();
  ticket = up.popString();
}

void PyxRenewTicketRequestPacket::marshallBody(packer& pk) const {
  pk.pushUint64(instanceId);
  pk.pushUint64(seq);
  pk.pushString(userId);
  pk.pushString(ticket);
}

// The instance id comes before the sequence number here, while the login request has the sequence
// number first. Both are u64, so a mix-up would not fail to parse.
void PyxRenewTicketRequestPacket::unmarshallBody(unpacker& up) {
  instanceId = up.popUint64();
  seq = up.popUint64();
  userId = up.popString();
  ticket = up.popString();
}

void PyxRenewTicketResponsePacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushUint32(code);
}

void PyxRenewTicketResponsePacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  code = up.popUint32();
}

void PyxLoginRequestV2Packet::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushUint64(flags);
  pk.pushUint64(instanceId);
  pk.pushString(userId);
  pk.pushString(ticket);
  pk.pushMapU32(properties);
}

// The first five fields repeat the uri 11 request in the same order; only the map is added at the
// end.
void PyxLoginRequestV2Packet::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  flags = up.popUint64();
  instanceId = up.popUint64();
  userId = up.popString();
  ticket = up.popString();
  properties = up.popMapU32();
}

void PyxLoginResponseV2Packet::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushString(text);
  pk.pushUint32(code);
  pk.pushUint64(serverTimestamp);
  pk.pushMapU32(properties);
}

// Begins like the uri 12 response, then adds the server time and the map.
void PyxLoginResponseV2Packet::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  text = up.popString();
  code = up.popUint32();
  serverTimestamp = up.popUint64();
  properties = up.popMapU32();
}

void PyxKickedOutPacket::marshallBody(packer& pk) const { pk.pushUint32(code); }

void PyxKickedOutPacket::unmarshallBody(unpacker& up) { code = up.popUint32(); }

// The flag takes eight bytes, unlike the four-byte code of the kick-out body.
void PyxLogoutPacket::marshallBody(packer& pk) const { pk.pushUint64(flag); }

void PyxLogoutPacket::unmarshallBody(unpacker& up) { flag = up.popUint64(); }

// The body is the same for uri 751 and uri 754; only the uri tells the two forms apart.
void PyxSyncInitPacket::marshallBody(packer& pk) const { pk.pushUint64(seq); }

void PyxSyncInitPacket::unmarshallBody(unpacker& up) { seq = up.popUint64(); }

void PyxSyncInitAckPacket::marshallBody(packer& pk) const {
  pk.pushUint64(seq);
  pk.pushUint32(code);
}

void PyxSyncInitAckPacket::unmarshallBody(unpacker& up) {
  seq = up.popUint64();
  code = up.popUint32();
}

void PyxSyncFinPacket::marshallBody(packer& pk) const { pk.pushUint32(code); }

void PyxSyncFinPacket::unmarshallBody(unpacker& up) { code = up.popUint32(); }

}  // namespace zorva::pyx
