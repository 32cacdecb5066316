#include "ap/ap_report_events.h"

#include "ap/dns_info.h"

namespace zorva::ap {

DnsParserInfo makeDnsParserInfo(const DnsParseReport& report) {
  DnsParserInfo event;
  event.id = DnsParserInfo::kId;
  event.lts = static_cast<int64_t>(report.eventTimeMs);
  event.vid = report.vendorId;
  event.success = report.success ? 1 : 0;
  event.isSuccess = event.success;
  event.isCached = report.fromCache ? 1 : 0;
  event.elapse = report.timeConsumed;
  event.domain = report.domain;
  event.timeConsumed = report.timeConsumed;
  event.errorCode = report.errorCode;
  event.ip1 = report.ip1;
  event.ip2 = report.ip2;
  event.ip3 = report.ip3;
  return event;
}

}  // namespace zorva::ap
