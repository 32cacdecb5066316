// The signalling packet that carries one connection's metering report to
// its media edge server (service 1, uri 172). Body after the packet header,
// little-endian:
//
//   | field   | encoding                                  |
//   |---------|-------------------------------------------|
//   | ts      | u64, xpal_time_ms at sending              |
//   | type    | u32, kType                                |
//   | payload | string: the serialised MeteringReport     |
#ifndef ZP_REPORT_METERING_PACKET_H
#define ZP_REPORT_METERING_PACKET_H

#include <cstdint>
#include <string>

#include "base/packet.h"

namespace zorva::report {

class MeteringPacket : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 172;
  static constexpr uint32_t kType = 9956;

  MeteringPacket() : ::commons::packet(kService, kUri) {}

  void marshall(::commons::packer& pk) const override;
  // A body too short for its fields, or a payload length past its end,
  // clears the unpacker's ok flag.
  void unmarshall(::commons::unpacker& up) override;

  uint64_t ts = 0;
  uint32_t type = kType;
  std::string payload;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_METERING_PACKET_H
