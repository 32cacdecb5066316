// The report events that the access-point layer raises: the result of a
// DNS lookup and the end of a pre-allocated join. Each is filled by its
// creator and handed to the engine's event dispatcher through the
// environment's host.
#ifndef ZP_AP_AP_REPORT_EVENTS_H
#define ZP_AP_AP_REPORT_EVENTS_H

#include <cstdint>
#include <string>

#include "commons/report_event.h"

namespace zorva::ap {

struct DnsParseReport;

// One DNS lookup (event 129). `success`, `elapse` and `peer` are this
// event's own: they go out even though other events leave them out.
#define ZP_RE_DnsParserInfo(X)                                                            \
  X(uint8_t, success, 0) X(std::string, domain, {}) X(uint8_t, isSuccess, 0)              \
  X(uint8_t, isCached, 0) X(int32_t, timeConsumed, 0) X(int32_t, errorCode, -1)           \
  X(std::string, ip1, {}) X(std::string, ip2, {}) X(std::string, ip3, {})
ZP_REPORT_EVENT(DnsParserInfo, 129, ZP_RE_DnsParserInfo)

// The end of one pre-allocated join (event 10097), packed as the
// `PreloadChannel` message: `startTs` when the item started, `elapse` from
// then to the report, `responseTime` the answer's delay, `vocsIp` the server
// that answered, `strUid` the user account when the item was one.
#define ZP_RE_PreAllocateReportEvent(X)                                                  \
  X(int64_t, startTs, 0) X(std::string, installId, {}) X(std::string, serviceId, {})     \
  X(std::string, sdkVer, {}) X(int64_t, refreshIntervalMs, 0) X(int32_t, currentCount, 0) \
  X(std::string, strUid, {}) X(int32_t, responseTime, 0) X(int32_t, errorCode, 0)        \
  X(std::string, vocsIp, {})
ZP_REPORT_EVENT_NAMED(PreAllocateReportEvent, "PreloadChannel", 10097, ZP_RE_PreAllocateReportEvent)

// The event of a DNS parse record: time, vendor, domain, result, the first
// three addresses; the lookup's duration is its elapse.
DnsParserInfo makeDnsParserInfo(const DnsParseReport& report);

}  // namespace zorva::ap

#endif  // ZP_AP_AP_REPORT_EVENTS_H
