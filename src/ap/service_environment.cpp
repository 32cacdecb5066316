#include "ap/service_environment.h"

#include <optional>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ap_report_events.h"
#include "ap/ap_defaults.h"
#include "ap/ap_transport_creator.h"
#include "ap/dns_info.h"
#include "ap/domain_checker.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/network_info_monitor.h"
#include "ap/platform_bridge.h"
#include "ap/predefine_ip_list.h"
#include "ap/predefined_domains.h"
#include "ap/transport_facility_view.h"
#include "base/log/log.h"
#include "commons/cache_manager.h"
#include "commons/config/config_service.h"
#include "commons/config/config_store.h"
#include "commons/crypto/symmetric.h"
#include "commons/dump/xdump_handler.h"
#include "commons/kv_store.h"
#include "commons/name_resolver.h"
#include "commons/system_info.h"
#include "transport/obfuscator_settings.h"
#include "transport/platform_shim.h"
#include "transport/upload/dump_uploader.h"
#include "xpal/xpal.h"

namespace zorva::ap {

namespace {

constexpr char kServiceEnvTag[] = "[BS]";

std::atomic<ServiceEnvironment*> gEnvironment{nullptr};

std::string textOr(const char* text, const std::string& fallback) {
  return text != nullptr ? std::string(text) : fallback;
}

// Periodic timers of the platform shim.
class ShimApTimer : public ApTimer {
 public:
  explicit ShimApTimer(transport::PlatformTimerPtr timer) : timer_(std::move(timer)) {}

 private:
  transport::PlatformTimerPtr timer_;
};

ApTimerFactory makeShimTimerFactory(std::shared_ptr<transport::PlatformShim> shim) {
  return [shim](ApTimerCallback callback, uint32_t periodMs) -> std::unique_ptr<ApTimer> {
    if (!callback) return nullptr;
    transport::PlatformTimerPtr timer = shim->CreateTimer(std::move(callback), periodMs, true);
    if (!timer) return nullptr;
    return std::make_unique<ShimApTimer>(std::move(timer));
  };
}

// A resolution the caller may still cancel. The resolver is the process's
// and outlives every handle.
class ResolverRequestHandle : public DnsRequestHandle {
 public:
  ResolverRequestHandle(commons::INameResolver* resolver, uint32_t id)
      : resolver_(resolver), id_(id) {}
  void cancel() override {
    if (resolver_ != nullptr && id_ != 0) resolver_->cancel(id_);
    id_ = 0;
  }

 private:
  commons::INameResolver* resolver_;
  uint32_t id_;
};

}  // namespace

// Hands every resolution the resolver starts and ends to the DNS record.
class ServiceEnvironment::DnsObserver : public commons::NameResolverObserver {
 public:
  explicit DnsObserver(std::weak_ptr<DnsInfo> info) : info_(std::move(info)) {}
  void onResolveStarted(uint32_t id, const std::string& host) override {
    if (auto info = info_.lock()) info->startParse(static_cast<int>(id), host);
  }
  void onResolveFinished(uint32_t id, int result,
                         const std::vector<std::string>& addresses) override {
    if (auto info = info_.lock()) info->onParsed(static_cast<int>(id), result, addresses);
  }

 private:
  std::weak_ptr<DnsInfo> info_;
};

// What the dump handler reads of the environment, and where it reports the
// crashes of earlier runs. Main queue, except applicationType and diagSvr,
// which the dump thread calls and which read no member.
class ServiceEnvironment::DumpBridge : public commons::IXdumpEnvironment,
                                       public commons::ICrashEventReporter {
 public:
  explicit DumpBridge(ServiceEnvironment& environment) : environment_(environment) {}

  // ---- IXdumpEnvironment ----
  std::string cacheDirectory() const override { return environment_.dataDirectory(); }
  std::string perProcessId() const override { return environment_.launchId(); }
  std::string logUploadHost() const override {
    return environment_.getPredefinedDomain(
        kDomainLogUpload, static_cast<int>(environment_.configuration().areaCode));
  }
  std::string installId() const override {
    return environment_.idCache() ? environment_.idCache()->installId() : std::string();
  }
  std::shared_ptr<commons::IKeyValueStore> cacheStorage() const override {
    return environment_.cacheStorage();
  }
  // No component sets the application type yet: "not set".
  int applicationType() const override { return -1; }
  commons::IDiagSvr* diagSvr() const override { return nullptr; }

  // ---- ICrashEventReporter ----
  // The dumps are uploaded whether or not anyone takes the events.
  bool hasReportLink() override { return true; }
  void reportCrashEvent(const commons::CrashEventReport& event) override {
    if (environment_.host_.reportCrashEvent) {
      environment_.host_.reportCrashEvent(event);
      return;
    }
    base::log(base::kLogInfo, "%s: crash %s of session %s not reported: no event link",
              kServiceEnvTag, event.record.crash_id.c_str(), event.sid.c_str());
  }

 private:
  ServiceEnvironment& environment_;
};

// ---- free functions ---------------------------------------------------------------------

const char* transportTypeName(int linkType) {
  static constexpr const char* kNames[] = {"udp+tcp",    "nyt+tcp",         "udp+tcptls",
                                           "nyt+tcptls", "nyt-zerortt+tcp", "nyt-zerortt+tcptls"};
  return linkType >= 0 && linkType <= 5 ? kNames[linkType] : "unknown";
}

std::string getApSniDomain() {
  const std::optional<bool> enabled = commons::getConfigBool(kApEnableSniKey);
  if (enabled.has_value() && !*enabled) return {};
  return defaultApSniDomain();
}

ServiceEnvironment* getServiceEnvironment() { return gEnvironment.load(); }

ServiceEnvironment* setServiceEnvironment(ServiceEnvironment* environment) {
  return gEnvironment.exchange(environment);
}

// ---- construction -------------------------------------------------------------------------

ServiceEnvironment::ServiceEnvironment(ServiceEnvironmentHost host) : host_(std::move(host)) {}

ServiceEnvironment::~ServiceEnvironment() {
  // Members that watch others go first; the rest in reverse field order.
  dumpHandler_.reset();
  if (platformBridge_) platformBridge_->uninitialize();
  dnsRegistration_.reset();
  domainChecker_.reset();
  apBase_.reset();
  apManager_.reset();
  apTransportCreator_.reset();
  ipstackSelector_.reset();
  releasePredefinedIps();
}

// ---- lifecycle ------------------------------------------------------------------------------

void ServiceEnvironment::prepare(const ZorvaServiceConfigEx& config) {
  appId_ = textOr(config.appId, "");
  // The cache database may be placed by the data directory it asks for.
  if (config.dataDirectory != nullptr) dataDirectory_ = config.dataDirectory;
  cacheStorage_ = host_.cacheStorage ? host_.cacheStorage() : nullptr;
}

void ServiceEnvironment::fillTexts(const ZorvaServiceConfigEx& config) {
  osDescription_ = textOr(config.osDescription, commons::getOsVersionText());
  deviceType_ = textOr(config.deviceType, commons::getMachineName());
  osVersion_ = textOr(config.osVersion, commons::getOsReleaseText());
  workingDirectory_ = textOr(config.workingDirectory, commons::getCurrentDirectory());
  dataDirectory_ = config.dataDirectory != nullptr ? std::string(config.dataDirectory)
                                                   : commons::selectWritableDirectory();
}

void ServiceEnvironment::takeLogFilePath(const ZorvaServiceConfigEx& config) {
  logFilePath_.reset();
  if (config.logConfig.filePath != nullptr) logFilePath_ = config.logConfig.filePath;
}

void ServiceEnvironment::pointConfigurationTexts() {
  // The caller's texts may die after the call; the copy keeps none of them.
  configuration_.appId = appId_.c_str();
  configuration_.identityText = identityText_.c_str();
  configuration_.osDescription = osDescription_.c_str();
  configuration_.deviceType = deviceType_.c_str();
  configuration_.osVersion = osVersion_.c_str();
  configuration_.dataDirectory = dataDirectory_.c_str();
  configuration_.workingDirectory = workingDirectory_.c_str();
  configuration_.sixthText = sixthText_.c_str();
  configuration_.logConfig.filePath = logFilePath_ ? logFilePath_->c_str() : nullptr;
}

void ServiceEnvironment::configure(const ZorvaServiceConfigEx& config) {
  configuration_ = config;
  fillTexts(config);
  appId_ = textOr(config.appId, "");
  identityText_ = textOr(config.identityText, "");
  takeLogFilePath(config);

  configuration_.reservedSetting3 = 0xFFFFFFFFu;
  enableCryptoAccess_ = true;
  launchId_ = commons::generateUuid();
  cryptoAvailable_ = commons::isCryptoAvailable();
  apLinkType_ = 3;
  nytVosEnabled_ = true;
  domainLimit_ = config.domainLimit;
  ignoreCertificate_ = false;
  pointConfigurationTexts();
  state_ = kEnvironmentConfiguring;

  cacheStorage_ = host_.cacheStorage ? host_.cacheStorage() : nullptr;
  auto storeEnv = std::make_shared<commons::ConfigStoreEnvironment>();
  storeEnv->cache_section = appId_;
  storeEnv->store = cacheStorage_;
  commons::setConfigStoreEnvironment(storeEnv);
  commons::Bookkeeping(cacheStorage_).countServiceInit();

  cacheManager_ = std::make_shared<commons::CacheManager>(dataDirectory_);
  releasePredefinedIps();
  predefinedIps_ = PredefineIpList::create(static_cast<int>(config.areaCode), cacheStorage_);
  if (predefinedIps_ != nullptr) predefinedIps_->AddRef();
  idCache_ = std::make_unique<commons::IdCache>(cacheStorage_, appId_.empty() ? "global" : appId_,
                                                [] { return commons::generateUuid(); });
  certificateCache_ = std::make_unique<commons::ServerCertCache>(cacheStorage_);
  sessionId_ = commons::generateUuid();
  initialize();
}

std::unique_ptr<ApTransportCreator> ServiceEnvironment::makeDefaultApTransportCreator() {
  ApTimerFactory timers =
      platformShim_ ? makeShimTimerFactory(platformShim_) : makeQueueTimerFactory();
  return std::make_unique<ApTransportCreatorImpl>(
      std::move(timers), transportFacility_.apView.get(), getDefaultSniDomain());
}

void ServiceEnvironment::initialize() {
  // A made report service holds clients of the access-point manager that is
  // about to be replaced.
  if (host_.createReportService) {
    reporters_.reset();
    reportService_.reset();
  }
  // 1-3: network state, shim, facility, first reading.
  networkMonitor_ = createNetworkMonitor(host_.networkCollector);
  startPlatformNetworkObserver();
  dnsResolver_ = host_.resolver;
  platformShim_ = host_.createPlatformShim ? host_.createPlatformShim(*this) : nullptr;
  transportFacility_ = host_.createTransportFacility
                           ? host_.createTransportFacility(*this, platformShim_)
                           : makeServiceTransportFacility(platformShim_);
  networkMonitor_->updateNetworkInfo(false);

  // 4: the access-point stack.
  localApManager_ = host_.createLocalApManager ? host_.createLocalApManager(*this) : nullptr;
  std::weak_ptr<base::NetworkMonitor> monitor = networkMonitor_;
  ipstackSelector_ =
      std::make_unique<IpstackSelectorAdapter>(&networkMonitor_->networkChanged, [monitor] {
        const std::shared_ptr<base::NetworkMonitor> m = monitor.lock();
        return m && m->prefersIpv6();
      });
  apTransportCreator_ = host_.createApTransportCreator ? host_.createApTransportCreator(*this)
                                                       : makeDefaultApTransportCreator();
  apManager_ = CreateAccessPointManager(apTransportCreator_.get());

  // 5-11: settings of the stack.
  if (const std::optional<bool> v = commons::getConfigBool(kEnableCryptoAccessKey)) {
    enableCryptoAccess_ = *v;
  }
  if (const std::optional<int32_t> v = commons::getConfigInt32(kApLinkTypeKey)) {
    setApLinkType(*v);
    base::log(base::kLogInfo, "%s: TDS set ap link type: %d", kServiceEnvTag, *v);
  }
  const uint32_t linkType = getApLinkType();
  base::log(base::kLogInfo, "%s: actual set ap link type: %u(%s)", kServiceEnvTag, linkType,
            transportTypeName(static_cast<int>(linkType)));
  apManager_->SetLinkType(static_cast<int>(linkType));
  if (commons::getConfigBool(kEnableApObfKey).value_or(false)) {
    ApObfuscatorConfig obfuscator;
    transport::DefaultSettings(obfuscator.settings);
    obfuscator.settings.key = apObfuscatorKey();
    apManager_->SetObfuscator(obfuscator);
  }
  apManager_->SetDomainResolution(!domainLimit_);
  if (const std::optional<bool> v = commons::getConfigBool(kEnableLongConnectionApKey)) {
    apManager_->SetLongConnection(*v);
  }
  apManager_->SetSniDomain(getApSniDomain());

  // 12: the DNS record.
  if (commons::getConfigBool(kDnsReportKey).value_or(true)) {
    DnsInfoEnvironment dnsEnv;
    dnsEnv.identityText = [this] { return identityText_; };
    dnsEnv.vendorId = [this] { return idCache_ ? static_cast<uint32_t>(idCache_->getVid()) : 0u; };
    if (host_.reportEvent) {
      dnsEnv.report = [this](const DnsParseReport& record) {
        const DnsParserInfo event = makeDnsParserInfo(record);
        reportEvent(event);
      };
    }
    dnsInfo_ = std::make_shared<DnsInfo>(std::move(dnsEnv));
    if (dnsResolver_ != nullptr) {
      dnsObserver_ = std::make_shared<DnsObserver>(dnsInfo_);
      dnsRegistration_ = dnsResolver_->addObserver(dnsObserver_);
    }
  }

  // 13: the base server list.
  apBase_ = std::make_unique<ApBase>(*apManager_, nullptr, apBaseEnvironment());

  // 14-17: certificate checks, remote configuration, the universal
  // transport's mode.
  if (const std::optional<bool> v = commons::getConfigBool(kIgnoreCertificateKey)) {
    ignoreCertificate_ = *v;
    base::log(base::kLogInfo, "%s: TDS set ignore certificate: %s", kServiceEnvTag,
              *v ? "true" : "false");
  }
  bool remoteConfig = configuration_.enableRemoteConfig;
  if (const std::optional<bool> v = commons::getConfigBool(kEnableTdsRequestKey); v && !*v) {
    base::log(base::kLogInfo, "%s: TDS request is disabled!", kServiceEnvTag);
    remoteConfig = false;
  }
  ApRequestDetail detail;
  detail.device = deviceType_;
  detail.system = osVersion_;
  detail.version = host_.sdkVersion ? host_.sdkVersion() : std::string();
  detail.appId = appId_;
  detail.detail = osDescription_;
  detail.installId = idCache_ ? idCache_->installId() : std::string();
  detail.sessionId = sessionId_;
  configService_ =
      host_.createConfigService ? host_.createConfigService(*this, detail, remoteConfig) : nullptr;
  if (const std::optional<bool> v = commons::getConfigBool(nytVosConfigKey())) {
    nytVosEnabled_ = *v;
  }

  // 18: ready.
  deviceRecord_ = ServiceDeviceRecord{};
  state_ = kEnvironmentReady;

  // 19: the platform's audio side; a second configuration restarts the
  // bridge it has.
  if (!platformBridge_ && host_.createPlatformBridge) platformBridge_ = host_.createPlatformBridge(*this);
  if (!platformBridge_) platformBridge_ = std::make_unique<ZorvaGenericBridge>();
  PlatformBridgeData bridgeData;
  bridgeData.audioProcessor = configuration_.enableAudioProcessor;
  bridgeData.audioDevice = configuration_.enableAudioDevice;
  bridgeData.video = configuration_.enableVideo;
  bridgeData.remoteConfig = configuration_.enableRemoteConfig;
  bridgeData.domainLimit = domainLimit_;
  platformBridge_->initialize(bridgeData);

  // 20-24.
  if (cacheManager_) cacheManager_->startFlushTimer();
  if (domainLimit_) {
    domainChecker_ = std::make_unique<DomainChecker>([this]() -> IDomainResolver* { return this; });
  }
  preAllocateApManager_ =
      host_.createPreAllocateApManager ? host_.createPreAllocateApManager(*this) : nullptr;
  startDumpHandler();
  if (host_.createReportService) reportService_ = host_.createReportService(*this);
  if (reportService_ && host_.createReporters) {
    reporters_ = host_.createReporters(*this, *reportService_);
  }
}

void ServiceEnvironment::startDumpHandler() {
  // A second configure replaces the handler; the bridge stays.
  dumpHandler_.reset();
  if (!dumpBridge_) dumpBridge_ = std::make_unique<DumpBridge>(*this);
  commons::XdumpDependencies deps;
  deps.environment = dumpBridge_.get();
  deps.reporter = dumpBridge_.get();
  // Without a facility there is nothing to upload over: the handler still
  // records dumps for a later run.
  if (transportFacility_.facility) {
    transport::HttpRequestEnvironment http;
    http.facility = transportFacility_.facility.get();
    http.monitor = networkMonitor_;
    deps.uploader_factory = diag::makeDumpUploaderFactory(std::move(http));
  }
  dumpHandler_.reset(new commons::XdumpHandler(base::CallContextRecord{}, std::move(deps)));
  dumpHandler_->start();
}

void ServiceEnvironment::updateConfig(const ZorvaServiceConfigEx& config) {
  configuration_ = config;
  identityText_ = textOr(config.identityText, "");
  takeLogFilePath(config);
  pointConfigurationTexts();
}

void ServiceEnvironment::releasePredefinedIps() {
  if (predefinedIps_ == nullptr) return;
  PredefineIpList* list = predefinedIps_;
  predefinedIps_ = nullptr;
  list->Release();
}

void ServiceEnvironment::cleanup() {
  base::log(base::kLogInfo, "%s: Cleanup ServiceEnvironment[Phase-0]", kServiceEnvTag);
  state_ = kEnvironmentCleaningUp;

  dnsRegistration_.reset();
  dnsObserver_.reset();
  dnsInfo_.reset();
  // Before the facility it uploads over and the caches it reads.
  dumpHandler_.reset();
  // Its load balancer holds clients of the access-point manager, its links
  // transports of the facility. Its reporters go first.
  reporters_.reset();
  reportService_.reset();

  localApManager_.reset();
  preAllocateApManager_.reset();
  platformShim_.reset();
  apBase_.reset();
  apManager_.reset();
  apTransportCreator_.reset();
  ipstackSelector_.reset();

  networkMonitor_.reset();
  cacheManager_.reset();
  if (platformBridge_) platformBridge_->uninitialize();
  platformBridge_.reset();
  releasePredefinedIps();
  configService_.reset();
  transportFacility_ = ServiceTransportFacility{};
  domainChecker_.reset();
  certificateCache_.reset();
  commons::setConfigStoreEnvironment(nullptr);
  cacheStorage_.reset();
  idCache_.reset();
  sessionId_.clear();

  for (const char* path : {commons::kGlobalConfigPath, commons::kServerApConfigPath,
                           commons::kConfigRootPath, "/uw/pyx"}) {
    xpal_kobj_rm(0, path);
  }
  base::log(base::kLogInfo, "%s: Cleanup ServiceEnvironment[Phase-1]", kServiceEnvTag);
  base::log(base::kLogInfo, "%s: Cleanup ServiceEnvironment[Phase-2]", kServiceEnvTag);
}

// ---- link type ---------------------------------------------------------------------------------

uint32_t ServiceEnvironment::getApLinkType() const {
  if (cryptoAvailable_ && enableCryptoAccess_) return static_cast<uint32_t>(apLinkType_);
  return apLinkType_ == 4 || apLinkType_ == 5 ? 4u : 0u;
}

void ServiceEnvironment::setApLinkType(int32_t linkType) {
  if (linkType <= 5) apLinkType_ = linkType;
}

std::string ServiceEnvironment::getDefaultSniDomain() { return defaultApSniDomain(); }

// ---- predefined lists --------------------------------------------------------------------------

std::vector<std::string> ServiceEnvironment::getPredefinedIpList(int type, int area) const {
  if (predefinedIps_ != nullptr) return predefinedIps_->getIpList(type);
  base::log(base::kLogInfo,
            "%s: Ip manager not initilized yet, return default embedded ip list with type %d",
            kServiceEnvTag, type);
  return defaultEmbeddedIpList(type, area);
}

std::string ServiceEnvironment::getPredefinedDomain(int type, int area) const {
  if (predefinedIps_ != nullptr) return predefinedIps_->getDomain(type);
  base::log(base::kLogInfo, "%s: Ip manager not initilized yet, return default domain with type %d",
            kServiceEnvTag, type);
  return defaultDomain(type, area);
}

std::string ServiceEnvironment::getAreaName() const {
  if (predefinedIps_ != nullptr) return predefinedIps_->getAreaName();
  base::log(base::kLogInfo, "%s: Ip manager not initilized yet, return default area name",
            kServiceEnvTag);
  return defaultAreaName();
}

// ---- cached values -----------------------------------------------------------------------------

void ServiceEnvironment::setCachedValue(const std::string& key, const std::string& value) {
  base::XpalWriteGuard guard(lock_);
  cachedValues_[key] = value;
}

std::string ServiceEnvironment::cachedValue(const std::string& key) const {
  base::XpalReadGuard guard(lock_);
  const auto it = cachedValues_.find(key);
  return it != cachedValues_.end() ? it->second : std::string();
}

ApBaseEnvironment ServiceEnvironment::apBaseEnvironment() {
  ApBaseEnvironment baseEnv;
  baseEnv.predefinedIpList = [this](int type, int area) { return getPredefinedIpList(type, area); };
  baseEnv.predefinedDomain = [this](int type, int area) { return getPredefinedDomain(type, area); };
  baseEnv.resolver = [this]() -> IDomainResolver* { return this; };
  baseEnv.cachedDnsIpList = [this](const std::string& domain, std::vector<std::string>& out) {
    return cacheManager_ && cacheManager_->_getCachedDnsIpList(domain, out);
  };
  baseEnv.networkChanged = networkMonitor_ ? &networkMonitor_->networkChanged : nullptr;
  baseEnv.domainLimit = domainLimit_;
  return baseEnv;
}

std::string ServiceEnvironment::takeAndRenewSessionId() {
  std::string taken = std::move(sessionId_);
  sessionId_ = commons::generateUuid();
  return taken;
}

// ---- name resolution ---------------------------------------------------------------------------

std::unique_ptr<DnsRequestHandle> ServiceEnvironment::resolveDomain(int qid,
                                                                    const std::string& domain,
                                                                    DomainResolveCallback callback,
                                                                    bool useCache) {
  const std::string policy = commons::readConfigValue(kEnableDnsKey, commons::kConfigAny);
  if (!policy.empty()) {
    base::log(base::kLogDebug, "%s: dns status changed to: %s", kServiceEnvTag, policy.c_str());
    if (policy == "false") {
      base::log(base::kLogWarning, "%s: dns parse disabled by config policy", kServiceEnvTag);
      return nullptr;
    }
  }
  bool storeIntoCache = false;
  if (!domainLimit_ && useCache && cacheManager_) {
    storeIntoCache = true;
    std::vector<std::string> cached;
    if (cacheManager_->_getCachedDnsIpList(domain, cached)) {
      if (dnsInfo_) dnsInfo_->useCache(domain, cached);
      if (callback) callback(0, cached);
    } else {
      base::log(base::kLogInfo, "%s: dns not match in cache, domain is %s", kServiceEnvTag,
                domain.c_str());
    }
  }
  if (dnsResolver_ == nullptr) return nullptr;
  std::weak_ptr<commons::CacheManager> cache = cacheManager_;
  auto onResolved = [domain, callback, cache, storeIntoCache](
                        int result, const std::vector<std::string>& addresses) {
    if (storeIntoCache && result == 0 && !addresses.empty()) {
      if (auto manager = cache.lock()) manager->cacheDnsIpList(domain, addresses);
    }
    if (callback) callback(result, addresses);
  };
  const bool ipv6 = networkMonitor_ && networkMonitor_->prefersIpv6();
  const uint32_t id =
      dnsResolver_->resolve(std::move(onResolved), qid, domain, nullptr, ipv6 ? AF_INET6 : AF_INET,
                            commons::INameResolver::kStream, 0, 0);
  if (id == 0) return nullptr;
  return std::make_unique<ResolverRequestHandle>(dnsResolver_, id);
}

}  // namespace zorva::ap
