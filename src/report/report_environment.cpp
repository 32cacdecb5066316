/*
 * Builds the report service an environment owns and connects it to the rest of the process.
 * EnvironmentReport assembles the transport helper, clock, cache store, domain checker and both
 * service layers, then feeds them network, transport and parameter changes. The call layer reaches
 * the service through RtcReportServiceView, while EnvironmentReporters plugs the event, metadata
 * and statistics reporters into the engine's dispatchers and collector. The factories near the end
 * install these pieces into a service environment host.
 */
#include "report/report_environment.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/domain_checker.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/local_ap_manager.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/network_monitor.h"
#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_service.h"
#include "commons/config/config_store.h"
#include "commons/kv_store.h"
#include "report/generic_report_service.h"
#include "report/report_cache_store.h"
#include "report/report_domain_checker.h"
#include "report/report_server_lbs.h"
#include "report/report_service.h"
#include "report/counters/counter_collector.h"
#include "report/counters/rtc_stats_reporter_orvid.h"
#include "report/report_transport_helper.h"
#include "report/stats/rtc_stats_collector.h"
#include "report/rtc_event_reporter_orvid.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::report {

namespace {

// The predefined domain type of the report servers.
constexpr int kReportDomainType = 7;
// The name report links' TLS peers are verified against.
constexpr char kReportVerifyDomain[] = "report.zorva.invalid";
// A burst of parameter changes (one parameter text sets several keys)
// restarts the service once.
constexpr uint32_t kServerSettingsSettleMs = 10;

// Needs both crypto support in the environment and the configuration key, where an unset key
// counts as on.
bool reportCryptoAccess(const ap::ServiceEnvironment& env) {
  return env.cryptoAvailable() &&
         commons::getConfigBool(ap::kEnableCryptoAccessKey).value_or(true);
}

// Everything the environment's report service owns, in construction order;
// the service goes first.
class EnvironmentReport final : public base::SignalReceiver {
 public:
  explicit EnvironmentReport(ap::ServiceEnvironment& env)
      : env_(env), helper_(env.transportFacility()), ref_(new base::XpalRefObject()) {
    helper_.setCrypto(reportCryptoAccess(env));
    helper_.setVerifyDomain(kReportVerifyDomain);
    // The store is optional: without a cache manager store_ stays null, and that null is what the
    // generic service receives below. The domain checker is handled the same way.
    if (env.cacheManager()) store_ = std::make_unique<CacheManagerReportStore>(*env.cacheManager());
    if (env.domainLimit() && env.domainChecker() != nullptr) {
      domainChecker_ = std::make_unique<ReportDomainChecker>(*env.domainChecker());
    }
    generic_ = std::make_unique<GenericReportService>(helper_, clock_, store_.get(), log_,
                                                      domainChecker_.get());
    service_ = std::make_unique<ReportService>(*generic_, clock_, log_, counters_);
    service_->setTransportFacility(env.transportFacility());
    service_->setTransportHelper(&helper_);
    if (env.networkMonitor()) {
      // The slots capture this and use service_ directly, so they must be disconnected before the
      // service is destroyed. The destructor does that with disconnectAllSignals().
      env.networkMonitor()->networkTypeChanged.connect(
          this, [this](bool, int, int type) { service_->onNetworkChanged(static_cast<uint32_t>(type)); });
    }
    if (env.transportFacility() != nullptr) {
      env.transportFacility()->changeSignal.connect(this, [this](int) { service_->onTransportChanged(); });
    }
    // Runs after service_ is assigned because the host's callbacks can lead to lbsHost(), whose
    // vendor id functions dereference service_.
    service_->attachSources(sourcesHost());
    // Servers and link type given after the service started (an
    // application's parameters come once its service is up) take effect
    // without waiting for a network change.
    commons::ConfigObserver::add(
        watches_,
        {"rtc.report.specific_servers", "rtc.report.specific_servers_priority",
         "rtc.report.link_type"},
        ref_->refId(), [this] { service_->onServerSettingsChanged(); }, &settleTimer_,
        kServerSettingsSettleMs);
  }
  ~EnvironmentReport() override {
    // Sources of new calls go first: the watches with their settle timer, then the object their
    // callbacks are tied to, then the signals. Resetting service_ earlier would leave callbacks
    // that dereference a null pointer.
    commons::ConfigObserver::removeAll(watches_, &settleTimer_);
    ref_.reset();
    disconnectAllSignals();
    // The service runs a pending delayed report as it goes; the statistics
    // then include it.
    service_.reset();
    if (generic_) generic_->dumpStats();
    // Released by hand after the service, which refers to it. The store and the domain checker it
    // points to are declared earlier, so they are destroyed later.
    generic_.reset();
  }

  ReportService& service() { return *service_; }

 private:
  // Names the cache and the access point client. An empty app id gives "global", so its server
  // cache is called "global/report"; app id "abc" gives "abc/report".
  std::string scopeName() const { return env_.appId().empty() ? "global" : env_.appId(); }

  ReportSourcesHost sourcesHost() {
    ReportSourcesHost host;
    host.resolver = &env_;
    ap::ServiceEnvironment* env = &env_;
    // Reads the area code on each call, so a configuration changed later is followed.
    host.reportDomain = [env] {
      return env->getPredefinedDomain(kReportDomainType,
                                      static_cast<int>(env->configuration().areaCode));
    };
    host.serverCache =
        std::make_unique<commons::KvCache>(scopeName() + "/report", env_.cacheStorage());
    // Each requester gets a freshly built host. The lambda captures this, so it must not be called
    // once this object is gone.
    host.createRequester = [this](IReportServerRequester::ServersCallback callback) {
      return std::make_unique<ReportServerLbs>(lbsHost(), std::move(callback), log_);
    };
    if (env_.networkMonitor()) {
      host.networkType = static_cast<uint32_t>(env_.networkMonitor()->networkType());
    }
    // The same condition as for creating domainChecker_, so the expiry is set just when the limit
    // is really enforced through a checker. Otherwise the host keeps its default.
    if (env_.domainLimit() && env_.domainChecker() != nullptr) {
      host.domainLimitExpireS = env_.domainChecker()->getTimeoutSeconds();
    }
    return host;
  }

  ReportLbsHost lbsHost() {
    ReportLbsHost host;
    ap::ServiceEnvironment* env = &env_;
    const std::string scope = scopeName();
    host.createClient = [env, scope](ap::IAccessPointVisitor* visitor) {
      // The manager is looked up at call time, and without one the caller gets an empty client
      // pointer.
      if (env->apManager() == nullptr) return ap::ApClientPtr();
      return env->apManager()->CreateClient(visitor, env->ipstackSelector(), scope, "", 0);
    };
    host.configuredApList = [](std::vector<std::string>& addresses, uint16_t& port) {
      int32_t configured = 0;
      ap::ApBase::readConfiguredApList(&addresses, &configured);
      // Clamping before the narrowing cast keeps an out-of-range port from wrapping: 70000 becomes
      // 65535, where the cast alone would give 4464, and -1 becomes 0.
      port = static_cast<uint16_t>(std::clamp(configured, 0, 65535));
      // Success depends on the addresses alone; a list with port 0 still counts as configured.
      return !addresses.empty();
    };
    host.initializeApList = [env](bool reinitialise) {
      if (env->apBase() != nullptr) env->apBase()->initializeApList(reinitialise);
    };
    host.scopeName = scope;
    host.areaName = [env] { return env->getAreaName(); };
    // This and the next three functions ask the configuration service when called, not when the
    // host is built, and answer with an empty string if there is no service.
    host.sdkVersion = [env] {
      return env->configService() != nullptr ? env->configService()->detail().version
                                             : std::string();
    };
    host.systemText = [env] {
      return env->configService() != nullptr ? env->configService()->detail().system
                                             : std::string();
    };
    host.deviceText = [env] {
      return env->configService() != nullptr ? env->configService()->detail().device
                                             : std::string();
    };
    host.customizedTag = [env] {
      return env->configService() != nullptr ? env->configService()->getCustomizedTag()
                                             : std::string();
    };
    // Evaluated anew for each call, whereas helper_ was given the value once, in the constructor.
    host.cryptoAccess = [env] { return reportCryptoAccess(*env); };
    host.vendorId = [this] { return service_->getVendorId(); };
    host.setVendorId = [this](uint32_t id) { service_->setVendorId(id); };
    host.wallMs = [] { return xpal_time_ms(); };
    return host;
  }

  // Held by reference and captured as a raw pointer in the host callbacks, so the environment must
  // outlive this object.
  ap::ServiceEnvironment& env_;
  ReportTransportHelper helper_;
  ReportClock clock_;
  ReportLogSink log_;
  CounterCollectorReportBuilder counters_;
  std::unique_ptr<CacheManagerReportStore> store_;
  std::unique_ptr<ReportDomainChecker> domainChecker_;
  std::unique_ptr<GenericReportService> generic_;
  std::unique_ptr<ReportService> service_;
  // Owns the watches' callbacks: none runs once it is gone.
  base::XpalRefPtr<base::XpalRefObject> ref_;
  commons::ConfigObserver::Handles watches_;
  commons::ConfigObserver::TimerSlot settleTimer_;
};

// The call layer's view of a report service. Held by the process globals,
// it reaches the service only while the environment keeps it; a view over a
// reference serves the delayed task, which runs while the service is there.
class RtcReportServiceView final : public rtc::IRtcReportService {
 public:
  // Holding the owner weakly means that a view kept in the globals does not prolong the service's
  // life.
  explicit RtcReportServiceView(std::weak_ptr<commons::ReportService> owner)
      : owner_(std::move(owner)) {}
  explicit RtcReportServiceView(ReportService& service) : direct_(&service) {}

  int32_t dnsParsedTimeMs() const override {
    // Keeping the Held local for the whole call matters: its shared pointer prevents the service
    // from being destroyed halfway through. The other methods follow the same pattern.
    const Held held = hold();
    // -1 is the answer when the service is gone.
    return held.service != nullptr ? held.service->dnsParsedTimeMs() : -1;
  }
  void setPendingStatsTask(std::function<void(rtc::IRtcReportService&)> task,
                           uint32_t delayMs) override {
    const Held held = hold();
    // With no service the task is dropped, not kept for a later one.
    if (held.service == nullptr) return;
    held.service->scheduleDelayedReport(
        [task = std::move(task)](ReportService& service) {
          // Built on the stack over the running service, so the task may use this view only until
          // it returns and must not store its address.
          RtcReportServiceView view(service);
          if (task) task(view);
        },
        delayMs);
  }
  std::optional<rtc::ReportDeliveryStats> getStats(int category) const override {
    const Held held = hold();
    ReportLinkStats::Counts counts;
    // The null test has to come first, as the second operand dereferences the service. A missing
    // service and a category the service has no counts for look the same to the caller.
    if (held.service == nullptr || !held.service->getDeliveryStats(category, counts)) {
      return std::nullopt;
    }
    rtc::ReportDeliveryStats stats;
    stats.totalSent = static_cast<int32_t>(counts.sent);
    stats.totalAcked = static_cast<int32_t>(counts.acked);
    // The "valid" figures come from the unique and first-acknowledged counters, the "total" ones
    // from the plain counters. For example, uniqueSent 8 with sent 10 gives validSent 8 and
    // totalSent 10.
    stats.validSent = static_cast<int32_t>(counts.uniqueSent);
    stats.validAcked = static_cast<int32_t>(counts.firstAcked);
    return stats;
  }
  void setLocalApConfig(const ap::ApServerConfig& config) override {
    const Held held = hold();
    if (held.service != nullptr) held.service->setLocalApConfig(config);
  }
  void flushDelayedReport() override {
    const Held held = hold();
    if (held.service != nullptr) held.service->flushDelayedReport();
  }
  bool setDebugServer(const std::string& host, int port) override {
    const Held held = hold();
    // Reports false both when the service is gone and when it turns the server down.
    return held.service != nullptr && held.service->setDebugServer(host, port);
  }
  void setSharedSocket(bool shared) override {
    const Held held = hold();
    if (held.service != nullptr) held.service->setSharedSocket(shared);
  }
  int32_t sendReportPayload(const void* data, size_t length, int32_t qos, int32_t kind,
                            int64_t reportId) override {
    const Held held = hold();
    // A missing service yields -7 before any payload is copied; otherwise the service's own result
    // is passed through.
    if (held.service == nullptr) return -7;
    std::string payload;
    // Null data is sent on as an empty payload whatever length says, since assigning from a null
    // pointer with a nonzero length is undefined.
    if (data != nullptr) payload.assign(static_cast<const char*>(data), length);
    return held.service->sendReportPayload(std::move(payload), qos, kind, std::nullopt, reportId);
  }

 private:
  // The raw pointer is valid only as long as keep lives, or, for a direct view, as long as the
  // referenced service does. Callers test service, not keep.
  struct Held {
    std::shared_ptr<commons::ReportService> keep;
    ReportService* service = nullptr;
  };
  Held hold() const {
    // A direct view has no owner to lock, so keep stays empty and whoever made the view must keep
    // the service alive.
    if (direct_ != nullptr) return {nullptr, direct_};
    Held held{owner_.lock(), nullptr};
    // A live service of another class also ends up as null, and the callers then treat it as if it
    // were gone.
    if (held.keep) held.service = dynamic_cast<ReportService*>(held.keep.get());
    return held;
  }

  std::weak_ptr<commons::ReportService> owner_;
  ReportService* direct_ = nullptr;
};

// The statistics collector of the process globals, made now when the
// globals know how; null when there is none of the report kind.
RtcStatsCollector* globalsStatsCollector(bool ensure) {
  rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
  // With ensure set the globals may create the collector; without it this only looks up the
  // current one. Teardown uses the plain lookup so that it does not create a collector just to
  // leave it.
  rtc::IRtcStatsCollector* collector =
      ensure ? globals.ensureStatsCollector() : globals.statsCollector();
  return dynamic_cast<RtcStatsCollector*>(collector);
}

// The event, metadata and statistics reporters over one report service,
// registered with the engine's dispatchers and statistics collector while
// they live. Main queue.
class EnvironmentReporters final : public ap::ServiceReporters {
 public:
  EnvironmentReporters(IReportSink& sink, rtc::RtcEventReportDispatcher* events,
                       rtc::RtcMetadataReportDispatcher* metadata)
      : events_(events),
        metadata_(metadata),
        eventReporter_(std::make_shared<RtcEventReporterOrvid>(&sink)),
        metadataReporter_(std::make_shared<RtcEventReporterMetadata>(&sink)),
        statsReporter_(std::make_unique<RtcStatsReporterOrvid>(&sink)) {
    // The dispatchers may be null, in which case that reporter exists but is not registered. The
    // sink is passed to the reporters as a raw pointer, so the service must outlive this object.
    if (events_ != nullptr) events_->addReporter(eventReporter_);
    if (metadata_ != nullptr) metadata_->addReporter(metadataReporter_);
    statsCollector_ = globalsStatsCollector(true);
    if (statsCollector_ != nullptr) statsCollector_->addSnapshotSink(statsReporter_.get());
  }
  ~EnvironmentReporters() override {
    // Reporters are removed by address, so each removal has to come before the reset that gives up
    // the pointer.
    if (events_ != nullptr) events_->removeReporter(eventReporter_.get());
    eventReporter_.reset();
    if (metadata_ != nullptr) metadata_->removeReporter(metadataReporter_.get());
    metadataReporter_.reset();
    // Only the collector it joined may still hold it; a replaced one is
    // gone (and never reached again).
    if (statsCollector_ != nullptr && statsCollector_ == globalsStatsCollector(false)) {
      statsCollector_->removeSnapshotSink(statsReporter_.get());
    }
    statsReporter_.reset();
  }

 private:
  rtc::RtcEventReportDispatcher* events_;
  rtc::RtcMetadataReportDispatcher* metadata_;
  std::shared_ptr<RtcEventReporterOrvid> eventReporter_;
  std::shared_ptr<RtcEventReporterMetadata> metadataReporter_;
  std::unique_ptr<RtcStatsReporterOrvid> statsReporter_;
  RtcStatsCollector* statsCollector_ = nullptr;
};

std::unique_ptr<ap::ServiceReporters> makeEnvironmentReporters(ap::ServiceEnvironment&,
                                                               commons::ReportService& service) {
  // Reporters can be made only over this module's own service class. For another one the result is
  // null and nothing is registered.
  auto* sink = dynamic_cast<ReportService*>(&service);
  if (sink == nullptr) return nullptr;
  rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
  return std::make_unique<EnvironmentReporters>(*sink, globals.eventReportDispatcher(),
                                                globals.metadataReportDispatcher());
}

void installRegisteredReportServiceFactory(ap::ServiceEnvironmentHost& host) {
  // The local access-point manager's configuration reaches the report
  // servers' sources; the facility keeps no fallback connector to drop.
  host.createLocalApManager = ap::makeLocalApManagerFactory(
      [](const ap::ApServerConfig& config) {
        // The service is looked up whenever a configuration arrives, so one that comes while the
        // current environment has no report service is dropped here.
        if (ReportService* service = environmentReportService(ap::getServiceEnvironment())) {
          service->setLocalApConfig(config);
        }
      },
      {});
  host.createReportService = [](ap::ServiceEnvironment& env) {
    std::shared_ptr<commons::ReportService> service = makeEnvironmentReportService(env);
    // The globals receive a view instead of the service itself, and the returned pointer stays the
    // owning one. Creating a service again replaces the view handed over before.
    rtc::RtcGlobals::instance().setReportService(std::make_shared<RtcReportServiceView>(service));
    return service;
  };
  host.createReporters = &makeEnvironmentReporters;
}

}  // namespace

void registerReportServiceFactory() {
  rtc::RtcGlobals::setEnvironmentHostInstaller(&installRegisteredReportServiceFactory);
}

std::shared_ptr<commons::ReportService> makeEnvironmentReportService(
    ap::ServiceEnvironment& environment) {
  auto owner = std::make_shared<EnvironmentReport>(environment);
  // Taken before owner is moved from on the next line; combining the two would make the result
  // depend on argument evaluation order.
  commons::ReportService* service = &owner->service();
  // The aliasing constructor yields a pointer to the service that shares ownership of the whole
  // EnvironmentReport. Releasing the last copy therefore runs its ordered teardown, not just the
  // service's destructor.
  return std::shared_ptr<commons::ReportService>(std::move(owner), service);
}

// Sets only the service factory. Unlike the registered installer, it publishes no view to the
// globals and sets up neither reporters nor a local access point manager.
void installReportServiceFactory(ap::ServiceEnvironmentHost& host) {
  host.createReportService = [](ap::ServiceEnvironment& env) {
    return makeEnvironmentReportService(env);
  };
}

ReportService* environmentReportService(const ap::ServiceEnvironment* environment) {
  if (environment == nullptr) return nullptr;
  // The cast passes a null service through as null and also gives null for another service class,
  // so callers need just one check.
  return dynamic_cast<ReportService*>(environment->getReportService());
}

}  // namespace zorva::report
