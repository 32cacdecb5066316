/*
 * Writes and reads the packet's fields after the base part; both methods must keep the order ts,
 * type, payload.
 */
#include "report/metering_packet.h"

namespace zorva::report {

void MeteringPacket::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushUint64(ts);
  pk.pushUint32(type);
  pk.pushString(payload);
}

void MeteringPacket::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  ts = up.popUint64();
  type = up.popUint32();
  payload = up.popString();
}

}  // namespace zorva::report
