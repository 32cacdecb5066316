// The one entry through which the engine and the messaging client send
// reports: engine events, counter lists, compressed payload events and ready
// payloads are checked, wrapped into report items and handed to the generic
// report service for delivery.
//
// Thread: the main queue only (every call, the delayed report's timer); no
// locks.
#ifndef ZP_REPORT_REPORT_SERVICE_H
#define ZP_REPORT_REPORT_SERVICE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ap/ap_records.h"
#include "ap/domain_resolver.h"
#include "commons/json_value.h"
#include "commons/kv_store.h"
#include "commons/report_service.h"
#include "report/generic_report_service.h"
#include "report/report_clock.h"
#include "report/report_log_sink.h"
#include "service/globals/rtc_event_report_dispatcher.h"


namespace zorva::report {

// One counter sample as the statistics reporter makes it, the counter
// collector filters it and the report service packs it.
struct CounterItem {
  std::string keyText;  // the call's id text (the report's "sid")
  uint32_t channelId = 0;
  uint32_t vendorId = 0;
  int32_t counterId = 0;
  int64_t lts = 0;  // wall-clock ms
  int32_t value = 0;
  int32_t tagErrorCode = 0;
  uint32_t streamId = 0;
  std::string tag;  // empty for an untagged counter
  uint32_t peer = 0;  // the remote user the sample is about; 0 for none
  uint64_t spaceId = 0;  // the call's report context
  uint32_t ctxValue1 = 0;
  uint32_t ctxValue2 = 0;
  bool contextFlag = false;
  bool minuteFlag = false;   // taken within the first 2.1 s of a minute of the stream
  bool startupFlag = false;  // taken within the first 10 s of the stream
};
using CounterSample = CounterItem;

// Packs a run of counters into the bytes of one counter report.
class ICounterReportBuilder {
 public:
  virtual ~ICounterReportBuilder() = default;
  virtual std::string buildReport(std::span<const CounterItem> counters) = 0;
};

// An event that carries a payload of its own, sent compressed.
using IPayloadEvent = rtc::IMetadata;

// The reporting side of the report service, as the reporters hold it: an
// event packed by its name, a counter list, an event with its own payload.
// Each answers the send result (0 sent), or -1 when refused.
class IReportSink {
 public:
  virtual ~IReportSink() = default;
  virtual int32_t reportEvent(const rtc::IEvent* event) = 0;
  virtual int32_t reportCounters(const std::vector<CounterItem>* counters) = 0;
  virtual int32_t reportEventWithPayload(const IPayloadEvent* event) = 0;
};

// One server an access point answered: its IP text and its ports (possibly
// none).
struct ReportLbsServer {
  std::string ip;
  std::vector<uint16_t> ports;
};

// Asks the access points for report servers (ReportServerLbs). Main queue.
class IReportServerRequester {
 public:
  // The servers of one answer, and whether a local access point gave them.
  using ServersCallback = std::function<void(const std::vector<ReportLbsServer>&, bool fromLocal)>;
  virtual ~IReportServerRequester() = default;
  // Stops every outstanding request.
  virtual void stop() = 0;
  // Sends a request to the public access points (unless local only) and to
  // the local ones (when configured).
  virtual void send() = 0;
  // Re-reads the access-point server list, then stops.
  virtual void restartRequests() = 0;
  virtual void setLocalApConfig(const ap::ApServerConfig& config) = 0;
};

// The configuration values the service reads; absent when not configured.
struct ReportServiceSettings {
  std::optional<int> cacheSize;                         // rtc.report.cache_size
  std::optional<int32_t> tlsPort;                       // rtc.report.tls_port
  std::optional<commons::JsonValue> enableHttp;         // rtc.report.enable_http
  std::optional<commons::JsonValue> specificServers;    // rtc.report.specific_servers
  std::optional<int32_t> specificServersPriority;       // rtc.report.specific_servers_priority
  std::optional<int32_t> linkType;                      // rtc.report.link_type
  std::optional<bool> enableServersCache;               // rtc.enable_report_servers_cache
};
// The settings from the global configuration layer.
ReportServiceSettings readReportServiceSettings();

// Where the service finds its servers. Every member may be empty: a missing
// one leaves that source out.
struct ReportSourcesHost {
  // Read by configure and again by every start; default
  // readReportServiceSettings.
  std::function<ReportServiceSettings()> settings;
  // Borrowed; must outlive the service.
  ap::IDomainResolver* resolver = nullptr;
  // The report domain (the predefined domain of type 7, default area).
  std::function<std::string()> reportDomain;
  // The server cache section ("<scope>/report"), owned.
  std::unique_ptr<commons::KvCache> serverCache;
  // Makes the load balancer on first need.
  std::function<std::unique_ptr<IReportServerRequester>(IReportServerRequester::ServersCallback)>
      createRequester;
  // The network type at start (3: 2G).
  uint32_t networkType = 0;
  // The domain checker's expire time when the domain limit is on.
  std::optional<uint64_t> domainLimitExpireS;
};

class ReportService : public commons::ReportService, public IReportSink {
 public:
  // Longest payload a report item may carry.
  static constexpr size_t kMaxPayload = 1348;
  // Most counters in one counter report; longer lists go in several.
  static constexpr size_t kMaxCountersPerReport = 55;
  static constexpr int kZstdLevel = 5;

  // `generic`, `clock`, `log` and `counters` must outlive the service.
  ReportService(report::GenericReportService& generic, ReportClock& clock, ReportLogSink& log,
                ICounterReportBuilder& counters);
  ~ReportService() override;

  // The HTTP client's facility for enableHttpReport; borrowed, may be null.
  void setTransportFacility(::transport::TransportFacility* facility) { facility_ = facility; }
  // The helper the report links make their transports with; borrowed, may
  // be null (then setSharedSocket changes nothing).
  void setTransportHelper(ReportTransportHelper* helper) { helper_ = helper; }
  // Whether later report links share the process's UDP socket.
  void setSharedSocket(bool shared);
  // Turns HTTP reporting on from a JSON configuration (see
  // httpReportConfigFrom): 0 for an invalid one, else the generic service's
  // result (0 applied, -1 without a facility).
  int enableHttpReport(const commons::JsonValue& value);
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // Each returns sendReportPayload's result, or -1 when refused here (no
  // event or counters, an id not supported for that form, a payload that
  // does not compress), with a log line.
  int32_t reportEvent(const rtc::IEvent* event) override;
  // Lists longer than kMaxCountersPerReport go in several reports, all
  // under the first counter's vendor and channel; the result is the first
  // non-zero one of those reports, else 0.
  int32_t reportCounters(const std::vector<CounterItem>* counters) override;
  int32_t reportEventWithPayload(const IPayloadEvent* event) override;

  struct ItemIds {
    uint32_t vendorId = 0;
    uint32_t channelId = 0;
  };
  // -2 for an empty payload or one over kMaxPayload; else the generic
  // service's result (0 sent or activating, 1 no connected link). A report
  // id of -1 sets none.
  int32_t sendReportPayload(std::string payload, int32_t qos, int32_t kind,
                            std::optional<ItemIds> ids, int64_t reportId);

  // Keeps one delayed report: a pending one runs first, then `callback`
  // runs with the service after `delayMs`.
  void scheduleDelayedReport(std::function<void(ReportService&)> callback, uint32_t delayMs);
  // Runs a pending delayed report now, then resets the delivery counts.
  void flushDelayedReport();

  bool hasReportLinks() const { return generic_.hasLinks(); }
  bool getDeliveryStats(int32_t kind, ReportLinkStats::Counts& out) const {
    return generic_.getDeliveryStats(kind, out);
  }
  // The packet type of uncompressed reports: 0 and 1 give 4, 2 gives 6, 4
  // and 6 are kept; any other is refused with a log line (false).
  bool setReportType(int32_t type);
  void setVendorId(uint32_t id) { vendorId_ = id; }
  uint32_t getVendorId() const { return vendorId_; }

  // Configures the generic service from `host` and the settings, then
  // starts: specific servers, link type, the DNS series, the load balancer
  // (or the server cache while constructing). Once, on the main queue.
  void attachSources(ReportSourcesHost host);
  // A local access-point configuration: an equal one changes nothing; "local
  // only" drops the links and the DNS series; the load balancer gets it and
  // asks again.
  void setLocalApConfig(const ap::ApServerConfig& config);
  // The network changed to `networkType`: the load balancer is renewed and
  // start runs again (the server cache is not used then).
  void onNetworkChanged(uint32_t networkType);
  // The transport's binding changed: links reconnect and servers are asked
  // again.
  void onTransportChanged();
  // The configured servers, their priority or the link type may have
  // changed ("rtc.report.specific_servers", "rtc.report.specific_servers_priority",
  // "rtc.report.link_type"): when they differ from what the last start
  // applied, start runs again as on a network change. Nothing before
  // attachSources or while a debug server is set.
  void onServerSettingsChanged();
  // Sends everything to one server from now on: the DNS series, the load
  // balancer and the following of network changes stop; the links are
  // cleared and the one address is added with source 99. False (nothing
  // changed, a log line) for an empty host or a port outside 1..65535.
  bool setDebugServer(const std::string& host, int port);
  // The ms from the last DNS query to its accepted answer; -1 before one.
  int32_t dnsParsedTimeMs() const { return dnsTimeMs_; }

  bool sharedSocketForTest() const;
  bool dnsRetryRunningForTest() const { return dnsRetryTimer_ != nullptr; }
  int32_t dnsRetryCountForTest() const { return dnsRetryCount_; }
  bool serversRequestedForTest() const { return serversRequested_; }
  const ap::ApServerConfig& localApConfigForTest() const { return localAp_; }

  // ---- commons::ReportService
  uint32_t getTxBytes() const override { return generic_.txBytes(); }

 private:
  // DNS retries run 15 s apart, three at most after the first query.
  static constexpr uint32_t kDnsRetryIntervalMs = 15000;
  static constexpr int32_t kDnsMaxRetries = 3;
  static constexpr uint64_t kServerCacheLifetimeMs = 86400000;

  void start();
  void loadSpecificServers(const ReportServiceSettings& settings);
  void queryDns();
  void retryDns();
  void resolveReportDomain(const std::string& domain);
  void onDnsParsed(uint64_t queryId, int code, const std::vector<std::string>& hosts);
  void dropDns();
  void ensureLbs();
  void requestServers();
  void onRequestServers(uint64_t nowMs);
  std::vector<ReportServerAddress> loadCachedServers();
  void saveServers(const std::vector<ReportServerAddress>& servers, uint64_t lifetimeMs);
  void onLbsServers(const std::vector<ReportLbsServer>& servers, bool fromLocal);
  ReportServiceSettings readSettings() const;
  // The server settings start applies, as one comparable text.
  static std::string serverSettingsText(const ReportServiceSettings& settings);

  uint32_t vendorOr(uint32_t vendorId) const { return vendorId != 0 ? vendorId : vendorId_; }
  void runDelayed();

  report::GenericReportService& generic_;
  ReportClock& clock_;
  ReportLogSink& log_;
  ICounterReportBuilder& counters_;
  ReportTransportHelper* helper_ = nullptr;
  ::transport::TransportFacility* facility_ = nullptr;
  uint32_t vendorId_ = 0;
  std::function<void(ReportService&)> delayed_;
  std::unique_ptr<ReportTimer> delayedTimer_;

  // Server sources, set by attachSources.
  bool attached_ = false;
  bool constructed_ = false;
  bool debugServer_ = false;
  ReportSourcesHost host_;
  uint64_t dnsQueryStartMs_ = 0;
  int32_t dnsTimeMs_ = -1;
  int32_t dnsRetryCount_ = 0;
  // Answers of an older query (or of a dropped series) are ignored.
  uint64_t dnsQueryId_ = 0;
  std::unique_ptr<ReportTimer> dnsRetryTimer_;
  std::unique_ptr<ap::DnsRequestHandle> dnsRequest_;
  bool serversRequested_ = false;
  uint64_t lastServerRequestMs_ = 0;
  std::unique_ptr<IReportServerRequester> lbs_;
  ap::ApServerConfig localAp_;
  // What the last start applied (serverSettingsText).
  std::string appliedServerSettings_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_SERVICE_H
