#include "ap/ap_edge_packets.h"

namespace zorva::ap {

using ::commons::packer;
using ::commons::unpacker;

void ApEdgeRequestPacket::marshallBody(packer& pk) const {
  pk.pushUint32Vector(serviceIds);
  pk.pushUint32(ts);
  pk.pushString(token);
  pk.pushString(user);
  pk.pushAddressTuples(addresses);
  pk.pushMapU32(details);
}

void ApEdgeRequestPacket::unmarshallBody(unpacker& up) {
  serviceIds = up.popUint32Vector();
  ts = up.popUint32();
  token = up.popString();
  user = up.popString();
  addresses = up.popAddressTuples();
  details = up.popMapU32();
}

void ApEdgeResponsePacket::marshallBody(packer& pk) const {
  pk.pushUint32(code);
  pk.pushString(ticket);
  pk.pushMapU32(details);
}

void ApEdgeResponsePacket::unmarshallBody(unpacker& up) {
  code = up.popUint32();
  ticket = up.popString();
  details = up.popMapU32();
}

}  // namespace zorva::ap
