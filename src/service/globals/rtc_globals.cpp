// First: this header names the top-level `commons` namespace from inside
// zorva::base, which other headers would make ambiguous.
#include "base/leave_resender.h"
// clang-format off
#include "service/globals/rtc_globals.h"
// clang-format on

#include <atomic>
#include <mutex>
#include <utility>

#include "ap/config_service_host_impl.h"
#include "ap/dns_info.h"
#include "ap/local_ap_manager.h"
#include "ap/platform_shim_impl.h"
#include "ap/preallocation_manager.h"
#include "ap/service_environment.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/config/config_switches.h"
#include "commons/diag/diag_svr.h"
#include "commons/io/io_engine.h"
#include "commons/kv_store.h"
#include "commons/name_resolver.h"
#include "commons/system_info.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "audio/options/strategy_catalogue.h"
#include "tracer/feature_usage_collector.h"
#include "tracer/tracer_records.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {

namespace {

template <typename T>
auto make(const std::function<T()>& factory) -> T {
  return factory ? factory() : T{};
}

}  // namespace

// ---- MediaObjectRegistry ------------------------------------------------------------------

void MediaObjectRegistry::setHook(std::shared_ptr<IMediaObjectHook> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::shared_ptr<IMediaObjectHook> MediaObjectRegistry::hook() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hook_;
}

void MediaObjectRegistry::add(const void* object) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++objects_[object];
}

void MediaObjectRegistry::remove(const void* object) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(object);
}

size_t MediaObjectRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return objects_.size();
}

void MediaObjectRegistry::onServiceInit() {
  // The hook runs outside the mutex: it may register objects.
  if (const auto h = hook()) h->onServiceInit();
}

void MediaObjectRegistry::onServiceCleanup() {
  if (const auto h = hook()) h->onServiceCleanup();
  std::lock_guard<std::mutex> lock(mu_);
  objects_.clear();
}

// ---- RtcGlobals ---------------------------------------------------------------------------

namespace {
std::mutex& rtcDefaultCollectorMutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::unique_ptr<IRtcStatsCollector>()>& rtcDefaultCollectorFactory() {
  static std::function<std::unique_ptr<IRtcStatsCollector>()> factory;
  return factory;
}
std::function<std::shared_ptr<IMediaEngineManager>()>& rtcDefaultMediaEngineFactory() {
  static std::function<std::shared_ptr<IMediaEngineManager>()> factory;
  return factory;
}
std::function<std::unique_ptr<IRtcGlobalMember>()>& rtcDefaultMeteringFactory() {
  static std::function<std::unique_ptr<IRtcGlobalMember>()> factory;
  return factory;
}
using TracerReporterFactory = std::function<std::unique_ptr<tracer::ITracerReporter>()>;
TracerReporterFactory& rtcDefaultApiReporterFactory() {
  static TracerReporterFactory factory;
  return factory;
}
TracerReporterFactory& rtcDefaultFeatureReporterFactory() {
  static TracerReporterFactory factory;
  return factory;
}
// The hook's reporter, else the default factory's, else none.
std::unique_ptr<tracer::ITracerReporter> makeTracerReporter(const TracerReporterFactory& hook,
                                                            TracerReporterFactory& fallback) {
  if (hook) return hook();
  TracerReporterFactory factory;
  {
    std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
    factory = fallback;
  }
  return factory ? factory() : nullptr;
}
}  // namespace

void RtcGlobals::setDefaultTracerReporterFactories(TracerReporterFactory api,
                                                   TracerReporterFactory feature) {
  std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
  rtcDefaultApiReporterFactory() = std::move(api);
  rtcDefaultFeatureReporterFactory() = std::move(feature);
}

namespace {
std::atomic<RtcGlobals::EnvironmentHostInstaller>& rtcEnvironmentHostInstaller() {
  static std::atomic<RtcGlobals::EnvironmentHostInstaller> installer{nullptr};
  return installer;
}
}  // namespace

void RtcGlobals::setEnvironmentHostInstaller(EnvironmentHostInstaller installer) {
  rtcEnvironmentHostInstaller().store(installer);
}

void RtcGlobals::setDefaultStatsCollectorFactory(
    std::function<std::unique_ptr<IRtcStatsCollector>()> factory) {
  std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
  rtcDefaultCollectorFactory() = std::move(factory);
}

namespace {
std::function<std::shared_ptr<IRtcGlobalMember>()>& rtcDefaultMediaNodeFactoryMaker() {
  static std::function<std::shared_ptr<IRtcGlobalMember>()> maker;
  return maker;
}
}  // namespace

void RtcGlobals::setDefaultMediaNodeFactoryMaker(
    std::function<std::shared_ptr<IRtcGlobalMember>()> maker) {
  std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
  rtcDefaultMediaNodeFactoryMaker() = std::move(maker);
}

void RtcGlobals::setDefaultMeteringCollectorFactory(
    std::function<std::unique_ptr<IRtcGlobalMember>()> factory) {
  std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
  rtcDefaultMeteringFactory() = std::move(factory);
}

void RtcGlobals::setDefaultMediaEngineManagerFactory(
    std::function<std::shared_ptr<IMediaEngineManager>()> factory) {
  std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
  rtcDefaultMediaEngineFactory() = std::move(factory);
}

void RtcGlobals::startMeteringCollector() {
  if (auto* member = dynamic_cast<IRtcMeteringMember*>(meteringCollector_.get())) member->start();
}

IRtcStatsCollector* RtcGlobals::ensureStatsCollector() {
  if (statsCollector_ || !serviceEnvironment_) return statsCollector_.get();
  std::function<std::unique_ptr<IRtcStatsCollector>()> factory;
  {
    std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
    factory = rtcDefaultCollectorFactory();
  }
  if (!factory) return nullptr;
  statsCollector_ = factory();
  if (statsCollector_) statsCollector_->start();
  return statsCollector_.get();
}

RtcGlobals& RtcGlobals::instance() {
  static RtcGlobals globals;
  return globals;
}

RtcGlobals::RtcGlobals(RtcGlobalsOptions options)
    : options_(std::move(options)), sdkVersion_(getZorvaSdkVersion(nullptr)) {
  commons::raiseOpenFileLimit(options_.openFileLimit);
  commons::ClockRegistry::acquire();
  base::log(base::kLogInfo, "RtcGlobals %p", static_cast<void*>(this));
  audio::installDeviceEventObserverSlot(this);

  nameResolver_ = std::shared_ptr<commons::NameResolver>(
      new commons::NameResolver(), [](commons::NameResolver* r) { base::destroyRefObject{}(r); });
  mediaObjects_ = std::make_unique<MediaObjectRegistry>();
  logSink_ = make(options_.hooks.createMediaEngineLogSink);
  extensions_ = std::make_unique<ExtensionProviderRegistry>();
  ExtensionProviderRegistry::install(extensions_.get());
  diagSvr_ = std::make_unique<commons::NullDiagSvr>();
  eventBus_ = std::make_unique<base::EventBus>();
  // The dispatchers outlive every service: what a service environment
  // registers it removes at its cleanup.
  eventDispatcher_ = std::make_unique<RtcEventReportDispatcher>();
  metadataDispatcher_ = std::make_unique<RtcMetadataReportDispatcher>();
  tracer::ApiLogger::setReporterSource(this);
  tracer::setTracerHost(this);
}

namespace {

// The built-in feature table's row, as the feature collector reads it.
std::optional<tracer::FeatureRow> builtinFeatureRow(int32_t featureId) {
  const audio::BuiltinExtensionInfo* row = audio::findBuiltinFeature(featureId);
  if (row == nullptr) return std::nullopt;
  return tracer::FeatureRow{row->format != nullptr ? row->format : "",
                            row->propertyNames != nullptr ? row->propertyNames : ""};
}

}  // namespace

RtcGlobals::~RtcGlobals() {
  base::log(base::kLogInfo, "~RtcGlobals %p", static_cast<void*>(this));
  base::log(base::kLogInfo, "~RtcGlobals CleanupService");
  cleanupService();
  audio::uninstallDeviceEventObserverSlot(this);
  tracer::ApiLogger::setReporterSource(nullptr);
  if (tracer::tracerHost() == this) tracer::setTracerHost(nullptr);
  logSink_.reset();
  nameResolver_.reset();
  if (ExtensionProviderRegistry::instance() == extensions_.get()) {
    ExtensionProviderRegistry::install(nullptr);
  }
  extensions_.reset();
  commons::ClockRegistry::release();
  // The remaining members go with the object.
}

std::unique_ptr<ap::ServiceEnvironment> RtcGlobals::makeServiceEnvironment() {
  ap::ServiceEnvironmentHost host;
  // The database goes in the service's data directory when it names one
  // (known from prepare on); the first service to open it places it.
  host.cacheStorage = [this] {
    return getCacheStorage(serviceEnvironment_ ? serviceEnvironment_->dataDirectory()
                                               : std::string());
  };
  host.resolver = nameResolver_.get();
  RtcEventReportDispatcher* events = eventDispatcher_.get();
  host.reportEvent = [events](const IEvent& event) { events->report(&event); };
  const std::string version = sdkVersion_;
  host.sdkVersion = [version] { return version; };
  ap::PlatformShimImpl::Host shim;
  shim.engine = ioEngine_.get();
  shim.sdkVersion = host.sdkVersion;
  host.createPlatformShim = ap::makePlatformShimFactory(std::move(shim));
  // The report layer's installer (below) replaces this with a manager that
  // hands the configuration to the report service; the facility keeps no
  // fallback connector to drop.
  host.createLocalApManager = ap::makeLocalApManagerFactory({}, {});
  host.createConfigService = ap::makeConfigServiceFactory([this] { return eventBus_.get(); });
  host.createPreAllocateApManager = [](ap::ServiceEnvironment&) {
    return std::make_shared<ap::PreAllocateApManager>();
  };
  if (const EnvironmentHostInstaller install = rtcEnvironmentHostInstaller().load()) install(host);
  if (options_.hooks.completeEnvironmentHost) options_.hooks.completeEnvironmentHost(host);
  return std::make_unique<ap::ServiceEnvironment>(std::move(host));
}

void RtcGlobals::initService() {
  const RtcGlobalsHooks& hooks = options_.hooks;
  if (!ioEngine_) ioEngine_ = std::make_unique<commons::IoEngine>();
  if (!mediaEngineManager_) mediaEngineManager_ = make(hooks.createMediaEngineManager);
  if (!mediaEngineManager_) {
    std::function<std::shared_ptr<IMediaEngineManager>()> factory;
    {
      std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
      factory = rtcDefaultMediaEngineFactory();
    }
    if (factory) mediaEngineManager_ = factory();
  }

  // The old environment is unpublished before it goes, so nobody reaches a
  // half-destroyed one.
  std::unique_ptr<ap::ServiceEnvironment> previous = std::move(serviceEnvironment_);
  serviceEnvironment_ = makeServiceEnvironment();
  ap::setServiceEnvironment(serviceEnvironment_.get());
  previous.reset();

  statsCollector_ = make(hooks.createStatsCollector);
  if (statsCollector_) statsCollector_->start();
  ensureStatsCollector();
  mediaObjects_->onServiceInit();

  diagSvr_ = std::make_unique<commons::DiagSvr>();

  if (!leaveResender_) leaveResender_ = std::make_unique<base::LeaveResender>();
  if (!apiReporter_) {
    apiReporter_ = makeTracerReporter(hooks.createApiReporter, rtcDefaultApiReporterFactory());
  }
  if (!featureReporter_) {
    featureReporter_ =
        makeTracerReporter(hooks.createFeatureReporter, rtcDefaultFeatureReporterFactory());
  }
  if (!connectionRegistry_) connectionRegistry_ = make(hooks.createConnectionRegistry);
  if (!mediaNodeFactory_) mediaNodeFactory_ = make(hooks.createMediaNodeFactory);
  if (!mediaNodeFactory_) {
    std::function<std::shared_ptr<IRtcGlobalMember>()> maker;
    {
      std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
      maker = rtcDefaultMediaNodeFactoryMaker();
    }
    if (maker) mediaNodeFactory_ = maker();
  }
  if (!meteringCollector_) meteringCollector_ = make(hooks.createMeteringCollector);
  if (!meteringCollector_) {
    std::function<std::unique_ptr<IRtcGlobalMember>()> factory;
    {
      std::lock_guard<std::mutex> lock(rtcDefaultCollectorMutex());
      factory = rtcDefaultMeteringFactory();
    }
    if (factory) meteringCollector_ = factory();
  }

  if (!resourceManager_) resourceManager_ = make(hooks.createResourceManager);
  // A new feature collector per service; the video filter manager is its
  // video source.
  featureUsage_.reset();
  featureUsage_ = std::make_unique<tracer::FeatureUsageCollector>(&builtinFeatureRow);
  if (auto* source = dynamic_cast<tracer::IFeatureUsageSource*>(resourceManager_.get())) {
    featureUsage_->addVideoFilterSource(source);
  }

  if (!switchesWired_) {
    commons::wireConfigSwitches();
    switchesWired_ = true;
  }
}

void RtcGlobals::cleanupService() {
  if (switchesWired_) {
    commons::unwireConfigSwitches();
    switchesWired_ = false;
  }

  {
    std::shared_ptr<commons::IKeyValueStore> storage;
    {
      std::lock_guard<std::mutex> lock(storageMu_);
      storage = std::move(cacheStorage_);
    }
    if (storage) storage->close();
  }

  if (mediaEngineManager_) mediaEngineManager_->uninitialize();
  mediaObjects_->onServiceCleanup();
  if (statsCollector_) statsCollector_->stop();

  diagSvr_->clearConnections();
  diagSvr_ = std::make_unique<commons::NullDiagSvr>();

  if (featureUsage_) {
    if (auto* source = dynamic_cast<tracer::IFeatureUsageSource*>(resourceManager_.get())) {
      featureUsage_->removeVideoFilterSource(source);
    }
    featureUsage_.reset();
  }
  resourceManager_.reset();

  meteringCollector_.reset();
  reportService_.reset();
  connectionRegistry_.reset();
  mediaEngineManager_.reset();
  leaveResender_.reset();
  mediaNodeFactory_.reset();

  extensions_->clear();

  if (serviceEnvironment_) {
    if (ap::getServiceEnvironment() == serviceEnvironment_.get()) {
      ap::setServiceEnvironment(nullptr);
    }
    serviceEnvironment_->cleanup();
    serviceEnvironment_.reset();
  }
  ioEngine_.reset();

  apiReporter_.reset();
  featureReporter_.reset();
}

std::shared_ptr<commons::IKeyValueStore> RtcGlobals::getCacheStorage(const std::string& directory) {
  std::lock_guard<std::mutex> lock(storageMu_);
  if (cacheStorage_) return cacheStorage_;
  std::string path = !directory.empty()                 ? directory
                     : !options_.cacheDirectory.empty() ? options_.cacheDirectory
                                                        : commons::selectWritableDirectory();
  path += "/";
  path += kCacheFileName;
  auto store = std::make_shared<commons::KeyValueStore>();
  if (store->open(path)) {
    cacheStorage_ = std::move(store);
  } else {
    base::log(base::kLogError, "open cache storage failed at path:%s", path.c_str());
    cacheStorage_ = std::make_shared<commons::NullKeyValueStore>();
  }
  return cacheStorage_;
}

std::vector<tracer::FeatureUsageRecord> RtcGlobals::drainFeatureRecords() {
  return featureUsage_ ? featureUsage_->drainFeatureRecords()
                       : std::vector<tracer::FeatureUsageRecord>();
}

std::optional<tracer::MetadataCategory> RtcGlobals::featureCategory(int32_t featureId) {
  const audio::BuiltinExtensionInfo* row = audio::findBuiltinFeature(featureId);
  if (row == nullptr) return std::nullopt;
  return tracer::MetadataCategory{row->category != nullptr ? row->category : "",
                                  row->tag != nullptr ? row->tag : ""};
}

void RtcGlobals::reportMetadata(const IMetadata& record) {
  metadataDispatcher_->report(&record);
}

const ap::ServiceDeviceRecord* RtcGlobals::serviceDeviceRecord() const {
  return serviceEnvironment_ ? &serviceEnvironment_->deviceRecord() : nullptr;
}

}  // namespace zorva::rtc
