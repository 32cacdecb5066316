/*
 * Writes and reads the bodies of the probe messages as plain sequences of fields. Nothing in the
 * bytes names a field, so each marshall and its unmarshall must keep the same order and widths.
 * Both call the packet base first, then handle their own fields. Reading does not report failure
 * itself; the unpacker keeps that state for the caller.
 */
#include "rtc/network_quality/lastmile_messages.h"

#include "base/packer.h"

namespace zorva::rtc {

void LastmileDetectionReq::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(version);
  pk.pushUint32(downlinkKbps);
  pk.pushUint32(downlinkDurationMs);
  pk.pushString(ticket);
  pk.pushUint32(uplinkParam);
  pk.pushUint64(ts);
}

void LastmileDetectionReq::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  version = up.popUint32();
  downlinkKbps = up.popUint32();
  downlinkDurationMs = up.popUint32();
  ticket = up.popString();
  uplinkParam = up.popUint32();
  ts = up.popUint64();
}

void LastmileDetectionRes::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(version);
  pk.pushUint32(code);
  // The timestamp goes before the map here, and the reader pops them in that order.
  pk.pushUint64(ts);
  pk.pushMapU8U32(detail);
}

void LastmileDetectionRes::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  version = up.popUint32();
  code = up.popUint32();
  ts = up.popUint64();
  detail = up.popMapU8U32();
}

void LastmileDetectionData::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  // The sequence number leads, unlike the request and response, which start with the version;
  // swapping two 32-bit fields would still decode, with wrong values.
  pk.pushUint32(seq);
  pk.pushUint32(version);
  pk.pushString(payload);
}

void LastmileDetectionData::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  seq = up.popUint32();
  version = up.popUint32();
  payload = up.popString();
}

void LastmileDetectionStat::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(seq);
  pk.pushUint32(version);
  pk.pushMapU8U32(stat);
}

void LastmileDetectionStat::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  seq = up.popUint32();
  version = up.popUint32();
  stat = up.popMapU8U32();
}

uint32_t LastmileDetectionStat::value(uint8_t key) const {
  // A find leaves the map unchanged, so an absent key and a stored 0 look the same to the caller.
  const auto it = stat.find(key);
  return it == stat.end() ? 0 : it->second;
}

void LastmileDetectionPing::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(seq);
  pk.pushUint64(ts);
  pk.pushString(payload);
}

void LastmileDetectionPing::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  seq = up.popUint32();
  ts = up.popUint64();
  payload = up.popString();
}

void LastmileDetectionPong::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(seq);
  // Both times are 64 bits wide, so an exchange of the two would go unnoticed in decoding and
  // spoil the ping timing.
  pk.pushUint64(sendTs);
  pk.pushUint64(serverTs);
  pk.pushString(payload);
}

void LastmileDetectionPong::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  seq = up.popUint32();
  sendTs = up.popUint64();
  serverTs = up.popUint64();
  payload = up.popString();
}

}  // namespace zorva::rtc
