// The report service's server sources that come as text: the servers named
// in the configuration, the link type it asks for, and the server list kept
// in the server cache between runs.
//
// Thread: any; the functions keep no state.
#ifndef ZP_REPORT_REPORT_SERVER_SOURCES_H
#define ZP_REPORT_REPORT_SERVER_SOURCES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/http_report.h"
#include "report/report_clock.h"
#include "report/report_link_group.h"
#include "report/report_log_sink.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::report {

// The servers of "rtc.report.specific_servers": a JSON array of "host:port"
// texts ("[v6]:port" for IPv6), in order. Each server keeps its own port.
// An element that is not text, has no port, or does not split (a port past
// 65535, unbracketed IPv6) is skipped with a log line; a value that is not
// an array gives none.
std::vector<ReportServerAddress> parseSpecificServers(const commons::JsonValue& value,
                                                      ReportLogSink& log);

// The network type of a 2G network.
inline constexpr uint32_t kReportNetworkType2G = 3;
// The link type of report links: 0 (udp) on a 2G network, else the
// configured one when it is a link type (0 udp, 1 nyt, 2 tcp, 3 tcp_tls),
// else 1.
uint32_t reportLinkType(uint32_t networkType, std::optional<int32_t> configured);

// The server cache's text of `servers`: a JSON array of "host:port" texts.
std::string serversCacheText(const std::vector<ReportServerAddress>& servers);
// The servers a cache text holds, each with its own port, or
// `defaultPort` when its text has none. Elements that are not text or do not
// split are skipped with a log line; a text that is not a JSON array gives
// none, with a log line.
std::vector<ReportServerAddress> parseCachedServers(std::string_view text, uint16_t defaultPort,
                                                    ReportLogSink& log);

// The HTTP reporting of "rtc.report.enable_http": an object with a text
// "report_url" (ending in "?" or "&": the generator appends "sentTs=...&id=...")
// and optional numbers "resend_interval" (s, default 2) and
// "qos_check_interval" (ms, default 20000); an interval that is not a
// positive number keeps its default. Nothing, with a log line, for a value
// that is not an object or lacks a text "report_url". `clock` must outlive
// the configuration's URL generator.
std::optional<HttpReportConfig> httpReportConfigFrom(const commons::JsonValue& value,
                                                     ::transport::TransportFacility* facility,
                                                     ReportClock& clock, ReportLogSink& log);

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_SERVER_SOURCES_H
