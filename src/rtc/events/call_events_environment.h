// What the call events read and reach outside their call: the process-wide
// event dispatcher, the service environment's facts (application and
// device, id cache, network monitor, transport facility), the extension
// registry, the report service and the metadata reporters. The default
// reads the engine globals; every member is null-safe there (an absent
// component gives an empty or zero value and takes nothing).
//
// Threading: main queue.
#ifndef ZP_RTC_EVENTS_CALL_EVENTS_ENVIRONMENT_H
#define ZP_RTC_EVENTS_CALL_EVENTS_ENVIRONMENT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/signal.h"

namespace zorva::tracer {
struct MetadataContext;
}  // namespace zorva::tracer

namespace zorva::rtc {

class IEvent;
class IRtcReportService;

// The network monitor's current record.
struct CallNetworkFacts {
  int32_t networkType = -1;
  int32_t subType = 0;
  int32_t signalLevel = -1;
  int32_t rssi = 0;
};

// The extension registry at one moment.
struct ExtensionInventory {
  // The registered provider names.
  std::set<std::string> providers;
  // Provider name -> its extension names ("" for an extension whose full
  // name carries no provider separator).
  std::map<std::string, std::set<std::string>> extensions;
};

class CallEventsEnvironment {
 public:
  // The network monitor's interface signal: (adjust, interface names, VPN
  // status).
  using InterfacesSignal = base::Signal<int, std::set<std::string>, int>;
  // The transport facility's proxy signal: (old type, new type, server,
  // reason, public address).
  using ProxySignal = base::Signal<uint32_t, uint32_t, std::string, uint32_t, std::string>;

  virtual ~CallEventsEnvironment() = default;

  // Hands the event to the process-wide dispatcher; dropped without one.
  virtual void report(const IEvent& event) = 0;

  // ---- the service environment
  virtual std::string appId() = 0;
  virtual std::string deviceId() = 0;
  virtual std::string serviceId() = 0;
  virtual int32_t areaCode() = 0;
  virtual int32_t appType() = 0;
  virtual std::string advancedAreaName() = 0;
  virtual bool domainCheckEnabled() = 0;
  virtual uint32_t apLinkType() = 0;
  virtual std::string customizedTag() = 0;
  // The id cache's vid and install id; 0 and empty without a cache.
  virtual int32_t cachedVid() = 0;
  virtual std::string installId() = 0;
  // True once per process: the first caller reports the extension
  // inventory, every later one is told it was done.
  virtual bool claimMarketplaceReport() = 0;
  virtual CallNetworkFacts network() = 0;
  virtual std::set<std::string> interfaceNames() = 0;
  virtual int32_t vpnStatus() = 0;
  virtual int32_t proxyType() = 0;
  virtual std::string proxyAddress() = 0;
  // Whether the audio session configuration carries the simulator option,
  // switched on.
  virtual bool simulator() = 0;
  virtual std::string cpuName() = 0;
  virtual std::string sdkVersion() = 0;
  virtual int32_t sdkBuild() = 0;
  virtual std::string newUuid() = 0;
  virtual ExtensionInventory extensions() = 0;

  // ---- report layer and metadata reporters
  // Null when absent.
  virtual IRtcReportService* reportService() = 0;
  // Passes the context to the API reporter and the feature reporter.
  virtual void updateReporterContext(const tracer::MetadataContext& context) = 0;
  // The metadata report policy reads its configuration keys again.
  virtual void reapplyMetadataPolicy() = 0;

  // ---- the two process-wide signals; null when the component is absent
  virtual InterfacesSignal* interfacesSignal() = 0;
  virtual ProxySignal* proxySignal() = 0;
};

// The engine globals' environment (process-wide, never null).
CallEventsEnvironment& defaultCallEventsEnvironment();

}  // namespace zorva::rtc

#endif  // ZP_RTC_EVENTS_CALL_EVENTS_ENVIRONMENT_H
