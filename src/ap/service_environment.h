// The process-wide home of what the engine needs besides the service object:
// a copy of the service configuration with this device's and run's identity
// texts, the network monitor, the transport facility and the platform shim,
// the platform's audio bridge, the access-point machinery (transport
// creator, manager, base server list, IP-stack selector), the DNS machinery,
// the cache database members and the remote-configuration requester. Every
// subsystem reaches it through getServiceEnvironment. Log tag "[BS]".
//
// Lifecycle: constructed (by the process globals) -> configure (state 0,
// ends with initialize: state 1, ready) -> cleanup (state 2) -> destroyed.
// Members that other subsystems build are made through the factories of
// ServiceEnvironmentHost; a missing factory leaves the member empty.
//
// Threading: everything runs on the main queue except setCachedValue /
// cachedValue (under an xpal reader-writer lock), state() and the getters of
// fixed texts.
#ifndef ZP_AP_SERVICE_ENVIRONMENT_H
#define ZP_AP_SERVICE_ENVIRONMENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_base.h"
#include "ap/ap_records.h"
#include "ap/domain_resolver.h"
#include "ap/service_configuration.h"
#include "base/network_monitor.h"
#include "base/xpal_wrappers.h"

namespace transport {
class PlatformShim;
class TransportFacility;
}  // namespace transport

namespace zorva::commons {
class CacheManager;
class IKeyValueStore;
class INameResolver;
class IdCache;
class ServerCertCache;
class ScopedRegistration;
class ConfigService;
class ReportService;
class XdumpHandler;
struct CrashEventReport;
}  // namespace zorva::commons

namespace zorva::rtc {
class IEvent;
}  // namespace zorva::rtc

namespace zorva::ap {

class AccessPointManager;
class ApBase;
class ApTransportCreator;
class DnsInfo;
class DomainChecker;
class IApTransportFacility;
class ILocalApManager;
class IpstackSelectorAdapter;
class PredefineIpList;
class PlatformBridge;
class PreAllocateApManager;
struct DnsParseReport;
class ServiceEnvironment;

// Configuration keys the environment reads.
inline constexpr char kEnableCryptoAccessKey[] = "rtc.enable_crypto_access";
inline constexpr char kApLinkTypeKey[] = "rtc.ap_link_type";
inline constexpr char kEnableApObfKey[] = "rtc.enable_ap_obf";
inline constexpr char kEnableLongConnectionApKey[] = "rtc.enable_long_connection_ap";
inline constexpr char kApEnableSniKey[] = "rtc.ap_enable_sni";
inline constexpr char kDnsReportKey[] = "rtc.dns_report";
inline constexpr char kIgnoreCertificateKey[] = "rtc.ignore_certificate";
inline constexpr char kEnableTdsRequestKey[] = "rtc.enable_tds_request";
inline constexpr char kEnableDnsKey[] = "rtc.enable_dns";

// Environment states.
inline constexpr int kEnvironmentConfiguring = 0;
inline constexpr int kEnvironmentReady = 1;
inline constexpr int kEnvironmentCleaningUp = 2;

// The name of an access-point link type: 0 "udp+tcp", 1 "nyt+tcp", 2
// "udp+tcptls", 3 "nyt+tcptls", 4 "nyt-zerortt+tcp", 5 "nyt-zerortt+tcptls",
// else "unknown". Never null.
const char* transportTypeName(int linkType);

// The SNI domain of access-point traffic: the built-in one unless
// "rtc.ap_enable_sni" is present and false (then empty).
std::string getApSniDomain();

// The transport facility as the environment holds it: the facility users
// reach, and the view of it that the access-point transport creator uses.
struct ServiceTransportFacility {
  std::shared_ptr<transport::TransportFacility> facility;
  std::shared_ptr<IApTransportFacility> apView;
};

// The audio device record handed to the audio session manager.
struct ServiceDeviceRecord {
  uint32_t value = 0;
  bool flag = false;
  int32_t first = -777;
  int32_t second = 0;
  int32_t third = -1;

  bool operator==(const ServiceDeviceRecord&) const = default;
};

// The report layer's reporters as the environment holds them: an owner
// whose destruction unregisters and deletes them.
class ServiceReporters {
 public:
  virtual ~ServiceReporters() = default;
};

// What the environment takes from the process globals and from the
// subsystems built around it. Every member may be empty.
struct ServiceEnvironmentHost {
  // The process's cache database (may give null).
  std::function<std::shared_ptr<commons::IKeyValueStore>()> cacheStorage;
  // The process's resolver; borrowed, outlives the environment.
  commons::INameResolver* resolver = nullptr;
  // The SDK version text.
  std::function<std::string()> sdkVersion;
  // Fills a network description (default: the host's interfaces and routes).
  base::NetworkMonitor::Collector networkCollector;
  std::function<std::shared_ptr<transport::PlatformShim>(ServiceEnvironment&)> createPlatformShim;
  // The host platform's own bridge to its audio side; without one (or when
  // it gives null) the environment keeps the generic bridge.
  std::function<std::unique_ptr<PlatformBridge>(ServiceEnvironment&)> createPlatformBridge;
  // Default: a facility over the shim (none without a shim).
  std::function<ServiceTransportFacility(ServiceEnvironment&,
                                         const std::shared_ptr<transport::PlatformShim>&)>
      createTransportFacility;
  // Default: timers of the platform shim (else of the main queue), the
  // facility's access-point view and the built-in SNI domain as the name
  // TLS access points are checked against.
  std::function<std::unique_ptr<ApTransportCreator>(ServiceEnvironment&)> createApTransportCreator;
  std::function<std::shared_ptr<ILocalApManager>(ServiceEnvironment&)> createLocalApManager;
  std::function<std::shared_ptr<commons::ConfigService>(ServiceEnvironment&, const ApRequestDetail&,
                                                        bool enabled)>
      createConfigService;
  std::function<std::shared_ptr<PreAllocateApManager>(ServiceEnvironment&)>
      createPreAllocateApManager;
  // The report service, made at the end of initialisation (src/ap does not
  // link the report layer: it installs this).
  std::function<std::shared_ptr<commons::ReportService>(ServiceEnvironment&)> createReportService;
  // The reporters over the report service just made, registered with the
  // engine's dispatchers (the event, statistics and metadata reporters);
  // destroying the result unregisters and deletes them. Made right after
  // the report service, destroyed right before it.
  std::function<std::unique_ptr<ServiceReporters>(ServiceEnvironment&, commons::ReportService&)>
      createReporters;
  // The engine's event dispatcher: the events this layer raises (DNS
  // lookups, pre-allocated joins) go there. The event stays the caller's.
  std::function<void(const rtc::IEvent&)> reportEvent;
  // Where the crash events of earlier runs go (main queue); empty: they are
  // only logged. The dumps themselves are uploaded either way.
  std::function<void(const commons::CrashEventReport&)> reportCrashEvent;
};

class ServiceEnvironment : public IDomainResolver {
 public:
  explicit ServiceEnvironment(ServiceEnvironmentHost host = {});
  // Frees whatever cleanup left, in reverse order of the members.
  ~ServiceEnvironment() override;
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

  // ---- lifecycle (main queue) ----
  // Takes the app id, the data directory when one is given, and the cache
  // database.
  void prepare(const ZorvaServiceConfigEx& config);
  // Copies the configuration, fills the identity texts and the cache
  // members, then initialize().
  void configure(const ZorvaServiceConfigEx& config);
  // Copies the configuration again and takes its identity text.
  void updateConfig(const ZorvaServiceConfigEx& config);
  // Tears the members down in their fixed order and removes the
  // configuration tree from the object store; state() reads 2 afterwards.
  void cleanup();

  // ---- link type and TLS ----
  // The configured link type when crypto is available and allowed; else 4
  // for link types 4 and 5, 0 for the others.
  uint32_t getApLinkType() const;
  // Stores link types up to 5; ignores larger ones.
  void setApLinkType(int32_t linkType);
  static std::string getDefaultSniDomain();
  bool ignoreCertificate() const { return ignoreCertificate_; }
  bool nytVosEnabled() const { return nytVosEnabled_; }

  // ---- predefined lists (fall back to the built-in tables) ----
  std::vector<std::string> getPredefinedIpList(int type, int area) const;
  std::string getPredefinedDomain(int type, int area) const;
  std::string getAreaName() const;

  // What an ApBase over one of the environment's access-point stacks takes:
  // the predefined lists, the environment's resolver and DNS cache, the
  // network monitor's change signal and domain limiting. The environment
  // must outlive every ApBase made with it.
  ApBaseEnvironment apBaseEnvironment();

  // ---- cached values (any thread) ----
  void setCachedValue(const std::string& key, const std::string& value);
  std::string cachedValue(const std::string& key) const;

  // ---- IDomainResolver ----
  // Nothing when "rtc.enable_dns" is "false". Otherwise, unless domains are
  // limited, a cached answer is given at once (and fresh answers are cached
  // later); then the resolver is asked, for IPv6 when the network prefers it.
  std::unique_ptr<DnsRequestHandle> resolveDomain(int qid, const std::string& domain,
                                                  DomainResolveCallback callback,
                                                  bool useCache) override;

  // ---- getters ----
  int state() const { return state_.load(); }
  const ZorvaServiceConfigEx& configuration() const { return configuration_; }
  const std::string& appId() const { return appId_; }
  const std::string& identityText() const { return identityText_; }
  const std::string& osDescription() const { return osDescription_; }
  const std::string& deviceType() const { return deviceType_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& dataDirectory() const { return dataDirectory_; }
  const std::string& workingDirectory() const { return workingDirectory_; }
  const std::string& launchId() const { return launchId_; }
  const std::string& sessionId() const { return sessionId_; }
  // The current session id; a fresh one takes its place.
  std::string takeAndRenewSessionId();
  bool domainLimit() const { return domainLimit_; }
  bool cryptoAvailable() const { return cryptoAvailable_; }
  const ServiceDeviceRecord& deviceRecord() const { return deviceRecord_; }

  const std::shared_ptr<commons::IKeyValueStore>& cacheStorage() const { return cacheStorage_; }
  const std::shared_ptr<commons::CacheManager>& cacheManager() const { return cacheManager_; }
  commons::IdCache* idCache() const { return idCache_.get(); }
  commons::ServerCertCache* certificateCache() const { return certificateCache_.get(); }
  const std::shared_ptr<base::NetworkMonitor>& networkMonitor() const { return networkMonitor_; }
  IpstackSelectorAdapter* ipstackSelector() const { return ipstackSelector_.get(); }
  const std::shared_ptr<transport::PlatformShim>& getPlatformShim() const { return platformShim_; }
  // Running from initialisation until cleanup; null before and after.
  PlatformBridge* platformBridge() const { return platformBridge_.get(); }
  transport::TransportFacility* transportFacility() const {
    return transportFacility_.facility.get();
  }
  ApTransportCreator* apTransportCreator() const { return apTransportCreator_.get(); }
  AccessPointManager* apManager() const { return apManager_.get(); }
  ApBase* apBase() const { return apBase_.get(); }
  PredefineIpList* predefinedIps() const { return predefinedIps_; }
  DomainChecker* domainChecker() const { return domainChecker_.get(); }
  DnsInfo* dnsInfo() const { return dnsInfo_.get(); }
  commons::INameResolver* dnsResolver() const { return dnsResolver_; }
  ILocalApManager* localApManager() const { return localApManager_.get(); }
  commons::ConfigService* configService() const { return configService_.get(); }
  PreAllocateApManager* preAllocateApManager() const { return preAllocateApManager_.get(); }
  // Made by initialisation and started at once (its settings file decides
  // whether it attaches to dumps and uploads them); gone after cleanup.
  commons::XdumpHandler* dumpHandler() const { return dumpHandler_.get(); }
  // The report service, null while none is installed. Main queue.
  commons::ReportService* getReportService() const { return reportService_.get(); }
  // Hands an event to the engine's event dispatcher (nothing without one).
  void reportEvent(const rtc::IEvent& event) const {
    if (host_.reportEvent) host_.reportEvent(event);
  }
  void setReportService(std::shared_ptr<commons::ReportService> service) {
    reportService_ = std::move(service);
  }

 private:
  class DnsObserver;
  class DumpBridge;

  void initialize();
  void fillTexts(const ZorvaServiceConfigEx& config);
  void takeLogFilePath(const ZorvaServiceConfigEx& config);
  // Points the copy's texts at the environment's own.
  void pointConfigurationTexts();
  void releasePredefinedIps();
  std::unique_ptr<ApTransportCreator> makeDefaultApTransportCreator();
  void startDumpHandler();

  // Fixed after construction.
  const ServiceEnvironmentHost host_;

  // Members, in the order cleanup and the destructor rely on.
  ZorvaServiceConfigEx configuration_;
  std::atomic<int32_t> state_{kEnvironmentConfiguring};
  std::string appId_;
  std::string identityText_;
  std::string osDescription_;
  std::string deviceType_;
  std::string osVersion_;
  std::string dataDirectory_;
  std::string workingDirectory_;
  const std::string sixthText_;
  // The copy's log path, when one was given.
  std::optional<std::string> logFilePath_;
  std::string launchId_;
  std::map<std::string, std::string> cachedValues_;  // guarded by lock_
  std::shared_ptr<commons::CacheManager> cacheManager_;
  commons::INameResolver* dnsResolver_ = nullptr;
  std::shared_ptr<base::NetworkMonitor> networkMonitor_;
  std::unique_ptr<IpstackSelectorAdapter> ipstackSelector_;
  ServiceDeviceRecord deviceRecord_;
  std::unique_ptr<PlatformBridge> platformBridge_;
  std::shared_ptr<commons::IKeyValueStore> cacheStorage_;
  std::shared_ptr<transport::PlatformShim> platformShim_;
  std::unique_ptr<ApTransportCreator> apTransportCreator_;
  std::unique_ptr<AccessPointManager> apManager_;
  std::unique_ptr<ApBase> apBase_;
  ServiceTransportFacility transportFacility_;
  bool enableCryptoAccess_ = true;
  bool cryptoAvailable_ = false;
  int32_t apLinkType_ = 3;
  bool nytVosEnabled_ = true;
  std::shared_ptr<commons::ConfigService> configService_;
  std::shared_ptr<commons::ReportService> reportService_;
  // Over reportService_; goes before it.
  std::unique_ptr<ServiceReporters> reporters_;
  // One reference, released on the main queue when it is the last.
  PredefineIpList* predefinedIps_ = nullptr;
  std::unique_ptr<commons::IdCache> idCache_;
  std::unique_ptr<commons::ServerCertCache> certificateCache_;
  bool domainLimit_ = false;
  std::unique_ptr<DomainChecker> domainChecker_;
  std::string sessionId_;
  std::shared_ptr<PreAllocateApManager> preAllocateApManager_;
  std::shared_ptr<ILocalApManager> localApManager_;
  bool ignoreCertificate_ = false;
  std::shared_ptr<DnsInfo> dnsInfo_;
  std::shared_ptr<DnsObserver> dnsObserver_;
  std::unique_ptr<commons::ScopedRegistration> dnsRegistration_;
  // The handler borrows the bridge and uploads over the transport facility,
  // so it is declared after both and goes first.
  std::unique_ptr<DumpBridge> dumpBridge_;
  base::XpalRefPtr<commons::XdumpHandler> dumpHandler_;
  mutable base::XpalRwLock lock_;
};

// The process's environment, or null when there is none. Any thread; the
// object itself is used on the main queue.
ServiceEnvironment* getServiceEnvironment();
// For the process globals: makes `environment` (not owned; null for none)
// the one getServiceEnvironment returns, and returns the previous one.
ServiceEnvironment* setServiceEnvironment(ServiceEnvironment* environment);

}  // namespace zorva::ap

#endif  // ZP_AP_SERVICE_ENVIRONMENT_H
