#include "rtc/call/call_manager_messages.h"

#include <bit>

#include "base/packer.h"

namespace zorva::rtc {

namespace {

// The smallest hop entry: number, empty list, lost, four floats.
constexpr uint32_t kCallMsgMinHopEntry = 4 + 2 + 4 + 16;

void callMsgPushFloat(::commons::packer& pk, float v) { pk.pushUint32(std::bit_cast<uint32_t>(v)); }
float callMsgPopFloat(::commons::unpacker& up) { return std::bit_cast<float>(up.popUint32()); }

}  // namespace

void VosAudienceLatencyReport::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(cid);
  pk.pushUint32(uid);
  pk.pushUint32(level);
}

void VosAudienceLatencyReport::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  cid = up.popUint32();
  uid = up.popUint32();
  level = up.popUint32();
}

void VosTraceRouteReport::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushString(callId);
  pk.pushUint32(cid);
  pk.pushUint32(uid);
  pk.pushString(reportId);
  pk.pushUint32(seconds);
  pk.pushUint32(secondsAgain);
  pk.pushUint32(ipVersion);
  pk.pushUint32(value);
  pk.pushString(localAddress);
  pk.pushString(tracedAddress);
  pk.pushUint32(probesPerHop);
  pk.pushUint32(hopCount);
  pk.pushLength(static_cast<uint32_t>(hops.size()));
  for (const TraceRouteHopEntry& hop : hops) {
    pk.pushUint32(hop.hopNumber);
    pk.pushLength(static_cast<uint32_t>(hop.addresses.size()));
    for (const std::string& address : hop.addresses) pk.pushString(address);
    pk.pushUint32(hop.lost);
    callMsgPushFloat(pk, hop.averageMs);
    callMsgPushFloat(pk, hop.minMs);
    callMsgPushFloat(pk, hop.maxMs);
    callMsgPushFloat(pk, hop.deviationMs);
  }
}

void VosTraceRouteReport::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  callId = up.popString();
  cid = up.popUint32();
  uid = up.popUint32();
  reportId = up.popString();
  seconds = up.popUint32();
  secondsAgain = up.popUint32();
  ipVersion = up.popUint32();
  value = up.popUint32();
  localAddress = up.popString();
  tracedAddress = up.popString();
  probesPerHop = up.popUint32();
  hopCount = up.popUint32();
  hops.clear();
  const uint32_t count = up.popCount(kCallMsgMinHopEntry);
  for (uint32_t i = 0; i < count && up.ok(); ++i) {
    TraceRouteHopEntry hop;
    hop.hopNumber = up.popUint32();
    const uint32_t addresses = up.popCount(2);
    for (uint32_t a = 0; a < addresses && up.ok(); ++a) hop.addresses.push_back(up.popString());
    hop.lost = up.popUint32();
    hop.averageMs = callMsgPopFloat(up);
    hop.minMs = callMsgPopFloat(up);
    hop.maxMs = callMsgPopFloat(up);
    hop.deviationMs = callMsgPopFloat(up);
    hops.push_back(std::move(hop));
  }
  if (!up.ok()) hops.clear();
}

}  // namespace zorva::rtc
