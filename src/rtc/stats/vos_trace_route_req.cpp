/*
 * Reads and writes the route-trace request; both methods let the base packet go first and then
 * take the fields in one shared order, which must change in both together.
 */
#include "rtc/stats/vos_trace_route_req.h"

#include "base/packer.h"

namespace zorva::rtc {

void VosTraceRouteReq::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  probesPerStep = up.popUint16();
  secondWord = up.popUint16();
  protocol = up.popUint8();
  fourthByte = up.popUint8();
  address = up.popString();
}

void VosTraceRouteReq::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint16(probesPerStep);
  pk.pushUint16(secondWord);
  pk.pushUint8(protocol);
  pk.pushUint8(fourthByte);
  pk.pushString(address);
}

}  // namespace zorva::rtc
