// The process-wide home of the engine's shared objects: the service
// environment, the cache database, diagnostics, the leave resender, the
// event reporting and the objects of the media, statistics and reporting
// subsystems, and the process's event bus. It lives from first use to
// process exit; the service object
// fills and empties the per-service members with initService and
// cleanupService.
//
// The subsystems that build the media engine, statistics, reporting and
// local-user objects hand their factories in through RtcGlobalsHooks; a
// missing factory leaves that member empty.
//
// Only one RtcGlobals may exist at a time: it installs itself as the
// process's service environment, extension provider registry and API
// reporter source.
//
// Threading: instance() and getCacheStorage() from any thread; initService
// and cleanupService on the main queue (inside the service's initialisation
// and release tasks); the getters of per-service members on the main queue.
#ifndef ZP_SERVICE_GLOBALS_RTC_GLOBALS_H
#define ZP_SERVICE_GLOBALS_RTC_GLOBALS_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "audio/device/device_event_observer_slot.h"
#include "commons/globals/process_globals.h"
#include "tracer/tracer_host.h"

namespace zorva::ap {
struct ApServerConfig;
class ServiceEnvironment;
struct ServiceEnvironmentHost;
struct DnsParseReport;
struct ServiceDeviceRecord;
}  // namespace zorva::ap

namespace zorva::audio {
class AudioDeviceModuleWrapper;
class AudioOptionsManager;
class AudioState;
struct DeviceVendorInfo;
}

namespace zorva::base {
class EventBus;
class LeaveResender;
}  // namespace zorva::base

namespace zorva::commons {
class IDiagSvr;
class IKeyValueStore;
class IoEngine;
class NameResolver;
}  // namespace zorva::commons

namespace zorva::tracer {
class FeatureUsageCollector;
class ITracerReporter;
struct MetadataContext;
}  // namespace zorva::tracer

namespace zorva::service {
class IAudioState;
struct MediaEngineStartRecord;
}  // namespace zorva::service

namespace zorva::rtc {

class ExtensionProviderRegistry;
class RtcEventReportDispatcher;
class RtcMetadataReportDispatcher;
class ICongestionControlSender;
struct CcSenderConfig;

// A member whose subsystem the globals only create and destroy.
class IRtcGlobalMember {
 public:
  virtual ~IRtcGlobalMember() = default;
};

// The metering collector as the globals hold it: it collects once started,
// which the service does when its environment is ready. Main queue.
class IRtcMeteringMember : public IRtcGlobalMember {
 public:
  virtual void start() = 0;
};

// The media engine manager: shared by the globals (which own it) and the
// service object (which starts it). Main queue.
class IMediaEngineManager {
 public:
  virtual ~IMediaEngineManager() = default;
  // 0 or the engine's error.
  virtual int start(const service::MediaEngineStartRecord& record) = 0;
  // Stops the engine once and releases the engine object; later calls do
  // nothing.
  virtual void uninitialize() = 0;
  // The running audio engine's state (borrowed), or null while the engine
  // has none.
  virtual service::IAudioState* audioState() { return nullptr; }
  // The audio engine's device module, or null while the engine has none.
  virtual std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() { return nullptr; }
  // A connection's audio state: the engine's own with the device on, a
  // device-less one of its own otherwise; null when refused (a device
  // without a processor) or without an engine.
  virtual std::shared_ptr<audio::AudioState> createAudioState(bool /*enableAudioDevice*/,
                                                              bool /*enableAudioProcessor*/) {
    return nullptr;
  }
  // The options manager of `state`; null without an engine.
  virtual std::shared_ptr<audio::AudioOptionsManager> getAudioOptionsManager(
      const std::shared_ptr<audio::AudioState>& /*state*/) {
    return nullptr;
  }
  // The manager's mode: 1 unless the audio engine adapter says otherwise. A
  // connection copies its listeners into its call at start only in mode 0.
  virtual int modeValue() const { return 1; }
  // A connection's congestion-control sender made from `config`, or none
  // (an engine without audio processing and video makes none).
  virtual std::shared_ptr<ICongestionControlSender> createCongestionControlSender(
      const CcSenderConfig& /*config*/) {
    return nullptr;
  }
  // The devices now in use, for the peripheral processing policy to apply
  // its entry for them or withdraw it: 0, or -1 when there is no policy or
  // it is switched off.
  virtual int resetPeripheralPolicy(const audio::DeviceVendorInfo& /*record*/,
                                    const audio::DeviceVendorInfo& /*playout*/) {
    return -1;
  }
};

// The statistics collector, as the globals start and stop it. Its sources
// and sinks register with the collector itself (the engine reaches it
// through the call management's engineStatsCollector).
class IRtcStatsCollector {
 public:
  virtual ~IRtcStatsCollector() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The delivery figures of one report category.
struct ReportDeliveryStats {
  int32_t totalSent = 0;
  int32_t totalAcked = 0;
  int32_t validSent = 0;
  int32_t validAcked = 0;
};

// What the call reports reach of the report delivery service (built with
// the report layer). Main queue.
class IRtcReportService {
 public:
  virtual ~IRtcReportService() = default;
  // ms the resolution of the report servers' names took; -1 when unknown.
  virtual int32_t dnsParsedTimeMs() const = 0;
  // Keeps `task` (replacing an earlier one) and runs it with this service
  // on the main queue `delayMs` later. The task must not need its maker.
  virtual void setPendingStatsTask(std::function<void(IRtcReportService&)> task,
                                   uint32_t delayMs) = 0;
  // Category 0 all reports, 1 events, 2 counters; nothing when the service
  // keeps no figures for it.
  virtual std::optional<ReportDeliveryStats> getStats(int category) const = 0;
  // A call's local access-point configuration, for the report servers too.
  virtual void setLocalApConfig(const ap::ApServerConfig&) {}
  // A connection starts: a pending delayed report runs now and the delivery
  // counts start again.
  virtual void flushDelayedReport() {}
  // Every report goes to this one server from now on; false (nothing
  // changed) for an empty host or a port outside 1..65535.
  virtual bool setDebugServer(const std::string&, int) { return false; }
  // Whether the report links share the process's UDP socket.
  virtual void setSharedSocket(bool) {}
  // A ready report payload: the report service's result (-2 for an empty or
  // oversized payload); -7 where no service takes it.
  virtual int32_t sendReportPayload(const void*, size_t, int32_t /*qos*/, int32_t /*kind*/,
                                    int64_t /*reportId*/) {
    return -7;
  }
};

// The media object registry's hook.
class IMediaObjectHook {
 public:
  virtual ~IMediaObjectHook() = default;
  // When a service starts.
  virtual void onServiceInit() = 0;
  // When a service ends, before the registry is emptied.
  virtual void onServiceCleanup() = 0;
};

// The process's registered media objects, keyed by the object's address.
// Any thread: guarded by its mutex. Objects are borrowed.
class MediaObjectRegistry {
 public:
  void setHook(std::shared_ptr<IMediaObjectHook> hook);
  std::shared_ptr<IMediaObjectHook> hook() const;
  void add(const void* object);
  void remove(const void* object);
  size_t size() const;
  // The hook's onServiceInit, when there is a hook.
  void onServiceInit();
  // The hook's onServiceCleanup, when there is a hook, then empties the map.
  void onServiceCleanup();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<IMediaObjectHook> hook_;             // guarded by mu_
  std::unordered_map<const void*, uint32_t> objects_;  // guarded by mu_
};

// Factories of the members other subsystems build. Each may be empty.
struct RtcGlobalsHooks {
  std::function<std::shared_ptr<IMediaEngineManager>()> createMediaEngineManager;
  std::function<std::unique_ptr<IRtcStatsCollector>()> createStatsCollector;
  std::function<std::unique_ptr<tracer::ITracerReporter>()> createApiReporter;
  std::function<std::unique_ptr<tracer::ITracerReporter>()> createFeatureReporter;
  std::function<std::unique_ptr<IRtcGlobalMember>()> createConnectionRegistry;
  std::function<std::shared_ptr<IRtcGlobalMember>()> createMediaNodeFactory;
  std::function<std::shared_ptr<IRtcGlobalMember>()> createResourceManager;
  std::function<std::unique_ptr<IRtcGlobalMember>()> createMeteringCollector;
  std::function<std::unique_ptr<IRtcGlobalMember>()> createMediaEngineLogSink;
  // Completes the host of each new service environment (platform shim,
  // facility and other factories); the globals fill in the cache storage,
  // the resolver and the DNS report first.
  std::function<void(ap::ServiceEnvironmentHost&)> completeEnvironmentHost;
};

struct RtcGlobalsOptions {
  RtcGlobalsHooks hooks;
  // The directory of the cache database when getCacheStorage is given none;
  // empty: the writable directory of the system information.
  std::string cacheDirectory;
  // How the open-file limit is read and written (default: the process's).
  commons::OpenFileLimitOps openFileLimit;
};

class RtcGlobals : public tracer::ITracerHost, public audio::IDeviceEventObserverSlot {
 public:
  // The database file in the cache directory.
  static constexpr char kCacheFileName[] = "zorva_pyx_cache.db";

  // The process's instance, constructed with default options on first call.
  static RtcGlobals& instance();

  // Raises the open-file limit, takes a use of the clock registry, creates
  // the name resolver, the media object registry, the media engine's log
  // sink and the extension provider registry, and installs itself.
  explicit RtcGlobals(RtcGlobalsOptions options = {});
  // cleanupService, then the process-wide objects go.
  ~RtcGlobals() override;
  RtcGlobals(const RtcGlobals&) = delete;
  RtcGlobals& operator=(const RtcGlobals&) = delete;

  // Starts the per-service members; a second call replaces the service
  // environment, the statistics collector, the metadata policy and the
  // diagnostics object and keeps the rest.
  void initService();
  // Stops and drops the per-service members; safe without initService and
  // when called twice.
  void cleanupService();

  // The cache database, opened on first call at `directory` (empty: the
  // configured cache directory). A database that cannot be opened is
  // replaced by a store that keeps nothing, for the rest of the service.
  // Any thread.
  std::shared_ptr<commons::IKeyValueStore> getCacheStorage(const std::string& directory = {});

  // ---- tracer::ITracerHost ----
  tracer::ITracerReporter* apiReporter() override { return apiReporter_.get(); }
  tracer::ITracerReporter* featureReporter() override { return featureReporter_.get(); }
  std::vector<tracer::FeatureUsageRecord> drainFeatureRecords() override;
  std::optional<tracer::MetadataCategory> featureCategory(int32_t featureId) override;
  void reportMetadata(const IMetadata& record) override;

  // ---- IDeviceEventObserverSlot: the observer face of the device event
  // manager that published last (null when none). Any thread.
  void setAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) override {
    audioDeviceEventObserver_.store(observer);
  }
  webrtc::AudioDeviceEventCallback* audioDeviceEventObserver() const override {
    return audioDeviceEventObserver_.load();
  }

  // The process's event bus, alive as long as the globals. Any thread.
  base::EventBus* eventBus() const { return eventBus_.get(); }

  // ---- getters (main queue); null when absent ----
  ap::ServiceEnvironment* serviceEnvironment() const { return serviceEnvironment_.get(); }
  // The environment's audio device record, or null without an environment.
  const ap::ServiceDeviceRecord* serviceDeviceRecord() const;
  commons::NameResolver* nameResolver() const { return nameResolver_.get(); }
  // Never null: after cleanupService an inert object.
  commons::IDiagSvr* diagSvr() const { return diagSvr_.get(); }
  base::LeaveResender* leaveResender() const { return leaveResender_.get(); }
  RtcEventReportDispatcher* eventReportDispatcher() const { return eventDispatcher_.get(); }
  RtcMetadataReportDispatcher* metadataReportDispatcher() const {
    return metadataDispatcher_.get();
  }
  IRtcGlobalMember* connectionRegistry() const { return connectionRegistry_.get(); }
  IRtcGlobalMember* meteringCollector() const { return meteringCollector_.get(); }
  IRtcGlobalMember* mediaEngineLogSink() const { return logSink_.get(); }
  const std::shared_ptr<IRtcGlobalMember>& mediaNodeFactory() const { return mediaNodeFactory_; }
  const std::shared_ptr<IRtcGlobalMember>& resourceManager() const { return resourceManager_; }
  IRtcStatsCollector* statsCollector() const { return statsCollector_.get(); }
  // The report delivery service; installed by the report layer for the
  // service's life, dropped by cleanupService. Null when absent.
  IRtcReportService* reportService() const { return reportService_.get(); }
  void setReportService(std::shared_ptr<IRtcReportService> service) {
    reportService_ = std::move(service);
  }
  // The factory initService uses when the hooks give none; the call
  // management installs it, as the service cannot name that class. Any
  // thread.
  static void setDefaultStatsCollectorFactory(
      std::function<std::unique_ptr<IRtcStatsCollector>()> factory);
  // The media engine manager's factory initService uses when the hooks give
  // none; the engine adapter installs it, as the service cannot name that
  // class. Any thread.
  static void setDefaultMediaEngineManagerFactory(std::function<std::shared_ptr<IMediaEngineManager>()> factory);
  // Run on the host of each new service environment before the hooks'
  // completeEnvironmentHost: the report layer installs its factory there, as
  // the service cannot name it. Null removes it. Any thread.
  using EnvironmentHostInstaller = void (*)(ap::ServiceEnvironmentHost&);
  static void setEnvironmentHostInstaller(EnvironmentHostInstaller installer);
  // Main queue, while the service runs: makes and starts the collector from
  // the default factory unless one exists. The collector, or null.
  IRtcStatsCollector* ensureStatsCollector();
  // The metering collector's factory initService uses when the hooks give
  // none; installed with the report layer. Any thread.
  static void setDefaultMeteringCollectorFactory(
      std::function<std::unique_ptr<IRtcGlobalMember>()> factory);
  // The media node factory's maker initService uses when the hooks give
  // none; installed with the connection classes. Any thread.
  static void setDefaultMediaNodeFactoryMaker(
      std::function<std::shared_ptr<IRtcGlobalMember>()> maker);
  // Starts the metering collector when it is an IRtcMeteringMember; nothing
  // without one. Main queue.
  void startMeteringCollector();
  // The factories of the two tracer reporters initService uses when the
  // hooks give none; installed with the report layer. Any thread.
  static void setDefaultTracerReporterFactories(
      std::function<std::unique_ptr<tracer::ITracerReporter>()> api,
      std::function<std::unique_ptr<tracer::ITracerReporter>()> feature);
  // The feature usage collector of the running service (made anew by each
  // initService, destroyed by cleanupService); null outside a service.
  tracer::FeatureUsageCollector* featureUsageCollector() const { return featureUsage_.get(); }
  const std::shared_ptr<IMediaEngineManager>& mediaEngineManager() const {
    return mediaEngineManager_;
  }
  MediaObjectRegistry* mediaObjectRegistry() const { return mediaObjects_.get(); }
  ExtensionProviderRegistry* extensionRegistry() const { return extensions_.get(); }
  // The event engine of the service's sockets and timers; null outside a
  // service.
  commons::IoEngine* ioEngine() const { return ioEngine_.get(); }

 private:
  std::unique_ptr<ap::ServiceEnvironment> makeServiceEnvironment();

  // Fixed after construction.
  const RtcGlobalsOptions options_;

  // Process-wide objects.
  std::shared_ptr<commons::NameResolver> nameResolver_;
  std::unique_ptr<MediaObjectRegistry> mediaObjects_;
  std::unique_ptr<IRtcGlobalMember> logSink_;
  std::unique_ptr<ExtensionProviderRegistry> extensions_;
  std::unique_ptr<base::EventBus> eventBus_;

  // The SDK version text the platform shim and the environment report.
  const std::string sdkVersion_;

  // Per-service members (main queue).
  // Made on the main queue by initService (it binds to the calling queue);
  // the platform shim borrows it, so it goes after the environment.
  std::unique_ptr<commons::IoEngine> ioEngine_;
  std::shared_ptr<IMediaEngineManager> mediaEngineManager_;
  std::unique_ptr<IRtcStatsCollector> statsCollector_;
  std::unique_ptr<tracer::FeatureUsageCollector> featureUsage_;
  std::unique_ptr<commons::IDiagSvr> diagSvr_;
  std::unique_ptr<RtcEventReportDispatcher> eventDispatcher_;
  std::unique_ptr<RtcMetadataReportDispatcher> metadataDispatcher_;
  std::unique_ptr<tracer::ITracerReporter> apiReporter_;
  std::unique_ptr<tracer::ITracerReporter> featureReporter_;
  std::unique_ptr<base::LeaveResender> leaveResender_;
  std::unique_ptr<IRtcGlobalMember> connectionRegistry_;
  std::shared_ptr<IRtcGlobalMember> mediaNodeFactory_;
  std::unique_ptr<ap::ServiceEnvironment> serviceEnvironment_;
  std::shared_ptr<IRtcGlobalMember> resourceManager_;
  std::unique_ptr<IRtcGlobalMember> meteringCollector_;
  std::shared_ptr<IRtcReportService> reportService_;
  bool switchesWired_ = false;

  std::atomic<webrtc::AudioDeviceEventCallback*> audioDeviceEventObserver_{nullptr};

  std::mutex storageMu_;
  std::shared_ptr<commons::IKeyValueStore> cacheStorage_;  // guarded by storageMu_
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_GLOBALS_RTC_GLOBALS_H
