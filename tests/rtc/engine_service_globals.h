// The process's default service globals with a media engine of the test's
// in place of theirs: a local user's congestion-control sender (and so its
// call) is then the test's. Install with service::setServiceGlobals and put
// back with setServiceGlobals(nullptr).
#ifndef ZP_TESTS_RTC_ENGINE_SERVICE_GLOBALS_H
#define ZP_TESTS_RTC_ENGINE_SERVICE_GLOBALS_H

#include <cstdint>
#include <functional>

#include "rtc/media_engine_manager.h"
#include "service/globals/rtc_globals.h"
#include "service/service_seams.h"

namespace zorva::testing {

class EngineServiceGlobals : public service::ServiceGlobals {
 public:
  explicit EngineServiceGlobals(rtc::IMediaEngineManager& engine)
      : base_(service::defaultServiceGlobals()), engine_(engine) {}
  bool initService() override { return base_.initService(); }
  void cleanupService() override { base_.cleanupService(); }
  bool environmentReady() override { return base_.environmentReady(); }
  rtc::IMediaEngineManager* mediaEngine() override { return &engine_; }
  service::IAudioSessionManager* audioSessionManager() override { return base_.audioSessionManager(); }
  void forEachConnectionStore(const std::function<void(int64_t)>& fn) override {
    base_.forEachConnectionStore(fn);
  }
  service::IServiceConnection* createConnection(uint32_t id, const service::ConnectionConfiguration& config,
                                                const ap::ZorvaServiceConfigEx& serviceConfig) override {
    return base_.createConnection(id, config, serviceConfig);
  }
  commons::IDiagSvr* diagSvr() override { return base_.diagSvr(); }
  base::EventBus* eventBus() override { return base_.eventBus(); }
  rtc::RtcEventReportDispatcher* eventReportDispatcher() override { return base_.eventReportDispatcher(); }

 private:
  service::ServiceGlobals& base_;
  rtc::IMediaEngineManager& engine_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_ENGINE_SERVICE_GLOBALS_H
