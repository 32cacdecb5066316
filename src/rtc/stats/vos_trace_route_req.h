// The route-trace request a media server sends (uri 169).
//
//   | field           | type   | note                                  |
//   |-----------------|--------|---------------------------------------|
//   | service         | u16    | packet header                         |
//   | uri             | u16    | 169                                   |
//   | probesPerStep   | u16    | probes sent per hop                   |
//   | secondWord      | u16    | handed on, unused by the path finder  |
//   | protocol        | u8     | 1 ICMP echo, 2 UDP probe, 3 as 2      |
//   | fourthByte      | u8     | not used                              |
//   | address         | string | target text, IPv4 or IPv6             |
//
// The values are tainted: the sampler checks the address and caps the probe
// count before anything is sent.
#ifndef ZP_RTC_STATS_VOS_TRACE_ROUTE_REQ_H
#define ZP_RTC_STATS_VOS_TRACE_ROUTE_REQ_H

#include <cstdint>
#include <string>

#include "base/packet.h"

namespace zorva::rtc {

class VosTraceRouteReq : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 169;

  VosTraceRouteReq() : packet(kService, kUri) {}

  void unmarshall(::commons::unpacker& up) override;
  void marshall(::commons::packer& pk) const override;

  uint16_t probesPerStep = 0;
  uint16_t secondWord = 0;
  uint8_t protocol = 0;
  uint8_t fourthByte = 0;
  std::string address;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_VOS_TRACE_ROUTE_REQ_H
