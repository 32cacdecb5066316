#include "report/report_server_sources.h"

#include "base/address.h"
#include "base/log/log.h"
#include "commons/json_value.h"

namespace zorva::report {

namespace {

// "host:port", with IPv6 hosts in brackets so that the text splits back.
std::string sourcesHostPort(const ReportServerAddress& server) {
  const bool v6 = server.ip.find(':') != std::string::npos;
  return (v6 ? "[" + server.ip + "]" : server.ip) + ":" + std::to_string(server.port);
}

// True when a text splitHostPort took carries a port: "[v6]:port" or
// "host:port" (it refuses unbracketed IPv6 text).
bool sourcesHasPort(const std::string& text) {
  if (!text.empty() && text.front() == '[') return text.find("]:") != std::string::npos;
  return text.find(':') != std::string::npos;
}

// JSON string escaping for the few characters a host text could hold.
void sourcesQuote(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  out += '"';
}

}  // namespace

std::vector<ReportServerAddress> parseSpecificServers(const commons::JsonValue& value,
                                                      ReportLogSink& log) {
  std::vector<ReportServerAddress> servers;
  if (!value.isArray()) {
    log.line(base::kLogWarning, "[RS] specific servers are not a list, ignored");
    return servers;
  }
  const int n = value.arraySize();
  for (int i = 0; i < n; ++i) {
    if (!value.isStringAt(i)) {
      log.line(base::kLogWarning, "[RS] specific server", i, "is not text, skipped");
      continue;
    }
    const std::string text = value.getStringAt(i, "");
    std::string host;
    uint16_t port = 0;
    const bool split = ::ip::splitHostPort(text, host, port);
    if (!split || host.empty() || !sourcesHasPort(text)) {
      log.line(base::kLogWarning, "[RS] specific server skipped:", text);
      continue;
    }
    servers.push_back({host, port});
  }
  return servers;
}

uint32_t reportLinkType(uint32_t networkType, std::optional<int32_t> configured) {
  if (networkType == kReportNetworkType2G) return 0;
  if (configured && *configured >= 0 && *configured < 4) return static_cast<uint32_t>(*configured);
  return 1;
}

std::string serversCacheText(const std::vector<ReportServerAddress>& servers) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += ',';
    sourcesQuote(out, sourcesHostPort(servers[i]));
  }
  out += ']';
  return out;
}

std::vector<ReportServerAddress> parseCachedServers(std::string_view text, uint16_t defaultPort,
                                                    ReportLogSink& log) {
  std::vector<ReportServerAddress> servers;
  const commons::JsonValue list{std::string(text)};
  if (!list.isArray()) {
    log.line(base::kLogWarning, "[RS] cached servers are not a list, ignored");
    return servers;
  }
  const int n = list.arraySize();
  for (int i = 0; i < n; ++i) {
    if (!list.isStringAt(i)) {
      log.line(base::kLogWarning, "[RS] cached server", i, "is not text, skipped");
      continue;
    }
    const std::string entry = list.getStringAt(i, "");
    std::string host;
    uint16_t port = defaultPort;
    if (!::ip::splitHostPort(entry, host, port) || host.empty()) {
      log.line(base::kLogWarning, "[RS] cached server skipped:", entry);
      continue;
    }
    servers.push_back({host, port});
  }
  return servers;
}

std::optional<HttpReportConfig> httpReportConfigFrom(const commons::JsonValue& value,
                                                     ::transport::TransportFacility* facility,
                                                     ReportClock& clock, ReportLogSink& log) {
  if (!value.isObject()) {
    log.line(base::kLogError, "[RS] EnableHttpReport fail for invalid config");
    return std::nullopt;
  }
  std::string url;
  if (!value.tryGetString("report_url", url)) {
    log.line(base::kLogError, "[RS] EnableHttpReport fail for invalid report_url");
    return std::nullopt;
  }
  HttpReportConfig config;
  config.facility = facility;
  std::string line = "EnableHttpReport, report_url: " + url;
  int resendS = 0;
  if (value.tryGetInt("resend_interval", resendS) && resendS > 0) {
    config.resendIntervalMs = int64_t{resendS} * 1000;
    line += ", resend_interval: " + std::to_string(resendS) + "s";
  }
  int qosCheckMs = 0;
  if (value.tryGetInt("qos_check_interval", qosCheckMs) && qosCheckMs > 0) {
    config.qosCheckIntervalMs = qosCheckMs;
    line += ", qos_check_interval: " + std::to_string(qosCheckMs) + "ms";
  }
  config.urlGenerator = makeHttpReportUrlGenerator(std::move(url), clock);
  log.line(base::kLogInfo, "[RS]", line);
  return config;
}

}  // namespace zorva::report
