#include "service/service_seams.h"

#include <atomic>
#include <memory>

#include "ap/service_environment.h"
#include "commons/config/config_switches.h"
#include "commons/diag/diag_svr.h"

namespace zorva::service {
namespace {

class DefaultServiceGlobals : public ServiceGlobals {
 public:
  bool initService() override {
    if (environment_) return true;
    environment_ = std::make_unique<ap::ServiceEnvironment>();
    ap::setServiceEnvironment(environment_.get());
    commons::wireConfigSwitches();
    return true;
  }
  void cleanupService() override {
    if (!environment_) return;
    commons::unwireConfigSwitches();
    environment_->cleanup();
    ap::setServiceEnvironment(nullptr);
    environment_.reset();
  }
  bool environmentReady() override {
    return environment_ && environment_->state() == ap::kEnvironmentReady;
  }
  IMediaEngineManager* mediaEngine() override { return nullptr; }
  IAudioSessionManager* audioSessionManager() override { return nullptr; }
  void forEachConnectionStore(const std::function<void(int64_t)>&) override {}
  IServiceConnection* createConnection(uint32_t, const ConnectionConfiguration&,
                                       const ap::ZorvaServiceConfigEx&) override {
    return nullptr;
  }

 private:
  std::unique_ptr<ap::ServiceEnvironment> environment_;
};

std::atomic<ServiceGlobals*> g_globals{nullptr};
std::mutex g_clockMutex;
EngineClock g_clock;

}  // namespace

commons::IDiagSvr* ServiceGlobals::diagSvr() {
  // One per process, alive until exit: trace recordings outlive services.
  static commons::DiagSvr* const svr = new commons::DiagSvr();
  return svr;
}

ServiceGlobals& defaultServiceGlobals() {
  static DefaultServiceGlobals globals;
  return globals;
}

ServiceGlobals& serviceGlobals() {
  ServiceGlobals* g = g_globals.load();
  return g ? *g : defaultServiceGlobals();
}

void setServiceGlobals(ServiceGlobals* globals) { g_globals.store(globals); }

void setEngineRealTimeClock(EngineClock clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

EngineClock engineRealTimeClock() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock;
}

}  // namespace zorva::service
