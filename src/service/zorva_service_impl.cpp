/*
 * Creates and tears down one shared service per process, brings its parts up in order, and answers
 * for logs, parameters, audio session settings and connections. Acquire and release count users
 * under a process mutex, while the object itself is built and deleted by tasks on the main queue.
 * Public calls mostly log themselves, then either wait for a task on the main queue or post one
 * that answers through an ares reference. Initialisation runs as one chain there, and a failure at
 * any point goes through a single undo step so that another attempt can start afresh. Connections
 * are listed in a registry of bare pointers with its own mutex, and given parameters are
 * remembered under another.
 */
#include "service/zorva_service_impl.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "audio/builtin/builtin_extension_provider.h"
#include "audio/rtc_log_forwarding_sink.h"
#include "base/event_bus.h"
#include "base/log/log.h"
#include "base/log/log_setup.h"
#include "base/log/log_writer_interface.h"
#include "commons/cache_manager.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/dump/xdump_handler.h"
#include "commons/json_value.h"
#include "commons/system_info.h"
#include "service/config_center.h"
#include "service/extension_control.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/service_report_event.h"
#include "service/main_queue_calls.h"
#include "service/ref_counted_object.h"
#include "service/service_observer_bridge.h"
#include "tracer/api_logger.h"
#include "tracer/api_param_hiding.h"
#include "webrtc/rtc_base/logging.h"
#include "xpal/xpal.h"
#include "xpal/xpal_queue_options.h"

namespace zorva::service {
namespace {

constexpr int kServiceImplTraceCategory = 0x80000;
constexpr char kServiceImplTag[] = "[WQJ]";
constexpr char kGlobalNode[] = "/uw/pyx/config/global";
constexpr char kEventNode[] = "/uw/pyx/event";
// Parents stand before their children, because initialisation makes the nodes one by one in this
// order.
constexpr const char* kConfigTree[] = {"/uw/pyx", "/uw/pyx/config", "/uw/pyx/config/global",
                                       "/uw/pyx/config/serverAp", "/uw/pyx/event"};

// Declares two locals that live to the end of the enclosing block, so it can stand once per block
// and only in a member function, since it passes this. At least one argument must follow the
// signature; calls with nothing to print pass nullptr.
#define ZP_API_SCOPE(sig, ...)                                           \
  commons::ScopedTraceEvent traceScope_(kServiceImplTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// Process-wide state of acquire and release, guarded by g_mutex. The
// service pointer is also read without it: the last release holds the mutex
// while its deletion task waits on the main queue, and a task queued before
// it (a connection's teardown) may look the service up.
std::mutex g_mutex;
std::atomic<ZorvaService*> g_service{nullptr};
// Number of acquire calls not yet matched by a release. The service is created when this is 0 and
// deleted when it returns to 0.
int32_t g_useCount = 0;
// Whether this process's service holds the main loop and a log service user;
// only what was taken is given back.
bool g_mainHeld = false;
bool g_logHeld = false;

// Lives outside the service object and is not reset on release, so a service created later in the
// same process goes on numbering where the earlier one stopped.
std::atomic<uint32_t> g_nextConnectionId{0};

// Holds one reference to a connection whose destruction leaves the registry.
class ConnectionHolder {
 public:
  // The registry keeps only a bare pointer, so this reference is what keeps a new connection alive
  // on its way from the main queue task to the caller.
  zorva_refptr<IServiceConnection> conn;
};

}  // namespace

namespace {

// Media engine lines go to the log files through the central log call, not
// to standard error. One sink for the process, registered by the first
// service that starts and never removed: the engine may log until exit.
void registerEngineLogSink() {
  // A function-local static is initialised once even when threads race here, so later services
  // find the sink in place and do not add a second one.
  static audio::RtcLogForwardingSink* const sink = [] {
    auto* s = new audio::RtcLogForwardingSink();
    ::rtc::setRtcLogToStderr(false);
    ::rtc::addRtcLogSink(s, ::rtc::kRtcLogVerbose);
    return s;
  }();
  (void)sink;
}

}  // namespace

// Turns level bits into a cumulative filter mask. Bits are tested from the lowest up and the first
// one set decides: level 6 has bits 2 and 4, the test for 2 comes first, and the result is 14. A
// level with none of the four bits gives 0.
uint32_t logLevelToFilter(uint32_t level) {
  if (level & 1u) return 15;
  if (level & 2u) return 14;
  if (level & 4u) return 12;
  if (level & 8u) return 8;
  return 0;
}

// Maps a filter mask to a media engine severity by the first bit that matches, so the order of the
// tests matters. 15 gives 2, 14 gives 3, 12 gives 4, while 8 and 0 both fall through to 5. Bit
// 0x800 outranks the others and gives 1.
int filterToMediaSeverity(uint32_t filter) {
  if (filter & 0x800u) return 1;
  if (filter & 1u) return 2;
  if (filter & 2u) return 3;
  if (filter & 4u) return 4;
  return 5;
}

// Keeps the last values of the event bus's queued-value events in the
// service. Main queue.
class RecentValuesSubscriber : public base::EventBusHandler<base::QueuedValueEvent> {
 public:
  // Keeps a bare pointer to the service, so the subscription must end before the service does;
  // unsubscribeEvents, called first in the destructor's teardown, sees to that.
  explicit RecentValuesSubscriber(ZorvaService* service) : service_(service) {}
  void onEvent(const base::QueuedValueEvent& event) override {
    service_->recordQueuedEventValue(event.value);
  }

 private:
  ZorvaService* const service_;
};

// ---- acquire and release ----------------------------------------------------

ZorvaService* ZorvaService::acquire() {
  // The mutex stays locked while the create task runs on the main queue, so nothing the
  // ZorvaService constructor does may call acquire or a release, which would wait for this same
  // mutex.
  std::lock_guard<std::mutex> lock(g_mutex);
  // Later callers share the running object and only raise the count. It may not be initialised
  // yet, as creating and initialising are separate steps.
  if (ZorvaService* running = g_service.load()) {
    ++g_useCount;
    return running;
  }
  // Failing to get a hold on the main loop is not fatal by itself: a main queue that already
  // exists is enough. Only when both are missing does the call give up.
  const bool held = xpal_main_get() > 0;
  if (!held && xpal_mpq_main() <= 0) {
    base::log(base::kLogError, "failed to start xpal_main:%d", errno);
    return nullptr;
  }
  const int rc = base::callOnQueue(xpal_mpq_main(), 0, "Create", [](uint64_t, void* robj) {
    // A free-only run is there to clean up, not to do the work, so the task leaves without
    // creating anything.
    if (base::isFreeOnly(robj)) return;
    g_service = new ZorvaService();
    g_logHeld = base::acquireLogServiceRef() == 0;
  });
  if (rc < 0) {
    base::log(base::kLogError, "service create failed, call to xpal_main err:%d", errno);
  }
  // The pointer, not the return code, decides whether creation worked. On failure the hold taken
  // above is given back here, because g_mainHeld is not set yet and no later release would do it.
  if (!g_service.load()) {
    if (held) xpal_main_put();
    return nullptr;
  }
  g_mainHeld = held;
  ++g_useCount;
  return g_service.load();
}

int ZorvaService::releaseService() {
  // 0 means that this call removed the last user and the delete task ran. A release that leaves
  // other users behind gives -1 and skips the wait.
  const int result = releaseLastUser();
  // The objects the service held (device manager, configuration centre, ...)
  // are deleted by tasks the release task posted to the main queue; the last
  // release returns only once they have run, so that nothing of the service
  // outlives it. Outside the process mutex: a deletion may look the service
  // up.
  if (result == 0) waitForMainQueueDeletions();
  return result;
}

int ZorvaService::releaseLastUser() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Releasing without a matching acquire leaves the count at 0 instead of driving it negative,
  // which would make the next acquire miscount.
  if (g_useCount <= 0) return -1;
  // With two users the count goes from 2 to 1 and the call ends here with -1; the second release
  // takes it to 0 and goes on to delete the service.
  if (--g_useCount > 0) return -1;
  // Changes to 0 only inside the task, so a task that did not run, or ran as free-only, is
  // reported as -1.
  int result = -1;
  base::callOnQueue(xpal_mpq_main(), 0, "releaseLLApiInternal", [&result](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    // The pointer is cleared after the delete, not before, so code run by the destructor still
    // gets this object from instance().
    delete g_service.load();
    g_service.store(nullptr);
    // After the service: its providers are gone, so no code of a library
    // loaded for this run can still be called.
    if (rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance()) {
      registry->unloadExtensionLibraries();
    }
    base::log(base::kLogInfo, "Log service is shutting down.");
    base::log_stat_count();
    // The log user goes back last, after the closing lines above have been written, and only if
    // the create task managed to take one.
    if (g_logHeld) base::releaseLogServiceRef();
    g_logHeld = false;
    result = 0;
  });
  // The main loop is let go only after the call above has come back, since the delete task needs
  // that loop to run.
  if (g_mainHeld) xpal_main_put();
  g_mainHeld = false;
  return result;
}

ZorvaService* ZorvaService::instance() { return g_service.load(); }

int ZorvaService::useCountForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_useCount;
}

// apiRef_ is made with the object because marshal and postWithAres tie every task to its id. They
// therefore work before initialisation, which itself arrives through marshal.
ZorvaService::ZorvaService()
    : instanceId_(commons::generateUuid()), apiRef_(new base::XpalRefObject()) {
  recentValuesSubscriber_ = std::make_shared<RecentValuesSubscriber>(this);
}

// Takes things down roughly against the order of initialisation, on the main queue. Event
// subscriptions go first, while the bus they hang on still exists, and the flags are cleared near
// the end. It also has to cope with a service that was never initialised or whose initialisation
// was undone, hence the checks on pointers, flags and the queue id.
ZorvaService::~ZorvaService() {
  ZP_API_SCOPE("virtual zorva::base::ZorvaService::~ZorvaService()", nullptr);
  unsubscribeEvents();
  base::log(base::kLogInfo, "ZorvaService::release CleanupService");
  unwatchLogKeys();
  observers_->remove(nullptr);
  userAccountClient_.reset();
  if (audioDeviceManager_) audioDeviceManager_->reset();
  audioDeviceManager_ = nullptr;
  configCenter_ = nullptr;
  // A failed initialisation has already cleaned the globals up in undoInitialisation and left this
  // flag false, so the cleanup is not repeated for it.
  if (initialized_.load()) serviceGlobals().cleanupService();
  apiRef_.reset();
  // Remembered before the reset below, which would otherwise lose the answer needed at the end of
  // the destructor.
  const bool madeExtensionControl = extensionControl_ != nullptr;
  extensionControl_.reset();
  dropParameterAccessor();
  initialized_.store(false);
  initializedForRtc_.store(false);
  initializedForMessaging_.store(false);
  // The node carries the queue's id under "qid", so it goes before the queue: nobody can then read
  // the id of a destroyed queue from it.
  xpal_kobj_rm(0, kEventNode);
  if (eventQueue_ > 0) xpal_mpq_destroy(eventQueue_);
  eventQueue_ = 0;
  // Providers are told before the control goes.
  if (madeExtensionControl) rtc::ExtensionControlImpl::release();
}

// Gives up one user from any thread by running the static release on the main queue. The object
// may be deleted inside that call, which is why the lambda captures only the local result and no
// member is used afterwards.
int ZorvaService::release() {
  int result = -1;
  const int rc = base::callOnQueue(xpal_mpq_main(), 0, "release", [&result](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    result = releaseService();
  });
  if (rc < 0) return -1;
  // The release ran on the main queue, where it could not wait for the
  // deletions it posted; the caller waits for them here.
  if (result == 0) waitForMainQueueDeletions();
  return result;
}

int ZorvaService::atExit(int64_t ares) {
  ZP_API_SCOPE("virtual int zorva::base::ZorvaService::atExit(xpal_ref_t)", nullptr);
  base::log(base::kLogInfo, "ZorvaService::atExit CleanupService");
  // The caller gets the outcome of posting; the outcome of the cleanup itself goes to ares.
  return postWithAres("atExit", ares, [this] { return atExitInternal(); });
}

int ZorvaService::atExitInternal() {
  base::flushLogWriters();
  serviceGlobals().cleanupService();
  return 0;
}

// Runs the removal on the main queue and waits for it, unlike the posting setters. A null observer
// gives -1; anything else gives 0, also when no hub exists yet because the service was not
// initialised.
int ZorvaService::removeServiceEventObserver(IServiceEventObserver* observer) {
  if (!observer) return -1;
  marshal(
      "removeServiceEventObserver",
      [this, observer] {
        if (eventHub_) eventHub_->removeObserver(observer);
        return 0;
      },
      0);
  return 0;
}

// ---- marshalling ------------------------------------------------------------

int ZorvaService::marshal(const char* name, std::function<int()> body, int failure) {
  return runOnMainAndWait(apiRef_->refId(), name, std::move(body), failure);
}

// Does not wait for body, so whatever body captures must outlive the calling function. Callers
// therefore copy strings and structures into the lambda instead of capturing pointers to them.
int ZorvaService::postWithAres(const char* name, int64_t ares, std::function<int()> body) {
  return postOnMainWithAres(apiRef_->refId(), name, ares, std::move(body));
}

// ---- initialisation ---------------------------------------------------------

int ZorvaService::initialize(const ap::ZorvaServiceConfiguration& config) {
  ap::ZorvaServiceConfigEx ex;
  // Assigns just the base part; the fields that exist only in the extended configuration keep
  // their defaults.
  static_cast<ap::ZorvaServiceConfiguration&>(ex) = config;
  return initializeEx(ex);
}

int ZorvaService::initializeEx(const ap::ZorvaServiceConfigEx& config) {
  return marshal(
      "initializeEx",
      [this, config] {
        const bool re = initializedForMessaging_.load() && initialized_.load();
        int result = 0;
        // The service already stands, so its queue, subscriptions and environment are kept. Only
        // the configuration is refreshed, the media engine stopped and started again, and the
        // objects from postInitialize made anew.
        if (re) {
          updateConfig(config);
          if (rtc::IMediaEngineManager* engine = serviceGlobals().mediaEngine())
            engine->uninitialize();
          result = initializeMediaEngine(config);
          if (result != 0) {
            base::log(base::kLogCritical, "%s: Fail to reinit zorva service with error %d",
                      kServiceImplTag, result);
            base::log(base::kLogInfo,
                      "ZorvaService::initializeEx CleanupService due to Fail to init %s",
                      kServiceImplTag);
          } else {
            postInitialize();
          }
        } else {
          result = initializeInternal(config);
        }
        // Set on both paths. Once true, initializeForMessaging returns 0 at once and leaves the
        // fuller setup as it is.
        initializedForRtc_.store(result == 0);
        base::log(base::kLogInfo, "%s: rtc %sinitialize with return value %d", kServiceImplTag,
                  re ? "re-" : "full-", result);
        return result;
      },
      -1);
}

int ZorvaService::initializeForMessaging(const ap::ZorvaServiceConfiguration& config) {
  if (initializedForRtc_.load()) return 0;
  // Only the five fields copied below come from the caller. Audio processing, audio devices and
  // video are switched off whatever the caller's configuration says about them.
  ap::ZorvaServiceConfigEx ex;
  ex.enableAudioProcessor = false;
  ex.enableAudioDevice = false;
  ex.enableVideo = false;
  ex.appId = config.appId;
  ex.areaCode = config.areaCode;
  ex.context = config.context;
  ex.useStringUid = config.useStringUid;
  ex.logConfig = config.logConfig;
  const int result = marshal(
      "initialize",
      [this, ex] {
        const int r = initializeInternal(ex);
        // initializeInternal returns 0 early when the service is already up, without storing
        // anything from ex, so the uid mode is stored here for that case too.
        if (r == 0) useStringUid_.store(ex.useStringUid);
        return r;
      },
      -1);
  base::log(base::kLogInfo, "%s: pyx initialize zorva service return value %d", kServiceImplTag,
            result);
  return result;
}

// Brings the service up on the main queue. Each stage runs only while result is still 0, so the
// first failure skips the later stages and falls through to the undo block near the end. Returns 0
// on success or when already initialised, -3 when another initialisation is in progress or the
// environment does not become ready, and otherwise -1 or the media engine's own code.
int ZorvaService::initializeInternal(const ap::ZorvaServiceConfigEx& config) {
  // Claims the attempt in one atomic step; each later way out has to clear the flag again, or
  // every further attempt would end here with -3.
  if (initializing_.exchange(true)) return -3;
  // Already up: this counts as success, but the given configuration is not applied.
  if (initialized_.load() || ap::getServiceEnvironment()) {
    initializing_.store(false);
    return 0;
  }
  for (const char* path : kConfigTree) xpal_kobj_mkdir(0, path);
  // The connection class and the media factory are in place before anything
  // can ask for a connection.
  runServiceStartHook();

  // The service keeps one counted reference of its own, given back in dropParameterAccessor. The
  // accessor also holds a pointer to this service, which is cut there as well.
  parameterAccessor_ = new commons::ParameterAccessor(this);
  parameterAccessor_->addRef();

  ServiceGlobals& globals = serviceGlobals();
  int result = globals.initService() ? 0 : -1;
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  if (result == 0 && !env) result = -1;

  // Kept even when initService failed. Connection creation falls back on this copy when there is
  // no environment to ask.
  config_ = config;
  useStringUid_.store(config.useStringUid);
  // An explicit log file path wins, then the data directory, and an empty path remains when
  // neither is set.
  const std::string logPath = config.logConfig.filePath ? config.logConfig.filePath
                              : config.dataDirectory    ? config.dataDirectory
                                                        : "";
  if (result == 0) {
    env->prepare(config);
    base::LogSetupOptions options;
    options.log_file_path = logPath;
    options.size_kb = static_cast<int>(config.logConfig.fileSizeInKB);
    // The log service takes one level bit: the least severe one asked for.
    const uint32_t level = config.logConfig.level;
    // A number ANDed with its two's complement negative keeps just its lowest set bit: for level 6
    // (binary 110) the result is 2. Zero is passed on as 0.
    options.level = level == 0 ? 0 : static_cast<int>(level & (~level + 1));
    base::applyLogSetup(options);
    registerEngineLogSink();
    // Current values are applied before watching begins, because a key that is already set and
    // never changes again would otherwise have no effect.
    applyWatchedLogKeys();
    watchLogKeys();
    int build = 0;
    const char* version = getZorvaSdkVersion(&build);
    base::log(base::kLogInfo, "%s: Zorva SDK ver %s build %d", kServiceImplTag, version, build);
    base::log(base::kLogInfo, "%s: Zorva SDK git ver:%s and branch:%s", kServiceImplTag, "", "");
  }

  {
    // The trace and API log objects last until this inner block closes, so they cover the
    // remaining stages but not the undo or postInitialize. The line is written after the log setup
    // above and so follows those settings.
    ZP_API_SCOPE(
        "int zorva::base::ZorvaService::initializeInternal(const zorva::base::ZorvaServiceConfigEx "
        "&)",
        "configEx:(engineType:%d, enableAudioProcessor:%d, enableAudioDevice:%d, enableVideo:%d, "
        "context:%p, bitrateConstraints:(min_bitrate_bps:%d, start_bitrate_bps:%d, "
        "min_bitrate_bps:%d), logDir: %s, domainLimit:%d)",
        static_cast<int>(config.engineType), config.enableAudioProcessor, config.enableAudioDevice,
        config.enableVideo, config.context, config.bitrateConstraints.min_bitrate_bps,
        config.bitrateConstraints.start_bitrate_bps, config.bitrateConstraints.min_bitrate_bps,
        logPath.c_str(), config.domainLimit);

    if (result == 0) {
      // Used for the application's callbacks and published under the event node below; a value
      // under 1 means that it was not created.
      eventQueue_ = xpal_mpq_create_flags(11, 2, 10000, kEventQueueName, nullptr, nullptr, nullptr);
      if (eventQueue_ < 1) {
        // Every application callback runs on this queue: without it the
        // engine cannot work, so the initialisation fails.
        eventQueue_ = 0;
        base::log(base::kLogError, "%s: cannot create the %s queue", kServiceImplTag,
                  kEventQueueName);
        result = -1;
      } else {
        // The application's callbacks run one at a time: a handler that
        // calls back into the library and waits must not find the next
        // callback run inside its own.
        xpal_mpq_set_no_nested_runs(eventQueue_);
        const int64_t node = xpal_kobj_open(0, kEventNode, 0);
        // The queue id is stored as a pointer-sized value, hence the double cast. A failure here
        // is logged but does not fail the initialisation, unlike a missing queue.
        if (node <= 0 ||
            xpal_value_set_pointer(
                node, "qid", reinterpret_cast<void*>(static_cast<intptr_t>(eventQueue_))) < 0) {
          base::log(base::kLogError,
                    "ZorvaService::initializeEx store event handler qid failed due to %d", errno);
        }
        if (node > 0) xpal_kobj_close(node);
      }
    }
    if (result == 0) {
      // Subscribing comes before the environment is configured, so events raised on the bus during
      // configure already have their receivers.
      subscribeEvents(config);
      env->configure(config);
      if (!globals.environmentReady()) result = -3;
    }
    if (result == 0) globals.startMeteringCollector();
    if (result == 0) {
      extensionControl_ = rtc::ExtensionControlImpl::create();
      registerBuiltinExtensions();
      // Through the public path, so that "rtc.log_filter" overrides the level.
      setLogFilter(logLevelToFilter(config.logConfig.level), 0);
      result = initializeMediaEngine(config);
      // Sent whether or not the media engine started. It has to come before the undo below, which
      // cleans up the globals that supply the dispatcher and the environment.
      reportInitialisation();
    }
  }

  if (result != 0) {
    base::log(base::kLogCritical, "%s: Fail to init", kServiceImplTag);
    base::log(base::kLogInfo, "ZorvaService::initializeEx CleanupService due to Fail to init %s",
              kServiceImplTag);
    undoInitialisation();
    initializing_.store(false);
    return result;
  }
  // Raised only after every stage has succeeded. Until then connection creation returns null and
  // the audio session calls answer -7.
  initialized_.store(true);
  initializing_.store(false);
  postInitialize();
  return 0;
}

// The engine's own effects, offered as the provider "zorva.builtin" before
// the media engine builds the composites that look them up. The registry
// forgets its providers at every service cleanup, so each start registers
// them again.
void ZorvaService::registerBuiltinExtensions() {
  rtc::ExtensionProviderRegistry* registry = rtc::ExtensionProviderRegistry::instance();
  // Having no registry is tolerated: the service then starts without the built-in effects.
  if (registry == nullptr) return;
  zorva_refptr<audio::BuiltinExtensionProvider> builtin = audio::BuiltinExtensionProvider::create();
  // Names the registry switches on that this provider does not make answer
  // "not catalogued"; the sum is informational only.
  const int result = registry->registerBuiltinProviders(builtin.get());
  base::log(base::kLogInfo, "%s: built-in extensions registered (%d)", kServiceImplTag, result);
}

// Shared by the first start and the restart in initializeEx; on a restart the assignments replace
// the objects of the earlier run.
void ZorvaService::postInitialize() {
  audioDeviceManager_ = createAudioDeviceManagerInternal();
  configCenter_ = new RefCountedObject<ConfigCenter>();
}

// Ties the service to the bus in two ways: the recent-value subscriber and a bridge that passes
// events on to the application's observer. The hub is made even without a bus, so that removing an
// observer later still has something to work on.
void ZorvaService::subscribeEvents(const ap::ZorvaServiceConfigEx& config) {
  base::EventBus* bus = serviceGlobals().eventBus();
  if (bus) bus->subscribe<base::QueuedValueEvent>(recentValuesSubscriber_, 0);
  serviceObserver_ = config.serviceObserver;
  eventHub_ = std::make_shared<ServiceObserverBridge>();
  if (bus) ServiceObserverBridge::subscribe(eventHub_, *bus);
  eventHub_->addObserver(serviceObserver_);
}

// Mirrors subscribeEvents and may run twice, once in undoInitialisation and again in the
// destructor. The second run finds no hub and stops there. It needs the bus, so it must come
// before the globals are cleaned up.
void ZorvaService::unsubscribeEvents() {
  base::EventBus* bus = serviceGlobals().eventBus();
  if (bus) bus->unsubscribe<base::QueuedValueEvent>(recentValuesSubscriber_.get());
  if (!eventHub_) return;
  eventHub_->removeObserver(serviceObserver_);
  if (bus) ServiceObserverBridge::unsubscribe(eventHub_.get(), *bus);
  eventHub_.reset();
}

void ZorvaService::updateConfig(const ap::ZorvaServiceConfigEx& config) {
  ZP_API_SCOPE(
      "void zorva::base::ZorvaService::updateConfig(const zorva::base::ZorvaServiceConfigEx &)",
      "configEx:(engineType:%d, enableAudioProcessor:%d, enableAudioDevice:%d, enableVideo:%d, "
      "context:%p, bitrateConstraints:(min_bitrate_bps:%d, start_bitrate_bps:%d, "
      "min_bitrate_bps:%d))",
      static_cast<int>(config.engineType), config.enableAudioProcessor, config.enableAudioDevice,
      config.enableVideo, config.context, config.bitrateConstraints.min_bitrate_bps,
      config.bitrateConstraints.start_bitrate_bps, config.bitrateConstraints.min_bitrate_bps);
  serviceObserver_ = config.serviceObserver;
  if (eventHub_) eventHub_->addObserver(serviceObserver_);
  if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) env->updateConfig(config);
}

// Collects one start event from whatever is available. Without a dispatcher or an environment
// nothing is sent, and a missing id cache, dump handler or network monitor just leaves its fields
// at their defaults. The event lives on the stack, so its address is valid only during the report
// call.
void ZorvaService::reportInitialisation() {
  rtc::RtcEventReportDispatcher* dispatcher = serviceGlobals().eventReportDispatcher();
  const ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  if (!dispatcher || !env) return;
  report::Service event;
  event.id = report::Service::kId;
  event.lts = static_cast<int64_t>(xpal_time_ms());
  event.sid = env->sessionId();
  event.os = report::kReportPlatformCode;
  event.appId = env->appId();
  if (env->idCache()) event.installId = env->idCache()->installId();
  int build = 0;
  event.sdkVer = getZorvaSdkVersion(&build);
  event.sdkBuildNumber = build;
  event.configVideo = env->configuration().enableVideo ? 1 : 0;
  if (const commons::XdumpHandler* dump = env->dumpHandler()) {
    event.enableXdump = dump->enabled() ? 1 : 0;
    event.enableXdumpFile = dump->saveEnabled() ? 1 : 0;
    event.enableXdumpUpload = dump->uploadEnabled() ? 1 : 0;
  }
  if (const auto& monitor = env->networkMonitor()) {
    const base::NetworkInfo& network = monitor->networkInfo();
    event.networkType = network.networkType;
    event.subNetworkType = network.subtype;
    event.rssi = network.rssi;
    event.siglevel = network.level;
  }
  dispatcher->report(&event);
}

// Runs at start and again whenever a watched key changes. A key that is not set leaves the present
// value alone instead of resetting it.
void ZorvaService::applyWatchedLogKeys() {
  if (auto v = commons::getConfigBool("rtc.api_treat_string_uid_as_int_uid")) {
    treatStringUidAsIntUid_.store(*v);
  }
  if (auto v = commons::getConfigBool("rtc.log_external_input")) base::setLogExternalInput(*v);
}

void ZorvaService::watchLogKeys() {
  // Handles from an earlier call mean the watch is already in place; adding again would run the
  // callback more than once per change.
  if (!configWatchHandles_.empty()) return;
  const std::unordered_set<std::string> keys = {
      base::kLogKeyEncryptRemote, base::kLogKeySalt, base::kLogKeyMode,
      "rtc.api_treat_string_uid_as_int_uid", "rtc.log_external_input"};
  // The callback captures this, so the watch is tied to apiRef_ and must also be removed in
  // unwatchLogKeys before the service goes. Both the destructor and undoInitialisation do so.
  commons::ConfigObserver::add(
      configWatchHandles_, keys, apiRef_->refId(),
      [this] {
        applyWatchedLogKeys();
        base::applyLogKeyChanges();
      },
      &configWatchTimer_, 10);
}

void ZorvaService::unwatchLogKeys() {
  commons::ConfigObserver::removeAll(configWatchHandles_, &configWatchTimer_);
}

void ZorvaService::undoInitialisation() {
  // A retry must find nothing of this attempt: no queue, no "qid", no
  // parameter object, no subscriptions, no environment.
  unwatchLogKeys();
  // Must come before cleanupService at the end, since it asks the globals for the bus. apiRef_ is
  // left alone throughout, because the next attempt is marshalled through it.
  unsubscribeEvents();
  if (eventQueue_ > 0) {
    const int64_t node = xpal_kobj_open(0, kEventNode, 0);
    if (node > 0) {
      // Removes only the value and leaves the node, and does so before the queue is destroyed so
      // that the stored id never names a dead queue.
      xpal_value_rm(node, "qid");
      xpal_kobj_close(node);
    }
    xpal_mpq_destroy(eventQueue_);
    eventQueue_ = 0;
  }
  dropParameterAccessor();
  serviceGlobals().cleanupService();
}

void ZorvaService::dropParameterAccessor() {
  if (!parameterAccessor_) return;
  // The application may still hold the accessor: it must not reach this
  // service once it is gone.
  parameterAccessor_->detachOwner();
  parameterAccessor_->releaseRef();
  parameterAccessor_ = nullptr;
}

// Builds the start record from the configuration and the parameter store, then starts the engine
// with it. Having no engine counts as success and gives 0; otherwise the engine's own code is
// returned and decides whether the initialisation succeeds.
int ZorvaService::initializeMediaEngine(const ap::ZorvaServiceConfigEx& config) {
  MediaEngineStartRecord record;
  record.audio.reservedSetting = config.reservedSetting2;
  readAudioParameters(record.audio);
  record.engineType = config.engineType;
  record.enableVideo = config.enableVideo;
  record.minBitrateBps = config.bitrateConstraints.min_bitrate_bps;
  record.startBitrateBps = config.bitrateConstraints.start_bitrate_bps;
  record.maxBitrateBps = config.bitrateConstraints.max_bitrate_bps;
  // These two flags are set after readAudioParameters, so the configuration has the last word on
  // them.
  record.audio.enableAudioDevice = config.enableAudioDevice;
  record.audio.enableAudioProcessor = config.enableAudioProcessor;
  record.peripheralPolicy = commons::readConfigValueAny("che.audio.peripheral_policy");
  // Stored before the start, so the record is kept even if the engine then fails or does not
  // exist.
  lastStartRecord_ = record;
  rtc::IMediaEngineManager* engine = serviceGlobals().mediaEngine();
  return engine ? engine->start(record) : 0;
}

// ---- log ----------------------------------------------------------------------

int ZorvaService::setLogFile(const char* path, unsigned int sizeKb, int64_t ares) {
  ZP_API_SCOPE(
      "virtual int zorva::base::ZorvaService::setLogFile(const char *, unsigned int, xpal_ref_t)",
      "filePath:\"%s\", fileSize:%u", path ? path : "", sizeKb);
  if (!path || sizeKb == 0) return -2;
  // The task runs after this function may have returned, when the caller's buffer can be gone, so
  // the path travels as a string of its own.
  std::string copy(path);
  return postWithAres("setLogFile", ares,
                      [this, copy, sizeKb] { return setLogFileInternal(copy.c_str(), sizeKb); });
}

int ZorvaService::setLogFileInternal(const char* path, unsigned int sizeKb) {
  if (!path || sizeKb == 0) return -2;
  // The product is formed in 64 bits and then capped, because the target takes 32-bit bytes. 2048
  // KB becomes 2097152; 4194304 KB would be 4294967296, one more than fits, and is held at
  // 4294967295.
  base::setLogFile(path,
                   static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sizeKb} * 1024, UINT32_MAX)));
  return 0;
}

int ZorvaService::setLogFilter(unsigned int filter, int64_t ares) {
  ZP_API_SCOPE("virtual int zorva::base::ZorvaService::setLogFilter(unsigned int, xpal_ref_t)",
               "filters:%u", filter);
  // A configured value replaces the caller's filter. With "rtc.log_filter" set to 8, a call with
  // 15 applies 8, though the API log line above still shows 15. The key is read at the time of the
  // call, so changing it later has no effect until the next call.
  if (auto configured = commons::getConfigInt("rtc.log_filter")) {
    filter = static_cast<unsigned int>(*configured);
  }
  return postWithAres("setLogFilter", ares,
                      [this, filter] { return setLogFilterInternal(filter); });
}

int ZorvaService::setLogFilterInternal(unsigned int filter) {
  // The service's own log and the media engine's log get the same mask, so the two stay in step.
  base::setLogFilter(filter);
  ::rtc::setRtcLogFilter(filter);
  return 0;
}

// Takes effect on the calling thread, without a trip through the main queue, unlike the file and
// filter setters.
int ZorvaService::setLogWriter(commons::ILogWriter* writer) {
  ZP_API_SCOPE("virtual int zorva::base::ZorvaService::setLogWriter(zorva::commons::ILogWriter *)",
               "logWriter:%p", static_cast<void*>(writer));
  base::setExternalLogWriter(writer);
  return 0;
}

commons::ILogWriter* ZorvaService::releaseLogWriter() {
  ZP_API_SCOPE("virtual zorva::commons::ILogWriter *zorva::base::ZorvaService::releaseLogWriter()",
               nullptr);
  base::setExternalLogWriter(nullptr);
  return nullptr;
}

int ZorvaService::setAudioDumpPath(const char* path) {
  ZP_API_SCOPE("virtual int zorva::base::ZorvaService::setAudioDumpPath(const char *)",
               "filePath:\"%s\"", path ? path : "");
  if (!path) return -2;
  return base::storeAudioDumpPath(path);
}

// ---- parameters ---------------------------------------------------------------

commons::ParameterAccessor* ZorvaService::getZorvaParameter() {
  // The result sits in shared storage rather than on the stack, so a task that outlasts the
  // caller's wait still writes to valid memory. It stays null if the service is not initialised or
  // the call fails.
  auto out = std::make_shared<commons::ParameterAccessor*>(nullptr);
  marshal(
      "getZorvaParameter",
      [this, out] {
        // This reference belongs to the caller, who has to release it. It keeps the accessor alive
        // beyond the service, though by then it is detached.
        if (parameterAccessor_) parameterAccessor_->addRef();
        *out = parameterAccessor_;
        return 0;
      },
      -1);
  return *out;
}

// Applies a JSON document in three steps: to the global store, to the remembered set, and to the
// stores of the existing connections. The returned result is that of the global store alone; -1
// means its node could not be opened, and then nothing else is done. A null text is treated as
// empty.
int ZorvaService::applyParameters(const char* json, int priority) {
  base::log(base::kLogInfo, "[ZorvaServiceParameter] %s %s", "setParametersInternal",
            tracer::maskSecretParams(json ? json : "").c_str());
  commons::JsonValue doc;
  doc.parseText(json ? json : "");
  const int64_t node = xpal_kobj_open(0, kGlobalNode, 0);
  if (node <= 0) return -1;
  const int result = commons::ConfigUtil::setParameters(node, doc, priority, false);
  xpal_kobj_close(node);
  if (doc.isObject()) {
    std::lock_guard<std::mutex> lock(parametersMutex_);
    // Later documents are merged into the remembered set member by member. {"a":1,"b":2} followed
    // by {"a":3} leaves b at 2 and a at 3. Anything that is not an object is not remembered.
    if (!givenParameters_.isObject()) givenParameters_.setObject();
    for (const cJSON* member = doc.node()->child; member != nullptr; member = member->next) {
      if (member->string == nullptr) continue;
      // A deep copy, since doc and its nodes die with this function. It is made before the old
      // member is deleted, so that running out of memory keeps the earlier value.
      cJSON* copy = cJSON_Duplicate(member, 1);
      if (copy == nullptr) continue;
      // cJSON adds a member without looking for one of the same name, so the old one has to be
      // deleted first or the object would carry both.
      cJSON_DeleteItemFromObjectCaseSensitive(givenParameters_.node(), member->string);
      cJSON_AddItemToObject(givenParameters_.node(), member->string, copy);
    }
  }
  if (ap::getServiceEnvironment()) {
    // Runs after the block above has released parametersMutex_, so the walk over the connections
    // is not done under that lock.
    serviceGlobals().forEachConnectionStore(
        [&](int64_t store) { commons::ConfigUtil::setParameters(store, doc, priority, true); });
  }
  return result;
}

// Brings a connection's store up to date with everything applyParameters has remembered, for a
// store that was not there when the parameters were given. All members go in at the one local
// priority, whatever priority they first came with. An invalid store or an empty memory is left
// without effect.
void ZorvaService::applyGivenParametersTo(int64_t connectionStore) {
  std::lock_guard<std::mutex> lock(parametersMutex_);
  if (connectionStore <= 0 || !givenParameters_.isObject()) return;
  commons::ConfigUtil::setParameters(connectionStore, givenParameters_,
                                     commons::kLocalParameterPriority, true);
}

int ZorvaService::readParameters(const char* keys_json, commons::JsonValue& out) {
  base::log(base::kLogInfo, "[ZorvaServiceParameter] %s key: %s", "getParameters",
            keys_json ? keys_json : "");
  const int64_t node = xpal_kobj_open(0, kGlobalNode, 0);
  if (node <= 0) return -1;
  const int result = commons::ConfigUtil::getParameters(node, keys_json ? keys_json : "", out);
  xpal_kobj_close(node);
  return result;
}

// ---- audio session ----------------------------------------------------------------

int ZorvaService::setAudioSessionPreset(int scenario, int64_t ares) {
  ZP_API_SCOPE(
      "virtual int zorva::base::ZorvaService::setAudioSessionPreset(AUDIO_SCENARIO_TYPE, "
      "xpal_ref_t)",
      "scenario:%d", scenario);
  return postWithAres("setAudioSessionPreset", ares,
                      [this, scenario] { return setAudioSessionPresetInternal(scenario); });
}

int ZorvaService::setAudioSessionConfiguration(const AudioSessionConfiguration& config,
                                               int64_t ares) {
  ZP_API_SCOPE(
      "virtual int zorva::base::ZorvaService::setAudioSessionConfiguration(const "
      "AudioSessionConfiguration &, xpal_ref_t)",
      nullptr);
  // The configuration is captured by value, because the caller's object may be gone by the time
  // the task runs.
  return postWithAres("setAudioSessionConfiguration", ares,
                      [this, config] { return setAudioSessionConfigurationInternal(config); });
}

int ZorvaService::getAudioSessionConfiguration(AudioSessionConfiguration* out) {
  ZP_API_SCOPE(
      "virtual int "
      "zorva::base::ZorvaService::getAudioSessionConfiguration(AudioSessionConfiguration *)",
      nullptr);
  // Waits, because out is the caller's own memory and is filled from the main queue. -1 stands for
  // a call that could not be made, -7 for a service with no session manager ready.
  return marshal(
      "getAudioSessionConfiguration",
      [this, out] { return getAudioSessionConfigurationInternal(out); }, -1);
}

namespace {
IAudioSessionManager* sessionManagerIfReady(bool initialized) {
  // The environment is checked as well as the flag before the globals are asked. Each reason for a
  // null result ends as -7 in the three functions below.
  if (!initialized || !ap::getServiceEnvironment()) return nullptr;
  return serviceGlobals().audioSessionManager();
}
}  // namespace

int ZorvaService::setAudioSessionPresetInternal(int scenario) {
  IAudioSessionManager* m = sessionManagerIfReady(initialized_.load());
  return m ? m->setPreset(scenario) : -7;
}

int ZorvaService::setAudioSessionConfigurationInternal(const AudioSessionConfiguration& config) {
  IAudioSessionManager* m = sessionManagerIfReady(initialized_.load());
  return m ? m->setConfiguration(config) : -7;
}

int ZorvaService::getAudioSessionConfigurationInternal(AudioSessionConfiguration* out) {
  IAudioSessionManager* m = sessionManagerIfReady(initialized_.load());
  return m ? m->getConfiguration(out) : -7;
}

// ---- connections ------------------------------------------------------------------

uint32_t ZorvaService::nextConnectionIdForTest() { return g_nextConnectionId.load(); }

namespace {
// The fields of the application's configuration the service and the
// connection read.
ConnectionConfiguration connectionConfigurationOf(const rtc::RtcConnectionConfiguration& config) {
  // The extended fields clientType, connectionId and vosList are not set here;
  // createRtcConnectionEx adds them afterwards.
  ConnectionConfiguration internal;
  internal.autoSubscribeAudio = config.autoSubscribeAudio;
  internal.autoSubscribeVideo = config.autoSubscribeVideo;
  internal.enableAudioRecordingOrPlayout = config.enableAudioRecordingOrPlayout;
  internal.maxSendBitrate = config.maxSendBitrate;
  internal.minPort = config.minPort;
  internal.maxPort = config.maxPort;
  internal.clientRoleType = config.clientRoleType;
  internal.channelProfile = config.channelProfile;
  internal.localUserFlag = config.localUserFlag;
  internal.audioRecvType = config.audioRecvType;
  internal.videoRecvType = config.videoRecvType;
  internal.callFlag = config.callFlag;
  internal.clientTypeFlag = config.clientTypeFlag;
  return internal;
}
}  // namespace

zorva_refptr<rtc::IRtcConnection> ZorvaService::createRtcConnection(
    const rtc::RtcConnectionConfiguration& config) {
  zorva_refptr<IServiceConnection> conn = createRtcConnection(connectionConfigurationOf(config));
  // The returned pointer takes its own reference before the local conn lets go of its own, so the
  // connection survives the hand-over. A failed creation gives a null pointer.
  return zorva_refptr<rtc::IRtcConnection>(conn ? conn->rtcConnection() : nullptr);
}

zorva_refptr<rtc::IRtcConnectionEx> ZorvaService::createRtcConnectionEx(
    const rtc::RtcConnectionConfigurationEx& config) {
  ConnectionConfiguration internal = connectionConfigurationOf(config);
  internal.clientType = config.clientType;
  internal.connectionId = config.connectionId;
  internal.vosList = config.vosList;
  zorva_refptr<IServiceConnection> conn = createRtcConnectionEx(internal);
  return zorva_refptr<rtc::IRtcConnectionEx>(
      conn ? dynamic_cast<rtc::IRtcConnectionEx*>(conn->rtcConnection()) : nullptr);
}

zorva_refptr<IServiceConnection> ZorvaService::createRtcConnection(
    const ConnectionConfiguration& config) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IRtcConnection> "
      "zorva::base::ZorvaService::createRtcConnection(const rtc::RtcConnectionConfiguration &)",
      "cfg:(autoSubscribeAudio:%d, autoSubscribeVideo:%d, enableAudioRecordingOrPlayout:%d,"
      "maxSendBitrate:%d, minPort:%d, maxPort:%d, clientRoleType:%d), connId:%d",
      config.autoSubscribeAudio, config.autoSubscribeVideo, config.enableAudioRecordingOrPlayout,
      config.maxSendBitrate, config.minPort, config.maxPort, config.clientRoleType,
      static_cast<int>(g_nextConnectionId.load()));
  // Shared by the caller and the task, so the reference has a valid place to go however the two
  // finish.
  auto holder = std::make_shared<ConnectionHolder>();
  marshal(
      "createRtcConnection",
      [this, config, holder] {
        if (!initialized_.load()) return 0;
        ConnectionConfiguration copy = config;
        // Any id in the configuration is discarded; on this path ids come from the process-wide
        // counter alone.
        copy.connectionId.reset();
        // The number is used up even if the creation below fails, so ids may have gaps.
        const uint32_t id = g_nextConnectionId.fetch_add(1);
        ap::ServiceEnvironment* env = ap::getServiceEnvironment();
        IServiceConnection* conn =
            serviceGlobals().createConnection(id, copy, env ? env->configuration() : config_);
        if (!conn) return 0;
        // The reference is taken before the connection is registered, because the registry entry
        // does not keep it alive.
        holder->conn = conn;
        registerConnection(conn->getConnId(), conn);
        return 0;
      },
      -1);
  return std::move(holder->conn);
}

zorva_refptr<IServiceConnection> ZorvaService::createRtcConnectionEx(
    const ConnectionConfiguration& config) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IRtcConnectionEx> "
      "zorva::base::ZorvaService::createRtcConnectionEx(const rtc::RtcConnectionConfigurationEx &)",
      "cfg:(autoSubscribeAudio:%d, autoSubscribeVideo:%d, enableAudioRecordingOrPlayout:%d"
      "maxSendBitrate:%d, minPort:%d, maxPort:%d,  clientRoleType:%d, clientType:%d, "
      "vosList.size:%zu), connId:%d",
      config.autoSubscribeAudio, config.autoSubscribeVideo, config.enableAudioRecordingOrPlayout,
      config.maxSendBitrate, config.minPort, config.maxPort, config.clientRoleType,
      config.clientType, config.vosList.size(), static_cast<int>(g_nextConnectionId.load()));
  // This variant does its work on the calling thread instead of the main queue, and accepts an id
  // chosen by the caller.
  if (!initialized_.load()) return {};
  ConnectionConfiguration copy = config;
  uint32_t id = 0;
  if (copy.connectionId) {
    id = static_cast<uint32_t>(*copy.connectionId);
    // A second connection under an id in use would take over the first's
    // entry when it dies; it is refused before it is built.
    if (getConnectionById(id)) {
      base::log(base::kLogWarning, "%s Register duplicated connection id %u", kServiceImplTag, id);
      return {};
    }
  } else {
    id = g_nextConnectionId.fetch_add(1);
  }
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  IServiceConnection* raw =
      serviceGlobals().createConnection(id, copy, env ? env->configuration() : config_);
  if (!raw) return {};
  // Holding the reference before registering means that a refused registration releases the
  // connection on the early return.
  zorva_refptr<IServiceConnection> conn(raw);
  if (registerConnection(conn->getConnId(), raw) != 0) return {};
  return conn;
}

// Stores a bare pointer without a reference, so the entry has to be removed before the connection
// is destroyed. A null connection gives -2; an id already in use gives -1 and leaves the earlier
// entry as it was.
int ZorvaService::registerConnection(uint32_t id, IServiceConnection* connection) {
  if (!connection) return -2;
  std::lock_guard<std::mutex> lock(registryMutex_);
  if (registry_.count(id)) {
    base::log(base::kLogWarning, "%s Register duplicated connection %p", kServiceImplTag,
              static_cast<void*>(connection));
    return -1;
  }
  registry_.emplace(id, connection);
  return 0;
}

int ZorvaService::unregisterConnection(uint32_t id, const IServiceConnection* connection) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = registry_.find(id);
  // With a connection given, the entry must point to that very object: if id 7 belongs to A, a
  // call with 7 and B gives -1 and A stays listed. With null, the id alone decides.
  if (it == registry_.end() || (connection && it->second != connection)) {
    base::log(base::kLogWarning, "%s Unregister non-exist connection id %u", kServiceImplTag, id);
    return -1;
  }
  registry_.erase(it);
  return 0;
}

// The lock covers the lookup only. The pointer comes without a reference, so the caller may use it
// only while something else keeps the connection alive.
IServiceConnection* ZorvaService::getConnectionById(uint32_t id) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

IServiceConnection* ZorvaService::findServiceConnectionByRecordingFlag(bool flag) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto& [id, conn] : registry_) {
    // Asked while registryMutex_ is held, so the connection's answer must not call back into the
    // registry. When several connections match, the first in the registry's order is returned.
    if (conn->enableAudioRecordingOrPlayout() == flag) return conn;
  }
  return nullptr;
}

rtc::IRtcConnection* ZorvaService::findConnectionByRecordingFlag(bool flag) {
  IServiceConnection* conn = findServiceConnectionByRecordingFlag(flag);
  return conn ? conn->rtcConnection() : nullptr;
}

}  // namespace zorva::service

#undef ZP_API_SCOPE
