#include "report/report_service.h"

#include <zstd.h>

#include <algorithm>
#include <utility>

#include "base/address.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"
#include "report/report_event_pack.h"
#include "report/report_server_sources.h"
#include "report/report_statics.h"
#include "report/report_transport_helper.h"

namespace zorva::report {

ReportService::ReportService(report::GenericReportService& generic, ReportClock& clock,
                             ReportLogSink& log, ICounterReportBuilder& counters)
    : generic_(generic), clock_(clock), log_(log), counters_(counters) {}

ReportService::~ReportService() {
  // A pending delayed report still goes out once.
  if (delayed_) runDelayed();
  if (attached_) {
    generic_.setRequestServersCallback(nullptr);
    lbs_.reset();
    dropDns();
  }
}

int32_t ReportService::reportEvent(const rtc::IEvent* event) {
  if (event == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy event");
    return -1;
  }
  const int32_t id = event->eventId();
  log_.line(base::kLogDebug, "[RS] report event id:", id);
  const auto& supported = eventSupportList();
  const auto it = supported.find(id);
  if (it == supported.end()) {
    log_.line(base::kLogWarning, "[RS] Event ID not in the support list, id:", id);
    return -1;
  }
  std::string payload;
  if (!packEvent(*event, payload)) {
    log_.line(base::kLogWarning, "[RS] no report message for event", id);
    return -1;
  }
  // The header fields ride in the event's visited fields; the item takes
  // them from there only through the defaults here.
  struct IdsVisitor final : rtc::IEventFieldVisitor {
    uint32_t vid = 0;
    uint32_t cid = 0;
    void onInt(const char* name, int64_t v) override { take(name, static_cast<uint64_t>(v)); }
    void onUint(const char* name, uint64_t v) override { take(name, v); }
    void onText(const char*, const std::string&) override {}
    void onTextList(const char*, const std::vector<std::string>&) override {}
    void take(std::string_view name, uint64_t v) {
      if (name == "vid") vid = static_cast<uint32_t>(v);
      if (name == "cid") cid = static_cast<uint32_t>(v);
    }
  } ids;
  event->visitFields(ids);
  return sendReportPayload(std::move(payload), it->second.qos, kReportKindEvent,
                           ItemIds{vendorOr(ids.vid), ids.cid}, -1);
}

int32_t ReportService::reportCounters(const std::vector<CounterItem>* counters) {
  if (counters == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy counters");
    return -1;
  }
  if (counters->empty()) {
    log_.line(base::kLogWarning, "[RS] counter list empty, no report needed");
    return -1;
  }
  const ItemIds ids{vendorOr(counters->front().vendorId), counters->front().channelId};
  int32_t result = 0;
  const std::span<const CounterItem> all(*counters);
  for (size_t at = 0; at < all.size(); at += kMaxCountersPerReport) {
    const size_t n = std::min(kMaxCountersPerReport, all.size() - at);
    const int32_t rc = sendReportPayload(counters_.buildReport(all.subspan(at, n)), 10,
                                         kReportKindCounters, ids, -1);
    if (result == 0) result = rc;
  }
  return result;
}

int32_t ReportService::reportEventWithPayload(const IPayloadEvent* event) {
  if (event == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy event");
    return -1;
  }
  const int32_t id = event->eventId();
  const auto& supported = payloadEventSupportList();
  const auto it = supported.find(id);
  if (it == supported.end()) {
    log_.line(base::kLogWarning, "[RS] Event ID not in the support list, id:", id);
    return -1;
  }
  const std::string packed = event->pack();
  std::string compressed(ZSTD_compressBound(packed.size()), '\0');
  const size_t n =
      ZSTD_compress(compressed.data(), compressed.size(), packed.data(), packed.size(), kZstdLevel);
  if (ZSTD_isError(n) != 0) {
    // An error code is no size: nothing is sent.
    log_.line(base::kLogError, "[RS] compress failed for event", id, ZSTD_getErrorName(n));
    return -1;
  }
  compressed.resize(n);
  log_.line(base::kLogDebug, "[TRACER2] compress", packed.size(), "->", n);
  return sendReportPayload(std::move(compressed), it->second.qos, kReportKindCompressedEvent,
                           ItemIds{vendorOr(event->vendorId()), 0}, -1);
}

int32_t ReportService::sendReportPayload(std::string payload, int32_t qos, int32_t kind,
                                         std::optional<ItemIds> ids, int64_t reportId) {
  if (payload.empty() || payload.size() > kMaxPayload) {
    log_.line(base::kLogError, "[RS] report length:", payload.size(), "exceeds limit:", kMaxPayload,
              ", need check!");
    return -2;
  }
  const ItemIds given = ids.value_or(ItemIds{});
  return generic_.sendReport(
      ReportItem::make(std::move(payload), clock_.wallSeconds(), qos, kind, given.vendorId,
                       given.channelId, reportId == -1 ? 0 : static_cast<uint32_t>(reportId)));
}

void ReportService::scheduleDelayedReport(std::function<void(ReportService&)> callback,
                                          uint32_t delayMs) {
  if (delayed_) runDelayed();
  delayed_ = std::move(callback);
  if (!delayed_) return;
  if (!delayedTimer_) delayedTimer_ = clock_.createTimer();
  delayedTimer_->start([this] { runDelayed(); }, delayMs);
}

void ReportService::flushDelayedReport() {
  if (delayed_) runDelayed();
  generic_.resetStats();
}

void ReportService::setSharedSocket(bool shared) {
  if (helper_ != nullptr) helper_->setSharedSocket(shared);
}

bool ReportService::sharedSocketForTest() const {
  return helper_ != nullptr && helper_->sharedSocket();
}

void ReportService::runDelayed() {
  if (delayedTimer_) delayedTimer_->stop();
  // Taken out first: the callback may schedule the next one.
  auto callback = std::move(delayed_);
  delayed_ = nullptr;
  if (callback) callback(*this);
}

int ReportService::enableHttpReport(const commons::JsonValue& value) {
  std::optional<HttpReportConfig> config = httpReportConfigFrom(value, facility_, clock_, log_);
  if (!config) return 0;
  return generic_.enableHttpReport(*config);
}

bool ReportService::setReportType(int32_t type) {
  uint32_t packetType = 0;
  switch (type) {
    case 0:
    case 1:
      packetType = 4;
      break;
    case 2:
      packetType = 6;
      break;
    case 4:
    case 6:
      packetType = static_cast<uint32_t>(type);
      break;
    default:
      log_.line(base::kLogError, "[RS] invalid report type, not be set", type);
      return false;
  }
  generic_.config().reportType = packetType;
  return true;
}

ReportServiceSettings readReportServiceSettings() {
  ReportServiceSettings s;
  s.cacheSize = commons::getConfigInt("rtc.report.cache_size");
  s.tlsPort = commons::getConfigInt32("rtc.report.tls_port");
  s.enableHttp = commons::getConfigJson("rtc.report.enable_http");
  s.specificServers = commons::getConfigJson("rtc.report.specific_servers");
  s.specificServersPriority = commons::getConfigInt32("rtc.report.specific_servers_priority");
  s.linkType = commons::getConfigInt32("rtc.report.link_type");
  s.enableServersCache = commons::getConfigBool("rtc.enable_report_servers_cache");
  return s;
}

ReportServiceSettings ReportService::readSettings() const {
  return host_.settings ? host_.settings() : readReportServiceSettings();
}

void ReportService::attachSources(ReportSourcesHost host) {
  if (attached_) {
    log_.line(base::kLogWarning, "[RS] server sources attached twice, ignored");
    return;
  }
  attached_ = true;
  host_ = std::move(host);
  GenericReportConfig& config = generic_.config();
  if (host_.domainLimitExpireS) {
    const uint64_t ms = std::min<uint64_t>(*host_.domainLimitExpireS * 1000, INT32_MAX);
    log_.line(base::kLogInfo, "[RS]: domain limit is enabled, expire time:",
              *host_.domainLimitExpireS, "s");
    config.serverExpiryMs = static_cast<uint32_t>(ms);
    config.minServerRequestIntervalMs = static_cast<uint32_t>(ms);
  }
  config.reportType = 4;
  config.maxItemLength = kMaxPayload;
  config.networkType = host_.networkType;
  generic_.setRequestServersCallback([this](uint64_t nowMs) { onRequestServers(nowMs); });

  const ReportServiceSettings settings = readSettings();
  const int cacheSize = settings.cacheSize.value_or(1000);
  if (generic_.applyCacheSize(cacheSize)) log_.line(base::kLogInfo, "[RS] cache size set to", cacheSize);
  if (settings.tlsPort) {
    if (*settings.tlsPort > 0 && *settings.tlsPort <= 65535) {
      config.tlsPort = static_cast<uint16_t>(*settings.tlsPort);
      log_.line(base::kLogInfo, "[RS] tcptls port to", *settings.tlsPort);
    } else {
      log_.line(base::kLogWarning, "[RS] tcptls port out of range, ignored:", *settings.tlsPort);
    }
  }
  if (settings.enableHttp) enableHttpReport(*settings.enableHttp);

  start();
  constructed_ = true;
}

void ReportService::start() {
  generic_.clearLinks();
  const ReportServiceSettings settings = readSettings();
  appliedServerSettings_ = serverSettingsText(settings);
  // The link type first: once the links are active, a server added below
  // connects at once, with the link type in force at that moment.
  GenericReportConfig& config = generic_.config();
  config.linkType = reportLinkType(config.networkType, settings.linkType);
  loadSpecificServers(settings);
  queryDns();
  ensureLbs();
  if (!lbs_) return;
  if (settings.enableServersCache.value_or(false) && !constructed_) {
    std::vector<ReportServerAddress> cached = loadCachedServers();
    if (!cached.empty()) {
      generic_.refreshServers(cached, kReportSourceAp);
      return;
    }
  }
  requestServers();
}

void ReportService::loadSpecificServers(const ReportServiceSettings& settings) {
  if (!settings.specificServers) return;
  const std::vector<ReportServerAddress> servers = parseSpecificServers(*settings.specificServers, log_);
  if (servers.empty()) return;
  GenericReportConfig& config = generic_.config();
  // These servers keep their own ports whatever the link type.
  const uint8_t useLinkTypePort = config.useLinkTypePort;
  config.useLinkTypePort = 0;
  generic_.refreshServers(servers, settings.specificServersPriority.value_or(kReportSourceSpecific));
  config.useLinkTypePort = useLinkTypePort;
}

void ReportService::queryDns() {
  if (debugServer_) return;
  if (localAp_.localOnly != 0) {
    log_.line(base::kLogInfo, "[RS][local-ap] force local, ignore parse dns");
    dropDns();
    return;
  }
  if (!dnsRetryTimer_) {
    dnsRetryTimer_ = clock_.createTimer();
    dnsRetryTimer_->start([this] { retryDns(); }, kDnsRetryIntervalMs);
    dnsRetryCount_ = 0;
  }
  dnsQueryStartMs_ = clock_.nowMs();
  const std::string domain = host_.reportDomain ? host_.reportDomain() : std::string();
  if (domain.empty()) {
    log_.line(base::kLogWarning, "[RS]: no domain found");
    return;
  }
  resolveReportDomain(domain);
}

void ReportService::retryDns() {
  if (dnsRetryCount_ >= kDnsMaxRetries) {
    dropDns();
    return;
  }
  const std::string domain = host_.reportDomain ? host_.reportDomain() : std::string();
  if (domain.empty()) {
    log_.line(base::kLogWarning, "[RS] no domain found");
    dropDns();
    return;
  }
  resolveReportDomain(domain);
  ++dnsRetryCount_;
  log_.line(base::kLogInfo, "[RS] dns parse retry time:", dnsRetryCount_);
}

void ReportService::resolveReportDomain(const std::string& domain) {
  log_.line(base::kLogInfo, "[RS] queryDns domain is", domain);
  if (dnsRequest_) dnsRequest_->cancel();
  dnsRequest_.reset();
  if (host_.resolver == nullptr) return;
  const uint64_t id = ++dnsQueryId_;
  std::unique_ptr<ap::DnsRequestHandle> handle = host_.resolver->resolveDomain(
      xpal_mpq_main(),
      domain,
      [this, id](int code, const std::vector<std::string>& hosts) { onDnsParsed(id, code, hosts); },
      true);
  // A cached answer may have ended the series inside the call.
  if (handle && id != dnsQueryId_) {
    handle->cancel();
    return;
  }
  dnsRequest_ = std::move(handle);
}

void ReportService::onDnsParsed(uint64_t queryId, int code, const std::vector<std::string>& hosts) {
  if (queryId != dnsQueryId_) return;
  log_.line(base::kLogInfo, "[RS] dns parse result code:", code, ", servers size:", hosts.size());
  if (code != 0) return;
  std::vector<ReportServerAddress> servers;
  servers.reserve(hosts.size());
  const uint16_t port = generic_.config().defaultReportPort;
  for (const std::string& host : hosts) {
    log_.line(base::kLogInfo, "[RS] OnParseDns", host);
    if (::ip::canonicalIpString(host).empty()) {
      log_.line(base::kLogWarning, "[RS] dns answer is not an address, skipped:", host);
      continue;
    }
    servers.push_back({host, port});
  }
  generic_.refreshServers(servers, kReportSourceDns);
  dropDns();
  dnsTimeMs_ = static_cast<int32_t>(std::min<uint64_t>(clock_.nowMs() - dnsQueryStartMs_, INT32_MAX));
}

void ReportService::dropDns() {
  dnsRetryTimer_.reset();
  ++dnsQueryId_;
  if (dnsRequest_) dnsRequest_->cancel();
  dnsRequest_.reset();
}

void ReportService::ensureLbs() {
  if (lbs_ || debugServer_ || !host_.createRequester) return;
  lbs_ = host_.createRequester([this](const std::vector<ReportLbsServer>& servers, bool fromLocal) {
    onLbsServers(servers, fromLocal);
  });
}

void ReportService::requestServers() {
  if (!lbs_) return;
  lbs_->stop();
  lbs_->send();
  lastServerRequestMs_ = clock_.nowMs();
  serversRequested_ = true;
}

void ReportService::onRequestServers(uint64_t nowMs) {
  if (serversRequested_ || !lbs_) return;
  if (nowMs < lastServerRequestMs_ + generic_.config().minServerRequestIntervalMs) {
    log_.line(base::kLogInfo, "[RS] Request edge too frequently");
    return;
  }
  requestServers();
}

void ReportService::onLbsServers(const std::vector<ReportLbsServer>& servers, bool fromLocal) {
  serversRequested_ = false;
  if (servers.empty()) return;
  std::vector<ReportServerAddress> list;
  list.reserve(servers.size());
  for (const ReportLbsServer& server : servers) {
    list.push_back({server.ip, server.ports.empty() ? uint16_t{0} : server.ports.front()});
  }
  generic_.refreshServers(list, fromLocal ? kReportSourceLocalAp : kReportSourceAp);
  if (!fromLocal) saveServers(list, kServerCacheLifetimeMs);
}

void ReportService::saveServers(const std::vector<ReportServerAddress>& servers,
                                uint64_t lifetimeMs) {
  if (!host_.serverCache) return;
  host_.serverCache->set("servers", serversCacheText(servers), lifetimeMs);
}

std::vector<ReportServerAddress> ReportService::loadCachedServers() {
  std::string text;
  if (!host_.serverCache || !host_.serverCache->get("servers", text)) return {};
  // Each entry keeps the port it was saved with.
  return parseCachedServers(text, generic_.config().defaultReportPort, log_);
}

void ReportService::setLocalApConfig(const ap::ApServerConfig& config) {
  if (config == localAp_) {
    log_.line(base::kLogInfo, "[RS][local-ap] same config, ignore");
    return;
  }
  if (debugServer_) {
    // Kept for the record; the debug server stays the one destination.
    localAp_ = config;
    return;
  }
  if (config.localOnly != 0) {
    if (localAp_.localOnly == 0) generic_.clearLinks();
    dropDns();
  }
  const bool wasLocalOnly = localAp_.localOnly != 0;
  localAp_ = config;
  if (wasLocalOnly && config.localOnly == 0 && attached_) queryDns();
  ensureLbs();
  if (!lbs_) return;
  lbs_->setLocalApConfig(localAp_);
  requestServers();
}

bool ReportService::setDebugServer(const std::string& host, int port) {
  if (host.empty() || port <= 0 || port > 65535) {
    log_.line(base::kLogWarning, "[RS] debug server ignored:", host, port);
    return false;
  }
  debugServer_ = true;
  dropDns();
  lbs_.reset();
  serversRequested_ = false;
  generic_.clearLinks();
  GenericReportConfig& config = generic_.config();
  const uint8_t useLinkTypePort = config.useLinkTypePort;
  config.useLinkTypePort = 0;
  generic_.refreshServers({{host, static_cast<uint16_t>(port)}}, kReportSourceDebug);
  config.useLinkTypePort = useLinkTypePort;
  log_.line(base::kLogInfo, "[RS] debug server:", host, port);
  return true;
}

void ReportService::onNetworkChanged(uint32_t networkType) {
  if (debugServer_) return;
  ap::ApServerConfig::rebuildAddressList(localAp_);
  if (lbs_) {
    if (localAp_.lastFlag != 0) {
      lbs_->stop();
      lbs_->setLocalApConfig(localAp_);
    } else {
      lbs_->restartRequests();
    }
  }
  generic_.config().networkType = networkType;
  if (attached_) start();
}

std::string ReportService::serverSettingsText(const ReportServiceSettings& settings) {
  std::string text = settings.specificServers ? settings.specificServers->toString() : "-";
  text += '|';
  text += settings.specificServersPriority ? std::to_string(*settings.specificServersPriority) : "-";
  text += '|';
  text += settings.linkType ? std::to_string(*settings.linkType) : "-";
  return text;
}

void ReportService::onServerSettingsChanged() {
  if (!attached_ || debugServer_) return;
  if (serverSettingsText(readSettings()) == appliedServerSettings_) return;
  log_.line(base::kLogInfo, "[RS] report server settings changed, start again");
  start();
}

void ReportService::onTransportChanged() {
  generic_.reconnectLinks();
  if (debugServer_) return;
  if (lbs_) requestServers();
}

}  // namespace zorva::report
