/*
 * Answers the call events' questions about the process from the engine globals and the installed
 * service environment. Components are looked up at each call and not cached, so one that appears
 * or goes between two calls is noticed by the next. The service facts go through env(), and
 * monitor() and facility() build on it, so a missing environment takes the same null path as a
 * missing component and ends in a zero, empty or null result. The one piece of state is the flag
 * behind claimMarketplaceReport().
 */
#include "rtc/events/call_events_environment.h"

#include <atomic>

#include "ap/predefine_ip_list.h"
#include "ap/service_environment.h"
#include "base/network_monitor.h"
#include "commons/cache_manager.h"
#include "commons/config/config_service.h"
#include "commons/system_info.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "tracer/api_logger.h"
#include "tracer/metadata_report_policy.h"
#include "tracer/tracer_records.h"
#include "transport/transport_facility.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {

namespace {

// The engine globals and the installed service environment, read at each
// call: either may come and go between calls.
class GlobalCallEventsEnvironment final : public CallEventsEnvironment {
 public:
  void report(const IEvent& event) override {
    if (RtcEventReportDispatcher* d = RtcGlobals::instance().eventReportDispatcher()) {
      d->report(&event);
    }
  }

  std::string appId() override { return env() ? env()->appId() : std::string(); }
  // The environment keeps no device id, service id or application type of
  // its own yet.
  std::string deviceId() override { return {}; }
  std::string serviceId() override { return {}; }
  int32_t areaCode() override {
    return env() ? static_cast<int32_t>(env()->configuration().areaCode) : 0;
  }
  int32_t appType() override { return 0; }
  std::string advancedAreaName() override {
    ap::PredefineIpList* ips = env() ? env()->predefinedIps() : nullptr;
    return ips ? ips->advancedAreaName() : std::string();
  }
  bool domainCheckEnabled() override { return env() && env()->domainLimit(); }
  uint32_t apLinkType() override { return env() ? env()->getApLinkType() : 0; }
  std::string customizedTag() override {
    commons::ConfigService* c = env() ? env()->configService() : nullptr;
    return c ? c->getCustomizedTag() : std::string();
  }
  int32_t cachedVid() override {
    commons::IdCache* c = env() ? env()->idCache() : nullptr;
    return c ? c->getVid() : 0;
  }
  std::string installId() override {
    commons::IdCache* c = env() ? env()->idCache() : nullptr;
    return c ? c->installId() : std::string();
  }
  // exchange returns the flag's old value: the first call finds false and returns true, the second
  // finds true and returns false. Nothing sets the flag back, so a caller that claims and then
  // does not report uses up the process's one turn.
  bool claimMarketplaceReport() override { return !marketplaceReported_.exchange(true); }
  CallNetworkFacts network() override {
    // Without a monitor the record keeps its defaults: network type and signal level -1, subtype
    // and RSSI 0.
    CallNetworkFacts f;
    if (base::NetworkMonitor* m = monitor()) {
      const base::NetworkInfo& info = m->networkInfo();
      f.networkType = m->networkType();
      f.subType = info.subtype;
      f.signalLevel = info.level;
      f.rssi = info.rssi;
    }
    return f;
  }
  std::set<std::string> interfaceNames() override {
    base::NetworkMonitor* m = monitor();
    return m ? m->interfaceNames() : std::set<std::string>();
  }
  int32_t vpnStatus() override {
    base::NetworkMonitor* m = monitor();
    return m ? m->vpnStatus() : 0;
  }
  int32_t proxyType() override {
    ::transport::TransportFacility* f = facility();
    return f ? f->GetProxyType() : 0;
  }
  std::string proxyAddress() override {
    ::transport::TransportFacility* f = facility();
    return f ? f->GetProxyServerText() : std::string();
  }
  // No process-wide audio session configuration carries such an option.
  bool simulator() override { return false; }
  std::string cpuName() override { return commons::getCpuName(); }
  std::string sdkVersion() override { return getZorvaSdkVersion(nullptr); }
  int32_t sdkBuild() override {
    int build = 0;
    getZorvaSdkVersion(&build);
    return build;
  }
  std::string newUuid() override { return commons::generateUuid(); }
  ExtensionInventory extensions() override {
    ExtensionInventory inventory;
    ExtensionProviderRegistry* registry = ExtensionProviderRegistry::instance();
    if (registry == nullptr) return inventory;
    std::map<std::string, ProviderDeclaration> declarations;
    registry->collectExtensionReport(declarations, inventory.extensions);
    // Provider names come from the declarations, not from the keys of extensions, so a declared
    // provider without an entry there is still listed.
    for (const auto& entry : declarations) inventory.providers.insert(entry.first);
    return inventory;
  }

  IRtcReportService* reportService() override { return RtcGlobals::instance().reportService(); }
  void updateReporterContext(const tracer::MetadataContext& context) override {
    RtcGlobals& g = RtcGlobals::instance();
    // The two reporters are tested separately, so a missing one does not keep the context from the
    // other.
    if (tracer::ITracerReporter* api = g.apiReporter()) api->updateContext(context);
    if (tracer::ITracerReporter* feature = g.featureReporter()) feature->updateContext(context);
  }
  void reapplyMetadataPolicy() override { tracer::MetadataReportPolicy::instance().reload(); }

  // The result points into the monitor itself, so it may be used only while that monitor exists.
  InterfacesSignal* interfacesSignal() override {
    base::NetworkMonitor* m = monitor();
    return m ? &m->interfacesChanged : nullptr;
  }
  ProxySignal* proxySignal() override {
    ::transport::TransportFacility* f = facility();
    return f ? &f->proxyChangeSignal : nullptr;
  }

 private:
  static ap::ServiceEnvironment* env() { return ap::getServiceEnvironment(); }
  static base::NetworkMonitor* monitor() {
    // get() yields a plain pointer that keeps nothing alive; the monitor must stay owned elsewhere
    // while a caller uses it.
    return env() ? env()->networkMonitor().get() : nullptr;
  }
  static ::transport::TransportFacility* facility() {
    return env() ? env()->transportFacility() : nullptr;
  }

  std::atomic<bool> marketplaceReported_{false};
};

}  // namespace

CallEventsEnvironment& defaultCallEventsEnvironment() {
  // Created on first use and never deleted, so references kept by call events stay valid until the
  // process ends, and the marketplace flag lasts as long. The static's initialisation runs once
  // even if two threads arrive together.
  static GlobalCallEventsEnvironment* environment = new GlobalCallEventsEnvironment();
  return *environment;
}

}  // namespace zorva::rtc
