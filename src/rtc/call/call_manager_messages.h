// The two reports the call manager sends to the edge server (service 1).
//
// Audience latency report, uri 152:
//   | field | type |
//   |-------|------|
//   | cid   | u32  |
//   | uid   | u32  |
//   | level | u32  |
//
// Trace-route report, uri 171 (one report may take several packets; fields 1
// to 12 are the same in each):
//   |  # | field          | type                                   |
//   |----|----------------|----------------------------------------|
//   |  1 | callId         | string                                 |
//   |  2 | cid            | u32                                    |
//   |  3 | uid            | u32                                    |
//   |  4 | reportId       | string: one UUID per report            |
//   |  5 | seconds        | u32 wall-clock seconds                 |
//   |  6 | secondsAgain   | u32 the same                           |
//   |  7 | ipVersion      | u32: 4 or 6, of the traced address     |
//   |  8 | value          | u32: the integer given with the report |
//   |  9 | localAddress   | string                                 |
//   | 10 | tracedAddress  | string                                 |
//   | 11 | probesPerHop   | u32 "rtc.trace_route_pkt_per_rtt"      |
//   | 12 | hopCount       | u32: hops of the whole trace           |
//   | 13 | hops           | count (length form) + hop entries      |
// Hop entry: u32 hop number (from 1 over the whole trace), count + strings
// (the hop's addresses), u32 lost probes, then four 32-bit floats (their
// bits as u32): average, minimum, maximum and deviation of the RTT in ms.
#ifndef ZP_RTC_CALL_CALL_MANAGER_MESSAGES_H
#define ZP_RTC_CALL_CALL_MANAGER_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/packet.h"

namespace zorva::rtc {

class VosAudienceLatencyReport : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 152;
  VosAudienceLatencyReport() : packet(kService, kUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t level = 0;
};

struct TraceRouteHopEntry {
  uint32_t hopNumber = 0;
  std::vector<std::string> addresses;
  uint32_t lost = 0;
  float averageMs = 0;
  float minMs = 0;
  float maxMs = 0;
  float deviationMs = 0;
  bool operator==(const TraceRouteHopEntry&) const = default;
};

class VosTraceRouteReport : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 171;
  // Hop entries per packet.
  static constexpr size_t kHopsPerPacket = 15;
  VosTraceRouteReport() : packet(kService, kUri) {}
  void marshall(::commons::packer& pk) const override;
  // Every count is bounded by the bytes left; a short body leaves the
  // unpacker failed.
  void unmarshall(::commons::unpacker& up) override;

  std::string callId;
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string reportId;
  uint32_t seconds = 0;
  uint32_t secondsAgain = 0;
  uint32_t ipVersion = 4;
  uint32_t value = 0;
  std::string localAddress;
  std::string tracedAddress;
  uint32_t probesPerHop = 0;
  uint32_t hopCount = 0;
  std::vector<TraceRouteHopEntry> hops;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_MANAGER_MESSAGES_H
