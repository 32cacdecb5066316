// The base of every message of the messaging service protocol (service id
// 410). Framing and field encodings are those of base/packer.h; each derived
// class writes and reads only its body, after the u16 service id and u16 uri.
//
// Decoding never fails loudly: a body cut short leaves the unpacker's ok flag
// clear and the fields not read zero or empty. The uri handler tables test
// the flag and drop such a message before any handler runs.
#ifndef ZP_PYX_LINK_PYX_PACKET_H
#define ZP_PYX_LINK_PYX_PACKET_H

#include <cstdint>
#include <map>
#include <string>

#include "base/packer.h"
#include "base/packet.h"

namespace zorva::pyx {

// Service id of the messaging service protocol.
inline constexpr uint16_t kPyxService = 410;

class PyxPacket : public ::commons::packet {
 public:
  explicit PyxPacket(uint16_t uri) : packet(kPyxService, uri) {}

  // Header (service id, uri), then the body.
  void marshall(::commons::packer& pk) const final;
  void unmarshall(::commons::unpacker& up) final;

  // The body alone: for receivers handed an unpacker already past the header.
  virtual void marshallBody(::commons::packer& pk) const = 0;
  virtual void unmarshallBody(::commons::unpacker& up) = 0;
};

// A string map as the protocol carries it (count in the length form, then
// key and value strings per pair), held in key order so that the bytes
// written for equal maps are equal. Reading keeps the first value of a
// repeated key; a count the bytes cannot hold fails the read.
using PyxStringMap = std::map<std::string, std::string>;
void pushStringMap(::commons::packer& pk, const PyxStringMap& map);
PyxStringMap popStringMap(::commons::unpacker& up);

// A message class with one constant uri, which `uri()` reports whatever the
// header read from the wire said.
template <uint16_t Uri>
class PyxPacketOf : public PyxPacket {
 public:
  static constexpr uint16_t kUri = Uri;
  PyxPacketOf() : PyxPacket(Uri) {}
  uint16_t uri() const final { return Uri; }
};

// Reads one `Packet` from `up` and hands it to `handler`; false, with the
// handler not called, when the bytes do not hold a whole packet.
template <class Packet, class Handler>
bool unpackAndHandle(::commons::unpacker& up, Handler&& handler) {
  Packet packet;
  packet.unmarshall(up);
  if (!up.ok()) return false;
  handler(packet);
  return true;
}

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_PYX_PACKET_H
