#include "pyx/link/pyx_packet.h"

namespace zorva::pyx {

void PyxPacket::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  marshallBody(pk);
}

void PyxPacket::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  unmarshallBody(up);
}

void pushStringMap(::commons::packer& pk, const PyxStringMap& map) {
  pk.pushLength(static_cast<uint32_t>(map.size()));
  for (const auto& [key, value] : map) {
    pk.pushString(key);
    pk.pushString(value);
  }
}

PyxStringMap popStringMap(::commons::unpacker& up) {
  // The unpacker bounds the count by the remaining bytes before reading.
  const auto read = up.popStringMap();
  return PyxStringMap(read.begin(), read.end());
}

}  // namespace zorva::pyx
