// Starting the engine service in a test as an application starts it: a
// configuration of its own data and log folder, no remote configuration and
// no sound device (the engine has none), global settings, then
// initialisation. Suites that start services one after another also clear the
// seams an earlier suite may have installed and release every use at the end.
#ifndef ZP_TESTS_FAKES_SERVICE_START_H
#define ZP_TESTS_FAKES_SERVICE_START_H

#include <gtest/gtest.h>

#include <string>

#include "ap/service_configuration.h"
#include "commons/config/config_store.h"
#include "fakes/scratch_dir.h"
#include "service/engine_environment.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "zorva/zorva_service.h"

namespace zorva::testing {

// The environment would resolve the built-in domains at start.
inline constexpr const char* kServiceSettingsWithoutDns = R"({"rtc.enable_dns":false})";

class ServiceStart {
 public:
  ServiceStart() : data_(dir_.path()), logPath_(data_ + "/") {
    config_.appId = "0123456789abcdef0123456789abcdef";
    config_.dataDirectory = data_.c_str();
    config_.logConfig.filePath = logPath_.c_str();
    config_.enableRemoteConfig = false;
    config_.enableAudioDevice = false;
  }
  ServiceStart(const ServiceStart&) = delete;
  ServiceStart& operator=(const ServiceStart&) = delete;

  // Its text members point into this object.
  ap::ZorvaServiceConfigEx& config() { return config_; }

  // The settings as local global parameters (a refusal is a test failure),
  // then initialisation: its result.
  int initialize(IZorvaService* service, const std::string& settings = kServiceSettingsWithoutDns) {
    EXPECT_EQ(0, commons::setGlobalParameters(settings.c_str(), commons::kLocalParameterPriority)) << settings;
    return service->initializeEx(config_);
  }

 private:
  ScratchDir dir_;
  std::string data_;
  std::string logPath_;
  ap::ZorvaServiceConfigEx config_;
};

// Seams of the service and its engine that a suite may have installed.
inline void resetServiceSeams() {
  service::setServiceStartHook(nullptr);
  service::setConnectionFactory(nullptr);
  service::setMediaRelayServiceMaker(nullptr);
  service::setServiceMediaFactory(nullptr);
  rtc::setEngineEnvironment(nullptr);
  rtc::RtcGlobals::setDefaultMediaEngineManagerFactory(nullptr);
}

// Every use of the service released and its deletions on the main queue run.
inline void releaseServices() {
  while (service::ZorvaService::useCountForTest() > 0) service::ZorvaService::releaseService();
  service::waitForMainQueueDeletions();
}

// Real time, as an application starts a service: the environment's start
// waits on work a virtual clock would hold back. Each case begins and ends
// with no seam installed and no service in use.
class StartedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetServiceSeams();
    service::setServiceGlobals(nullptr);
  }
  void TearDown() override {
    releaseServices();
    resetServiceSeams();
  }

  // A service made and initialised with `settings` as its global
  // parameters; null, with the failure recorded, when either step fails.
  service::ZorvaService* startService(const std::string& settings = kServiceSettingsWithoutDns) {
    auto* svc = static_cast<service::ZorvaService*>(createZorvaService());
    if (svc == nullptr) {
      ADD_FAILURE() << "no engine service";
      return nullptr;
    }
    const int initialized = start_.initialize(svc, settings);
    EXPECT_EQ(0, initialized);
    return initialized == 0 ? svc : nullptr;
  }

  ServiceStart start_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_SERVICE_START_H
