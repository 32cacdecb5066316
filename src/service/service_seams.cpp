/*
 * Gives the service its process-wide collaborators through replaceable hooks. serviceGlobals
 * returns the installed object or else a default that forwards mostly to RtcGlobals, and that
 * default reaches connections only through the factory and walker pointers set here. Those
 * pointers are atomics that start null, meaning nothing is installed, while the clock is guarded
 * by a mutex.
 */
#include "service/service_seams.h"

#include <atomic>
#include <memory>

#include "ap/service_environment.h"
#include "commons/diag/diag_svr.h"
#include "service/globals/rtc_globals.h"

namespace zorva::service {
namespace {

// Backed by the process's RtcGlobals, taken on first use and kept to exit.
class DefaultServiceGlobals : public ServiceGlobals {
 public:
  // True means that an environment exists after the call, not that it has reached the ready state;
  // environmentReady tests that separately.
  bool initService() override {
    rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
    // A service that is already up keeps its environment.
    if (globals.serviceEnvironment() != nullptr) return true;
    globals.initService();
    return globals.serviceEnvironment() != nullptr;
  }
  void cleanupService() override { rtc::RtcGlobals::instance().cleanupService(); }
  bool environmentReady() override {
    const ap::ServiceEnvironment* env = rtc::RtcGlobals::instance().serviceEnvironment();
    // A missing environment counts as not ready, just like one in another state.
    return env != nullptr && env->state() == ap::kEnvironmentReady;
  }
  void startMeteringCollector() override { rtc::RtcGlobals::instance().startMeteringCollector(); }
  rtc::IMediaEngineManager* mediaEngine() override {
    // Hands out a bare pointer, so the caller gets no share in the manager's ownership.
    return rtc::RtcGlobals::instance().mediaEngineManager().get();
  }
  IAudioSessionManager* audioSessionManager() override { return nullptr; }
  void forEachConnectionStore(const std::function<void(int64_t)>& fn) override;
  IServiceConnection* createConnection(uint32_t id, const ConnectionConfiguration& config,
                                       const ap::ZorvaServiceConfigEx& serviceConfig) override;

 private:
  std::unique_ptr<ap::ServiceEnvironment> environment_;
};

std::atomic<ServiceGlobals*> g_globals{nullptr};
std::atomic<ConnectionFactory> g_connectionFactory{nullptr};
std::atomic<ServiceStartHook> g_serviceStartHook{nullptr};
std::atomic<ConnectionStoreWalker> g_connectionStoreWalker{nullptr};

void DefaultServiceGlobals::forEachConnectionStore(const std::function<void(int64_t)>& fn) {
  // Loaded once into a local, so that a concurrent setConnectionStoreWalker cannot turn the
  // pointer null between the test and the call. Without a walker, fn is never called.
  const ConnectionStoreWalker walker = g_connectionStoreWalker.load();
  if (walker != nullptr) walker(fn);
}

IServiceConnection* DefaultServiceGlobals::createConnection(
    uint32_t id, const ConnectionConfiguration& config,
    const ap::ZorvaServiceConfigEx& serviceConfig) {
  // With no factory installed the result is null, so callers have to check it.
  const ConnectionFactory factory = g_connectionFactory.load();
  return factory != nullptr ? factory(id, config, serviceConfig) : nullptr;
}
std::mutex g_clockMutex;
EngineClock g_clock;

}  // namespace

commons::IDiagSvr* ServiceGlobals::diagSvr() {
  // One per process, alive until exit: trace recordings outlive services.
  static commons::DiagSvr* const svr = new commons::DiagSvr();
  return svr;
}

base::EventBus* ServiceGlobals::eventBus() { return rtc::RtcGlobals::instance().eventBus(); }

rtc::RtcEventReportDispatcher* ServiceGlobals::eventReportDispatcher() {
  return rtc::RtcGlobals::instance().eventReportDispatcher();
}

ServiceGlobals& defaultServiceGlobals() {
  static DefaultServiceGlobals globals;
  return globals;
}

ServiceGlobals& serviceGlobals() {
  ServiceGlobals* g = g_globals.load();
  return g ? *g : defaultServiceGlobals();
}

// The pointer is not owned: the caller keeps the object alive while it is installed. Null brings
// back the default.
void setServiceGlobals(ServiceGlobals* globals) { g_globals.store(globals); }

void setConnectionFactory(ConnectionFactory factory) { g_connectionFactory.store(factory); }

void setConnectionStoreWalker(ConnectionStoreWalker walker) { g_connectionStoreWalker.store(walker); }

void setServiceStartHook(ServiceStartHook hook) { g_serviceStartHook.store(hook); }

void runServiceStartHook() {
  if (const ServiceStartHook hook = g_serviceStartHook.load()) hook();
}

void setEngineRealTimeClock(EngineClock clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

EngineClock engineRealTimeClock() {
  // The copy is made under the lock, so the caller can use its clock without holding the mutex
  // while another thread replaces the stored one.
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock;
}

}  // namespace zorva::service
